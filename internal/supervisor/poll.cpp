/*
 * Asks GitHub at a steady beat for runners and active runs, and acts on the answers. A pass
 * measures the disk, honours a rate-limit pause, lists the runners of each target, then lists runs
 * and last updates demand from them. Runner listings also feed a watchdog that retires idle
 * runners gone offline and a search for stale registrations. State shared with the slots is
 * guarded by mu, which is not held during the GitHub calls made here. Failures are remembered by
 * key, so that a repeated one is only logged, and a rate limit among them pauses later passes.
 */
#include <algorithm>
#include <set>

#include "internal/base/host.h"
#include "internal/base/strings.h"
#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

// The configured interval is a lower bound. Each target costs one count and each distinct
// repository two, at 1.5 s a count: two repository targets give 2 + 2 * 2 = 6 counts, so at least
// 9 s.
base::Duration pollIntervalFor(const config::Config& cfg) {
  const base::Duration configured = cfg.PollInterval();
  int64_t nTargets = 0;
  // A set of lower-cased names, so a repository both watched and targeted counts once.
  std::set<std::string> repos;
  for (const config::Pool& p : cfg.Pools) {
    nTargets += static_cast<int64_t>(p.ParsedTargets.size());
    for (const std::string& w : p.WatchRepos)
      repos.insert(base::ASCIILower(w));
    for (const fleet::Target& t : p.ParsedTargets) {
      if (t.Kind == fleet::TargetKind::Repo) repos.insert(base::ASCIILower(t.String()));
    }
  }
  const int64_t count = nTargets + 2 * static_cast<int64_t>(repos.size());
  return std::max(configured, base::Duration(count * 1'500'000'000));
}

// Returns how long to wait for the coming tick, and when the tick after that one is due.
std::pair<base::Duration, base::SteadyTime> nextTick(base::SteadyTime next, base::SteadyTime now,
                                                     base::Duration period) {
  if (next > now) return {next - now, base::AddSaturated(next, period)};
  // Without this the remainder below would divide by zero.
  if (period <= base::Duration(0)) return {base::Duration(0), now};
  // Every tick up to now is folded into the one taken at once; the schedule keeps its beat.
  const base::Duration intoPeriod = (now - next) % period;
  // With a tick due at 15 s, a period of 15 s and now at 61 s, 46 % 15 = 1 s has gone into the
  // current period, so the next tick is at 61 + 14 = 75 s.
  return {base::Duration(0), base::AddSaturated(now, period - intoPeriod)};
}

void Manager::pollLoop(const base::Context& ctx) {
  // The beat is fixed before the first pass, so the time that pass takes is part of the first
  // period.
  base::SteadyTime next = base::AddSaturated(std::chrono::steady_clock::now(), pollInterval);
  pollOnce(ctx);
  while (true) {
    // What the slots' and the last round's work freed goes back to the system between rounds.
    base::host::ReleaseFreeHeap();
    auto [wait, after] = nextTick(next, std::chrono::steady_clock::now(), pollInterval);
    // A canceled wait is the only way out of the loop; a pass that ends early merely returns to
    // it.
    if (pollTimer(ctx, nullptr, wait) == base::kWaitCanceled) return;
    next = after;
    pollOnce(ctx);
  }
}

void Manager::pollOnce(const base::Context& ctx) {
  // Comes before the pause check, so the disk is measured even while GitHub is left alone.
  refreshDisk();
  base::Time pause;
  {
    std::lock_guard lk(mu);
    pause = pollPause;
  }
  // The pause is read only at the start of a pass: a limit met halfway does not stop the remaining
  // calls. At the exact end of the pause the pass runs.
  if (now() < pause) {
    log.Info("poll skipped: rate limited", {{"until", pause}});
    return;
  }
  for (const auto& t : targets) {
    pollPool(ctx, *t);
    if (ctx.Done()) return;
  }
  pollRuns(ctx);
  if (ctx.Done()) return;
  // Must follow pollRuns to see the runs just stored; a canceled pass does not get here.
  updateDemand();
}

void Manager::pollPool(const base::Context& ctx, target& t) {
  auto listed = gh->ListRunners(ctx, t.parsed);
  const base::Time at = now();
  const std::string key = "runners:" + t.name;
  if (!listed) {
    // A failure caused by the end of the run is no news and leaves the pool's status as it was.
    if (ctx.Done()) return;
    {
      std::lock_guard lk(mu);
      // Only the poll time moves on; the runners seen last stay in place.
      pools[t.idx].LastPolled = at;
    }
    reportPollError(key, base::Errorf("list runners for {}: {}", t.name, listed.error()));
    return;
  }
  // A listing cut short still serves; that it was cut is said once.
  const std::string cutKey = key + ":cut";
  if (listed->Cut.empty()) {
    clearPollError(cutKey);
  } else {
    reportPollError(cutKey, base::Errorf("list runners for {}: {}", t.name, listed->Cut),
                    fleet::EventKind::Warning);
  }
  clearPollError(key);
  wakeTokenRefused();
  {
    std::lock_guard lk(mu);
    // An answered listing ends the back-off, so the next limit without a stated end starts from
    // the shortest pause again.
    pollRateLimits = 0;
  }

  std::vector<fleet::RemoteRunner> runners;
  runners.reserve(listed->size());
  for (const fleet::RemoteRunner& r : *listed) {
    fleet::RemoteRunner c = r;
    c.Ours = isOurRunner(c.Name);
    runners.push_back(std::move(c));
  }
  std::stable_sort(
      runners.begin(), runners.end(),
      [](const fleet::RemoteRunner& a, const fleet::RemoteRunner& b) { return a.Name < b.Name; });

  std::vector<watchdogKill> kills;
  std::vector<int64_t> leftovers;
  {
    // Both judgements read the list before it is moved into the pool's status, and under one lock,
    // so they see the same state of the slots.
    std::lock_guard lk(mu);
    kills = watchdogLocked(t, runners, !listed->Cut.empty(), at);
    leftovers = leftoversLocked(runners);
    fleet::PoolStatus& ps = pools[t.idx];
    ps.Runners = std::move(runners);
    ps.LastPolled = at;
  }
  // Each order is captured by value because it outlives this vector, and it runs in the background
  // so that deleting and stopping do not hold up the pass.
  for (const watchdogKill& k : kills)
    goBackground([this, k] { retireOffline(k); });
  deleteLeftovers(ctx, t, leftovers, "");
}

// Registrations of ours that GitHub shows offline and that belong to no slot's runner (one still
// awaiting GitHub's answer belongs to its slot): left by runners killed together with an earlier
// daemon, and by registrations answered too late. A busy one is left to GitHub.
std::vector<int64_t> Manager::leftoversLocked(
    const std::vector<fleet::RemoteRunner>& runners) const {
  std::vector<int64_t> ids;
  for (const fleet::RemoteRunner& r : runners) {
    if (!r.Ours || r.Status != "offline" || r.Busy) continue;
    // A runner that has not connected yet also shows offline, so the slot's claim decides. Zero
    // means the slot has no ID and must not match; until the ID is known, the name being
    // registered stands for it.
    const bool held = std::any_of(slots.begin(), slots.end(), [&](const std::unique_ptr<slot>& s) {
      return (s->st.RunnerID != 0 && s->st.RunnerID == r.ID) || s->registering == r.Name;
    });
    if (!held) ids.push_back(r.ID);
  }
  return ids;
}

// Needs mu held. The first offline sighting only starts a clock, and a later one past offlineGrace
// orders the kill: with a grace of 120 s, a runner first seen offline at 0 s is kept at 120 s and
// ordered killed at 130 s.
std::vector<watchdogKill> Manager::watchdogLocked(const target& t,
                                                  const std::vector<fleet::RemoteRunner>& runners,
                                                  bool cut, base::Time at) {
  std::vector<watchdogKill> kills;
  for (const auto& sp : slots) {
    slot& s = *sp;
    if (s.cur != &t) continue;
    const bool watched =
        s.st.State == fleet::SlotState::Idle && s.proc && !s.killed && s.st.RunnerID != 0;
    if (!watched) {
      // Time spent busy or without a process must not count towards the grace once the slot is
      // idle again.
      s.offlineSince = base::Time();
      continue;
    }
    auto it = std::find_if(runners.begin(), runners.end(),
                           [&](const fleet::RemoteRunner& r) { return r.ID == s.st.RunnerID; });
    // Past the end of a cut listing, nothing is known of it.
    if (it == runners.end() && cut) continue;
    // A runner absent from a complete listing falls through and is treated as offline.
    if (it != runners.end() && it->Status != "offline") {
      s.offlineSince = base::Time();
      continue;
    }
    // The ID is compared too, so a new runner in the slot does not inherit the offline time of the
    // one before.
    if (s.offlineSince.IsZero() || s.offlineID != s.st.RunnerID) {
      s.offlineSince = at;
      s.offlineID = s.st.RunnerID;
      continue;
    }
    const base::Duration offline = at.Sub(s.offlineSince);
    if (offline > offlineGrace) {
      // Set under the same lock as the decision, so a later pass does not order the kill again
      // while this one is under way.
      s.killed = true;
      s.offlineSince = base::Time();
      kills.push_back({&s, s.proc, offline, t.parsed, s.st.RunnerName, s.st.RunnerID});
    }
  }
  return kills;
}

void Manager::retireOffline(const watchdogKill& order) {
  slot& s = *order.s;
  {
    // The order may run long after it was given, so the slot is checked afresh; the process tells
    // whether it still holds the same runner.
    std::lock_guard lk(mu);
    // The runner ended or took a job meanwhile: its own exit or job decides what comes next.
    if (s.proc != order.proc) return;
    if (s.st.State == fleet::SlotState::Busy) {
      keepRunnerLocked(s);
      return;
    }
  }
  // The registration goes before the process: GitHub refuses to delete a runner that was just
  // assigned a job, so the refusal arrives while the job can still run.
  auto r = deleteForDrain(order.t, order.id);
  if (r) {
    // Fractions of a second are dropped: 130.5 s is reported as 130s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(order.offline).count();
    event(s.name, fleet::EventKind::Killed, fmt::format("offline on GitHub for {}s", secs));
    stopProcess(s.name, order.proc);
    return;
  }
  {
    std::lock_guard lk(mu);
    // mu was free during the deletion, so the slot may hold another runner by now, which must not
    // be touched.
    if (s.proc == order.proc) {
      keepRunnerLocked(s);
      killIfDrainingLocked(s);
    }
  }
  if (hasStatus(r.error(), 422)) {
    event(s.name, fleet::EventKind::Recycled,
          fmt::format("runner {} was just assigned a job (GitHub refused to delete it); not "
                      "stopping it",
                      order.name));
    return;
  }
  event(s.name, fleet::EventKind::Error,
        fleet::DescribeAPIError(base::Errorf("stop offline runner {}: delete registration {}: {}",
                                             order.name, order.id, r.error())));
}

void Manager::wakeTokenRefused() {
  // GitHub took the token again: the slots it refused try now rather than at authRetry, and
  // those it held back with a rate limit now rather than at its end, however far it was said.
  std::vector<std::pair<slot*, const char*>> woken;
  {
    std::lock_guard lk(mu);
    for (const auto& sp : slots) {
      if (sp->tokenRefused) {
        woken.emplace_back(sp.get(), "slot retrying: GitHub accepts the token again");
      } else if (sp->rateLimited) {
        sp->rateWoken = true;
        woken.emplace_back(sp.get(), "slot retrying: GitHub answers again after a rate limit");
      } else {
        continue;
      }
      // Both flags are cleared under the lock, so the next answered listing does not wake the slot
      // again for the same refusal.
      sp->tokenRefused = false;
      sp->rateLimited = false;
    }
  }
  // Logging and waking happen after mu is released, so a woken slot does not run into a lock still
  // held here.
  for (auto [s, why] : woken) {
    log.Info(why, {{"slot", s->name}});
    s->wake.Notify();
  }
}

void Manager::pollRuns(const base::Context& ctx) {
  std::vector<std::string> repos;
  std::set<std::string> seen;
  auto add = [&](const std::string& r) {
    // Keeps the first of equal names, so a repository watched by a pool and covered by a target is
    // asked for once.
    if (seen.insert(r).second) repos.push_back(r);
  };
  for (const config::Pool& p : cfg.Pools) {
    for (const std::string& w : p.WatchRepos)
      add(w);
  }
  for (const auto& t : targets) {
    for (const std::string& r : t->repos)
      add(r);
  }
  std::sort(repos.begin(), repos.end());

  for (const std::string& r : repos) {
    const size_t slash = r.find('/');
    const std::string owner = r.substr(0, slash);
    // A name without a slash becomes the owner whole, with an empty repository name.
    const std::string name = slash == std::string::npos ? "" : r.substr(slash + 1);
    auto listed = gh->ListActiveRuns(ctx, owner, name);
    const std::string key = "runs:" + r;
    if (!listed) {
      if (ctx.Done()) return;
      reportPollError(key, base::Errorf("list active runs for {}: {}", r, listed.error()));
      // One failing repository does not stop the others, and its last known runs stay stored.
      continue;
    }
    clearPollError(key);
    fleet::ActiveRuns rec = std::move(*listed);
    for (fleet::WorkflowRun& w : rec.Runs) {
      if (w.Repo.empty()) w.Repo = r;
    }
    // Taken per repository after the answer is in, and released at the end of each turn.
    std::lock_guard lk(mu);
    runsByRepo[r] = std::move(rec);
  }
}

void Manager::reportPollError(const std::string& key, const base::Error& err,
                              fleet::EventKind kind) {
  const std::string message = fleet::DescribeAPIError(err);
  bool repeat = false;
  {
    std::lock_guard lk(mu);
    auto it = pollErrs.find(key);
    // Only the same text under the same key is a repeat; a different message replaces it and is
    // posted as an event again.
    repeat = it != pollErrs.end() && it->second == message;
    pollErrs[key] = message;
    // A stated reset sets the pause anew each time. Without one, the back-off step rises only if
    // no pause is running: when two targets meet the limit in one pass, the first sets the pause
    // and the second leaves it alone.
    if (auto reset = fleet::RateLimitReset(err)) {
      pollPause = now().Add(untilReset(*reset));
    } else if (const auto* e = base::As<fleet::APIError>(err);
               e != nullptr && e->RateLimited && !(now() < pollPause)) {
      // Once for a pass, however many of its calls met the limit.
      pollPause = now().Add(rateLimitBackoff(++pollRateLimits));
    }
  }
  if (repeat) {
    log.Error("poll failed (repeat)", {{"err", message}});
    return;
  }
  event("", kind, message);
}

void Manager::clearPollError(const std::string& key) {
  std::string previous;
  {
    std::lock_guard lk(mu);
    auto it = pollErrs.find(key);
    // With no failure on record nothing is logged, so callers can report success on every pass.
    if (it == pollErrs.end()) return;
    // Moved out first, since erasing the entry destroys the text that the log line still needs.
    previous = std::move(it->second);
    pollErrs.erase(it);
  }
  log.Info("poll recovered", {{"key", key}, {"previous_err", previous}});
}

}  // namespace skeldrin::supervisor
