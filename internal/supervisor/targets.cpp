/*
 * Matches runner slots to the targets that have queued work. Polled runs become a demand figure
 * per target, rebalance hands that and a view of the slots to the allocator, and the plan comes
 * back as each chosen slot's next target, which acquire then turns into its current one. Moving an
 * idle runner takes longer: the slot is marked under mu, and a background task deregisters and
 * stops the runner, or undoes the mark. The marks next and killed, the current target and the
 * demand counts are shared between tasks, so they are read and written under mu.
 */
#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

void Manager::buildTargets() {
  // Gathered over every pool first, so that an organization target also skips a repository that a
  // later pool names as its own target.
  std::set<std::string> explicitRepos;
  for (const config::Pool& p : cfg.Pools) {
    for (const fleet::Target& t : p.ParsedTargets) {
      if (t.Kind == fleet::TargetKind::Repo) explicitRepos.insert(base::ASCIILower(t.String()));
    }
  }
  for (size_t pi = 0; pi < cfg.Pools.size(); ++pi) {
    const config::Pool& p = cfg.Pools[pi];
    for (const fleet::Target& parsed : p.ParsedTargets) {
      auto t = std::make_unique<target>();
      t->idx = targets.size();
      t->name = parsed.String();
      t->parsed = parsed;
      t->pool = &p;
      t->poolIdx = pi;
      if (parsed.Kind == fleet::TargetKind::Repo) {
        t->repos.push_back(t->name);
      } else {
        // A repository that is a target of its own counts for that target only.
        const std::string org = base::ASCIILower(parsed.Owner);
        for (const std::string& r : p.WatchRepos) {
          // Without a slash, find returns npos and the whole string is taken as the owner.
          std::string_view owner = std::string_view(r).substr(0, r.find('/'));
          if (base::ASCIILower(owner) == org && !explicitRepos.contains(base::ASCIILower(r)))
            t->repos.push_back(r);
        }
      }
      // The raw pointer stays valid while targets grows, because the vector holds unique_ptrs and
      // the object itself does not move.
      targetByName[t->name] = t.get();

      fleet::PoolStatus ps;
      ps.Target = t->name;
      ps.Size = p.ParsedTargets.size() == 1 ? p.Size : 0;
      ps.Trust = std::string(p.Trust());
      // pools and targets grow by one entry each per pass, so a target's idx also finds its pool
      // status.
      pools.push_back(std::move(ps));
      targets.push_back(std::move(t));
    }
  }
}

// Reads fields guarded by mu, so the caller must hold it. A set next is looked at first: a slot on
// its way counts as pending at its destination, even while its old runner is alive, and the
// allocator does not cover the same demand twice.
alloc::Slot Manager::slotView(const slot& s) const {
  alloc::Slot v;
  v.Name = s.name;
  if (s.next != nullptr) {
    v.Phase = alloc::Phase::Pending;
    v.Target = s.next->name;
    return v;
  }
  if (s.cur == nullptr || s.killed || s.st.State == fleet::SlotState::Recycling) {
    v.Phase = alloc::Phase::Free;
    return v;
  }
  v.Target = s.cur->name;
  if (s.st.State == fleet::SlotState::Idle && s.proc) {
    v.Phase = alloc::Phase::Idle;
    v.IdleSince = s.st.StateSince;
  } else if (s.st.State == fleet::SlotState::Busy) {
    v.Phase = alloc::Phase::Busy;
  } else {
    v.Phase = alloc::Phase::Pending;
  }
  return v;
}

// Jobs started since the last count are still part of queued, so they are subtracted: 3 queued and
// 1 started leave 2, and 3 queued and 4 started give 0 rather than a negative demand.
alloc::Input Manager::allocInputLocked(size_t poolIdx) const {
  alloc::Input in;
  in.Draining = draining;
  in.Cursor = rr;
  for (const auto& t : targets) {
    if (t->poolIdx != poolIdx || t->pub.blocked) continue;
    in.Targets.push_back(
        {t->name, std::max<int64_t>(0, t->queued - t->started), t->lastDemand, t->failing});
  }
  for (const auto& s : slots) {
    if (s->poolIdx != poolIdx || s->parked) continue;
    in.Slots.push_back(slotView(*s));
  }
  return in;
}

void Manager::rebalance() {
  std::vector<steal> steals;
  {
    std::lock_guard lk(mu);
    for (size_t pi = 0; pi < cfg.Pools.size(); ++pi) {
      alloc::Plan plan = alloc::Allocate(allocInputLocked(pi));
      if (plan.Empty()) continue;
      // The cursor advances only when a plan does something, and the next pool in this loop
      // already sees the new value.
      ++rr;
      // Names in the plan come from this pool's input, so the lookups hold.
      for (const alloc::Assignment& a : plan.Assign) {
        slot* s = byName.at(a.Slot);
        s->next = targetByName.at(a.Target);
        s->assign.Notify();
      }
      for (const alloc::Steal& st : plan.Steal) {
        slot* s = byName.at(st.Slot);
        s->next = targetByName.at(st.To);
        s->killed = true;
        // Keeps the process and both targets as they are now, so that the background task can tell
        // later whether the slot still holds this runner and this move.
        steals.push_back({s, s->proc, s->cur, s->next, s->st.RunnerName, s->st.RunnerID});
      }
    }
  }
  // Started once mu is free, as stealRunner locks it again. The order is copied because the vector
  // ends with this call.
  for (const steal& order : steals)
    goBackground([this, order] { stealRunner(order); });
}

