#include "SkeldrinCore/history/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/history/testing/dates.h"
#include "SkeldrinCore/history/testing/filestore.h"
#include "SkeldrinCore/history/testing/statuses.h"
#include "tests/support/process/process.h"
#include "tests/support/qt/categorylog.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

using fixture::event;
using fixture::msAfter1970;
using fixture::plainContext;
using fixture::statusOf;

std::shared_ptr<HistoryStore> memoryStore(qint64 maxEvents = HistoryStore::defaultMaxEvents) {
  auto store = HistoryStore::inMemory(maxEvents);
  EXPECT_TRUE(store.has_value());
  return store ? *store : nullptr;
}

// A store file in a temporary folder, and a second connection to it that plays another writer or
// a failing disk.
class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = QString::fromStdString((dir / "history.store").string());
    auto opened = HistoryStore::open(path, HistoryStore::defaultMaxEvents, plainContext("/none"));
    ASSERT_TRUE(opened.has_value()) << opened.error().description().toStdString();
    store = *opened;
  }

  // Runs SQL on the file through a connection of its own.
  void sideSQL(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // Takes the file's write lock, as another copy of the app in the middle of a save would.
  void holdWriteLock() {
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void releaseWriteLock() {
    ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    locker = nullptr;
  }
  void TearDown() override {
    if (locker != nullptr) sqlite3_close(locker);
  }
  sqlite3* locker = nullptr;

  testsupport::TempDir dir{"skeldrin-history"};
  QString path;
  std::shared_ptr<HistoryStore> store;
};

TEST(HistoryStoreTest, ErrorTexts) {
  EXPECT_EQ(HistoryStoreError::open("disk I/O error").description(),
            "Could not open the history database: disk I/O error");
  EXPECT_EQ(HistoryStoreError::save("database is full").description(),
            "Could not save history: database is full");
  EXPECT_EQ(HistoryStoreError::fetch("no such table").description(),
            "Could not read history: no such table");
  EXPECT_EQ(HistoryStoreError::missingStartedAt().description(),
            "Daemon status has no startedAt; events cannot be archived");
  EXPECT_NE(HistoryStoreError::save("x"), HistoryStoreError::fetch("x"));
}

TEST(HistoryStoreTest, IngestArchivesEachEventOfADaemonRunOnce) {
  auto store = memoryStore();
  QSignalSpy revisions(store.get(), &HistoryStore::revisionChanged);

  // Nothing to archive: no start time needed, nothing saved.
  EXPECT_EQ(store->ingestNow(statusOf({}, std::nullopt)), 0);
  EXPECT_EQ(store->revision(), 0);
  auto missing = store->ingestNow(statusOf({event(1)}, std::nullopt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), HistoryStoreError::missingStartedAt());

  const Status first = statusOf({event(1), event(2), event(3)});
  EXPECT_EQ(store->ingestNow(first), 3);
  EXPECT_EQ(store->revision(), 1);
  EXPECT_EQ(revisions.count(), 1);
  EXPECT_EQ(store->ingestNow(first), 0);
  EXPECT_EQ(store->revision(), 1);

  // The daemon's window moves on: only the new event counts.
  EXPECT_EQ(store->ingestNow(statusOf({event(2), event(3), event(4)})), 1);
  // Two events with one seq in a status: the first is kept.
  EXPECT_EQ(store->ingestNow(statusOf({event(5, "first", "kept"), event(5, "second", "dropped")})),
            1);
  // A restarted daemon counts from 1 again: new events.
  EXPECT_EQ(store->ingestNow(statusOf({event(1), event(2)}, msAfter1970(1'700'000'900'000))), 2);
  EXPECT_EQ(store->eventCountNow(), 7);

  auto fives = store->eventsNow(HistoryQuery{.kind = "first"});
  ASSERT_EQ(fives->size(), 1u);
  EXPECT_EQ(fives->front().message(), "kept");
  EXPECT_EQ(store->countNow(HistoryQuery{.kind = "second"}), 0);
}

TEST(HistoryStoreTest, StartTimesAreMatchedToTheMillisecond) {
  // A start time read back from the file must find the events stored under it, so a daemon run
  // is never archived twice.
  auto store = memoryStore();
  const QDateTime started = msAfter1970(1'700'000'000'123);
  EXPECT_EQ(store->ingestNow(statusOf({event(1)}, started)), 1);
  EXPECT_EQ(store->ingestNow(statusOf({event(1)}, started.toOffsetFromUtc(3600))), 0);
  auto stored = store->eventsNow({});
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().key(), "1700000000123#1");
  EXPECT_EQ(stored->front().daemonStartedAt(), fixture::utc("2023-11-14T22:13:20.123Z"));
}

