#pragma once

// The install gate's policy: how often it polls the daemon, how long it waits for running jobs,
// how long it keeps away after giving up, and the optional daily hours in which alone an update
// may install. Hours are read in a time zone; a zone's daylight-saving changes are honoured.

#include <QDateTime>
#include <QTimeZone>
#include <optional>

namespace skeldrin::app {

class Preferences;

// Hours of the day in which installing is allowed: from startHour up to (not including) endHour,
// over midnight when startHour > endHour, all day when they are equal.
struct InstallWindow {
  int startHour = 0;
  int endHour = 0;

  // Clamps each hour into 0...23.
  static InstallWindow clamped(int startHour, int endHour);

  // Only the hour counts: with 1 to 6, 05:59 is inside and 06:00 outside.
  bool contains(const QDateTime& date, const QTimeZone& zone) const;
  // The first instant strictly after date whose wall clock in zone reads startHour:00:00. In a
  // daylight-saving gap that is the first existing time after it; a time that happens twice
  // counts at its first occurrence. An hour later than date when nothing is found.
  QDateTime nextOpening(const QDateTime& after, const QTimeZone& zone) const;

  friend bool operator==(const InstallWindow&, const InstallWindow&) = default;
};

// Durations in seconds.
struct GatePolicy {
  static constexpr double defaultPollInterval = 5;
  static constexpr double defaultMaxWait = 7200;
  static constexpr double defaultRetryAfterTimeout = 21600;
  static constexpr double defaultMinRedrainAfterTimeout = 3600;

  double pollInterval = defaultPollInterval;
  double maxWait = defaultMaxWait;
  double retryAfterTimeout = defaultRetryAfterTimeout;
  double minRedrainAfterTimeout = defaultMinRedrainAfterTimeout;
  std::optional<InstallWindow> installWindow{};
  QTimeZone zone = QTimeZone::systemTimeZone();

  friend bool operator==(const GatePolicy&, const GatePolicy&) = default;
};

// What the user chose on the updates page, kept in the preferences.
struct UpdatePreferences {
  bool quietHoursEnabled = false;
  int quietHoursStart = 1;
  int quietHoursEnd = 6;
  double maxWait = 7200;

  // Missing or unreadable values take the defaults; a maximum wait that is not above 0 too. The
  // hours are kept as stored.
  static UpdatePreferences load(const Preferences& defaults);
  // Writes all four keys.
  void save(Preferences& defaults) const;
  // The standard policy with this maximum wait and, with quiet hours on, their window (hours
  // clamped) read in zone.
  GatePolicy policy(const QTimeZone& zone) const;

  friend bool operator==(const UpdatePreferences&, const UpdatePreferences&) = default;
};

}  // namespace skeldrin::app
