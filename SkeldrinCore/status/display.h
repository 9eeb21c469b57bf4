#pragma once

// What the tray and the window show of the fleet at a glance: whether the data is stale, the
// short busy/slots title and one health level. Pure: the current time is an argument.

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <array>
#include <chrono>
#include <optional>

#include "SkeldrinCore/status/raw_value.h"
#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/status/tone.h"

namespace skeldrin::app {

enum class FleetHealth { ok, degraded, down };

// Every level with its raw text, the symbol that stands for it and the tone of its dot.
struct FleetHealthRow {
  FleetHealth value;
  QStringView raw;
  QStringView symbol;
  Tone tone;
};
inline constexpr std::array<FleetHealthRow, 3> fleetHealths{{
    {FleetHealth::ok, u"ok", u"server.rack", Tone::idle},
    {FleetHealth::degraded, u"degraded", u"exclamationmark.triangle", Tone::warning},
    {FleetHealth::down, u"down", u"exclamationmark.triangle.fill", Tone::error},
}};
inline constexpr std::array allFleetHealths = valuesOf(fleetHealths);
QString rawValue(FleetHealth health);
// Exactly "ok", "degraded" or "down".
std::optional<FleetHealth> fleetHealthFrom(const QString& text);
QString symbolName(FleetHealth health);
Tone tone(FleetHealth health);

struct FleetDisplay {
  FleetDisplay() = delete;

  // A last successful poll older than this is stale.
  static constexpr std::chrono::seconds staleAfter{10};
  // How long a rise of the daemon's failure count keeps the health degraded.
  static constexpr std::chrono::seconds failureMemory{60};

  // True without a successful poll; a poll time later than now is not stale.
  static bool isStale(const std::optional<QDateTime>& lastUpdated, const QDateTime& now);
  // "busy/slots", with "?" when stale; an en dash without a status.
  static QString title(const std::optional<Status>& status, bool isStale);
  // down without a status or after a failed poll; degraded when stale, with unhealthy slots, a
  // pool's poll error or a recent failure rise; ok otherwise.
  static FleetHealth health(const std::optional<Status>& status, bool hasError, bool isStale,
                            const std::optional<QDateTime>& lastFailureIncrease,
                            const QDateTime& now);
};

}  // namespace skeldrin::app