TEST(HistoryStoreTest, MissingTimeAndSlot) {
  auto store = memoryStore();
  const QDateTime now = msAfter1970(1'750'000'000'000);  // before this test runs
  const QDateTime started = msAfter1970(1'700'000'000'000);
  ASSERT_EQ(store->ingestNow(statusOf({event(1, "k", "m", std::nullopt)}, started, now)), 1);
  Event untimed = event(2, "k", "m", std::nullopt);
  untimed.time.reset();
  ASSERT_EQ(store->ingestNow(statusOf({untimed}, started, now)), 1);
  const auto before = std::chrono::system_clock::now();
  Event alsoUntimed = untimed;
  alsoUntimed.seq = 3;
  ASSERT_EQ(store->ingestNow(statusOf({alsoUntimed})), 1);
  const auto after = std::chrono::system_clock::now();

  auto stored = store->eventsNow({});
  ASSERT_EQ(stored->size(), 3u);
  const auto& third = stored->at(0);  // the ingest call's time is the newest
  EXPECT_EQ(third.seq(), 3);
  EXPECT_GE(third.time(), before);
  EXPECT_LE(third.time(), after);
  EXPECT_EQ(stored->at(1).seq(), 2);
  EXPECT_EQ(stored->at(1).time(), historyDate(now));
  for (const auto& e : *stored)
    EXPECT_EQ(e.slot(), "");
}

TEST(HistoryStoreTest, FixtureEventsAreRejectedOnlyWhenAsked) {
  const QString sandbox = "studio-skeldrin-sandbox-2";
  const Status status = statusOf({event(1), fixture::fixtureEvent(2, sandbox), event(3)});

  auto rejecting = memoryStore();
  rejecting->setRejectsFixtures(true);
  EXPECT_EQ(rejecting->ingestNow(status), 2);
  EXPECT_EQ(rejecting->ingestNow(status), 0);
  EXPECT_EQ(rejecting->ingestNow(statusOf({fixture::fixtureEvent(2, sandbox)})), 0);
  EXPECT_EQ(rejecting->revision(), 1);
  EXPECT_EQ(rejecting->countNow(HistoryQuery{.slot = sandbox}), 0);

  auto keeping = memoryStore();
  EXPECT_EQ(keeping->ingestNow(status), 3);
}

TEST(HistoryStoreTest, PruneDropsTheOldestAboveTheCap) {
  struct Case {
    qint64 cap;
    qint64 kept;
  };
  for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}}) {
    auto store = memoryStore(c.cap);
    EXPECT_EQ(store->maxEvents(), c.kept);
    ASSERT_EQ(store->ingestNow(statusOf(fixture::eventRun(1, 3))), 3);
    EXPECT_EQ(store->eventCountNow(), c.kept) << c.cap;
  }

  // Equal times lose the lower seq first; an ingest that prunes saves twice.
  auto store = memoryStore(5);
  const QDateTime sameTime = msAfter1970(1'750'000'000'000);
  ASSERT_EQ(store->ingestNow(
                statusOf({event(10, "k", "m", "s", sameTime), event(11, "k", "m", "s", sameTime),
                          event(12, "k", "m", "s", msAfter1970(1'760'000'000'000))})),
            3);
  EXPECT_EQ(store->revision(), 1);
  ASSERT_EQ(store->ingestNow(
                statusOf({event(1), event(2), event(3), event(4)}, msAfter1970(1'600'000'000'000))),
            4);
  EXPECT_EQ(store->revision(), 3);
  EXPECT_EQ(store->eventCountNow(), 5);
  // seq 1 and 2 are the oldest by time (1,700,000,001 s and ...002 s).
  const auto seqs = [&] {
    std::set<qint64> left;
    const auto stored = store->eventsNow({});
    for (const auto& e : *stored)
      left.insert(e.seq());
    return left;
  };
  std::set<qint64> left = seqs();
  EXPECT_EQ(left, (std::set<qint64>{3, 4, 10, 11, 12}));
  ASSERT_EQ(store->ingestNow(statusOf({event(13, "k", "m", "s", msAfter1970(1'770'000'000'000))})),
            1);
  EXPECT_EQ(seqs(), (std::set<qint64>{4, 10, 11, 12, 13}));
}

