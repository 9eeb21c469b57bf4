/*
 * Checks the figures against real stores, in memory for the counts and in a file for the failures.
 * matchCount is compared with the store's own count for the same query, so neither can change its
 * meaning alone. The cards are compared as one line of text, which lets a case state all five
 * figures, or the error, in a single string. Coroutines are run to their end with QCoro::waitFor.
 */
#include "SkeldrinCore/history/stats.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/history/testing/filestore.h"
#include "SkeldrinCore/history/testing/statuses.h"
#include "SkeldrinCore/status/filters.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

using fixture::event;
using fixture::statusOf;

// A fixed present, so that the edges of the last 24 hours can be hit to the second.
const QDateTime statsNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// A function that returns a value cannot use ASSERT, so a failure to open is recorded here and
// callers stop on the null pointer.
std::shared_ptr<HistoryStore> emptyStore() {
  auto opened = HistoryStore::inMemory(HistoryStore::defaultMaxEvents);
  EXPECT_TRUE(opened.has_value());
  return opened ? *opened : nullptr;
}

// The figures as one line, so a failure says which differ.
std::string figures(const HistoryResult<HistoryStats>& stats) {
  if (!stats) return "error: " + stats.error().description().toStdString();
  return "total " + std::to_string(stats->total) + ", today " + std::to_string(stats->today) +
         ", problems " + std::to_string(stats->problemsToday) + ", updates " +
         std::to_string(stats->updates) + ", last " +
         stats->lastVersion.value_or(QStringLiteral("none")).toStdString();
}

// Whatever the query's other conditions, the counts per kind give the store's own count.
TEST(HistoryStatsTest, MatchCountAgreesWithTheStoresCount) {
  const std::shared_ptr<HistoryStore> store = emptyStore();
  ASSERT_TRUE(store);
  // Includes an event with an empty kind, which must be counted under the empty string and be
  // found by .kind = "". The first event is two hours old, so the query from one hour ago drops it
  // and keeps 4.
  ASSERT_EQ(store->ingestNow(statusOf({
                event(1, "job_started", "build", "mini-1", statsNow.addSecs(-7200)),
                event(2, "error", "disk full", "mini-2", statsNow.addSecs(-60)),
                event(3, "warning", "slow disk", "mini-2", statsNow.addSecs(-30)),
                event(4, "", "no kind", "mini-3", statsNow.addSecs(-20)),
                event(5, "killed", "stopped", "mini-3", statsNow.addSecs(-10)),
            })),
            5);
  const HistoryQuery queries[] = {
      {},
      {.kind = "error"},
      {.kind = ""},
      {.kind = "recycled"},
      {.kinds = kinds(HistoryGroup::problems)},
      {.kinds = std::vector<QString>{}},
      {.kind = "error", .kinds = std::vector<QString>{"job_started"}},
      {.text = "disk", .kinds = kinds(HistoryGroup::problems)},
      {.slot = "mini-3"},
      {.from = historyDate(statsNow.addSecs(-3600))},
  };
  // byKind comes from the same query, so text, slot and from are already applied and matchCount
  // adds only kind and kinds. For the text disk among the problems, the store narrows the counts
  // to events 2 and 3.
  for (const HistoryQuery& query : queries) {
    auto byKind = store->kindCountsNow(query);
    ASSERT_TRUE(byKind.has_value());
    EXPECT_EQ(matchCount(*byKind, query), store->countNow(query))
        << query.kind.value_or("-").toStdString() << " " << query.text.toStdString();
  }
}

