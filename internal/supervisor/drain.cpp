/*
 * Takes the fleet into a drain and out of it. A drain lasts while the user's request or at least
 * one process hold stands, and only the user's is saved to disk. Starting one marks the runners
 * that are not busy, and background tasks deregister each at GitHub before stopping its process;
 * slot loops wait on resumeCh until the drain ends. modeMu puts mode changes in sequence and is
 * taken before mu, which guards the flags, holds and slots.
 */
#include <signal.h>

#include <cerrno>
#include <utility>

#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

// The caller holds mu. One slot with a process, or in a state other than Stopped, keeps the mode
// at Draining; a fleet without slots is drained at once.
fleet::Mode Manager::modeLocked() const {
  if (!draining) return fleet::Mode::Active;
  for (const auto& s : slots) {
    if (s->proc || s->st.State != fleet::SlotState::Stopped) return fleet::Mode::Draining;
  }
  return fleet::Mode::Drained;
}

bool Manager::isDraining() {
  std::lock_guard lk(mu);
  return draining;
}

// The state is saved before the flags change, so a failed write leaves the fleet as it was. A
// repeated call writes and reports nothing, but goes over the idle runners again.
base::Result<fleet::Mode> Manager::Drain() {
  std::lock_guard modeLock(modeMu);
  bool already = false;
  {
    std::lock_guard lk(mu);
    already = userDrain;
  }
  if (!already) {
    auto path = statePath();
    if (!path) return base::Fail(base::Errorf("drain: {}", path.error()));
    if (auto r = saveState(*path, fleet::Mode::Draining); !r) {
      return base::Fail(base::Errorf("drain: {}", r.error()));
    }
    {
      std::lock_guard lk(mu);
      userDrain = true;
      // A hold may have begun the drain already. Its signal must stay, since slots are waiting on
      // that one and a new one would not wake them.
      if (!draining) {
        draining = true;
        resumeCh = std::make_shared<resumeSignal>();
      }
    }
    event("", fleet::EventKind::Drain,
          "drain requested: no new runners; idle runners stop, busy runners finish their job");
  }
  stopIdleForDrain();
  std::lock_guard lk(mu);
  return modeLocked();
}

// Takes back the user's drain only: with holds left, the saved mode is active while the fleet goes
// on draining.
base::Status Manager::Resume() {
  std::lock_guard modeLock(modeMu);
  {
    std::lock_guard lk(mu);
    if (!userDrain) return {};
  }
  auto path = statePath();
  if (!path) return base::Fail(base::Errorf("resume: {}", path.error()));
  if (auto r = saveState(*path, fleet::Mode::Active); !r) {
    return base::Fail(base::Errorf("resume: {}", r.error()));
  }
  bool ended = false;
  {
    std::lock_guard lk(mu);
    userDrain = false;
    ended = endDrainLocked();
  }
  event("", fleet::EventKind::Resume,
        ended ? "resumed: slots re-provision runners"
              : "resumed: slots re-provision runners once the command that holds the fleet lets "
                "it go");
  return {};
}

// The caller holds mu. True only when this call ended the drain. The waiting slots have their own
// reference to the signal, so it can be dropped here once closed.
bool Manager::endDrainLocked() {
  if (!draining || userDrain || !holders.empty()) return false;
  draining = false;
  if (resumeCh) resumeCh->Close();
  resumeCh.reset();
  return true;
}

// The holder is a process id. Calling again before the lease runs out renews it without another
// event.
base::Result<fleet::Mode> Manager::Hold(int64_t holder) {
  std::lock_guard modeLock(modeMu);
  bool began = false;
  bool watch = false;
  {
    std::lock_guard lk(mu);
    const bool renewal = holders.contains(holder);
    holders[holder] = base::AddSaturated(std::chrono::steady_clock::now(), holdLease);
    if (!draining) {
      draining = true;
      resumeCh = std::make_shared<resumeSignal>();
    }
    began = !renewal;
    // The old value tells whether a watcher is already at work; only a call that finds none starts
    // one.
    watch = !std::exchange(watchingHolds, true);
  }
  if (began) {
    event("", fleet::EventKind::Drain,
          fmt::format("held by process {} for a moment: no new runners; idle runners stop, busy "
                      "runners finish their job",
                      holder));
  }
  if (watch) goBackground([this] { watchHolds(); });
  stopIdleForDrain();
  std::lock_guard lk(mu);
  return modeLocked();
}

// Letting go of an unknown hold reports no event and just returns the mode. The drain goes on
// while other holds or the user's request remain.
base::Result<fleet::Mode> Manager::Release(int64_t holder) {
  std::lock_guard modeLock(modeMu);
  bool released = false;
  bool ended = false;
  {
    std::lock_guard lk(mu);
    released = holders.erase(holder) > 0;
    ended = endDrainLocked();
  }
  if (released) {
    event("", fleet::EventKind::Resume,
          fmt::format("process {} let the fleet go{}", holder,
                      ended ? ": slots re-provision runners" : ""));
  }
  std::lock_guard lk(mu);
  return modeLocked();
}

