/*
 * Drives a runner slot through its life: follow a runner left by an earlier daemon, then acquire a
 * target, run a runner, and go again or back off until the context ends. runSlot is the loop, and
 * whichever way it returns, stopSlot cleans the slot directory and marks the slot Stopped. The
 * published status s.st is written under mu, and methods ending in Locked expect the caller to
 * hold it. Recycle, called from outside the loop, reaches a slot through that lock, its process
 * and its wake signal.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "internal/base/exec.h"
#include "internal/base/format.h"
#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

// Warns about a step that is still running once after has passed. The thread starts in the
// constructor body, when the members it reads are already set.
longWait::longWait(const base::Logger& log, std::string what, std::vector<base::Attr> attrs,
                   base::Duration after, std::function<std::vector<base::Attr>()> more)
    : log_(log),
      what_(std::move(what)),
      attrs_(std::move(attrs)),
      more_(std::move(more)),
      start_(std::chrono::steady_clock::now()) {
  watch_ = std::jthread([this, after](std::stop_token stop) {
    std::unique_lock lk(mu_);
    // The predicate is never true, so wait_for gives false for a timeout and a stop alike;
    // stop_requested tells them apart. A step that ends in time logs nothing.
    if (cv_.wait_for(lk, stop, after, [] { return false; }) || stop.stop_requested()) return;
    told_ = true;
    auto attrs = attrsWith({"after", after});
    if (more_) {
      for (base::Attr& a : more_())
        attrs.insert(attrs.end() - 1, std::move(a));
    }
    log_.Log(base::Level::Warn, "stop is waiting", attrs);
  });
}

longWait::~longWait() {
  // told_ is read without mu_, as after the join the thread can no longer write it. The closing
  // line is logged only if the warning was.
  watch_.request_stop();
  watch_.join();
  if (!told_) return;
  const base::Duration took = std::chrono::steady_clock::now() - start_;
  const auto attrs = attrsWith({"took", took});
  log_.Log(base::Level::Info, "stop wait ended", attrs);
}

std::vector<base::Attr> longWait::attrsWith(base::Attr last) const {
  std::vector<base::Attr> out{{"on", what_}};
  out.insert(out.end(), attrs_.begin(), attrs_.end());
  out.push_back(std::move(last));
  return out;
}

void Manager::runSlot(const base::Context& ctx, slot& s) {
  // Declared before anything can return, so each exit below goes through stopSlot, the early one
  // for an orphan included.
  struct stopOnReturn {
    Manager* m;
    slot& s;
    ~stopOnReturn() { m->stopSlot(s); }
  } stopper{this, s};

  s.failures = 0;
  if (s.orphan && !watchOrphan(ctx, s)) return;
  while (!ctx.Done()) {
    if (!waitActive(ctx, s)) return;
    auto [t, goOn] = acquire(ctx, s);
    if (!goOn) return;
    if (t == nullptr) continue;  // the fleet began to drain

    switch (incarnate(ctx, s, *t)) {
      case resultRecycle: {
        s.failures = 0;
        std::lock_guard lk(mu);
        s.rateWoken = false;
        break;
      }
      case resultShutdown:
        return;
      case resultFailed: {
        ++s.failures;
        base::Duration delay = backoffDelay(s.failures);
        // retryDelay replaces the computed delay once; the failure still counts, so the doubling
        // series goes on from it.
        if (s.retryDelay > base::Duration(0)) {
          delay = s.retryDelay;
          s.retryDelay = base::Duration(0);
        }
        const bool waited = backoffWait(ctx, s, delay);
        {
          std::lock_guard lk(mu);
          s.tokenRefused = false;
          s.rateLimited = false;
        }
        if (!waited) return;
        break;
      }
    }
  }
}

// Shows the orphan as a Busy slot under its own runner name while it is followed, then wipes these
// fields before the slot gets a new runner. False makes runSlot return.
bool Manager::watchOrphan(const base::Context& ctx, slot& s) {
  {
    std::lock_guard lk(mu);
    setStateLocked(s, fleet::SlotState::Busy);
    s.st.RunnerName = s.orphanRun.name;
    s.st.RunnerID = s.orphanRun.id;
  }
  const bool goOn = followOrphan(ctx, s.orphanRun, &s, &s.wake);
  std::lock_guard lk(mu);
  s.orphan = false;
  s.st.RunnerName.clear();
  s.st.RunnerID = 0;
  s.st.CurrentJob.clear();
  setStateLocked(s, s.parked ? fleet::SlotState::Stopped : fleet::SlotState::Provisioning);
  return goOn;
}

// Looks at the orphan every orphanLook, or sooner on wake, until it ends, is idle or ctx ends,
// then reaps it. With s null the output is still read, but no slot status changes.
bool Manager::followOrphan(const base::Context& ctx, orphanRunner& o, slot* s, base::Signal* wake) {
  const base::Time since = now();
  bool idle = false;
  while (ws->OrphanRunning(o.slot)) {
    // Idle only when GitHub says so and nothing here says it runs a job: GitHub's word may lag.
    const bool working = orphanInJob(o, s);
    {
      // orphanInJob can take mu itself, so it has to run before this lock.
      std::lock_guard lk(mu);
      idle = !working && orphanIdleLocked(o.slot, since);
    }
    if (idle || timer(ctx, wake, orphanLook) == base::kWaitCanceled) break;
  }
  // Ended, idle, or the stop, which ends it as it ends the jobs of the slot's own runners.
  const bool stopped = ctx.Done();
  // A last read picks up a job that finished between the last look and the exit, so it is still
  // counted.
  if (!stopped) readOrphanOutput(o, s);
  fleet::Reaped reaped = ws->ReapOrphan(o.slot);
  for (const std::string& note : reaped.Notes)
    event(o.slot, fleet::EventKind::Killed, note);
  if (reaped.Err) {
    event(o.slot, fleet::EventKind::Error, fmt::format("reap orphaned runner: {}", reaped.Err));
  }
  if (!stopped) {
    event(o.slot, fleet::EventKind::Exited,
          idle ? "the runner a previous daemon left is idle on GitHub; stopped"
               : "the runner a previous daemon left has ended");
    // Its registration goes with it; one killed by the stop stays with its job.
    if (o.id != 0 && o.t != nullptr) deleteRunner(o.slot, o.t->parsed, o.id);
    if (auto r = ws->CleanSlot(o.slot); !r) {
      event(o.slot, fleet::EventKind::Error, fmt::format("clean slot directory: {}", r.error()));
    }
  }
  return !stopped;
}

// Either sign is enough: a job start in the output with no finish after it, or OrphanWorking. With
// tell false the read still advances o, but leaves the slot status and the events alone.
bool Manager::orphanInJob(orphanRunner& o, slot* s, bool tell) {
  readOrphanOutput(o, s, tell);
  return o.inJob || ws->OrphanWorking(o.slot);
}

void Manager::readOrphanOutput(orphanRunner& o, slot* s, bool tell) {
  const std::string path = ws->OrphanOutput(o.slot);
  if (path.empty()) return;
  // O_NONBLOCK keeps the open from hanging on a pipe; O_NOFOLLOW makes it fail if the last path
  // component is a link.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd || ::lseek(fd.Get(), static_cast<off_t>(o.offset), SEEK_SET) < 0) return;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) {
    o.offset += static_cast<uint64_t>(n);
    o.pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    size_t nl;
    while ((nl = o.pending.find('\n', start)) != std::string::npos) {
      std::string_view line(o.pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = nl + 1;
      auto [kind, detail] = ParseLine(line);
      if (kind == LineKind::LineJobStarted) {
        o.inJob = true;
        if (tell && s != nullptr) {
          std::lock_guard lk(mu);
          s->st.CurrentJob = detail;
        }
      } else if (kind == LineKind::LineJobFinished) {
        o.inJob = false;
        if (!tell) continue;
        if (s != nullptr) {
          std::lock_guard lk(mu);
          ++s->st.JobsCompleted;
          s->st.CurrentJob.clear();
        }
        event(o.slot, fleet::EventKind::JobFinished, "job " + detail);
      }
    }
    o.pending.erase(0, start);
    // A line this long says nothing of jobs; its rest is dropped with it.
    if (o.pending.size() > kMaxOrphanLine) o.pending.clear();
  }
}

// True only if each target was polled without error after since and none lists a busy runner of
// this slot. A poll at exactly since is too old.
bool Manager::orphanIdleLocked(const std::string& slotName, base::Time since) const {
  for (const auto& t : targets) {
    const fleet::PoolStatus& ps = pools[t->idx];
    const std::string key = "runners:" + t->name;
    // A listing cut short may have left the runner out.
    if (ps.LastPolled <= since || pollErrs.contains(key) || pollErrs.contains(key + ":cut")) {
      return false;
    }
    for (const fleet::RemoteRunner& r : ps.Runners) {
      // The dash keeps slots apart: mac-web-1 matches mac-web-1-x but not mac-web-10-x.
      if (r.Busy && r.Name.starts_with(slotName + "-")) return false;
    }
  }
  return true;
}

// Doubles backoffBase once per failure after the first. With 5 s and a cap of 300 s, failure 6
// gives 160 s, and failure 7 reaches 320 s and is cut to 300 s. The loop stops at the cap, so a
// long streak cannot overflow.
base::Duration Manager::backoffDelay(int failures) const {
  base::Duration d = backoffBase;
  for (int i = 1; i < failures && d < backoffMax; ++i)
    d *= 2;
  return std::min(d, backoffMax);
}

bool Manager::backoffWait(const base::Context& ctx, slot& s, base::Duration delay) {
  const bool refused = std::exchange(s.retryOnAcceptedToken, false);
  const bool limited = std::exchange(s.retryOnAnswer, false);
  // Drops a stale wake, which would end this wait at once. Recycle notifies only after it has seen
  // Backoff, which is set further down, so its wake for this wait is kept.
  s.wake.TryTake();
  {
    std::lock_guard lk(mu);
    if (draining) return true;
    setStateLocked(s, fleet::SlotState::Backoff);
    s.st.NextRetryAt = now().Add(delay);
    // After the wake signal was cleared, so that the poll's wake is not lost.
    s.tokenRefused = refused;
    s.rateLimited = limited;
  }
  log.Info("slot backing off", {{"slot", s.name}, {"delay", delay}});
  return timer(ctx, &s.wake, delay) != base::kWaitCanceled;
}

void Manager::stopSlot(slot& s) {
  base::Status r;
  {
    longWait w(log, "clean slot directory", {{"slot", s.name}}, stopNotice);
    r = ws->CleanSlot(s.name);
  }
  if (!r) {
    event(s.name, fleet::EventKind::Error, fmt::format("clean slot directory: {}", r.error()));
  }
  std::lock_guard lk(mu);
  setStateLocked(s, fleet::SlotState::Stopped);
  s.st.PID = 0;
  s.st.CurrentJob.clear();
}

// StateSince moves only on a real change. Any state but Backoff clears NextRetryAt, so backoffWait
// sets it after this call.
void Manager::setStateLocked(slot& s, fleet::SlotState state) {
  if (s.st.State != state) {
    s.st.State = state;
    s.st.StateSince = now();
  }
  if (state != fleet::SlotState::Backoff) s.st.NextRetryAt = base::Time();
  if (state != fleet::SlotState::Idle) s.offlineSince = base::Time();
}

void Manager::setState(slot& s, fleet::SlotState state) {
  std::lock_guard lk(mu);
  setStateLocked(s, state);
}

// st.Failures is the running total in the status; the delay comes from the separate s.failures,
// which a recycle resets.
void Manager::recordFailure(slot& s, const std::string& message) {
  {
    std::lock_guard lk(mu);
    ++s.st.Failures;
    s.st.LastError = message;
  }
  event(s.name, fleet::EventKind::Error, message);
}

void Manager::stopProcess(const std::string& slotName,
                          const std::shared_ptr<fleet::Process>& proc) {
  if (auto r = proc->Stop(stopGrace); !r) {
    event(slotName, fleet::EventKind::Error,
          fmt::format("stop runner pid {}: {}", proc->PID(), r.error()));
  }
}

// Id 0 means there is no registration. A 404 counts as done, since the runner is gone either way;
// other errors become an event and are not returned.
void Manager::deleteRunner(const std::string& slotName, const fleet::Target& t, int64_t id,
                           const base::Context& parent) {
  if (id == 0) return;
  auto [ctx, cancel] = base::Context::WithTimeout(parent, deleteTimeout);
  base::Status r;
  {
    deletingScope named(*this, t, id, slotName);
    r = gh->DeleteRunner(ctx, t, id);
  }
  cancel();
  if (r) {
    log.Info("deleted runner registration", {{"slot", slotName}, {"runner_id", id}});
    return;
  }
  if (hasStatus(r.error(), 404)) {
    log.Info("runner registration already gone", {{"slot", slotName}, {"runner_id", id}});
    return;
  }
  event(slotName, fleet::EventKind::Error,
        fleet::DescribeAPIError(
            base::Errorf("delete runner {} from {}: {}", id, t.String(), r.error())));
}

// Lists the deletion for deletingAttrs while the scope lives. The runner is named only if the slot
// still carries this id, otherwise the text is like "registration 101". mu is released before
// deletingMu is taken.
Manager::deletingScope::deletingScope(Manager& m, const fleet::Target& t, int64_t id,
                                      const std::string& slotName)
    : m_(m), id_(id) {
  std::string runner = fmt::format("registration {}", id);
  {
    std::lock_guard lk(m.mu);
    if (auto it = m.byName.find(slotName); it != m.byName.end() && it->second->st.RunnerID == id) {
      runner = fmt::format("runner {} (id {})", it->second->st.RunnerName, id);
    }
  }
  std::lock_guard lk(m.deletingMu);
  m.deleting[id] = fmt::format("{} from {}", runner, t.String());
}

Manager::deletingScope::~deletingScope() {
  std::lock_guard lk(m_.deletingMu);
  m_.deleting.erase(id_);
}

std::vector<base::Attr> Manager::deletingAttrs() {
  std::string names;
  {
    std::lock_guard lk(deletingMu);
    for (const auto& [id, what] : deleting) {
      if (!names.empty()) names += ", ";
      names += what;
    }
  }
  if (names.empty()) return {};
  return {{"deleting", names}};
}

// Asks a slot to start over without waiting for it. A live process is marked killed and stopped, a
// slot in Backoff is woken, and the rest are refused. force overrides only the Busy check.
base::Status Manager::Recycle(const std::string& name, bool force) {
  auto it = byName.find(name);
  if (it == byName.end()) {
    return base::Fail(base::Errorf("recycle {}: {}", base::Quote(name), fleet::ErrUnknownSlot));
  }
  slot& s = *it->second;
  std::shared_ptr<fleet::Process> proc;
  fleet::SlotState state;
  {
    std::lock_guard lk(mu);
    if (s.st.State == fleet::SlotState::Busy && !force) {
      return base::Fail(base::Errorf("recycle {} (job {}): {}", name, base::Quote(s.st.CurrentJob),
                                     fleet::ErrSlotBusy));
    }
    proc = s.proc;
    if (proc) s.killed = true;
    state = s.st.State;
  }
  if (proc) {
    event(name, fleet::EventKind::Killed, "manual recycle");
    // Stop is given stopGrace to finish, so it runs in the background; the captured proc keeps the
    // process object alive meanwhile.
    goBackground([this, name, proc] { stopProcess(name, proc); });
    return {};
  }
  if (state == fleet::SlotState::Backoff) {
    // Ends the timer in backoffWait early. s.failures stays as it is, so if the retry fails too,
    // the doubling goes on.
    s.wake.Notify();
    event(name, fleet::EventKind::Recycled,
          "manual recycle: retrying now instead of waiting out backoff");
    return {};
  }
  return base::Fail(base::Errorf("recycle {} (state {}): {}", name, fleet::ToString(state),
                                 fleet::ErrSlotProvisioning));
}

}  // namespace skeldrin::supervisor