TEST(HistoryStatsTest, TheCardsFollowTheWholeArchive) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool addUpdates;
    const char* figures;
  };
  // The day's edge is inclusive: a warning 86400 seconds old counts, one of 86401 does not, so
  // total is 2 while today and problems are 1.
  const Case cases[] = {
      {"an error of the last day",
       {event(1, "error", "x", "m", statsNow.addSecs(-600)),
        event(2, "job_started", "x", "m", statsNow.addSecs(-86400 - 60))},
       false,
       "total 2, today 1, problems 1, updates 0, last none"},
      {"an older error",
       {event(1, "error", "x", "m", statsNow.addSecs(-86400 - 60)),
        event(2, "job_started", "x", "m", statsNow.addSecs(-60))},
       false,
       "total 2, today 1, problems 0, updates 0, last none"},
      {"a warning at the day's first instant",
       {event(1, "warning", "x", "m", statsNow.addSecs(-86400)),
        event(2, "warning", "x", "m", statsNow.addSecs(-86401))},
       false,
       "total 2, today 1, problems 1, updates 0, last none"},
      {"update records", {}, true, "total 0, today 0, problems 0, updates 2, last 2.1.0"},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<HistoryStore> store = emptyStore();
    ASSERT_TRUE(store);
    if (!c.events.empty()) {
      ASSERT_TRUE(store->ingestNow(statusOf(c.events)).has_value());
    }
    if (c.addUpdates) {
      // The older outcome is added first, so the last version expected, 2.1.0, is that of the
      // later date.
      ASSERT_TRUE(store->addUpdateRecordNow("2.0.0", std::nullopt, "installed",
                                            historyDate(statsNow.addDays(-9))));
      ASSERT_TRUE(store->addUpdateRecordNow("2.1.0", std::nullopt, "installed",
                                            historyDate(statsNow.addDays(-2))));
    }
    // load() holds the store only weakly; the shared_ptr in this scope keeps it alive until
    // waitFor returns.
    EXPECT_EQ(figures(QCoro::waitFor(HistoryStats::load(store.get(), statsNow))), c.figures)
        << c.name;
  }
  // No store: nothing to count.
  EXPECT_EQ(figures(QCoro::waitFor(HistoryStats::load(nullptr, statsNow))),
            "total 0, today 0, problems 0, updates 0, last none");
}

// A file whose tables a second connection takes away, as a failing disk would: the first call
// that fails is the answer.
TEST(HistoryStatsTest, TheFirstFailureIsTheAnswer) {
  testsupport::TempDir dir{"skeldrin-history-stats"};
  const QString path = QString::fromStdString((dir / "history.store").string());
  auto opened =
      HistoryStore::open(path, HistoryStore::defaultMaxEvents, fixture::plainContext("/none"));
  ASSERT_TRUE(opened.has_value()) << opened.error().description().toStdString();
  const std::shared_ptr<HistoryStore> store = *opened;
  ASSERT_EQ(store->ingestNow(statusOf({event(1)})), 1);

  // The updates table is still there, so the first call succeeds and the count of events is what
  // fails.
  ASSERT_TRUE(fixture::sideSQL(path, "ALTER TABLE events RENAME TO gone_events"));
  EXPECT_EQ(figures(QCoro::waitFor(HistoryStats::load(store.get(), statsNow))),
            "error: Could not read history: no such table: events");
  // Now both tables are missing, and the error names updates because load() asks for the update
  // records first.
  ASSERT_TRUE(fixture::sideSQL(path, "ALTER TABLE updates RENAME TO gone_updates"));
  EXPECT_EQ(figures(QCoro::waitFor(HistoryStats::load(store.get(), statsNow))),
            "error: Could not read history: no such table: updates");
  // With the names restored, the same open store answers again, so an earlier failure leaves no
  // lasting mark on it. The event counts in the total but not in today, as its default time is
  // before the day's cut-off.
  ASSERT_TRUE(fixture::sideSQL(path, "ALTER TABLE gone_events RENAME TO events"));
  ASSERT_TRUE(fixture::sideSQL(path, "ALTER TABLE gone_updates RENAME TO updates"));
  EXPECT_EQ(figures(QCoro::waitFor(HistoryStats::load(store.get(), statsNow))),
            "total 1, today 0, problems 0, updates 0, last none");
}

}  // namespace
}  // namespace skeldrin::app