// Gives back holds whose process has ended or whose lease has run out, so a command that dies
// without Release cannot keep the fleet drained.
void Manager::watchHolds() {
  while (true) {
    const bool stopping = base::WaitAny(runContext(), {}, holdLook) == base::kWaitCanceled;
    std::vector<std::pair<int64_t, const char*>> dropped;
    bool ended = false;
    {
      std::lock_guard modeLock(modeMu);
      std::lock_guard lk(mu);
      const auto at = std::chrono::steady_clock::now();
      for (auto it = holders.begin(); it != holders.end();) {
        // Signal 0 delivers nothing and only checks that the process exists. Failing with another
        // error, such as EPERM, still means it is there.
        const bool gone = ::kill(static_cast<pid_t>(it->first), 0) != 0 && errno == ESRCH;
        if (gone || it->second <= at) {
          dropped.emplace_back(it->first, gone ? "ended" : "stopped renewing its hold");
          it = holders.erase(it);
        } else {
          ++it;
        }
      }
      ended = endDrainLocked();
      // The stop ends every hold with the daemon; none is kept.
      if (holders.empty() || stopping) {
        watchingHolds = false;
      }
    }
    for (const auto& [pid, why] : dropped) {
      event("", fleet::EventKind::Resume,
            fmt::format("process {} that held the fleet {}; the hold is given back{}", pid, why,
                        ended ? ": slots re-provision runners" : ""));
    }
    std::lock_guard lk(mu);
    if (!watchingHolds) return;
  }
}

// Takes mu itself, so callers must have let go of it.
void Manager::stopIdleForDrain() {
  {
    std::lock_guard lk(mu);
    for (const auto& s : slots)
      killIfDrainingLocked(*s, "idle");
  }
  // Slots waiting for a target or out a backoff come back to their loop and stop.
  for (const auto& s : slots)
    s->wake.Notify();
}

// The caller holds mu. The killed mark is set before the task starts, so a second pass does not
// retire the same runner twice. The word only goes into the event text.
void Manager::killIfDrainingLocked(slot& s, const char* word) {
  if (!draining || !s.proc || s.cur == nullptr || s.killed ||
      s.st.State == fleet::SlotState::Busy) {
    return;
  }
  s.killed = true;
  victim v{&s, s.cur->parsed, s.proc, s.st.RunnerName, s.st.RunnerID};
  goBackground([this, v, word] { retireForDrain(v, word); });
}

// True once the fleet is not draining, false when the context ends the wait first.
bool Manager::waitActive(const base::Context& ctx, slot& s) {
  while (true) {
    std::shared_ptr<resumeSignal> resumed;
    {
      std::lock_guard lk(mu);
      if (!draining) return true;
      // Copied under mu but waited on without it, so that the resume can take the lock. After
      // waking, the loop looks again, as a new drain with a new signal may have begun.
      resumed = resumeCh;
      setStateLocked(s, fleet::SlotState::Stopped);
      s.st.RunnerName.clear();
      s.st.RunnerID = 0;
      s.st.PID = 0;
      s.st.CurrentJob.clear();
    }
    if (!resumed->Wait(ctx)) return false;
  }
}

// Deregistering comes first so that GitHub cannot give a job to a runner that is being stopped. A
// 422 leaves the runner to its job; other errors are retried, after a longer pause when access is
// denied.
void Manager::retireForDrain(const victim& v, const std::string& word) {
  while (true) {
    if (!retirementStillWanted(v)) return;
    auto r = deleteForDrain(v.t, v.id);
    if (r) {
      event(v.s->name, fleet::EventKind::Drain,
            fmt::format("deregistered {} runner {} for drain; stopping it", word, v.name));
      stopProcess(v.s->name, v.proc);
      return;
    }
    if (hasStatus(r.error(), 422)) {
      keepRunning(v);
      event(v.s->name, fleet::EventKind::Drain,
            fmt::format("runner {} was just assigned a job (GitHub refused to delete it); letting "
                        "it finish, it will not be replaced",
                        v.name));
      return;
    }
    base::Error wrapped =
        base::Errorf("drain: delete runner {} (id {}): {}", v.name, v.id, r.error());
    base::Duration pause = backoffBase;
    if (fleet::IsAuthError(r.error())) {
      event(v.s->name, fleet::EventKind::Error,
            wrapped.Text() +
                "; GitHub denied access (check token permissions), runner left running; "
                "retrying in 5m");
      pause = authRetry;
    } else {
      event(v.s->name, fleet::EventKind::Error, wrapped.Text() + "; retrying");
    }
    if (timer(runContext(), nullptr, pause) == base::kWaitCanceled) return;
  }
}

// Checked before each attempt, since the drain may have ended or a job begun during the pause. A
// runner no longer to be retired is kept; if the slot has another process by now, it is left
// alone.
bool Manager::retirementStillWanted(const victim& v) {
  std::lock_guard lk(mu);
  slot& s = *v.s;
  if (draining && s.proc == v.proc && s.st.State != fleet::SlotState::Busy) return true;
  if (s.proc == v.proc) keepRunnerLocked(s);
  return false;
}

void Manager::keepRunning(const victim& v) {
  std::lock_guard lk(mu);
  if (v.s->proc == v.proc) keepRunnerLocked(*v.s);
}

// Without an id there is nothing to delete, and a 404 means the runner is already gone; both count
// as success. The context is not the run context, so stopping the manager does not cut the call
// short.
base::Status Manager::deleteForDrain(const fleet::Target& t, int64_t id) {
  if (id == 0) return {};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), deleteTimeout);
  base::Status r;
  {
    deletingScope named(*this, t, id, "");
    r = gh->DeleteRunner(ctx, t, id);
  }
  cancel();
  if (r || hasStatus(r.error(), 404)) return {};
  return r;
}

}  // namespace skeldrin::supervisor
