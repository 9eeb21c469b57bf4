#pragma once

// The History page's time menu: how far back the events it shows go, and the instant each choice
// cuts the archive off at.

#include <QDateTime>
#include <QString>
#include <array>
#include <optional>

#include "SkeldrinCore/history/records.h"

namespace skeldrin::app {

enum class HistoryRange { any, hour, day, week };
// In the menu's order.
inline constexpr std::array allHistoryRanges{HistoryRange::any, HistoryRange::hour,
                                             HistoryRange::day, HistoryRange::week};
QString rawValue(HistoryRange range);
std::optional<HistoryRange> historyRangeFrom(const QString& text);
QString title(HistoryRange range);
// The earliest instant the range keeps at now (an event at it is kept); none for any.
std::optional<HistoryDate> cutoff(HistoryRange range, const QDateTime& now);

}  // namespace skeldrin::app