// Events of two slots, three kinds and texts with marks, wildcards and quotes, searched by the
// store and by the query's own rules: both must agree on every query.
TEST(HistoryStoreTest, QueriesAgreeWithTheMatchingRules) {
  auto store = memoryStore();
  const std::vector<Event> events = {
      event(1, "error", "Café runner crashed", "mini-1"),
      event(2, "error", "CAFE RUNNER CRASHED", "mini-2"),
      event(3, "warning", "progress 100% done", "mini-1"),
      event(4, "warning", "progress 100_ done", std::nullopt),
      event(5, "job_started", "quote ' and \" and -- and ;", "mini-2"),
      event(6, "job_started", "Straße gesperrt", "Résumé-3"),
      event(7, "", "kind left empty", "mini-1"),
      event(8, "error", "error in the kind only", "mini-1"),
  };
  ASSERT_EQ(store->ingestNow(statusOf(events)), 8);
  const auto all = store->eventsNow({});
  ASSERT_EQ(all->size(), 8u);

  const std::vector<HistoryQuery> queries = {
      {},
      {.text = "  cafe\n"},
      {.text = "CAFÉ"},
      {.text = "%"},
      {.text = "_"},
      {.text = "100%"},
      {.text = "'"},
      {.text = "\""},
      {.text = "--"},
      {.text = "%_'\";--"},
      {.text = "résumé"},
      {.text = "RESUME-3"},
      {.text = "STRASSE"},
      {.text = "error"},
      {.kind = "error"},
      {.kind = ""},
      {.kinds = std::vector<QString>{"error", "warning"}},
      {.kinds = std::vector<QString>{}},
      {.slot = "mini-1"},
      {.slot = ""},
      {.from = historyDate(msAfter1970(1'700'000'003'000)),
       .to = historyDate(msAfter1970(1'700'000'005'000))},
      {.text = "mini", .kind = "error", .slot = "mini-2"},
  };
  for (const HistoryQuery& q : queries) {
    const std::string name = q.text.toStdString() + "|" + q.kind.value_or("-").toStdString() + "|" +
                             q.slot.value_or("-").toStdString();
    std::vector<QString> expected;
    std::map<QString, qint64> expectedKinds;
    HistoryQuery anyKind = q;
    anyKind.kind.reset();
    anyKind.kinds.reset();
    for (const ArchivedEvent& e : *all) {
      if (q.matches(e)) expected.push_back(e.key());
      if (anyKind.matches(e)) ++expectedKinds[e.kind()];
    }
    std::vector<QString> found;
    const auto matching = store->eventsNow(q);
    for (const ArchivedEvent& e : *matching)
      found.push_back(e.key());
    EXPECT_EQ(found, expected) << name;
    EXPECT_EQ(store->countNow(q), static_cast<qint64>(expected.size())) << name;
    EXPECT_EQ(store->kindCountsNow(q), expectedKinds) << name;
  }
  // The folded search does what it promises, not just what matches() does.
  EXPECT_EQ(store->countNow(HistoryQuery{.text = "cafe"}), 2);
  EXPECT_EQ(store->countNow(HistoryQuery{.text = "%_'\";--"}), 0);
  EXPECT_EQ(store->countNow(HistoryQuery{.text = "100%"}), 1);
  EXPECT_EQ(store->eventCountNow(), 8);  // and nothing spliced into SQL dropped a row
}

