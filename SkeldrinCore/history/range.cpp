/*
 * Keeps the names, titles and lengths of the history ranges in one table, which rawValue, title
 * and cutoff read through historyRangeRow. cutoff turns a range into the earliest date it covers,
 * counted back from the given time.
 */
#include "SkeldrinCore/history/range.h"

#include <QStringView>
#include <algorithm>

#include "SkeldrinCore/status/raw_value.h"

namespace skeldrin::app {

namespace {

struct HistoryRangeNames {
  HistoryRange value;
  QStringView raw;
  QStringView title;
  qint64 seconds;  // 0: no bound
};

constexpr std::array<HistoryRangeNames, 4> historyRangeNames{{
    {HistoryRange::any, u"any", u"Any time", 0},
    {HistoryRange::hour, u"hour", u"Last hour", 3600},
    {HistoryRange::day, u"day", u"Last 24 hours", 86400},
    {HistoryRange::week, u"week", u"Last 7 days", 604800},
}};

// The result of find is used without a check for the end, so a new range needs a row in the table.
const HistoryRangeNames& historyRangeRow(HistoryRange range) {
  return *std::ranges::find(historyRangeNames, range, &HistoryRangeNames::value);
}

}  // namespace

QString rawValue(HistoryRange range) {
  return historyRangeRow(range).raw.toString();
}

std::optional<HistoryRange> historyRangeFrom(const QString& text) {
  return fromRawValue(allHistoryRanges, text);
}

QString title(HistoryRange range) {
  return historyRangeRow(range).title.toString();
}

std::optional<HistoryDate> cutoff(HistoryRange range, const QDateTime& now) {
  const qint64 seconds = historyRangeRow(range).seconds;
  // No date means no lower bound; day at noon on the 14th gives noon on the 13th in UTC.
  if (seconds == 0) return std::nullopt;
  return historyDate(now.addSecs(-seconds));
}

}  // namespace skeldrin::app
