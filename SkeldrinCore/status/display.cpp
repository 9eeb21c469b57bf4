#include "SkeldrinCore/status/display.h"

#include <algorithm>

#include "SkeldrinCore/status/raw_value.h"

namespace skeldrin::app {

namespace {

// Each health's raw value and symbol.
struct HealthNames {
  FleetHealth value;
  QStringView raw;
  QStringView symbol;
};

constexpr std::array<HealthNames, 3> healthNames{{
    {FleetHealth::ok, u"ok", u"server.rack"},
    {FleetHealth::degraded, u"degraded", u"exclamationmark.triangle"},
    {FleetHealth::down, u"down", u"exclamationmark.triangle.fill"},
}};

const HealthNames& healthNamesOf(FleetHealth health) {
  return *std::ranges::find(healthNames, health, &HealthNames::value);
}

}  // namespace

QString rawValue(FleetHealth health) {
  return healthNamesOf(health).raw.toString();
}

std::optional<FleetHealth> fleetHealthFrom(const QString& text) {
  return fromRawValue(allFleetHealths, text);
}

QString symbolName(FleetHealth health) {
  return healthNamesOf(health).symbol.toString();
}

bool FleetDisplay::isStale(const std::optional<QDateTime>& lastUpdated, const QDateTime& now) {
  if (!lastUpdated) return true;
  return std::chrono::milliseconds(lastUpdated->msecsTo(now)) > staleAfter;
}

QString FleetDisplay::title(const std::optional<Status>& status, bool isStale) {
  if (!status) return QString(QChar(0x2013));
  QString text =
      QString::number(status->summary.busy) + u'/' + QString::number(status->summary.slots);
  if (isStale) text += u'?';
  return text;
}

FleetHealth FleetDisplay::health(const std::optional<Status>& status, bool hasError, bool isStale,
                                 const std::optional<QDateTime>& lastFailureIncrease,
                                 const QDateTime& now) {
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