TEST(HistoryStoreTest, OrderLimitsCountsAndFacets) {
  auto store = memoryStore();
  const QDateTime sameTime = msAfter1970(1'750'000'000'000);
  ASSERT_EQ(store->ingestNow(statusOf({
                event(1, "b", "m", "zeta", sameTime),
                event(2, "a", "m", "alpha", sameTime),
                event(3, "", "m", "", sameTime),
                event(4, "b", "m", std::nullopt, msAfter1970(1'740'000'000'000)),
            })),
            4);
  std::vector<qint64> order;
  const auto all = store->eventsNow({});
  for (const auto& e : *all)
    order.push_back(e.seq());
  EXPECT_EQ(order, (std::vector<qint64>{3, 2, 1, 4}));
  EXPECT_EQ(store->eventsNow(HistoryQuery{.limit = 2})->size(), 2u);
  EXPECT_EQ(store->eventsNow(HistoryQuery{.limit = 2000})->size(), 4u);
  EXPECT_EQ(store->eventsNow(HistoryQuery{.limit = 0})->size(), 0u);
  EXPECT_EQ(store->countNow(HistoryQuery{.limit = 1}), 4);
  EXPECT_EQ(store->kindCountsNow(HistoryQuery{.kinds = std::vector<QString>{"a"}, .limit = 1}),
            (std::map<QString, qint64>{{"", 1}, {"a", 1}, {"b", 2}}));
  EXPECT_EQ(store->facetsNow(), (HistoryStore::Facets{{"", "a", "b"}, {"alpha", "zeta"}}));
}

