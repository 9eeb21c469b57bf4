/*
 * Checks the Runs page from its plain functions up to the QML page. Hand-built runs and a fixed
 * clock go through runStats, runRow, runsShown and runsEmptyState in tables of cases. A loopback
 * server then feeds a real FleetModel, so that polls reach RunsModel the way they do in the app,
 * and signal spies count which rows and chips moved. The last test gives the page's own model a
 * status directly and drives the table and its row menus. Link opening and copying go to recording
 * lambdas in the tests that trigger them.
 */
#include "Skeldrin/pages/runsmodel.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QAbstractItemModelTester>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <mutex>

#include "Skeldrin/ui/fmt.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"

namespace skeldrin::app::runs_test {
namespace {

// The poll time for the hand-built runs. Being fixed, it makes ages and waits exact: a run created
// 150 seconds before it reads "2m" on every machine.
const QDateTime kRunsNow = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);

// A run with only an id, a status and a repository. Title, link, event and both times keep their
// defaults, so a case shows just what it sets itself.
WorkflowRun run(qint64 id, const char* status, const char* repo = "acme/web") {
  WorkflowRun r;
  r.id = id;
  r.status = QString::fromLatin1(status);
  r.repo = QString::fromLatin1(repo);
  return r;
}
// Takes and returns the run by value, so calls nest, as in started(created(run(...), 600), 125). A
// negative secondsAgo puts the time after the poll.
WorkflowRun created(WorkflowRun r, qint64 secondsAgo) {
  r.createdAt = kRunsNow.addSecs(-secondsAgo);
  return r;
}
WorkflowRun started(WorkflowRun r, qint64 secondsAgo) {
  r.runStartedAt = kRunsNow.addSecs(-secondsAgo);
  return r;
}

using Cards = std::vector<StatCardData>;
// The four cards in page order. Only the wait card's caption varies with the runs; the other three
// captions are the same in every case.
Cards cards(const char* queued, const char* running, const char* wait, const char* waitCaption,
            const char* repos) {
  return {{"Queued", queued, std::nullopt, "waiting"},
          {"In progress", running, std::nullopt, "running now"},
          {"Longest wait", wait, std::nullopt, waitCaption},
          {"Repositories", repos, std::nullopt, "with active runs"}};
}

// Compares whole cards, so a changed label or caption fails as well as a wrong number.
TEST(RunStatsTest, Cards) {
  struct Case {
    const char* name;
    std::vector<WorkflowRun> runs;
    bool hasStatus;
    Cards want;
  };
  // In the mixed case, queued, waiting, pending and requested all count as queued, giving 4. The
  // oldest of them with a time is 150 seconds old, shown as "2m"; the run of 9000 seconds is in
  // progress and sets no wait. Repositories are told apart by exact spelling: "acme/web" and
  // "Acme/Web" count as 2.
  const Case cases[] = {
      {"no status", {}, false, cards("\u2013", "\u2013", "\u2013", "nothing waiting", "\u2013")},
      {"no runs", {}, true, cards("0", "0", "\u2013", "nothing waiting", "0")},
      {"a queued run without createdAt",
       {run(1, "queued")},
       true,
       cards("1", "0", "\u2013", "nothing waiting", "1")},
      {"the oldest queued run that has a time",
       {run(1, "queued"), created(run(2, "waiting"), 30),
        created(run(3, "pending", "acme/api"), 150), created(run(4, "in_progress"), 9000),
        created(run(5, "requested"), 59)},
       true,
       cards("4", "1", "2m", "oldest queued run", "2")},
      {"other statuses count only as repositories",
       {created(run(1, "completed", "acme/web"), 4000), run(2, "action_required", "Acme/Web"),
        run(3, "in_progress", "acme/web")},
       true,
       cards("0", "1", "\u2013", "nothing waiting", "2")},
      // A time after the poll (a skewed clock) is no negative wait.
      {"a queued run from the future",
       {created(run(1, "queued"), -30)},
       true,
       cards("1", "0", "0s", "oldest queued run", "1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runStats(c.runs, c.hasStatus, kRunsNow), c.want);
  }
}

TEST(RunRowTest, Cells) {
  // Made 600 seconds ago but started 125 seconds ago. The age must come from the start, so "2m"
  // and not "10m".
  WorkflowRun full = started(created(run(7, "in_progress"), 600), 125);
  full.title = "Fix the cache";
  full.name = "CI";
  full.branch = "main";
  full.event = "push";
  full.htmlUrl = "https://github.com/acme/web/actions/runs/7";
  const RunRow row = runRow(full, kRunsNow);
  EXPECT_EQ(row.key(), "7");
  EXPECT_EQ(row.primary, "Fix the cache");
  EXPECT_EQ(row.secondary, "acme/web \u00b7 main \u00b7 CI");
  EXPECT_EQ(row.statusTone, ThemeColor::Busy);
  EXPECT_EQ(row.statusText, "In progress");
  EXPECT_EQ(row.statusDetail, "push");
  EXPECT_EQ(row.age, "2m") << "since the run started";
  EXPECT_TRUE(row.canOpen);
  EXPECT_EQ(row.openHelp, "Open on GitHub");

  struct Case {
    const char* name;
    WorkflowRun run;
    QString primary, secondary;
    ThemeColor tone;
    QString status, age;
    bool canOpen;
  };
  // With no title the workflow's name moves up to the primary line and still ends the secondary
  // one. The age falls back to the creation time, 45 seconds.
  WorkflowRun untitled = created(run(1, "queued"), 45);
  untitled.name = "Nightly";
  // An empty repository with no branch or name leaves the secondary line empty, with no stray
  // separators.
  WorkflowRun bare = run(2, "action_required", "");
  WorkflowRun ftp = run(3, "waiting");
  ftp.htmlUrl = "ftp://github.com/acme/web";
  // The scheme is matched as the daemon spelled it, so "HTTPS" in capitals does not count as a web
  // link and the row can't be opened.
  WorkflowRun upper = run(4, "queued");
  upper.htmlUrl = "HTTPS://github.com/acme/web/actions/runs/4";
  // "waiting" reads "Queued" like the other queued statuses, while a status outside the known
  // groups, such as "action_required", is shown as capitalized words.
  const Case cases[] = {
      {"no title: the workflow twice", untitled, "Nightly", "acme/web \u00b7 Nightly",
       ThemeColor::Faint, "Queued", "45s", false},
      {"nothing but a status", bare, "", "", ThemeColor::Faint, "Action Required", "\u2014", false},
      {"a link of another scheme", ftp, "", "acme/web", ThemeColor::Faint, "Queued", "\u2014",
       false},
      {"a scheme in capitals", upper, "", "acme/web", ThemeColor::Faint, "Queued", "\u2014", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunRow r = runRow(c.run, kRunsNow);
    EXPECT_EQ(r.primary, c.primary);
    EXPECT_EQ(r.secondary, c.secondary);
    EXPECT_EQ(r.statusTone, c.tone);
    EXPECT_EQ(r.statusText, c.status);
    // None of these runs has an event, so the detail is empty in each case.
    EXPECT_EQ(r.statusDetail, "");
    EXPECT_EQ(r.age, c.age);
    EXPECT_EQ(r.canOpen, c.canOpen);
    EXPECT_EQ(r.openHelp, c.canOpen ? "Open on GitHub" : "The daemon sent no link for this run");
  }
}

// Keeps the order, so comparing ids checks both which runs were kept and how they were sorted.
std::vector<qint64> ids(const std::vector<WorkflowRun>& runs) {
  std::vector<qint64> out;
  for (const WorkflowRun& r : runs)
    out.push_back(r.id);
  return out;
}

TargetStatus target(const char* name) {
  TargetStatus t;
  t.target = QString::fromLatin1(name);
  return t;
}

TEST(RunsShownTest, ChipThenTarget) {
  // The order mixes the owners so that grouping is visible. "Acme/API" differs in case from the
  // target "org:acme" and must still fall under it, and "other/x" belongs to no target.
  const std::vector<WorkflowRun> runs = {
      run(1, "queued", "acme/web"),    run(2, "in_progress", "other/x"),
      run(3, "queued", "Acme/API"),    run(4, "in_progress", "acme/web"),
      run(5, "completed", "solo/one"),
  };
  // The order matters: groups follow this list, not the runs. "gone/repo" covers no run at all.
  const std::vector<TargetStatus> three = {target("solo/one"), target("org:acme"),
                                           target("gone/repo")};
  using Targets = std::optional<std::vector<TargetStatus>>;
  struct Case {
    const char* name;
    Targets targets;
    RunFilter filter;
    std::optional<QString> selection;
    std::vector<qint64> want;
  };
  // With three targets, run 5 comes first for "solo/one", then 1, 3 and 4 for "org:acme", then the
  // uncovered run 2. With a single target both grouping and selection are off, so run 2 stays in
  // place even though "org:acme" is selected. A selection missing from the list is ignored, but
  // one that is listed and has no runs gives an empty table.
  const Case cases[] = {
      {"no target list", std::nullopt, RunFilter::all, std::nullopt, {1, 2, 3, 4, 5}},
      {"one target keeps the daemon's order",
       Targets({target("org:acme")}),
       RunFilter::all,
       QString("org:acme"),
       {1, 2, 3, 4, 5}},
      {"grouped by target, the uncovered last",
       three,
       RunFilter::all,
       std::nullopt,
       {5, 1, 3, 4, 2}},
      {"one target selected", three, RunFilter::all, QString("org:acme"), {1, 3, 4}},
      {"the chip first", three, RunFilter::queued, QString("org:acme"), {1, 3}},
      {"in progress", three, RunFilter::inProgress, std::nullopt, {4, 2}},
      {"a selection whose target left", three, RunFilter::all, QString("old/one"), {5, 1, 3, 4, 2}},
      {"a selected target without runs", three, RunFilter::all, QString("gone/repo"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(runsShown(runs, c.targets, c.filter, c.selection)), c.want);
  }
}

TEST(RunsEmptyStateTest, ByChip) {
  EXPECT_EQ(runsEmptyState(RunFilter::all),
            (EmptyState{"No active runs", "play.rectangle",
                        "Queued and running workflows that use your runners appear here."}));
  EXPECT_EQ(
      runsEmptyState(RunFilter::queued),
      (EmptyState{"Nothing here", "line.3.horizontal.decrease", "No run is queued right now."}));
  EXPECT_EQ(runsEmptyState(RunFilter::inProgress).message, "No run is in progress right now.");
}

// 436 is the narrowest width that still fits the age column; one point less drops it, while the
// run, status and open columns stay.
TEST(RunsColumnsTest, AgeGoesBelow436Points) {
  const auto shownIds = [](double width) {
    QStringList out;
    for (const QVariant& c : Format::columns(RunsModel::columns(), width, 16))
      out << c.toMap().value("id").toString();
    return out;
  };
  EXPECT_EQ(shownIds(436), (QStringList{"run", "status", "age", "open"}));
  EXPECT_EQ(shownIds(435), (QStringList{"run", "status", "open"}));
  EXPECT_EQ(shownIds(900), (QStringList{"run", "status", "age", "open"}));
}

// A daemon on loopback whose runs the test sets, with a fleet model watching it.
struct RunsDaemon {
  // A constructor can't use ASSERT_TRUE, so the result of Start is kept in started and each test
  // asserts it first. The address goes into the preferences before the fleet model is built on
  // them.
  RunsDaemon() {
    started = server.Start();
    server.Handle([this](const testsupport::http::Request&) -> testsupport::http::Reply {
      // Requests are answered on the server's threads while the test replaces runs on its own, so
      // both sides take the mutex.
      std::lock_guard lock(mutex);
      return {200, R"({"host":"mini","runs":[)" + runs + R"(],
                       "targets":[{"target":"acme/web"},{"target":"acme/api"}]})"};
    });
    defaults.setString(pref::daemonURL.key, QString::fromStdString(server.URL()));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
  }
  // Takes the run objects as JSON separated by commas, without the array's brackets, which the
  // handler adds. The new runs show only after the next poll.
  void set(std::string next) {
    std::lock_guard lock(mutex);
    runs = std::move(next);
  }
  // Blocks until the refresh coroutine finishes while events keep being processed, so the test can
  // check the model on the next line.
  void poll() { QCoro::waitFor(fleet->refresh()); }

  // The handler runs on the server's threads and reads the members: they stop first.
  ~RunsDaemon() { server.Stop(); }

  testsupport::http::Server server;
  bool started = false;
  std::mutex mutex;
  std::string runs;
  // Kept in memory, so a test neither reads nor changes the user's settings.
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  // Declared after defaults, so it is destroyed before the preferences it was built with.
  std::unique_ptr<FleetModel> fleet;
};

// One run with a web link, one with a link of another scheme and one with none. No run has a time,
// so ages and the longest wait stay dashes however much real time passes between polls, and an
// equal poll really changes nothing.
const char* const kThreeRuns =
    R"({"id":1,"repo":"acme/web","status":"queued","htmlUrl":"https://github.com/acme/web/actions/runs/1"},
       {"id":2,"repo":"acme/api","status":"in_progress","htmlUrl":"ftp://x"},
       {"id":3,"repo":"acme/web","status":"queued"})";

// Follows one model through polls, chips and targets. The steps build on each other: the counts
// expected late in the test depend on the status change made by the third poll.
TEST(RunsModelTest, FollowsTheFleetRowByRow) {
  RunsDaemon d;
  ASSERT_TRUE(d.started);
  d.set(kThreeRuns);
  RunsModel model;
  // Checks the row model's signals and indexes on every change and aborts the test at the first
  // inconsistency. It is declared after the model, so it goes away first.
  QAbstractItemModelTester tester(model.rows(),
                                  QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setFleet(d.fleet.get());
  EXPECT_FALSE(model.hasStatus());
  EXPECT_EQ(model.statCards().front().value, "\u2013");

  d.poll();
  ASSERT_TRUE(model.hasStatus());
  // Grouped by target: acme/web's runs before acme/api's.
  ASSERT_EQ(model.rowList().size(), 3u);
  EXPECT_EQ(model.rowList()[0].id, 1);
  EXPECT_EQ(model.rowList()[1].id, 3);
  EXPECT_EQ(model.rowList()[2].id, 2);
  // Reads the chip list afresh on each call, so it can be used again after later polls. Index 0 is
  // All, 1 is Queued and 2 is In progress.
  const auto chip = [&](size_t i) { return model.chipList().at(i).count; };
  EXPECT_EQ(chip(0), 3);
  EXPECT_EQ(chip(1), 2);
  EXPECT_EQ(chip(2), 1);

  // A poll that changes one run's status changes that row alone; equal polls change nothing.
  QSignalSpy reset(model.rows(), &QAbstractItemModel::modelReset);
  QSignalSpy dataChanged(model.rows(), &QAbstractItemModel::dataChanged);
  QSignalSpy stats(model.stats(), &QAbstractItemModel::dataChanged);
  QSignalSpy chips(model.chips(), &QAbstractItemModel::dataChanged);
  d.poll();
  EXPECT_EQ(dataChanged.count(), 0);
  EXPECT_EQ(stats.count(), 0);
  EXPECT_EQ(chips.count(), 0);
  // Only run 1 differs, going from queued to in progress. Its target is the same, so it stays in
  // row 0, and the chip counts go from 3, 2, 1 to 3, 1, 2.
  d.set(
      R"({"id":1,"repo":"acme/web","status":"in_progress","htmlUrl":"https://github.com/acme/web/actions/runs/1"},
           {"id":2,"repo":"acme/api","status":"in_progress","htmlUrl":"ftp://x"},
           {"id":3,"repo":"acme/web","status":"queued"})");
  d.poll();
  ASSERT_EQ(dataChanged.count(), 1);
  EXPECT_EQ(dataChanged.first().at(0).value<QModelIndex>().row(), 0);
  EXPECT_EQ(reset.count(), 0);
  // The Queued and In progress chips' counts moved, All's stayed.
  ASSERT_EQ(chips.count(), 2);
  EXPECT_EQ(chips[0].at(0).value<QModelIndex>().row(), 1);
  EXPECT_EQ(chips[1].at(0).value<QModelIndex>().row(), 2);

  // Chips and the target narrow the rows; the stats and chip counts still count every run.
  model.setFilter("inProgress");
  // The chip alone keeps runs 1 and 2; the target then leaves run 2.
  model.setTargetFilter("acme/api");
  ASSERT_EQ(model.rowList().size(), 1u);
  EXPECT_EQ(model.rowList()[0].id, 2);
  model.setFilter("queued");
  // The only queued run left is 3, which belongs to acme/web, so the chip and the target together
  // keep nothing.
  EXPECT_TRUE(model.rowList().empty());
  // The text follows the chip alone and does not mention the target that also narrows the table.
  EXPECT_EQ(model.emptyState().message, "No run is queued right now.");
  // Run 3 is still counted here, and both repositories on the next line, though no row is shown.
  EXPECT_EQ(chip(1), 1);
  EXPECT_EQ(model.statCards().at(3).value, "2");
  model.setTargetFilter("");
  model.setFilter("all");
  EXPECT_EQ(model.rowList().size(), 3u);
  EXPECT_EQ(model.emptyState().title, "No active runs");

  // The strip: a card per target; a click narrows to it, a second click shows every target.
  ASSERT_EQ(model.cards().size(), 2u);
  EXPECT_EQ(model.cards()[1].key(), "acme/api");
  model.chooseTarget("acme/api");
  EXPECT_EQ(model.targetFilter(), "acme/api");
  EXPECT_TRUE(model.cards()[1].selected);
  ASSERT_EQ(model.rowList().size(), 1u);
  model.chooseTarget("acme/api");
  EXPECT_EQ(model.targetFilter(), "");
  EXPECT_EQ(model.rowList().size(), 3u);
}

TEST(RunsModelTest, OpenAndCopyLink) {
  RunsDaemon d;
  ASSERT_TRUE(d.started);
  d.set(kThreeRuns);
  // Polls before the model is attached: setFleet must also take over a status the fleet already
  // holds, without waiting for another poll.
  d.poll();
  RunsModel model;
  QList<QUrl> opened;
  QStringList copied;
  model.setUrlOpener([&](const QUrl& url) { opened << url; });
  model.setCopier([&](const QString& text) {
    copied << text;
    return true;
  });
  model.setFleet(d.fleet.get());
  // Only run 1 opens. Run 2 has an ftp link, run 3 has no link and 99 is no row; each of these is
  // passed over silently.
  for (const char* key : {"1", "2", "3", "99"})
    model.open(key);
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://github.com/acme/web/actions/runs/1")});
  for (const char* key : {"1", "2", "3"})
    EXPECT_TRUE(model.copyLink(key));
  // An unknown key returns false without calling the copier, which would have returned true and
  // left a fourth entry in copied.
  EXPECT_FALSE(model.copyLink("99"));
  // As the daemon sent it: a link of another scheme, and none at all.
  EXPECT_EQ(copied, (QStringList{"https://github.com/acme/web/actions/runs/1", "ftp://x", ""}));
}

// The page itself: its table shows the model's rows, the chips narrow them, and a row's menu
// offers the two entries with Open on GitHub off for a run without a web link.
TEST(RunsPageTest, TheTableAndItsMenu) {
  QQmlEngine engine;
  // Must come before the QML is loaded, since the page is built from the kit.
  installUiKit(engine);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Skeldrin\nWindow {\n"
      "  width: 1040; height: 720; visible: true\n"
      "  property alias page: page\n"
      "  RunsPage { id: page; anchors.fill: parent; model: null }\n}\n",
      QUrl());
  // Declared after the engine and the component, so the window and the page in it are destroyed
  // before them. create returns null on a QML error, and the assertion then prints the reason.
  const std::unique_ptr<QObject> window(component.create());
  ASSERT_NE(window, nullptr) << component.errorString().toStdString();
  auto* page = window->property("page").value<QQuickItem*>();
  // The page is given no fleet, so the test takes the page's own RunsModel and calls show on it,
  // just as a poll would.
  auto* model = page->property("runs").value<RunsModel*>();
  ASSERT_NE(model, nullptr);
  Status status;
  status.runs = {created(run(1, "queued"), 30), run(2, "in_progress")};
  status.runs[0].htmlUrl = "https://github.com/acme/web/actions/runs/1";
  model->show(status, kRunsNow);
  auto* table = page->findChild<QQuickItem*>("runsTable");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->isVisible());
  // The view may catch up with the model only after events have run. qWaitFor returns as soon as
  // the count fits, and ten seconds is only the limit for a slow machine.
  ASSERT_TRUE(QTest::qWaitFor([&] { return table->property("count").toInt() == 2; }, 10'000));
  model->setFilter("inProgress");
  EXPECT_TRUE(QTest::qWaitFor([&] { return table->property("count").toInt() == 1; }, 10'000));

  QStringList copied;
  model->setCopier([&](const QString& text) {
    copied << text;
    return true;
  });
  // The earlier step left one row; both are needed again for their menus.
  model->setFilter("all");
  ASSERT_TRUE(QTest::qWaitFor([&] { return table->property("count").toInt() == 2; }, 10'000));
  // The menu of each row, built as a right click builds it.
  QQuickItem* list = table->property("listView").value<QQuickItem*>();
  ASSERT_NE(list, nullptr);
  for (int row = 0; row < 2; ++row) {
    QQuickItem* delegate = nullptr;
    // Yields null for a row whose delegate has not been created, hence the check before the menu
    // is opened on it.
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, delegate),
                              Q_ARG(int, row));
    ASSERT_NE(delegate, nullptr);
    QMetaObject::invokeMethod(table, "openMenu", Q_ARG(QVariant, QVariant::fromValue(delegate)),
                              Q_ARG(QVariant, delegate->property("model")));
    QObject* menu = nullptr;
    for (QObject* o : delegate->children()) {
      // Matched by class name, because QQuickMenu is not part of Qt's public C++ headers.
      if (o->inherits("QQuickMenu")) menu = o;
    }
    ASSERT_NE(menu, nullptr);
    QQuickItem* open = nullptr;
    QQuickItem* copy = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, open), Q_ARG(int, 0));
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, copy), Q_ARG(int, 1));
    ASSERT_NE(open, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(open->property("text").toString(), "Open on GitHub");
    // Row 0 is run 1, which has the web link; row 1 is run 2, which has none. Copy Link stays
    // enabled for both.
    EXPECT_EQ(open->property("enabled").toBool(), row == 0);
    EXPECT_EQ(copy->property("text").toString(), "Copy Link");
    EXPECT_TRUE(copy->property("enabled").toBool());
    // Emits the signal directly instead of clicking, so the menu does not close by itself and is
    // closed on the next line.
    QMetaObject::invokeMethod(copy, "triggered");
    QMetaObject::invokeMethod(menu, "close");
  }
  // The second entry is the empty link of run 2: it is copied as it is rather than skipped.
  EXPECT_EQ(copied, (QStringList{"https://github.com/acme/web/actions/runs/1", ""}));
}

}  // namespace
}  // namespace skeldrin::app::runs_test
