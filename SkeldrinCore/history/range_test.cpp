/*
 * Checks the menu's names in both directions, then measures each cut-off by what a store in memory
 * counts. The second test thus covers the range's arithmetic together with the store's inclusive
 * lower bound. Nothing reads the clock: now is a fixed instant handed to cutoff().
 */
#include "SkeldrinCore/history/range.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/history/testing/statuses.h"

namespace skeldrin::app {
namespace {

TEST(HistoryRangeTest, NamesInTheMenusOrder) {
  struct Case {
    HistoryRange range;
    const char* raw;
    const char* title;
  };
  const Case cases[] = {
      {HistoryRange::any, "any", "Any time"},
      {HistoryRange::hour, "hour", "Last hour"},
      {HistoryRange::day, "day", "Last 24 hours"},
      {HistoryRange::week, "week", "Last 7 days"},
  };
  // The loop indexes both lists with one counter, so unequal lengths would read past the end or
  // leave a range untested.
  ASSERT_EQ(std::size(cases), allHistoryRanges.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(allHistoryRanges[i], c.range) << c.raw;
    EXPECT_EQ(rawValue(c.range), c.raw);
    EXPECT_EQ(title(c.range), c.title);
    EXPECT_EQ(historyRangeFrom(c.raw), c.range);
  }
  // Only the exact raw value parses: another case, a leading space or the shown title gives
  // nullopt.
  for (const char* text : {"", "Hour", " day", "month", "Any time"})
    EXPECT_EQ(historyRangeFrom(text), std::nullopt) << text;
}

// Events just inside and just outside each cut-off, archived in a real store: a range keeps
// those at its cut-off and after it.
TEST(HistoryRangeTest, EachKeepsWhatIsAtOrAfterItsCutoff) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  auto opened = HistoryStore::inMemory(HistoryStore::defaultMaxEvents);
  ASSERT_TRUE(opened.has_value());
  const std::shared_ptr<HistoryStore> store = *opened;
  std::vector<Event> events;
  qint64 seq = 0;
  for (qint64 ago : {30, 3600, 3601, 86400, 86401, 604800, 604801, 30 * 86400})
    events.push_back(fixture::event(++seq, "job_started", "a job", "mini-1", now.addSecs(-ago)));
  ASSERT_EQ(store->ingestNow(fixture::statusOf(std::move(events))), 8);

  struct Case {
    HistoryRange range;
    qint64 kept;
  };
  // For day, the events 30, 3600, 3601 and 86400 seconds old are kept and the one of 86401 is not,
  // which makes 4.
  for (const Case& c : {Case{HistoryRange::any, 8}, Case{HistoryRange::hour, 2},
                        Case{HistoryRange::day, 4}, Case{HistoryRange::week, 6}}) {
    EXPECT_EQ(store->countNow({.from = cutoff(c.range, now)}), c.kept)
        << rawValue(c.range).toStdString();
  }
  // No instant at all, rather than a very early one, so the query sets no from condition.
  EXPECT_EQ(cutoff(HistoryRange::any, now), std::nullopt);
  EXPECT_EQ(cutoff(HistoryRange::hour, now), historyDate(now.addSecs(-3600)));
}

}  // namespace
}  // namespace skeldrin::app
