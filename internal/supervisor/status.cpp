/*
 * Builds the snapshot of the fleet that callers see: host, mode, slots, pools, targets, runs,
 * recent events and a summary. Status holds mu from start to end, so the parts agree with each
 * other, and it copies slot and pool data into the result. summarize works only on the values it
 * is given, while poolErrorLocked reads pollErrs and needs mu held.
 */
#include <algorithm>

#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

fleet::Summary summarize(const std::vector<fleet::Slot>& slots,
                         const std::map<std::string, fleet::ActiveRuns>& runsByRepo) {
  fleet::Summary sum;
  sum.Slots = static_cast<int64_t>(slots.size());
  for (const fleet::Slot& s : slots) {
    switch (s.State) {
      case fleet::SlotState::Idle:
        ++sum.Idle;
        break;
      case fleet::SlotState::Busy:
        ++sum.Busy;
        break;
      case fleet::SlotState::Backoff:
      case fleet::SlotState::Recycling:
      case fleet::SlotState::Provisioning:
        // Provisioning counts here too, so a slot that is just starting shows as unhealthy.
        // Stopped adds to none of the three counts.
        ++sum.Unhealthy;
        break;
      case fleet::SlotState::Stopped:
        break;
    }
    sum.JobsCompleted += s.JobsCompleted;
    sum.Failures += s.Failures;
  }
  for (const auto& [repo, rec] : runsByRepo) {
    int64_t queued = 0, running = 0;
    for (const fleet::WorkflowRun& w : rec.Runs) {
      if (w.Status == "queued") ++queued;
      if (w.Status == "in_progress") ++running;
    }
    // The larger number wins, as the listed runs may be fewer than the total: 30 listed as queued
    // with a total of 45 gives 45.
    sum.QueuedRuns += std::max(queued, rec.QueuedTotal);
    sum.RunningRuns += std::max(running, rec.InProgressTotal);
  }
  return sum;
}

// Joins the target's runner listing error with the run errors of its repositories. A pool with one
// target uses WatchRepos, one with several the target's own repos.
std::string Manager::poolErrorLocked(const target& t) const {
  std::string out;
  auto add = [&](const std::string& key) {
    auto it = pollErrs.find(key);
    if (it == pollErrs.end() || it->second.empty()) return;
    if (!out.empty()) out += fleet::PollErrorSeparator;
    out += it->second;
  };
  add("runners:" + t.name);
  const std::vector<std::string>& repos =
      t.pool->ParsedTargets.size() == 1
          ? static_cast<const std::vector<std::string>&>(t.pool->WatchRepos)
          : t.repos;
  for (const std::string& r : repos)
    add("runs:" + r);
  return out;
}

fleet::Status Manager::Status() {
  std::lock_guard lk(mu);
  fleet::Status st;
  st.Now = now();
  st.Host = host;
  st.Version = std::string(fleet::Version);
  st.StartedAt = startedAt;
  st.Mode = modeLocked();

  st.Slots.reserve(slots.size());
  for (const auto& s : slots)
    st.Slots.push_back(s->st);
  st.Summary = summarize(st.Slots, runsByRepo);

  st.Pools.reserve(targets.size());
  st.Targets.reserve(targets.size());
  for (const auto& tp : targets) {
    const target& t = *tp;
    const std::string pollError = poolErrorLocked(t);

    fleet::PoolStatus ps = pools[t.idx];
    if (t.pool->ParsedTargets.size() > 1) {
      // With several targets, Size is the number of slots on this target or going to it next. ps
      // is a copy, so pools keeps its own value.
      ps.Size = std::count_if(slots.begin(), slots.end(), [&](const std::unique_ptr<slot>& s) {
        return s->cur == &t || s->next == &t;
      });
    }
    ps.PollError = pollError;
    st.Pools.push_back(std::move(ps));

    fleet::TargetStatus ts;
    ts.Target = t.name;
    for (const auto& s : slots) {
      // A slot about to move elsewhere is left out of the counts of the target it still holds.
      if (s->cur != &t || s->next != nullptr) continue;
      if (s->st.State == fleet::SlotState::Idle) ++ts.Idle;
      if (s->st.State == fleet::SlotState::Busy) ++ts.Busy;
    }
    ts.Queued = t.queued;
    // The first error set wins: public check, then the target's last error, then the poll error.
    if (!t.pub.err.empty()) {
      ts.LastError = t.pub.err;
    } else if (!t.lastErr.empty()) {
      ts.LastError = t.lastErr;
    } else {
      ts.LastError = pollError;
    }
    ts.Public = t.pub.isPublic;
    ts.PublicCheck = std::string(publicguard::ToString(t.pub.check));
    st.Targets.push_back(std::move(ts));
  }

  for (const auto& [repo, rec] : runsByRepo)
    st.Runs.insert(st.Runs.end(), rec.Runs.begin(), rec.Runs.end());
  std::stable_sort(st.Runs.begin(), st.Runs.end(),
                   [](const fleet::WorkflowRun& a, const fleet::WorkflowRun& b) {
                     if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
                     return a.ID < b.ID;
                   });

  const size_t n = std::min(events.buf.size(), statusEventCap);
  // Takes at most statusEventCap entries from the back of buf, last one first.
  st.Events.assign(events.buf.rbegin(), events.buf.rbegin() + static_cast<std::ptrdiff_t>(n));

  st.Capacity = capacity;
  return st;
}

}  // namespace skeldrin::supervisor
