/*
 * Drains the daemon and polls it until an update may be installed, or gives up and hands the fleet
 * back. Each pass of the loop in run() checks the install window, drains if no drain has succeeded
 * yet, takes a snapshot and lets GateDecision choose between installing, waiting and deferring.
 * The resume flag carries the debt beyond a run: it is set before draining a fleet that must be
 * given back, cleared by a successful resume, and kept across an install that drained it, so that
 * resumeAfterRelaunchIfNeeded() can settle it.
 */
#include "SkeldrinCore/updates/gate.h"

#include <QStringList>
#include <cmath>

namespace skeldrin::app {

// The cast reads the member daemon_, not the moved-from parameter, which works because daemon_ is
// declared before jobCounter_. If the daemon cannot count jobs either, jobCounter_ stays null and
// snapshot() reports the mode without a count.
InstallGate::InstallGate(std::shared_ptr<DaemonControlling> daemon,
                         std::shared_ptr<DaemonJobCounting> jobCounter, GatePolicy policy,
                         std::shared_ptr<GateClock> clock,
                         std::shared_ptr<ResumeFlagStore> resumeFlag,
                         std::shared_ptr<GateTimeoutStore> timeouts)
    : daemon_(std::move(daemon)),
      jobCounter_(jobCounter ? std::move(jobCounter)
                             : std::dynamic_pointer_cast<DaemonJobCounting>(daemon_)),
      policy_(std::move(policy)),
      clock_(std::move(clock)),
      resumeFlag_(std::move(resumeFlag)),
      timeouts_(std::move(timeouts)) {}

QCoro::Task<InstallGate::Reading> InstallGate::snapshot() {
  auto mode = co_await daemon_->currentMode();
  if (!mode) {
    const QString d = mode.error().description();
    co_return Reading{DaemonSnapshot{{}, {}, d}, QStringLiteral("Daemon unreachable: ") + d};
  }
  if (*mode == DaemonMode::drained) co_return Reading{DaemonSnapshot{*mode, {}, {}}, {}};
  if (!jobCounter_) co_return Reading{DaemonSnapshot{*mode, {}, {}}, {}};
  auto count = co_await jobCounter_->runningJobCount();
  // A failed count still passes the mode on, so the decision sees a reachable daemon with an
  // unknown number of jobs, not an unreachable one.
  if (!count) {
    co_return Reading{
        DaemonSnapshot{*mode, {}, {}},
        QStringLiteral("Could not count running jobs: ") + count.error().description()};
  }
  co_return Reading{DaemonSnapshot{*mode, *count, {}}, {}};
}

QCoro::Task<std::optional<QString>> InstallGate::resumeIfDrained(bool drainRequested,
                                                                 bool resumeWanted) {
  if (!drainRequested || !resumeWanted) co_return std::nullopt;
  auto resumed = co_await daemon_->resume();
  if (!resumed)
    co_return QStringLiteral("Could not resume the fleet: ") + resumed.error().description();
  // Cleared only after the resume succeeded; on failure the flag stays set and a later run or
  // relaunch tries again.
  resumeFlag_->set(false);
  co_return std::nullopt;
}

QCoro::Task<GateResult> InstallGate::run(Progress onProgress, Cancellation cancel) {
  const QDateTime start = clock_->now();
  if (const auto last = timeouts_->lastTimeout()) {
    const QDateTime until =
        last->addMSecs(static_cast<qint64>(std::llround(policy_.minRedrainAfterTimeout * 1000)));
    // With a minimum of 3600 s and a timeout at 11:30, a run at 12:00 is deferred until 12:30,
    // while one at exactly 12:30 goes on.
    if (start < until) {
      const auto reason = DeferReason::cooldown(until);
      onProgress(GateDecision::deferUntilIdleWindow(reason), std::nullopt);
      co_return GateResult::deferred(reason);
    }
  }
  if (cancel && cancel->isCancelled()) co_return GateResult::cancelled();

  bool drainRequested = false;
  bool drainSucceeded = false;
  // Whether the fleet is this gate's to give back: it was active before the first drain, its
  // mode could not be read, or an earlier attempt already drained it for an update.
  std::optional<bool> resumeWanted;

  for (;;) {
    const QDateTime now = clock_->now();
    // Checked on every pass, so a window that closes during the wait also ends the run and gives
    // the fleet back.
    if (policy_.installWindow && !policy_.installWindow->contains(now, policy_.zone)) {
      const auto reason =
          DeferReason::outsideInstallWindow(policy_.installWindow->nextOpening(now, policy_.zone));
      onProgress(GateDecision::deferUntilIdleWindow(reason), std::nullopt);
      auto resumeError = co_await resumeIfDrained(drainRequested, resumeWanted.value_or(false));
      co_return GateResult::deferred(reason, resumeError);
    }

    QStringList notes;
    if (!drainSucceeded) {
      // Settled once per run: after the first drain request the daemon may read as draining
      // because of this gate, which would look like a pause by the user.
      if (!resumeWanted) {
        if (resumeFlag_->isSet()) {
          resumeWanted = true;
        } else {
          auto before = co_await daemon_->currentMode();
          resumeWanted = !before || *before == DaemonMode::active;
        }
      }
      // Set before the drain is sent, so that a process that ends in between still leaves a record
      // that the fleet needs resuming.
      if (*resumeWanted) resumeFlag_->set(true);
      auto drained = co_await daemon_->drain();
      // True even if the drain reported an error, so giving up afterwards still sends a resume.
      drainRequested = true;
      drainSucceeded = drained.has_value();
      if (!drained)
        notes << QStringLiteral("Could not drain the daemon: ") + drained.error().description();
    }

    auto reading = co_await snapshot();
    if (reading.note) notes << *reading.note;
    const GateDecision decision = GateDecision::decide(reading.snapshot, policy_, now, start);
    onProgress(decision, notes.isEmpty()
                             ? std::nullopt
                             : std::optional<QString>(notes.join(QStringLiteral("; "))));

    if (auto* install = std::get_if<GateDecision::InstallNow>(&decision.value)) {
      // Nothing was drained that needs giving back unless the daemon says it is draining or
      // drained. A daemon that refused the drain and then stopped answering is not known to
      // hold a drained fleet: a flag kept for it would restart the daemon at every launch.
      const auto mode = reading.snapshot.mode;
      if (!drainSucceeded && mode != DaemonMode::draining && mode != DaemonMode::drained)
        resumeFlag_->set(false);
      co_return GateResult::install(install->reason);
    }
    if (std::holds_alternative<GateDecision::WaitForDrain>(decision.value)) {
      const bool slept = co_await clock_->sleep(policy_.pollInterval, cancel);
      // Also looks at the token itself, since the sleep may run to its end although a cancel has
      // arrived.
      if (!slept || (cancel && cancel->isCancelled())) {
        auto resumeError = co_await resumeIfDrained(drainRequested, resumeWanted.value_or(false));
        co_return GateResult::cancelled(resumeError);
      }
      continue;
    }
    const auto& reason = std::get<GateDecision::DeferUntilIdleWindow>(decision.value).reason;
    // Starts the cooldown checked at the top of run(); other reasons for deferring do not.
    if (std::holds_alternative<DeferReason::TimedOut>(reason.value)) timeouts_->recordTimeout(now);
    auto resumeError = co_await resumeIfDrained(drainRequested, resumeWanted.value_or(false));
    co_return GateResult::deferred(reason, resumeError);
  }
}

QCoro::Task<ResumeResult> InstallGate::resumeAfterRelaunchIfNeeded() {
  if (!resumeFlag_->isSet()) co_return ResumeResult::notNeeded();
  auto resumed = co_await daemon_->resume();
  if (!resumed) {
    co_return ResumeResult::failed(QStringLiteral("Could not resume the fleet after the update: ") +
                                   resumed.error().description());
  }
  resumeFlag_->set(false);
  co_return ResumeResult::resumed();
}

}  // namespace skeldrin::app