TEST(HistoryStoreTest, UpdateRecordsAndDeleteAll) {
  auto store = memoryStore();
  ASSERT_TRUE(store->addUpdateRecordNow("1.0", std::nullopt, "installed", fixture::at(1'000)));
  ASSERT_TRUE(store->addUpdateRecordNow("1.1", "", "failed: checksum", fixture::at(3'000)));
  ASSERT_TRUE(store->addUpdateRecordNow("1.2", "notes", "skipped", fixture::at(2'000)));
  EXPECT_EQ(store->revision(), 3);
  auto updates = store->updatesNow();
  ASSERT_EQ(updates->size(), 3u);
  EXPECT_EQ(updates->at(0).version(), "1.1");
  EXPECT_EQ(updates->at(0).notes(), QString(""));
  EXPECT_EQ(updates->at(0).date(), fixture::at(3'000));
  EXPECT_EQ(updates->at(2).notes(), std::nullopt);
  EXPECT_EQ(updates->at(1).outcome(), "skipped");

  ASSERT_EQ(store->ingestNow(statusOf(fixture::eventRun(1, 5))), 5);
  ASSERT_TRUE(store->deleteAllNow());
  EXPECT_EQ(store->eventCountNow(), 0);
  EXPECT_TRUE(store->updatesNow()->empty());
  EXPECT_EQ(store->revision(), 5);
  ASSERT_TRUE(store->deleteAllNow());  // an empty archive still saves
  EXPECT_EQ(store->revision(), 6);
}

TEST(HistoryStoreTest, PurgeRemovesOnlyExactFixtureEvents) {
  auto store = memoryStore();
  const QString sandbox = "studio-skeldrin-sandbox-2";
  Event otherCase = fixture::fixtureEvent(3, sandbox);
  otherCase.message = otherCase.message.toUpper().replace("RUNNER STUDIO", "runner studio");
  ASSERT_EQ(store->ingestNow(statusOf({event(1)})), 1);
  EXPECT_EQ(store->purgeFixtureEventsNow(), 0);
  EXPECT_EQ(store->revision(), 1);

  ASSERT_EQ(store->ingestNow(statusOf(
                {fixture::fixtureEvent(2, sandbox), otherCase, fixture::fixtureEvent(4, sandbox)})),
            3);
  EXPECT_EQ(store->revision(), 2);
  EXPECT_EQ(store->purgeFixtureEventsNow(), 2);
  EXPECT_EQ(store->revision(), 3);
  EXPECT_EQ(store->eventCountNow(), 2);  // the plain event and the one in other letter case
  EXPECT_EQ(store->purgeFixtureEventsNow(), 0);
  EXPECT_EQ(store->revision(), 3);
}

TEST_F(StoreFileTest, TheArchiveOutlivesTheStore) {
  ASSERT_EQ(store->ingestNow(statusOf(fixture::eventRun(1, 3))), 3);
  ASSERT_TRUE(store->addUpdateRecordNow("2.0", "n", "installed", fixture::at(5)));
  store.reset();
  auto reopened = HistoryStore::open(path, 50, plainContext("/none"));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->revision(), 0);
  EXPECT_EQ((*reopened)->eventCountNow(), 3);
  EXPECT_EQ((*reopened)->updatesNow()->size(), 1u);
  // The daemon's same window after the app restarts adds nothing.
  EXPECT_EQ((*reopened)->ingestNow(statusOf(fixture::eventRun(1, 3))), 0);
}

// A write that fails part-way leaves the archive as it was and the revision where it stood.
TEST_F(StoreFileTest, AFailedSaveRollsBack) {
  ASSERT_EQ(store->ingestNow(statusOf(fixture::eventRun(1, 3))), 3);
  ASSERT_TRUE(store->addUpdateRecordNow("1.0", std::nullopt, "installed", fixture::at(1)));
  const qint64 revision = store->revision();
  sideSQL(
      "CREATE TRIGGER full_disk BEFORE INSERT ON events WHEN NEW.kind = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TRIGGER locked_updates BEFORE DELETE ON updates "
      "BEGIN SELECT RAISE(ABORT, 'updates are locked'); END;"
      "CREATE TRIGGER no_new_updates BEFORE INSERT ON updates "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");

  // The first two events are written before the third fails: none may stay.
  auto ingested = store->ingestNow(statusOf({event(4), event(5), event(6, "boom")}));
  ASSERT_FALSE(ingested.has_value());
  EXPECT_EQ(ingested.error(), HistoryStoreError::save("database or disk is full"));
  EXPECT_EQ(store->eventCountNow(), 3);

  // Events go before updates fail to.
  auto cleared = store->deleteAllNow();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().description(), "Could not save history: updates are locked");
  EXPECT_EQ(store->eventCountNow(), 3);
  EXPECT_EQ(store->updatesNow()->size(), 1u);

  auto recorded = store->addUpdateRecordNow("1.1", std::nullopt, "installed", fixture::at(2));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().kind, HistoryStoreError::Kind::save);
  EXPECT_EQ(store->updatesNow()->size(), 1u);
  EXPECT_EQ(store->revision(), revision);

  // The store goes on working once the fault is gone.
  sideSQL("DROP TRIGGER full_disk");
  EXPECT_EQ(store->ingestNow(statusOf({event(4), event(5), event(6, "boom")})), 3);
}

TEST_F(StoreFileTest, FailuresOfPruneAndPurge) {
  auto small = HistoryStore::open(path, 2, plainContext("/none"));
  ASSERT_TRUE(small.has_value());
  sideSQL(
      "CREATE TRIGGER keep_all BEFORE DELETE ON events "
      "BEGIN SELECT RAISE(ABORT, 'cannot delete'); END;");
  // Saved, then the prune fails: the caller hears of it and the archive stays above its cap.
  auto ingested = (*small)->ingestNow(
      statusOf({event(1), fixture::fixtureEvent(2, "a-skeldrin-sandbox-1"), event(3)}));
  ASSERT_FALSE(ingested.has_value());
  EXPECT_EQ(ingested.error(), HistoryStoreError::save("cannot delete"));
  EXPECT_EQ((*small)->eventCountNow(), 3);
  EXPECT_EQ((*small)->revision(), 1);

  auto purged = (*small)->purgeFixtureEventsNow();
  ASSERT_FALSE(purged.has_value());
  EXPECT_EQ(purged.error().kind, HistoryStoreError::Kind::save);
  EXPECT_EQ((*small)->eventCountNow(), 3);
  EXPECT_EQ((*small)->revision(), 1);

  sideSQL("DROP TRIGGER keep_all");
  EXPECT_TRUE((*small)->pruneNow());
  EXPECT_EQ((*small)->eventCountNow(), 2);
}

TEST_F(StoreFileTest, AFailedReadIsAFetchError) {
  ASSERT_EQ(store->ingestNow(statusOf({event(1)})), 1);
  sideSQL("ALTER TABLE events RENAME TO gone");
  const HistoryStoreError expected = HistoryStoreError::fetch("no such table: events");
  EXPECT_EQ(store->eventsNow({}).error(), expected);
  EXPECT_EQ(store->countNow({}).error(), expected);
  EXPECT_EQ(store->kindCountsNow({}).error(), expected);
  EXPECT_EQ(store->facetsNow().error(), expected);
  EXPECT_EQ(store->purgeFixtureEventsNow().error(), expected);
  EXPECT_EQ(store->ingestNow(statusOf({event(2)})).error(), expected);
  EXPECT_EQ(store->revision(), 1);
}

TEST_F(StoreFileTest, AFileOfALaterLayoutIsRefused) {
  sideSQL("PRAGMA user_version = 3");
  store.reset();
  auto reopened = HistoryStore::open(path, 50, plainContext("/none"));
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().description(),
            "Could not open the history database: the history database was written by a newer "
            "version of Skeldrin");
}

// A file written by the first layout opens with every event, and its events are found by a
// search as new ones are: folded, in the message and in the slot.
TEST(HistoryStoreFileTest, AFileOfTheFirstLayoutOpensWithItsEvents) {
  testsupport::TempDir dir("skeldrin-history-layout");
  const std::string file = (dir / "history.store").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const char* firstLayout = R"sql(
    CREATE TABLE events (
      id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, daemon_started_ms INTEGER NOT NULL,
      daemon_started_ns INTEGER NOT NULL, seq INTEGER NOT NULL, time_ns INTEGER NOT NULL,
      slot TEXT NOT NULL, kind TEXT NOT NULL, message TEXT NOT NULL);
    CREATE INDEX events_by_run ON events (daemon_started_ms, seq);
    CREATE INDEX events_by_time ON events (time_ns, seq);
    CREATE INDEX events_by_kind ON events (kind);
    CREATE TABLE updates (id INTEGER PRIMARY KEY, version TEXT NOT NULL, date_ns INTEGER NOT NULL,
      notes TEXT, outcome TEXT NOT NULL);
    INSERT INTO events VALUES
      (1, '1000#1', 1000, 1000000000, 1, 2000000000, 'Mini-Ä', 'job_started', 'Café ready'),
      (2, '1000#2', 1000, 1000000000, 2, 3000000000, '', 'job_finished', 'runner done');
    INSERT INTO updates VALUES (1, '1.2', 4000000000, NULL, 'installed');
    PRAGMA user_version = 1;
  )sql";
  ASSERT_EQ(sqlite3_exec(db, firstLayout, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto opened = HistoryStore::open(QString::fromStdString(file), 50, plainContext("/none"));
  ASSERT_TRUE(opened.has_value()) << opened.error().description().toStdString();
  HistoryStore& store = **opened;
  EXPECT_EQ(store.eventCountNow(), 2);
  ASSERT_EQ(store.updatesNow()->size(), 1u);

  const auto messages = [&](const QString& text) {
    std::vector<QString> out;
    const auto found = store.eventsNow({.text = text});
    for (const ArchivedEvent& e : found.value())
      out.push_back(e.message());
    return out;
  };
  EXPECT_EQ(messages("CAFE"), std::vector<QString>{"Café ready"});
  EXPECT_EQ(messages("mini-a"), std::vector<QString>{"Café ready"});
  EXPECT_EQ(messages("e"), (std::vector<QString>{"runner done", "Café ready"}));
  EXPECT_EQ(store.countNow({.text = "RUNNER"}), 1);

  // Events archived now are found alike, and the file opens again as it is.
  ASSERT_EQ(store.ingestNow(statusOf({event(7, "job_started", "Naïve step", "slot-É")})), 1);
  EXPECT_EQ(messages("naive"), std::vector<QString>{"Naïve step"});
  EXPECT_EQ(store.kindCountsNow({.text = "slot-e"}),
            (std::map<QString, qint64>{{"job_started", 1}}));
  opened->reset();
  auto again = HistoryStore::open(QString::fromStdString(file), 50, plainContext("/none"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->eventCountNow(), 3);
}

// A process killed while it archives and prunes leaves a sound file that holds whole batches
// only: everything committed, nothing half-written.
TEST(HistoryStoreCrashTest, KilledMidIngestLeavesTheLastCommittedState) {
  testsupport::TempDir dir("skeldrin-history-kill");
  const std::string path = (dir / "history.store").string();
  constexpr int cap = 1000;
  constexpr int batch = 200;
  for (int round = 0; round < 3; ++round) {
    testsupport::process::Child writer(HISTORY_INGEST_WRITER,
                                       {path, std::to_string(cap), std::to_string(batch)});
    // Past the cap, so the kill may fall between a batch's save and its prune.
    ASSERT_TRUE(writer.WaitForOut("saved 8\n")) << writer.Err();
    writer.Signal(SIGKILL);
    ASSERT_TRUE(writer.Wait(std::chrono::seconds(30)).has_value());

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);

    auto store = HistoryStore::open(QString::fromStdString(path), cap, StoreContext{});
    ASSERT_TRUE(store.has_value());
    const qint64 n = *(*store)->eventCountNow();
    EXPECT_TRUE(n == cap || n == cap + batch) << n;
    // What is left is the newest events, with no gap.
    const auto events = (*store)->eventsNow({});
    ASSERT_EQ(static_cast<qint64>(events->size()), n);
    const qint64 newest = events->front().seq();
    EXPECT_EQ(newest % batch, 0);
    EXPECT_EQ(events->back().seq(), newest - n + 1);
    // The next writer starts over at seq 1, and its events are old ones: clear the file.
    ASSERT_TRUE((*store)->deleteAllNow());
  }
}

// The archive holds nanoseconds since 1970 in 64 bits: an event outside those years is dropped
// with a warning, like one that cannot be decoded, and the rest of its status is archived.
TEST(HistoryStoreTest, TimesOutsideWhatTheArchiveHoldsAreDropped) {
  const auto iso = [](const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
  };
  struct Case {
    const char* time;
    bool kept;
  };
  const Case cases[] = {
      {"9999-12-31T23:59:59.999Z", false}, {"1000-01-01T00:00:00.000Z", false},
      {"2262-04-11T23:47:16.854Z", true},  {"2262-04-11T23:47:16.855Z", false},
      {"1677-09-21T00:12:43.146Z", true},  {"1677-09-21T00:12:43.145Z", false},
      {"1970-01-01T00:00:00.000Z", true},
  };
  for (const Case& c : cases) {
    auto store = memoryStore();
    testsupport::qt::CategoryLog log("skeldrin.history");
    auto added =
        store->ingestNow(statusOf({event(1), event(2, "k", "m", "s", iso(c.time)), event(3)}));
    ASSERT_TRUE(added.has_value()) << c.time;
    EXPECT_EQ(*added, c.kept ? 3 : 2) << c.time;
    const auto stored = store->eventsNow(HistoryQuery{.kind = "k"});
    ASSERT_EQ(stored->size(), c.kept ? 1u : 0u) << c.time;
    if (c.kept) {
      EXPECT_EQ(toQDateTime(stored->front().time()), iso(c.time)) << c.time;
    }
    EXPECT_EQ(log.take().size(), c.kept ? 0 : 1) << c.time;
  }
  // A daemon start or a status time outside them: nothing can be keyed or dated.
  auto store = memoryStore();
  Event untimed = event(4);
  untimed.time.reset();
  EXPECT_EQ(store->ingestNow(statusOf({event(1)}, iso("9999-01-01T00:00:00.000Z"))), 0);
  EXPECT_EQ(store->ingestNow(statusOf({event(1), untimed}, msAfter1970(1'700'000'000'000),
                                      iso("1000-01-01T00:00:00.000Z"))),
            1);
  EXPECT_EQ(store->eventCountNow(), 1);
  EXPECT_EQ(store->revision(), 1);
}

// Event texts name repositories and jobs: only the user may read the archive.
TEST(HistoryStoreFileTest, TheFolderAndFileAreTheUsersAlone) {
  testsupport::TempDir dir("skeldrin-history-modes");
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // A new folder and file, and an existing open folder and file from an older version.
  std::filesystem::create_directories(dir / "old/Skeldrin");
  ::chmod((dir / "old/Skeldrin").c_str(), 0755);
  {
    auto seeded = HistoryStore::open(
        QString::fromStdString((dir / "old/Skeldrin/h.store").string()), 10, plainContext("/none"));
    ASSERT_TRUE(seeded.has_value());
  }
  ::chmod((dir / "old/Skeldrin/h.store").c_str(), 0644);
  for (const char* folder : {"new/Skeldrin", "old/Skeldrin"}) {
    const std::filesystem::path file = dir / folder / "h.store";
    auto store =
        HistoryStore::open(QString::fromStdString(file.string()), 10, plainContext("/none"));
    ASSERT_TRUE(store.has_value()) << folder;
    ASSERT_EQ((*store)->ingestNow(statusOf({event(1)})), 1) << folder;
    EXPECT_EQ(mode(dir / folder), 0700u) << folder;
    EXPECT_EQ(mode(file), 0600u) << folder;
    EXPECT_EQ(mode(file.string() + "-wal"), 0600u) << folder;
  }
}

// Calls queue on the store's own thread: while another writer holds the file, the calling thread
// goes on and every call waits its turn, none answered on the spot.
TEST_F(StoreFileTest, CallsWaitOnTheStoresThreadNotTheCallers) {
  ASSERT_EQ(store->ingestNow(statusOf({event(1)})), 1);
  holdWriteLock();
  auto ingested = store->ingest(statusOf({event(1), event(2)}));
  auto recorded = store->addUpdateRecord("3.0", std::nullopt, "installed", fixture::at(7));
  auto counted = store->eventCount();
  auto found = store->events({});
  auto matched = store->count(HistoryQuery{.kind = "job_started"});
  auto kinds = store->kindCounts({});
  auto facets = store->facets();
  auto updates = store->updates();
  auto pruned = store->prune();
  auto purged = store->purgeFixtureEvents();
  // The event loop turns meanwhile.
  bool turned = false;
  QTimer::singleShot(0, [&] { turned = true; });
  while (!turned)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_FALSE(ingested.isReady() || recorded.isReady() || counted.isReady() || found.isReady() ||
               matched.isReady() || kinds.isReady() || facets.isReady() || updates.isReady() ||
               pruned.isReady() || purged.isReady());
  releaseWriteLock();

  QSignalSpy revisions(store.get(), &HistoryStore::revisionChanged);
  EXPECT_EQ(QCoro::waitFor(ingested), 1);
  EXPECT_TRUE(QCoro::waitFor(recorded).has_value());
  EXPECT_EQ(QCoro::waitFor(counted), 2);
  EXPECT_EQ(QCoro::waitFor(found)->size(), 2u);
  EXPECT_EQ(QCoro::waitFor(matched), 2);
  EXPECT_EQ(QCoro::waitFor(kinds), (std::map<QString, qint64>{{"job_started", 2}}));
  EXPECT_EQ(QCoro::waitFor(facets)->slots, std::vector<QString>{"mini-1"});
  EXPECT_EQ(QCoro::waitFor(updates)->size(), 1u);
  EXPECT_TRUE(QCoro::waitFor(pruned).has_value());
  EXPECT_EQ(QCoro::waitFor(purged), 0);
  // Saves made on the store's thread are announced on this one.
  while (revisions.count() < 2 && revisions.wait(10'000)) {
  }
  EXPECT_EQ(revisions.count(), 2);
  EXPECT_EQ(store->revision(), 3);
}

// While the store's thread waits for the file, the statuses of the polls after it are merged
// into one call rather than queued one behind another; events of every status are archived.
TEST_F(StoreFileTest, PollsWaitingOnALockedFileMergeIntoOneIngest) {
  holdWriteLock();
  // Keeps the store's thread waiting for the lock.
  auto waiting = store->addUpdateRecord("3.0", std::nullopt, "installed", fixture::at(7));
  std::vector<QCoro::Task<HistoryResult<qint64>>> polls;
  polls.push_back(store->ingest(statusOf({event(1)})));
  polls.push_back(store->ingest(statusOf({event(1), event(2), event(3)})));
  polls.push_back(store->ingest(statusOf({event(3), event(4)})));
  // A restarted daemon's run is kept apart from the one before.
  polls.push_back(store->ingest(statusOf({event(1)}, msAfter1970(1'700'000'900'000))));
  polls.push_back(store->ingest(statusOf({event(5)})));
  releaseWriteLock();

  EXPECT_TRUE(QCoro::waitFor(waiting).has_value());
  for (auto& poll : polls)
    EXPECT_EQ(QCoro::waitFor(poll), 6);
  EXPECT_EQ(store->eventCountNow(), 6);
}

}  // namespace
}  // namespace skeldrin::app
