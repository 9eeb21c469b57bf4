/*
 * Boils one status snapshot down to a staleness flag, a short title and a health level, and looks
 * up a level's raw text, symbol and tone in the fleetHealths table. title and health take
 * staleness as an argument, so a caller needs the answer of isStale first.
 */
#include "SkeldrinCore/status/display.h"

#include <algorithm>

namespace skeldrin::app {

QString rawValue(FleetHealth health) {
  return rawValueIn(fleetHealths, health);
}

std::optional<FleetHealth> fleetHealthFrom(const QString& text) {
  return fromRawValue(allFleetHealths, text);
}

QString symbolName(FleetHealth health) {
  return rowIn(fleetHealths, health).symbol.toString();
}

Tone tone(FleetHealth health) {
  return rowIn(fleetHealths, health).tone;
}

bool FleetDisplay::isStale(const std::optional<QDateTime>& lastUpdated, const QDateTime& now) {
  if (!lastUpdated) return true;
  // Compared in milliseconds: an age of 10,000 ms is still fresh, 10,001 ms is stale, and the
  // negative age of a poll time ahead of now is fresh.
  return std::chrono::milliseconds(lastUpdated->msecsTo(now)) > staleAfter;
}

QString FleetDisplay::title(const std::optional<Status>& status, bool isStale) {
  if (!status) return QString(QChar(0x2013));
  QString text =
      QString::number(busyRunners(*status)) + u'/' + QString::number(status->summary.slots);
  if (isStale) text += u'?';
  return text;
}

FleetHealth FleetDisplay::health(const std::optional<Status>& status, bool hasError, bool isStale,
                                 const std::optional<QDateTime>& lastFailureIncrease,
                                 const QDateTime& now) {
  // Checked first, so a failed poll is down even while the status at hand is stale too.
  if (!status || hasError) return FleetHealth::down;
  if (isStale || status->summary.unhealthy >= 1) return FleetHealth::degraded;
  if (std::ranges::any_of(status->pools,
                          [](const PoolStatus& p) { return p.pollError.has_value(); }))
    return FleetHealth::degraded;
  // A rise stamped later than now (the clock went back) still counts as recent.
  if (lastFailureIncrease &&
      std::chrono::milliseconds(lastFailureIncrease->msecsTo(now)) < failureMemory)
    return FleetHealth::degraded;
  return FleetHealth::ok;
}

}  // namespace skeldrin::app
