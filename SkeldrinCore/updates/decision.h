#pragma once

// The pure heart of holding an update's relaunch until the fleet is idle: one reading of the
// daemon, the policy, now and when the wait began give install now, keep waiting, or defer; with
// the status line of each answer, the history text of each outcome and the retry date of a
// deferral. Nothing here reads a clock or does input or output.

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <optional>
#include <variant>

#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/updates/policy.h"

namespace skeldrin::app {

struct DaemonSnapshot {
  std::optional<DaemonMode> mode{};      // absent when the read failed
  std::optional<qint64> runningJobs{};   // absent without a count
  std::optional<QString> unreachable{};  // why the daemon did not answer

  friend bool operator==(const DaemonSnapshot&, const DaemonSnapshot&) = default;
};

// Why an install may go ahead.
struct InstallReason {
  struct DaemonUnreachable {
    QString why;
    friend bool operator==(const DaemonUnreachable&, const DaemonUnreachable&) = default;
  };
  struct Drained {
    friend bool operator==(const Drained&, const Drained&) = default;
  };
  struct NoRunningJobs {
    friend bool operator==(const NoRunningJobs&, const NoRunningJobs&) = default;
  };
  std::variant<DaemonUnreachable, Drained, NoRunningJobs> value;

  static InstallReason daemonUnreachable(QString why) { return {DaemonUnreachable{why}}; }
  static InstallReason drained() { return {Drained{}}; }
  static InstallReason noRunningJobs() { return {NoRunningJobs{}}; }

  friend bool operator==(const InstallReason&, const InstallReason&) = default;
};

// Why an install is put off, with the date it concerns.
struct DeferReason {
  struct OutsideInstallWindow {
    QDateTime opensAt;
    friend bool operator==(const OutsideInstallWindow&, const OutsideInstallWindow&) = default;
  };
  struct TimedOut {
    std::optional<qint64> runningJobs;
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct Cooldown {
    QDateTime until;
    friend bool operator==(const Cooldown&, const Cooldown&) = default;
  };
  std::variant<OutsideInstallWindow, TimedOut, Cooldown> value;

  static DeferReason outsideInstallWindow(QDateTime at) { return {OutsideInstallWindow{at}}; }
  static DeferReason timedOut(std::optional<qint64> jobs) { return {TimedOut{jobs}}; }
  static DeferReason cooldown(QDateTime until) { return {Cooldown{until}}; }

  // When a deferred update is tried again. After a time-out never sooner than the policy's
  // minimum re-drain interval, even when the window opens or a check comes earlier.
  QDateTime retryDate(const QDateTime& now, const GatePolicy& policy,
                      const std::optional<QDateTime>& nextScheduledCheck) const;

  friend bool operator==(const DeferReason&, const DeferReason&) = default;
};

struct GateDecision {
  struct InstallNow {
    InstallReason reason;
    friend bool operator==(const InstallNow&, const InstallNow&) = default;
  };
  struct WaitForDrain {
    std::optional<qint64> runningJobs;
    friend bool operator==(const WaitForDrain&, const WaitForDrain&) = default;
  };
  struct DeferUntilIdleWindow {
    DeferReason reason;
    friend bool operator==(const DeferUntilIdleWindow&, const DeferUntilIdleWindow&) = default;
  };
  std::variant<InstallNow, WaitForDrain, DeferUntilIdleWindow> value;

  static GateDecision installNow(InstallReason r) { return {InstallNow{std::move(r)}}; }
  static GateDecision waitForDrain(std::optional<qint64> jobs) { return {WaitForDrain{jobs}}; }
  static GateDecision deferUntilIdleWindow(DeferReason r) {
    return {DeferUntilIdleWindow{std::move(r)}};
  }

  // waitingSince absent: the wait never times out.
  static GateDecision decide(const DaemonSnapshot& snapshot, const GatePolicy& policy,
                             const QDateTime& now, const std::optional<QDateTime>& waitingSince);

  // Times are shown in zone as the locale's short time of day.
  QString statusText(const QTimeZone& zone = QTimeZone::systemTimeZone(),
                     const QLocale& locale = QLocale()) const;
  static QString waitingText(std::optional<qint64> runningJobs);

  friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

// What became of an update; written into the update history as text.
struct UpdateOutcome {
  struct Installed {
    InstallReason reason;
    friend bool operator==(const Installed&, const Installed&) = default;
  };
  struct Deferred {
    DeferReason reason;
    friend bool operator==(const Deferred&, const Deferred&) = default;
  };
  struct Failed {
    QString message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct NoUpdate {
    friend bool operator==(const NoUpdate&, const NoUpdate&) = default;
  };
  std::variant<Installed, Deferred, Failed, NoUpdate> value;

  static UpdateOutcome installed(InstallReason r) { return {Installed{std::move(r)}}; }
  static UpdateOutcome deferred(DeferReason r) { return {Deferred{std::move(r)}}; }
  static UpdateOutcome failed(QString m) { return {Failed{std::move(m)}}; }
  static UpdateOutcome noUpdate() { return {NoUpdate{}}; }

  QString historyString(const QTimeZone& zone = QTimeZone::systemTimeZone(),
                        const QLocale& locale = QLocale()) const;

  friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

}  // namespace skeldrin::app
