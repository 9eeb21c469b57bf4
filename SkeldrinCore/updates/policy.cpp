/*
 * Turns the stored update settings into a policy and works out when the daily window is open.
 * Settings pass from load() to policy(); only the latter clamps the hours, so a stored 30 survives
 * a load and save and becomes 23 in the window. contains() judges an instant by its local hour,
 * while nextOpening() goes day by day through the instants that firstInstantAt() computes.
 */
#include "SkeldrinCore/updates/policy.h"

#include <algorithm>
#include <climits>

#include "SkeldrinCore/prefs/preferences.h"

namespace skeldrin::app {

namespace {

// The instant at which the wall clock in zone first reads wall (a time in the zone's local
// terms), or, when it never does (a gap), the first instant after the gap.
QDateTime firstInstantAt(const QDate& day, int hour, const QTimeZone& zone) {
  const QDateTime wallAsUTC(day, QTime(hour, 0), QTimeZone::utc());
  const int before = zone.offsetFromUtc(wallAsUTC.addDays(-1));
  const int after = zone.offsetFromUtc(wallAsUTC.addDays(1));
  std::optional<QDateTime> best;
  // Each offset gives a candidate, which counts only if it reads back as the wanted time. When
  // 02:00 comes twice as +2 h falls to +1 h, 00:00 and 01:00 UTC both pass and the smaller wins.
  for (int offset : {before, after}) {
    const QDateTime instant = wallAsUTC.addSecs(-offset);
    const QDateTime local = instant.toTimeZone(zone);
    if (local.date() == day && local.time() == QTime(hour, 0) && (!best || instant < *best))
      best = instant;
  }
  if (best) return *best;
  // In a gap: the earlier reading lies before the change, and the change is the answer.
  const QDateTime earliest = wallAsUTC.addSecs(-std::max(before, after));
  const auto transition = zone.nextTransition(earliest);
  if (transition.atUtc.isValid()) return transition.atUtc.toUTC();
  return {};
}

}  // namespace

InstallWindow InstallWindow::clamped(int startHour, int endHour) {
  return {std::clamp(startHour, 0, 23), std::clamp(endHour, 0, 23)};
}

bool InstallWindow::contains(const QDateTime& date, const QTimeZone& zone) const {
  const int h = date.toTimeZone(zone).time().hour();
  if (startHour == endHour) return true;
  if (startHour < endHour) return startHour <= h && h < endHour;
  // From 22 to 6, hour 23 passes the first test, 3 the second and 12 neither.
  return h >= startHour || h < endHour;
}

QDateTime InstallWindow::nextOpening(const QDateTime& after, const QTimeZone& zone) const {
  const QDate today = after.toTimeZone(zone).date();
  if (startHour >= 0 && startHour <= 23) {
    for (int d = -1; d <= 3; ++d) {
      const QDateTime candidate = firstInstantAt(today.addDays(d), startHour, zone);
      // Days run upwards, so the first candidate past after is the nearest.
      if (candidate.isValid() && candidate > after) return candidate;
    }
  }
  return after.addSecs(3600);
}

UpdatePreferences UpdatePreferences::load(const Preferences& defaults) {
  UpdatePreferences p;
  const auto hour = [&](const PreferenceKey<qint64>& key) {
    // Limited before the cast, so 4294967297 becomes INT_MAX instead of wrapping to 1.
    return static_cast<int>(std::clamp<qint64>(defaults.value(key), INT_MIN, INT_MAX));
  };
  p.quietHoursEnabled = defaults.value(pref::updateQuietHoursEnabled);
  p.quietHoursStart = hour(pref::updateQuietHoursStart);
  p.quietHoursEnd = hour(pref::updateQuietHoursEnd);
  const double wait = defaults.value(pref::updateMaxWaitSeconds);
  // NaN, 0 and below give the default
  p.maxWait = wait > 0 ? wait : *pref::updateMaxWaitSeconds.typedFallback;
  return p;
}

void UpdatePreferences::save(Preferences& defaults) const {
  defaults.set(pref::updateQuietHoursEnabled, quietHoursEnabled);
  defaults.set<qint64>(pref::updateQuietHoursStart, quietHoursStart);
  defaults.set<qint64>(pref::updateQuietHoursEnd, quietHoursEnd);
  defaults.set(pref::updateMaxWaitSeconds, maxWait);
}

GatePolicy UpdatePreferences::policy(const QTimeZone& zone) const {
  GatePolicy policy;
  policy.maxWait = maxWait;
  policy.zone = zone;
  if (quietHoursEnabled)
    policy.installWindow = InstallWindow::clamped(quietHoursStart, quietHoursEnd);
  return policy;
}

}  // namespace skeldrin::app