// Returns a target and true, null and true when the fleet drains, or null and false when ctx
// ended. Releasing first makes the slot look free to the allocator, but a next target set by a
// steal survives and is taken up here.
std::pair<target*, bool> Manager::acquire(const base::Context& ctx, slot& s) {
  release(s);
  while (true) {
    rebalance();
    {
      std::lock_guard lk(mu);
      if (draining) {
        s.next = nullptr;
        return {nullptr, true};
      }
      // The target may have been blocked after it was assigned; the slot then waits for another.
      if (s.next != nullptr && s.next->pub.blocked) s.next = nullptr;
      if (s.next != nullptr) {
        s.cur = s.next;
        s.next = nullptr;
        s.st.Pool = s.cur->name;
        return {s.cur, true};
      }
      setStateLocked(s, fleet::SlotState::Recycling);
    }
    if (base::WaitAny(ctx, {&s.wake, &s.assign}) == base::kWaitCanceled) return {nullptr, false};
  }
}

void Manager::release(slot& s) {
  std::lock_guard lk(mu);
  s.cur = nullptr;
  // With a single target the slot's pool name can never change, so it is kept between runners.
  if (s.pool.ParsedTargets.size() > 1) s.st.Pool.clear();
}

// An empty error clears both the failing mark, which the allocator reads, and the message.
void Manager::noteRegistration(target& t, const base::Error& err) {
  std::lock_guard lk(mu);
  t.failing = static_cast<bool>(err);
  t.lastErr = err ? fleet::DescribeAPIError(err) : "";
}

void Manager::noteJobStarted(slot& s) {
  {
    std::lock_guard lk(mu);
    if (s.cur != nullptr) ++s.cur->started;
  }
  // Called after the lock's scope ends: rebalance locks mu too, and a std::mutex must not be
  // locked twice by one thread.
  rebalance();
}

void Manager::updateDemand() {
  const base::Time t0 = now();
  {
    std::lock_guard lk(mu);
    for (const auto& t : targets) {
      t->queued = 0;
      // Reset together with queued, since it counts the jobs started against that figure.
      t->started = 0;
      for (const std::string& r : t->repos) {
        auto it = runsByRepo.find(r);
        if (it == runsByRepo.end()) continue;
        const fleet::ActiveRuns& runs = it->second;
        int64_t listed =
            std::count_if(runs.Runs.begin(), runs.Runs.end(),
                          [](const fleet::WorkflowRun& w) { return w.Status == "queued"; });
        // The larger figure wins: 1 listed with a total of 3 gives 3, and so does 3 listed with a
        // total of 0.
        t->queued += std::max(listed, runs.QueuedTotal);
      }
      if (t->queued > 0) t->lastDemand = t0;
    }
  }
  rebalance();
}

// The registration is deleted before the process is stopped, so that a runner that has just been
// given a job is found out by GitHub's 422 and left running. On success next and killed stay set,
// which sends the slot on to its new target; on any failure the move is undone.
void Manager::stealRunner(const steal& order) {
  if (!stealStillWanted(order)) {
    cancelSteal(order);
    return;
  }
  auto r = deleteForDrain(order.from->parsed, order.id);
  if (r) {
    event(
        order.s->name, fleet::EventKind::Recycled,
        fmt::format("moving idle runner {} from {} to {} (demand there): deregistered, stopping it",
                    order.name, order.from->name, order.to->name));
    stopProcess(order.s->name, order.proc);
    return;
  }
  cancelSteal(order);
  if (hasStatus(r.error(), 422)) {
    event(order.s->name, fleet::EventKind::Recycled,
          fmt::format("runner {} was just assigned a job in {} (GitHub refused to delete it); not "
                      "moving it",
                      order.name, order.from->name));
    return;
  }
  event(order.s->name, fleet::EventKind::Error,
        fleet::DescribeAPIError(
            base::Errorf("move runner {} from {} to {}: delete registration {}: {}", order.name,
                         order.from->name, order.to->name, order.id, r.error())));
}

bool Manager::stealStillWanted(const steal& order) {
  std::lock_guard lk(mu);
  const slot& s = *order.s;
  return s.proc == order.proc && s.next == order.to && s.st.State != fleet::SlotState::Busy;
}

// Busy is not checked here, unlike in stealStillWanted: a runner that took a job is one whose move
// must be undone. If the process or the destination changed, the marks belong to something newer
// and stay.
void Manager::cancelSteal(const steal& order) {
  std::lock_guard lk(mu);
  slot& s = *order.s;
  if (s.proc != order.proc || s.next != order.to) return;
  keepRunnerLocked(s);
  // A drain may have begun while the move was under way, and the runner that now stays has to be
  // retired for it.
  killIfDrainingLocked(s);
}

// Needs mu held. Afterwards slotView shows the runner at its current target again instead of
// pending at the destination.
void Manager::keepRunnerLocked(slot& s) {
  s.next = nullptr;
  s.killed = false;
}

}  // namespace skeldrin::supervisor
