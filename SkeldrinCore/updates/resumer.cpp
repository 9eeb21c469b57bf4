/*
 * Brings the running daemon to the bundled version and leaves the fleet as it should be. The main
 * routine compares the two versions, asks whether the daemon may be restarted, drains through the
 * gate if needed, restarts, and polls until the new version answers. Its ways out share two
 * helpers: one resumes the fleet after success, the other resumes it after a failed step and
 * reports both outcomes. The stored resume flag links launches: it says that a drained fleet still
 * waits to be resumed.
 */
#include "SkeldrinCore/updates/resumer.h"

#include <cmath>

namespace skeldrin::app {

// The version reader and the restarter may be null, which turns the restart off; the other three
// are used without a check. Both times are in seconds.
PostUpdateResumer::PostUpdateResumer(std::shared_ptr<DaemonControlling> daemon,
                                     std::shared_ptr<DaemonVersionReporting> versions,
                                     std::shared_ptr<DaemonRestarting> restarter,
                                     std::shared_ptr<ResumeFlagStore> resumeFlag,
                                     std::shared_ptr<GateClock> clock, double restartTimeout,
                                     double pollInterval)
    : daemon_(std::move(daemon)),
      versions_(std::move(versions)),
      restarter_(std::move(restarter)),
      resumeFlag_(std::move(resumeFlag)),
      clock_(std::move(clock)),
      restartTimeout_(restartTimeout),
      pollInterval_(pollInterval) {}

// The argument only chooses the result: a version means the daemon was restarted into it, nullopt
// that no restart was needed.
QCoro::Task<ResumeResult> PostUpdateResumer::resume(std::optional<QString> restartedInto) {
  auto resumed = co_await daemon_->resume();
  if (!resumed) {
    co_return ResumeResult::failed(QStringLiteral("Could not resume the fleet after the update: ") +
                                   resumed.error().description());
  }
  // Cleared only after the daemon accepted the resume.
  resumeFlag_->set(false);
  co_return restartedInto ? ResumeResult::restartedAndResumed(*restartedInto)
                          : ResumeResult::resumed();
}

namespace {

// first, ended as a sentence, then second.
QString sentences(const QString& first, const QString& second) {
  // "unit missing" gets a full stop and a space; "It is not the daemon." gets the space alone.
  const bool ended = first.endsWith(u'.') || first.endsWith(u'!') || first.endsWith(u'?');
  return first + (ended ? QStringLiteral(" ") : QStringLiteral(". ")) + second;
}

}  // namespace

// The first failure always leads the message, so the user learns why there was no restart even if
// the resume fails as well.
QCoro::Task<ResumeResult> PostUpdateResumer::giveBack(QString whatFailed) {
  auto resumed = co_await daemon_->resume();
  if (!resumed) {
    // The fleet this app drained waits for Resume Fleet or the next launch.
    resumeFlag_->set(true);
    co_return ResumeResult::failed(
        sentences(whatFailed, QStringLiteral("Could not resume the fleet after the update: ") +
                                  resumed.error().description()));
  }
  resumeFlag_->set(false);
  co_return ResumeResult::notRestarted(
      sentences(whatFailed, QStringLiteral("The fleet was resumed.")));
}

QCoro::Task<ResumeResult> PostUpdateResumer::run(DrainGate drainGate, Cancellation cancel) {
  // Set: an update drained an active fleet, which is to be given back. Clear: the versions are
  // still compared, but the fleet is resumed only if it was active before a drain made here.
  const bool flag = resumeFlag_->isSet();
  // Without both parts nothing can be compared or restarted, so only a pending resume is left to
  // do.
  if (!versions_ || !restarter_) {
    if (!flag) co_return ResumeResult::notNeeded();
    co_return co_await resume(std::nullopt);
  }

  // Read before the daemon is asked anything: a failure here leaves it untouched.
  auto bundled = co_await restarter_->bundledVersion();
  if (!bundled) {
    if (!flag) co_return ResumeResult::notNeeded();
    co_return ResumeResult::failed(QStringLiteral("Could not read the bundled daemon's version: ") +
                                   bundled.error().description());
  }
  const QString expected = *bundled;

  // True if the fleet must be active at the end. Despite the name it also decides the successful
  // way out at the bottom.
  bool giveBackAfterFailure = flag;
  auto running = co_await versions_->runningVersion();
  if (running) {
    // Plain text equality: a newer daemon counts as different just as an older one does.
    if (*running == expected) {
      if (!flag) co_return ResumeResult::notNeeded();
      co_return co_await resume(std::nullopt);
    }
    // A daemon the app does not run (a serve in a terminal, another service) is not the app's to
    // drain or restart: restarting the app's unit would not change it.
    auto ours = co_await restarter_->mayRestart();
    // Asked before the gate, so a daemon that will not be restarted is not drained either.
    if (!ours) {
      const QString left = QStringLiteral(
                               "Skeldrin did not restart the daemon, which runs version %1 while "
                               "Skeldrin carries %2. %3")
                               .arg(*running, expected, ours.error().description());
      if (!flag) co_return ResumeResult::notRestarted(left);
      co_return co_await giveBack(left);
    }
    auto mode = co_await daemon_->currentMode();
    if (!mode) {
      const QString failure =
          QStringLiteral("Could not read the fleet's mode before restarting the daemon: ") +
          mode.error().description();
      if (!flag) co_return ResumeResult::notRestarted(failure);
      co_return ResumeResult::failed(failure);
    }
    // Must be noted before the gate runs, because the gate drains the fleet and the earlier mode
    // would be lost.
    if (*mode == DaemonMode::active) giveBackAfterFailure = true;
    // A drained fleet needs no gate. One still draining passes through it, but does not count as
    // active.
    if (*mode != DaemonMode::drained) {
      const GateResult gate = co_await drainGate();
      if (auto* d = std::get_if<GateResult::Deferred>(&gate.value))
        co_return ResumeResult::deferred(d->reason, d->resumeError);
      // Only a result that is neither deferred nor cancelled goes on to the restart.
      if (auto* c = std::get_if<GateResult::Cancelled>(&gate.value)) {
        co_return ResumeResult::failed(c->resumeError.value_or(
            QStringLiteral("Restarting the daemon after the update was cancelled.")));
      }
    }
  } else if (!flag) {
    // Nothing says this daemon needs anything: it may simply not run.
    co_return ResumeResult::notNeeded();
  }

  std::optional<QString> failure;
  // Also reached when the running version could not be read but the flag is set; then neither the
  // right to restart nor the mode is asked.
  auto restarted = co_await restarter_->restartDaemon();
  if (!restarted) {
    failure = QStringLiteral("Could not restart the daemon after the update: ") +
              restarted.error().description();
  } else {
    failure = co_await waitForVersion(expected, cancel);
  }
  if (failure) {
    // A fleet this app drained for the restart is given back, on whichever daemon now runs.
    if (!giveBackAfterFailure) co_return ResumeResult::notRestarted(*failure);
    co_return co_await giveBack(*failure);
  }
  // A fleet found paused, with the flag clear, stays paused after the restart.
  if (!giveBackAfterFailure) co_return ResumeResult::restarted(expected);
  co_return co_await resume(expected);
}

// Gives nullopt once the expected version answers, else the reason as text. A failed read is no
// reason to stop, since a restarting daemon may refuse connections for a while.
QCoro::Task<std::optional<QString>> PostUpdateResumer::waitForVersion(QString expected,
                                                                      Cancellation cancel) {
  // Rounded to milliseconds, so a fraction counts: 0.25 s becomes 250.
  const QDateTime deadline =
      clock_->now().addMSecs(static_cast<qint64>(std::llround(restartTimeout_ * 1000)));
  for (;;) {
    auto version = co_await versions_->runningVersion();
    QString detail;
    if (version && *version == expected) co_return std::nullopt;
    detail =
        version ? QStringLiteral("it reports version ") + *version : version.error().description();
    // Checked after the read, so an answer that comes right at the deadline still counts.
    if (clock_->now() >= deadline) {
      // The detail goes in last: a %1 inside an error text would otherwise be taken for a place
      // marker.
      co_return QStringLiteral(
          "The daemon did not come back as version %1 within %2s after the "
          "restart (%3).")
          .arg(expected)
          .arg(static_cast<qint64>(std::floor(restartTimeout_)))
          .arg(detail);
    }
    // The only place where cancel is looked at; a cancelled wait is then handled like any other
    // failed restart.
    const bool slept = co_await clock_->sleep(pollInterval_, cancel);
    if (!slept) co_return QStringLiteral("Waiting for the restarted daemon was cancelled.");
  }
}

}  // namespace skeldrin::app
