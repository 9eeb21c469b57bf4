/*
 * Decides from one reading of the daemon whether an update installs, waits or is put off, and
 * words the result. decide() is a chain of early returns, so the order of its tests is their
 * priority. The reason inside a deferral then feeds retryDate() for the next attempt and
 * statusText() for display, which historyString() reuses. The visits have no catch-all branch, so
 * a new variant alternative does not compile until it is handled.
 */
#include "SkeldrinCore/updates/decision.h"

#include <cmath>

namespace skeldrin::app {

namespace {

// Merges several lambdas into one callable for std::visit. The using declaration puts their call
// operators into one overload set; without it, calls would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The conversion must come before time() is taken: 04:30 UTC in January has to read as 05:30 for
// Berlin.
QString timeOfDay(const QDateTime& date, const QTimeZone& zone, const QLocale& locale) {
  return locale.toString(date.toTimeZone(zone).time(), QLocale::ShortFormat);
}

// Goes through milliseconds, rounded to the nearest, so that fractions of a second in a policy
// survive: 0.0126 s adds 13 ms.
QDateTime plusSeconds(const QDateTime& date, double seconds) {
  return date.addMSecs(static_cast<qint64>(std::llround(seconds * 1000)));
}

}  // namespace

QDateTime DeferReason::retryDate(const QDateTime& now, const GatePolicy& policy,
                                 const std::optional<QDateTime>& nextScheduledCheck) const {
  // Window and cooldown dates come back as stored, even when already past; only a time-out is
  // computed from now.
  return std::visit(Overload{
                        [](const OutsideInstallWindow& r) { return r.opensAt; },
                        [](const Cooldown& r) { return r.until; },
                        [&](const TimedOut&) {
                          QDateTime candidate;
                          // An install window outranks the scheduled check: at 12:00 with a window
                          // from 17 and a check at 12:10, the candidate is 17:00.
                          if (policy.installWindow)
                            candidate = policy.installWindow->nextOpening(now, policy.zone);
                          else if (nextScheduledCheck)
                            candidate = *nextScheduledCheck;
                          else
                            candidate = plusSeconds(now, policy.retryAfterTimeout);
                          const QDateTime earliest =
                              plusSeconds(now, policy.minRedrainAfterTimeout);
                          // With a minimum of 3600 s, a check due in 600 s is moved to now + 3600
                          // s, while one due in 9000 s stays.
                          return candidate > earliest ? candidate : earliest;
                        },
                    },
                    value);
}

GateDecision GateDecision::decide(const DaemonSnapshot& snapshot, const GatePolicy& policy,
                                  const QDateTime& now,
                                  const std::optional<QDateTime>& waitingSince) {
  // Tested first, so that not even a drained or unreachable daemon lets an install through outside
  // the window.
  if (policy.installWindow && !policy.installWindow->contains(now, policy.zone)) {
    return deferUntilIdleWindow(
        DeferReason::outsideInstallWindow(policy.installWindow->nextOpening(now, policy.zone)));
  }
  if (snapshot.unreachable)
    return installNow(InstallReason::daemonUnreachable(*snapshot.unreachable));
  // Drained is enough by itself; a job count that is missing or above zero does not hold the
  // install.
  if (snapshot.mode == DaemonMode::drained) return installNow(InstallReason::drained());
  // An absent count does not compare equal to 0, so an unknown number of jobs is treated as busy,
  // as is a negative one.
  if (snapshot.runningJobs == 0) return installNow(InstallReason::noRunningJobs());
  if (waitingSince) {
    // A clock set back gives a negative wait, which keeps waiting.
    const double waited = static_cast<double>(waitingSince->msecsTo(now)) / 1000.0;
    // The limit is inclusive: with maxWait 7200, a wait of 7199 s goes on and one of exactly 7200
    // s is deferred.
    if (waited >= policy.maxWait)
      return deferUntilIdleWindow(DeferReason::timedOut(snapshot.runningJobs));
  }
  return waitForDrain(snapshot.runningJobs);
}

QString GateDecision::waitingText(std::optional<qint64> runningJobs) {
  if (!runningJobs) return QStringLiteral("Waiting for running jobs to finish");
  // Only exactly 1 is singular; 0 gives "0 running jobs".
  return QStringLiteral("Waiting for %1 running job%2")
      .arg(*runningJobs)
      .arg(*runningJobs == 1 ? QString() : QStringLiteral("s"));
}

QString GateDecision::statusText(const QTimeZone& zone, const QLocale& locale) const {
  return std::visit(
      Overload{
          [](const InstallNow& d) {
            return std::visit(Overload{
                                  [](const InstallReason::NoRunningJobs&) {
                                    return QStringLiteral("No running jobs, installing update");
                                  },
                                  [](const InstallReason::Drained&) {
                                    return QStringLiteral("Fleet drained, installing update");
                                  },
                                  [](const InstallReason::DaemonUnreachable& r) {
                                    return QStringLiteral("Daemon unreachable (") + r.why +
                                           QStringLiteral("), installing update");
                                  },
                              },
                              d.reason.value);
          },
          [](const WaitForDrain& d) { return waitingText(d.runningJobs); },
          [&](const DeferUntilIdleWindow& d) {
            return std::visit(
                Overload{
                    [&](const DeferReason::OutsideInstallWindow& r) {
                      return QStringLiteral("Update deferred to quiet hours (opens ") +
                             timeOfDay(r.opensAt, zone, locale) + QStringLiteral(")");
                    },
                    [](const DeferReason::TimedOut& r) {
                      QString waiting = waitingText(r.runningJobs);
                      // The text now continues a sentence, so its capital goes. Indexing is valid
                      // because waitingText() returns no empty string.
                      waiting[0] = waiting[0].toLower();
                      return QStringLiteral("Update deferred: ") + waiting;
                    },
                    [&](const DeferReason::Cooldown& r) {
                      return QStringLiteral("Update deferred: jobs ran too long; retrying after ") +
                             timeOfDay(r.until, zone, locale);
                    },
                },
                d.reason.value);
          },
      },
      value);
}

QString UpdateOutcome::historyString(const QTimeZone& zone, const QLocale& locale) const {
  return std::visit(
      Overload{
          [](const Installed& o) {
            // Only an unreachable daemon leaves its reason in the history; drained and idle
            // installs both read "installed".
            if (auto* r = std::get_if<InstallReason::DaemonUnreachable>(&o.reason.value))
              return QStringLiteral("installed (daemon unreachable: ") + r->why + u')';
            return QStringLiteral("installed");
          },
          [&](const Deferred& o) {
            // Wrapping the reason in a decision again reuses the status wording, so the entry
            // begins "deferred: Update deferred".
            return QStringLiteral("deferred: ") +
                   GateDecision::deferUntilIdleWindow(o.reason).statusText(zone, locale);
          },
          [](const Failed& o) { return QStringLiteral("failed: ") + o.message; },
          [](const NoUpdate&) { return QStringLiteral("no-update"); },
      },
      value);
}

}  // namespace skeldrin::app
