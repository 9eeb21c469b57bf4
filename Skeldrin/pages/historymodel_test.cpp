/*
 * Drives the history page's model against a real HistoryStore and checks what the page would show:
 * rows, chips, cards, footer, empty state, change signals and the CSV export. The base fixture
 * keeps the store in memory; one derived fixture puts it in a file whose tables it can take away,
 * another adds a folder to export into. A typical test feeds events through ingest(), then calls
 * reload(), which runs the event loop until the model has its answers. The clock, the locale and
 * the event times are set by the tests, so the expected texts do not depend on the day.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QTimeZone>
#include <filesystem>
#include <set>
#include <string>

#include "Skeldrin/pages/csvexporter.h"
#include "Skeldrin/pages/historymodel.h"
#include "SkeldrinCore/history/csv.h"
#include "SkeldrinCore/history/testing/filestore.h"
#include "SkeldrinCore/history/testing/statuses.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

using fixture::event;
using fixture::eventRun;
using fixture::msAfter1970;
using fixture::statusOf;

// Noon on the computer's own clock, so "today" is the same day in every time zone.
const QDateTime noon(QDate(2026, 12, 14), QTime(12, 0));

QDateTime fixtureEnd(qint64 lastSeq) {
  return msAfter1970((1'700'000'000 + lastSeq) * 1000);
}

// Holds one store, one set of actions and the model under test, new for each test. makeModel() can
// replace the model while the store and its events stay, as FooterPrecedence does.
class HistoryModelTest : public ::testing::Test {
 protected:
  // The default locale belongs to the whole process. It is set before the model exists because the
  // expected texts are American English, such as "50,000" and "Dec 11"; TearDown puts the C locale
  // back for the next test.
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    auto opened = HistoryStore::inMemory(HistoryStore::defaultMaxEvents);
    ASSERT_TRUE(opened.has_value());
    store = *opened;
    makeModel();
  }
  void TearDown() override { QLocale::setDefault(QLocale::c()); }

  // The old model goes first, since it was given a plain pointer to the services that are replaced
  // on the next line. The new one is reloaded at the end, so a test starts with a model that has
  // read the archive once.
  void makeModel(std::optional<QString> historyWarning = std::nullopt) {
    model.reset();
    services = std::make_unique<AppServices>(
        AppServices::Duties{.actions = &actions, .historyWarning = std::move(historyWarning)});
    model = std::make_unique<HistoryModel>();
    model->setClock([this] { return now; });
    model->setStore(store.get());
    model->setServices(services.get());
    reload();
  }

  void reload() { QCoro::waitFor(model->reload()); }

  void ingest(std::vector<Event> events,
              std::optional<QDateTime> startedAt = msAfter1970(1'700'000'000'000)) {
    // The size is taken before the vector is moved from. ingestNow returns how many events were
    // new, so passing one that is already in the archive fails the test here.
    const qint64 n = static_cast<qint64>(events.size());
    ASSERT_EQ(store->ingestNow(statusOf(std::move(events), std::move(startedAt))), n);
  }

  // The cells of the shown rows, as "message | detail | time".
  std::vector<QString> cells() {
    std::vector<QString> out;
    for (const HistoryRow& row : model->rowList().rows())
      out.push_back(row.message() + " | " + row.detail() + " | " + row.stamp());
    return out;
  }

  // The signals of what the page shows that fired since the last call, by name; the chips'
  // changes as "chips".
  struct Told {
    explicit Told(HistoryModel* model) {
      for (const char* signal :
           {SIGNAL(totalChanged()), SIGNAL(errorChanged()), SIGNAL(footerTextChanged()),
            SIGNAL(emptyStateChanged()), SIGNAL(statsChanged())}) {
        // SIGNAL() puts a digit before the signature, as in "2totalChanged()". Skipping that
        // character and cutting at the bracket gives "totalChanged", the name the tests compare.
        const QByteArray name(signal + 1);
        spies.emplace_back(name.left(name.indexOf('(')).toStdString(),
                           std::make_unique<QSignalSpy>(model, signal));
      }
      spies.emplace_back(
          "chips", std::make_unique<QSignalSpy>(model->chips(), &QAbstractItemModel::dataChanged));
    }
    std::set<std::string> take() {
      // A set, so a signal that fired three times counts once. Each spy is cleared, also one the
      // caller did not expect, so the next call starts from nothing.
      std::set<std::string> out;
      for (const auto& [name, spy] : spies) {
        if (!spy->isEmpty()) out.insert(name);
        spy->clear();
      }
      return out;
    }
    std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies;
  };

  // Members are destroyed from the last one up: the model goes first, then the services, then the
  // actions and the store, so none of them outlives what it was given a pointer to. The actions'
  // clock reads now, which therefore stands at the top.
  QDateTime now = fixtureEnd(3000);
  std::shared_ptr<HistoryStore> store;
  FleetActions actions{nullptr, nullptr, [this] { return now; }};
  std::unique_ptr<AppServices> services;
  std::unique_ptr<HistoryModel> model;
};

TEST_F(HistoryModelTest, AFreshArchive) {
  EXPECT_EQ(model->rowsModel()->count(), 0);
  EXPECT_EQ(
      model->emptyState(),
      (EmptyState{"No events yet", "clock.arrow.circlepath",
                  "Runner events are archived here as the background service reports them."}));
  EXPECT_EQ(model->archived(), "0");
  EXPECT_EQ(model->today(), "0");
  EXPECT_EQ(model->problems(), "0");
  EXPECT_FALSE(model->problemsStand());
  EXPECT_EQ(model->updates(), "0");
  EXPECT_EQ(model->updatesCaption(), "none yet");
  EXPECT_FALSE(model->canExport());
  EXPECT_EQ(model->footerText(), "0 matching events \u00b7 the archive keeps the newest 50,000");
  EXPECT_FALSE(model->error().has_value());
}

// The footer and the table over 2,417 events, over exactly 2,000 and over one.
TEST_F(HistoryModelTest, TheFooterCountsAllMatchesAndTheTableTheNewest2000) {
  struct Case {
    qint64 events;
    qint64 rows;
    const char* footer;
  };
  // 2000 is the edge: with exactly that many events all are shown and the footer counts matches,
  // while 2417 leaves 417 out of the table and the footer says so. One event takes the singular.
  const Case cases[] = {
      {2417, 2000, "Showing the newest 2000 of 2417 \u00b7 the archive keeps the newest 50,000"},
      {2000, 2000, "2000 matching events \u00b7 the archive keeps the newest 50,000"},
      {1999, 1999, "1999 matching events \u00b7 the archive keeps the newest 50,000"},
      {1, 1, "1 matching event \u00b7 the archive keeps the newest 50,000"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store->deleteAllNow());
    ingest(eventRun(1, c.events));
    reload();
    EXPECT_EQ(model->rowsModel()->count(), c.rows) << c.events;
    EXPECT_EQ(model->total(), c.events);
    EXPECT_EQ(model->footerText(), c.footer);
    EXPECT_EQ(model->archived(), QString::number(c.events));
    EXPECT_TRUE(model->canExport());
    // Newest first.
    EXPECT_EQ(model->rowList().rows().front().message(),
              "runner mini-" + QString::number(c.events % 8) + " took job Build and test #" +
                  QString::number(c.events));
  }
}

TEST_F(HistoryModelTest, ChipsFollowTheSearchAndRangeButNotTheGroup) {
  ingest({event(1, "job_started", "build a", "mini-1"), event(2, "job_finished", "build a"),
          event(3, "error", "disk full", "mini-2"), event(4, "warning", "slow disk", "mini-2"),
          event(5, "killed", "stopped", "mini-3"), event(6, "job_queued", "queued", "mini-3")});
  reload();
  // job_queued belongs to none of the three groups, so they add up to 2 + 1 + 2 = 5 while "All"
  // says 6.
  const std::vector<FilterChip> all = model->chipList();
  EXPECT_EQ(all, (std::vector<FilterChip>{{"all", "All", 6},
                                          {"jobs", "Jobs", 2},
                                          {"recycles", "Recycles", 1},
                                          {"problems", "Problems", 2}}));

  // A chip shows what its group would give, so choosing one must not change the counts of the
  // others. The table, the total and the footer do narrow, to the two problems.
  model->setGroup("problems");
  reload();
  EXPECT_EQ(model->chipList(), all);
  EXPECT_EQ(model->total(), 2);
  EXPECT_EQ(model->footerText(), "2 matching events \u00b7 the archive keeps the newest 50,000");
  for (const HistoryRow& row : model->rowList().rows())
    EXPECT_TRUE(row.kind() == "error" || row.kind() == "warning") << row.kind().toStdString();

  // Matching ignores case: "DISK" finds "disk full" and "slow disk". Both are problems, so "All"
  // falls from 6 to 2 and "Problems" stays at 2.
  model->setSearch("DISK");
  reload();
  EXPECT_EQ(model->chipList(), (std::vector<FilterChip>{{"all", "All", 2},
                                                        {"jobs", "Jobs", 0},
                                                        {"recycles", "Recycles", 0},
                                                        {"problems", "Problems", 2}}));
  model->setGroup("nonsense");
  EXPECT_EQ(model->group(), "problems");
}

// What the search, group and range find, and the empty state each leaves.
TEST_F(HistoryModelTest, SearchGroupAndRange) {
  const QDateTime t = fixtureEnd(3000);
  // Ages of 30 seconds, 2 hours, 3 days and 30 days put one more event inside each longer range: 1
  // in the hour, 2 in the day, 3 in the week, 4 without a limit.
  ingest({event(1, "job_started", "Build and test", "Mini-Studio", t.addSecs(-30)),
          event(2, "error", "runner crashed", "mini-2", t.addSecs(-2 * 3600)),
          event(3, "warning", "mini-studio is slow", "", t.addSecs(-3 * 86400)),
          event(4, "job_finished", "Café opened", "mini-4", t.addSecs(-30 * 86400))});
  struct Case {
    const char* search;
    const char* group;
    const char* range;
    qint64 total;
    const char* emptyTitle;
  };
  // The title is compared even where rows are found, because it depends on the filters and not on
  // the count. Blanks narrow nothing, so all 4 events match, yet for the title they count as a
  // search.
  const Case cases[] = {
      {"", "all", "any", 4, "No events yet"},
      {"   \n", "all", "any", 4, "No matching events"},
      {"mini-studio", "all", "any", 2, "No matching events"},  // the slot and the message
      {"cafe", "all", "any", 1, "No matching events"},         // without diacritics
      {"", "all", "hour", 1, "No matching events"},
      {"", "all", "day", 2, "No matching events"},
      {"", "all", "week", 3, "No matching events"},
      {"", "problems", "day", 1, "No matching events"},
      {"", "recycles", "any", 0, "No matching events"},
      {"nowhere", "all", "any", 0, "No matching events"},
  };
  for (const Case& c : cases) {
    model->setSearch(c.search);
    model->setGroup(c.group);
    model->setRange(c.range);
    reload();
    EXPECT_EQ(model->total(), c.total) << c.search << c.group << c.range;
    EXPECT_EQ(model->rowsModel()->count(), c.total) << c.search << c.group << c.range;
    EXPECT_EQ(model->emptyState().title, c.emptyTitle) << c.search << c.group << c.range;
    EXPECT_EQ(model->canExport(), c.total > 0);
  }
  model->setSearch("runner-3");
  model->setGroup("problems");
  model->setRange("day");
  EXPECT_EQ(model->reloadKey(), "1|runner-3|problems|day");
  EXPECT_EQ(model->rangeTitle(), "Last 24 hours");
  EXPECT_EQ(model->emptyState().symbol, "line.3.horizontal.decrease");
  EXPECT_EQ(model->emptyState().message,
            "Try another group, a different search or a longer time range.");
}

TEST_F(HistoryModelTest, Cells) {
  now = noon;
  // Event 1 is the newest by time though its seq is the lowest, so the order must come from the
  // time. The other three share one time and come out as 4, 3, 2: a tie goes to the higher seq.
  ingest({event(1, "job_started", "runs today", "mini-1", noon.addSecs(-3600)),
          event(2, "killed", "no slot", "", noon.addSecs(-3 * 86400)),
          event(3, "job_queued", "a new kind", "mini-2", noon.addSecs(-3 * 86400)),
          event(4, "", "no kind", "mini-3", noon.addSecs(-3 * 86400))});
  reload();
  // Takes the default locale set in SetUp. The clock times are formatted, not written out, because
  // the space before AM or PM differs between versions of the locale data.
  const QLocale locale;
  const QString hour = locale.toString(QTime(11, 0), QLocale::ShortFormat);
  const QString earlier = "Dec 11, " + locale.toString(QTime(12, 0), QLocale::ShortFormat);
  // An event from today shows the hour alone, an older one the date too: 14 December less three
  // days is Dec 11. A missing slot takes its separator with it, an unknown kind becomes
  // capitalised words, and an empty kind reads "Event".
  EXPECT_EQ(cells(), (std::vector<QString>{
                         "runs today | mini-1 \u00b7 Job started | " + hour,
                         "no kind | mini-3 \u00b7 Event | " + earlier,
                         "a new kind | mini-2 \u00b7 Job Queued | " + earlier,
                         "no slot | Stopped | " + earlier,
                     }));
  // What the table's cells read.
  const QModelIndex first = model->rowsModel()->index(0);
  // Goes through all roles, so a role added to the table fails here until it is listed. QHash has
  // no fixed order, hence the sort.
  const QHash<int, QByteArray> roles = model->rowsModel()->roleNames();
  QStringList read;
  for (auto it = roles.begin(); it != roles.end(); ++it)
    read << it.value() + "=" + model->rowsModel()->data(first, it.key()).toString();
  read.sort();
  EXPECT_EQ(read, (QStringList{"detail=mini-1 \u00b7 Job started", "message=runs today",
                               "time=" + hour}));
}

// The cards show the core's figures of the whole archive, whatever the filters keep.
TEST_F(HistoryModelTest, StatCards) {
  now = noon;
  // The warning is 24 hours and one minute old, so it counts neither as today's nor as a standing
  // problem. The other two are from today, and one of them is an error.
  ingest({event(1, "error", "x", "m", noon.addSecs(-600)),
          event(2, "warning", "x", "m", noon.addSecs(-86400 - 60)),
          event(3, "job_started", "x", "m", noon.addSecs(-60))});
  ASSERT_TRUE(
      store->addUpdateRecordNow("2.0.0", std::nullopt, "installed", historyDate(noon.addDays(-9))));
  ASSERT_TRUE(
      store->addUpdateRecordNow("2.1.0", std::nullopt, "installed", historyDate(noon.addDays(-2))));
  // These filters leave just event 3 in the table, while the cards still count 3 archived events
  // and 2 updates.
  model->setGroup("jobs");
  model->setRange("hour");
  reload();
  EXPECT_EQ(model->archived(), "3");
  EXPECT_EQ(model->today(), "2");
  EXPECT_EQ(model->problems(), "1");
  EXPECT_TRUE(model->problemsStand());
  EXPECT_EQ(model->updates(), "2");
  EXPECT_EQ(model->updatesCaption(), "last: 2.1.0");
}

// The footer's first text: the page's error, the archive's warning, the store's last error, the
// count.
TEST_F(HistoryModelTest, FooterPrecedence) {
  ingest(eventRun(1, 5));
  makeModel(QStringLiteral("History is kept in memory: the disk said no"));
  EXPECT_EQ(model->footerText(), "History is kept in memory: the disk said no");

  makeModel();
  Told told(model.get());
  store->setLastError(HistoryStoreError::save("database is full"));
  EXPECT_EQ(told.take(), std::set<std::string>{"footerTextChanged"});
  EXPECT_EQ(model->footerText(), "Could not save history: database is full");
  store->setLastError(std::nullopt);
  EXPECT_EQ(model->footerText(), "5 matching events \u00b7 the archive keeps the newest 50,000");
  // Nothing that changes nothing is told.
  told.take();
  model->setSearch("");
  reload();
  EXPECT_TRUE(told.take().empty());
}

// Each change tells QML of what it changed and of nothing else.
TEST_F(HistoryModelTest, OnlyWhatChangedIsTold) {
  ingest(eventRun(1, 5));
  reload();
  Told told(model.get());
  // Going from 5 matches to none changes the total, the chips and the footer, and having a search
  // changes the empty state's title. Error and stats are not in the set, since the archive itself
  // stays the same.
  const std::set<std::string> filtered{"totalChanged", "chips", "footerTextChanged",
                                       "emptyStateChanged"};

  model->setSearch("matches nothing");
  reload();
  EXPECT_EQ(model->total(), 0);
  EXPECT_EQ(told.take(), filtered);

  model->setSearch("");
  reload();
  EXPECT_EQ(model->total(), 5);
  EXPECT_EQ(told.take(), filtered);

  ASSERT_TRUE(
      store->addUpdateRecordNow("2.1.0", std::nullopt, "installed", historyDate(now.addDays(-1))));
  reload();
  EXPECT_EQ(model->updatesCaption(), "last: 2.1.0");
  EXPECT_EQ(told.take(), std::set<std::string>{"statsChanged"});
}

// A file store whose tables a second connection takes away, as a failing disk would.
class HistoryModelFileTest : public HistoryModelTest {
 protected:
  // Does not call the base SetUp, which would open a store in memory, so the locale has to be set
  // again here. TearDown is inherited.
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    path = QString::fromStdString((dir / "history.store").string());
    auto opened =
        HistoryStore::open(path, HistoryStore::defaultMaxEvents, fixture::plainContext("/none"));
    ASSERT_TRUE(opened.has_value()) << opened.error().description().toStdString();
    store = *opened;
    makeModel();
  }
  void sideSQL(const char* sql) { ASSERT_TRUE(fixture::sideSQL(path, sql)) << sql; }

  testsupport::TempDir dir{"skeldrin-history-page"};
  QString path;
};

TEST_F(HistoryModelFileTest, AFailedReloadKeepsWhatItDidNotReach) {
  ingest(eventRun(1, 10));
  reload();
  ASSERT_EQ(model->archived(), "10");

  // The stats fail: rows, total and chips are new, the cards keep their values.
  ingest(eventRun(11, 5));
  // Renaming hides a table but keeps its rows, which lets the last part of the test bring it back
  // and find all 15 events.
  sideSQL("ALTER TABLE updates RENAME TO gone");
  reload();
  EXPECT_EQ(model->error(), "Could not read history: no such table: updates");
  EXPECT_EQ(model->footerText(), "Could not read history: no such table: updates");
  EXPECT_EQ(model->total(), 15);
  EXPECT_EQ(model->rowsModel()->count(), 15);
  EXPECT_EQ(model->chipList().front().count, 15);
  EXPECT_EQ(model->archived(), "10");

  // The first fetch fails: the table stays as it was.
  sideSQL("ALTER TABLE events RENAME TO gone_events");
  // By their messages just #1 and #9 ran on mini-1, so an answered search would shrink the table.
  // The 15 rows afterwards show that the old content was kept.
  model->setSearch("mini-1");
  reload();
  EXPECT_EQ(model->error(), "Could not read history: no such table: events");
  EXPECT_EQ(model->rowsModel()->count(), 15);
  EXPECT_EQ(model->total(), 15);

  // A later reload that works clears the error.
  sideSQL("ALTER TABLE gone RENAME TO updates");
  sideSQL("ALTER TABLE gone_events RENAME TO events");
  model->setSearch("");
  reload();
  EXPECT_FALSE(model->error().has_value());
  EXPECT_EQ(model->archived(), "15");
  EXPECT_EQ(model->footerText(), "15 matching events \u00b7 the archive keeps the newest 50,000");
}

// Typed fast: what the page shows always answers the text in the field at that moment. The
// answer to "#2" may come before "#24" is typed (a busy store answers at once) or after it; a
// late one is dropped.
TEST_F(HistoryModelTest, ASearchTypedFastShowsOnlyTheLatestAnswer) {
  ingest(eventRun(1, 2417));
  reload();
  // Each footer as it changes, after the text in the field then.
  std::vector<std::pair<QString, QString>> footers;
  QString last = model->footerText();
  QObject::connect(model.get(), &HistoryModel::footerTextChanged, [&] {
    if (model->footerText() == last) return;
    last = model->footerText();
    footers.emplace_back(model->search(), last);
  });
  QStringList stale;
  // Checked at the moment rows go in, because a stale row that a later answer removes would be
  // gone by the end of the test. The first wrong row is enough.
  QObject::connect(model->rowsModel(), &QAbstractItemModel::rowsInserted, [&] {
    for (const HistoryRow& row : model->rowList().rows()) {
      if (!row.message().contains(model->search())) {
        stale << model->search() + " shows " + row.message();
        return;
      }
    }
  });

  model->setSearch("#2");
  // Both reloads start when called and run side by side. The latest is awaited first, so a late
  // answer to "#2" that was not dropped would overwrite the table and show in the checks below.
  auto earlier = model->reload();
  model->setSearch("#24");
  auto latest = model->reload();
  QCoro::waitFor(std::move(latest));
  QCoro::waitFor(std::move(earlier));

  // Of 1 to 2417, "#24" fits 24, 240 to 249 and 2400 to 2417: 1 + 10 + 18 = 29. "#2" fits 2, 20 to
  // 29, 200 to 299 and 2000 to 2417: 1 + 10 + 100 + 418 = 529.
  EXPECT_EQ(model->total(), 29);
  ASSERT_FALSE(footers.empty());
  EXPECT_EQ(footers.back().first, "#24");
  EXPECT_EQ(footers.back().second, "29 matching events \u00b7 the archive keeps the newest 50,000");
  for (const auto& [search, footer] : footers) {
    const QString expected = search == "#24" ? "29 matching events" : "529 matching events";
    EXPECT_TRUE(footer.startsWith(expected))
        << search.toStdString() << ": " << footer.toStdString();
  }
  for (const HistoryRow& row : model->rowList().rows())
    EXPECT_TRUE(row.message().contains("#24")) << row.message().toStdString();
  EXPECT_TRUE(stale.isEmpty()) << stale.join("\n").toStdString();
}

// New events from a poll go in at the top row by row: no reset, no row that stayed changes, so
// the view keeps its scroll position, hover and focus.
TEST_F(HistoryModelTest, APollInsertsOnlyTheNewRows) {
  ingest(eventRun(1, 2417));
  reload();
  KeyedListModelBase* rows = model->rowsModel();
  // Row 0 is #2417, so row 10 is #2407. A persistent index follows its row as the model reports
  // inserts and removals, so it ends at 13 if they were reported rightly.
  const QPersistentModelIndex tenth = rows->index(10);
  const QString tenthKey = model->rowList().rows()[10].key();
  QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
  QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
  QSignalSpy moved(rows, &QAbstractItemModel::rowsMoved);
  QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reloaded(model.get(), &HistoryModel::reloaded);

  // The store's new revision reloads by itself.
  ingest(eventRun(2418, 3));
  ASSERT_TRUE(reloaded.wait(30000));

  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(moved.count(), 0);
  // Arguments 1 and 2 of the signal are the first and last row. The table keeps its 2000 rows, so
  // three leave for three that come: rows 1997 to 1999, which are #420 to #418, go out before
  // #2418 to #2420 come in at 0 to 2. With the insert first, the removal would start at 2000.
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 2);
  ASSERT_EQ(removed.count(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 1997);
  EXPECT_EQ(tenth.row(), 13);
  EXPECT_EQ(model->rowList().rows()[13].key(), tenthKey);
  EXPECT_EQ(model->footerText(),
            "Showing the newest 2000 of 2420 \u00b7 the archive keeps the newest 50,000");
}

// While the page stands open and nothing happens, the polls that find nothing new reload
// nothing, and a reload whose answers are the same tells QML of nothing: an open page stays idle.
TEST_F(HistoryModelTest, NothingNewChangesNothing) {
  ingest(eventRun(1, 2417));
  reload();
  KeyedListModelBase* rows = model->rowsModel();
  QSignalSpy reloaded(model.get(), &HistoryModel::reloaded);
  Told told(model.get());
  QSignalSpy revision(store.get(), &HistoryStore::revisionChanged);
  std::vector<std::unique_ptr<QSignalSpy>> rowSignals;
  for (const char* signal :
       {SIGNAL(modelReset()), SIGNAL(dataChanged(QModelIndex, QModelIndex, QList<int>)),
        SIGNAL(rowsInserted(QModelIndex, int, int)), SIGNAL(rowsRemoved(QModelIndex, int, int)),
        SIGNAL(rowsMoved(QModelIndex, int, int, QModelIndex, int)), SIGNAL(countChanged())})
    rowSignals.push_back(std::make_unique<QSignalSpy>(rows, signal));

  // Events 2400 to 2417 are in the archive already, so nothing is added and the revision stays.
  // processEvents gives a reload that was queued by mistake its chance to run before the counts
  // are read.
  for (int poll = 0; poll < 3; ++poll) {
    // The daemon's status as the app polls it: the same events again.
    auto added = QCoro::waitFor(store->ingest(statusOf(eventRun(2400, 18))));
    ASSERT_EQ(added, 0);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(revision.count(), 0);
  EXPECT_EQ(reloaded.count(), 0);

  reload();
  reload();
  EXPECT_EQ(reloaded.count(), 2);
  EXPECT_TRUE(told.take().empty());
  for (const auto& spy : rowSignals)
    EXPECT_EQ(spy->count(), 0) << spy->signal().toStdString();
}

// Adds an empty folder to export into. A test that exports sets a lambda as the file chooser,
// which answers in place of a dialog.
class HistoryExportTest : public HistoryModelTest {
 protected:
  QByteArray read(const std::filesystem::path& file) {
    QFile f(QString::fromStdString(file.string()));
    // ASSERT returns without a value, so it cannot stand in a function that has to give one back.
    // A file that does not open reads as empty.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  std::vector<std::filesystem::path> files() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
      out.push_back(entry.path());
    return out;
  }

  testsupport::TempDir dir{"skeldrin-export"};
};

// Every match goes out, also beyond the 2000 the table shows, exactly as the store writes CSV.
TEST_F(HistoryExportTest, TheFileIsTheStoresCSVOfEveryMatch) {
  ingest(eventRun(1, 2417));
  reload();
  ASSERT_EQ(model->rowsModel()->count(), 2000);
  const auto target = dir / "chosen.csv";
  {
    QFile old(QString::fromStdString(target.string()));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older file, replaced\n");
  }
  QString suggested;
  model->setFileChooser([&](const QString& name) {
    suggested = name;
    return std::optional(QString::fromStdString(target.string()));
  });
  QCoro::waitFor(model->exportCSV());

  EXPECT_EQ(suggested, "skeldrin-events.csv");
  auto all = store->eventsNow({});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2417u);
  const QByteArray want = HistoryCSV::render(HistoryCSV::rows(*all)).toUtf8();
  const QByteArray got = read(target);
  EXPECT_EQ(got, want);
  // One line end for the header and one for each of the 2417 events. The line after the header is
  // the newest event.
  EXPECT_EQ(got.count("\r\n"), 2418);
  EXPECT_TRUE(got.split('\n').at(1).contains("Build and test #2417"));
  ASSERT_TRUE(actions.lastAction().has_value());
  EXPECT_EQ(actions.lastAction()->text, "Exported 2417 events to chosen.csv.");
  EXPECT_FALSE(actions.lastAction()->isError);
  EXPECT_EQ(actions.lastAction()->date, now);
  EXPECT_EQ(files().size(), 1u);  // no temporary left beside it
}

// The export is only ever CSV: a name typed without a suffix gets ".csv", one with a suffix of
// its own keeps it.
TEST_F(HistoryExportTest, ANameWithoutASuffixIsSavedAsCSV) {
  ingest(eventRun(1, 3));
  reload();
  // A lone dot at the end counts as no suffix and is not doubled: "events." becomes "events.csv".
  // In "march.events" the part after the dot passes for a suffix, so nothing is added.
  const struct {
    const char* typed;
    const char* saved;
  } cases[] = {
      {"events", "events.csv"},     {"events.", "events.csv"},    {"events.csv", "events.csv"},
      {"Events.CSV", "Events.CSV"}, {"events.txt", "events.txt"}, {"march.events", "march.events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    model->setFileChooser([&](const QString&) {
      return std::optional(QString::fromStdString((dir / c.typed).string()));
    });
    QCoro::waitFor(model->exportCSV());
    EXPECT_EQ(files(), std::vector<std::filesystem::path>{dir / c.saved});
    ASSERT_TRUE(actions.lastAction().has_value());
    EXPECT_EQ(actions.lastAction()->text, QStringLiteral("Exported 3 events to %1.").arg(c.saved));
    EXPECT_EQ(read(dir / c.saved).count("\r\n"), 4);
  }
}

// The dialog opens in the documents folder, or in the home folder where there is none (not in
// the folder the app was started from).
TEST_F(HistoryExportTest, TheDialogOpensInDocumentsOrElseHome) {
  // Both variables belong to the whole process, so they are kept and put back at the end. On Linux
  // Qt looks up the documents folder in a file under the config folder; pointing that at an empty
  // place keeps the user's own setting out.
  const QByteArray home = qgetenv("HOME");
  const QByteArray config = qgetenv("XDG_CONFIG_HOME");
  const QString fresh = QString::fromStdString(dir.path().string());
  qputenv("HOME", fresh.toUtf8());
  qputenv("XDG_CONFIG_HOME", (fresh + "/.config").toUtf8());
  const struct {
    bool documents;
    QString folder;
  } cases[] = {{false, fresh}, {true, fresh + "/Documents"}};
  // The case without Documents has to run first, because the second creates the folder. A failed
  // EXPECT lets the loop go on, so the lines that restore the environment are still reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.documents ? "with Documents" : "without Documents");
    if (c.documents) std::filesystem::create_directories(dir / "Documents");
    EXPECT_EQ(CSVExporter::suggestedPath("skeldrin-events.csv"), c.folder + "/skeldrin-events.csv");
  }
  qputenv("HOME", home);
  qputenv("XDG_CONFIG_HOME", config);
}

TEST_F(HistoryExportTest, CancelLeavesNothing) {
  ingest(eventRun(1, 315));
  reload();
  // A note from before the export, which cancelling must leave in place: choosing no file is
  // neither a success nor a failure.
  actions.setLastAction(ActionNote{"Paused", false, now});
  bool asked = false;
  model->setFileChooser([&](const QString&) {
    asked = true;
    return std::optional<QString>();
  });
  QCoro::waitFor(model->exportCSV());
  EXPECT_TRUE(asked);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(actions.lastAction(), (ActionNote{"Paused", false, now}));
  EXPECT_EQ(model->total(), 315);
}

TEST_F(HistoryExportTest, FailuresAreErrorNotes) {
  ingest(eventRun(1, 315));
  reload();
  // A folder that is not there: the write fails.
  const auto target = dir / "gone" / "events.csv";
  model->setFileChooser(
      [&](const QString&) { return std::optional(QString::fromStdString(target.string())); });
  QCoro::waitFor(model->exportCSV());
  ASSERT_TRUE(actions.lastAction().has_value());
  EXPECT_TRUE(actions.lastAction()->isError);
  EXPECT_TRUE(actions.lastAction()->text.startsWith("Export failed: "))
      << actions.lastAction()->text.toStdString();
  EXPECT_GT(actions.lastAction()->text.size(), QString("Export failed: ").size());
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(model->total(), 315);
  EXPECT_EQ(model->rowsModel()->count(), 315);

  // A folder where the file should go: the file cannot take its place.
  const auto folder = dir / "events.csv";
  std::filesystem::create_directory(folder);
  model->setFileChooser(
      [&](const QString&) { return std::optional(QString::fromStdString(folder.string())); });
  // Cleared, so the note checked next cannot be the one left by the first failure.
  actions.setLastAction(std::nullopt);
  QCoro::waitFor(model->exportCSV());
  ASSERT_TRUE(actions.lastAction().has_value());
  EXPECT_TRUE(actions.lastAction()->isError);
  EXPECT_TRUE(actions.lastAction()->text.startsWith("Export failed: "))
      << actions.lastAction()->text.toStdString();
  EXPECT_EQ(files(), std::vector<std::filesystem::path>{folder});
}

}  // namespace
}  // namespace skeldrin::app
