#include "internal/alloc/alloc.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace skeldrin::alloc {
namespace {

// Working state of one target during a call.
struct tstate {
  const Target* in = nullptr;
  int64_t rank = 0;                // tie-break position, 0 at the cursor
  std::deque<const Slot*> idle{};  // oldest first
  int64_t busy = 0;
  int64_t pending = 0;
  int64_t need = 0;  // how many more slots it wants now

  int64_t idleCount() const { return static_cast<int64_t>(idle.size()); }
  int64_t held() const { return idleCount() + busy + pending; }
  bool warm() const { return idleCount() + pending > 0; }
};

struct pool {
  std::vector<tstate> targets;  // input order, duplicates dropped
  std::map<std::string_view, std::size_t> byName;
  std::deque<const Slot*> free;  // ascending name
  bool capFailing = false;       // some target is healthy, so failing ones are held back
  Plan plan;

  // A failing target gets no further slot while it already waits on one and a healthy target
  // exists; it would only burn slots on registrations that keep failing.
  bool blocked(const tstate& t) const { return t.in->Failing && capFailing && t.pending >= 1; }
};

pool newPool(const Input& in) {
  pool p;
  const auto n = static_cast<int64_t>(in.Targets.size());
  const int64_t start = (in.Cursor % n + n) % n;
  p.targets.reserve(in.Targets.size());
  for (int64_t i = 0; i < n; ++i) {
    const Target& t = in.Targets[static_cast<std::size_t>(i)];
    if (p.byName.contains(t.Name)) continue;
    p.byName.emplace(t.Name, p.targets.size());
    p.targets.push_back(tstate{.in = &t, .rank = (i - start + n) % n});
    if (!t.Failing) p.capFailing = true;
  }

  std::vector<const Slot*> slots;
  slots.reserve(in.Slots.size());
  for (const Slot& s : in.Slots)
    slots.push_back(&s);
  std::ranges::stable_sort(slots, {}, [](const Slot* s) -> std::string_view { return s->Name; });
  for (const Slot* s : slots) {
    if (s->Phase == Phase::Free) {
      p.free.push_back(s);
      continue;
    }
    auto it = p.byName.find(s->Target);
    if (it == p.byName.end()) continue;
    tstate& t = p.targets[it->second];
    switch (s->Phase) {
      case Phase::Pending:
        ++t.pending;
        break;
      case Phase::Idle:
        t.idle.push_back(s);
        break;
      case Phase::Busy:
        ++t.busy;
        break;
      default:
        break;
    }
  }

  for (tstate& t : p.targets) {
    std::ranges::stable_sort(t.idle, {}, [](const Slot* s) { return s->IdleSince; });
    // Busy runners do not meet queued work; idle and pending ones will.
    const int64_t covered = t.idleCount() + t.pending;
    t.need = t.in->Queued > covered ? t.in->Queued - covered : 0;
    if (t.in->Failing && p.capFailing)
      t.need = std::min(t.need, std::max<int64_t>(0, 1 - t.pending));
  }
  return p;
}

// The admitted target that no later admitted one strictly precedes, scanning in input order.
template <typename Admit, typename Before>
tstate* best(pool& p, Admit admit, Before before) {
  tstate* cur = nullptr;
  for (tstate& t : p.targets) {
    if (!admit(t)) continue;
    if (cur == nullptr || before(t, *cur)) cur = &t;
  }
  return cur;
}

bool fewestHeld(const tstate& a, const tstate& b) {
  if (a.held() != b.held()) return a.held() < b.held();
  return a.rank < b.rank;
}

bool recentFirst(const tstate& a, const tstate& b) {
  if (a.in->LastDemand == b.in->LastDemand) return a.rank < b.rank;
  return a.in->LastDemand > b.in->LastDemand;
}

void give(pool& p, tstate& t) {
  p.plan.Assign.push_back(Assignment{.Slot = p.free.front()->Name, .Target = t.in->Name});
  p.free.pop_front();
  ++t.pending;
  t.need = std::max<int64_t>(0, t.need - 1);
}

void assignFree(pool& p) {
  while (!p.free.empty()) {
    tstate* t = best(
        p, [](const tstate& c) { return c.need > 0; }, fewestHeld);
    if (t == nullptr) break;
    give(p, *t);
  }
  // A gift makes a cold target warm, so each gets at most one slot here.
  while (!p.free.empty()) {
    tstate* t = best(
        p, [&p](const tstate& c) { return !c.warm() && !p.blocked(c); }, recentFirst);
    if (t == nullptr) break;
    give(p, *t);
  }
  // Spread the rest; only a blocked target is left out, and with no healthy target nothing is
  // blocked, so no slot stays free.
  while (!p.free.empty()) {
    tstate* t = best(
        p, [&p](const tstate& c) { return !p.blocked(c); },
        [](const tstate& a, const tstate& b) {
          const int64_t wa = a.idleCount() + a.pending, wb = b.idleCount() + b.pending;
          if (wa != wb) return wa < wb;
          return recentFirst(a, b);
        });
    if (t == nullptr) break;
    give(p, *t);
  }
}

// Moves one idle runner to t. Donors with no queued work and two or more idle runners come
// first, oldest idle runner first; a donor's last idle runner goes only when lastOK allows it.
template <typename LastOK>
bool take(pool& p, tstate& t, LastOK lastOK) {
  tstate* donor = nullptr;
  for (tstate& d : p.targets) {
    if (&d == &t || d.in->Queued > 0 || d.idle.size() < 2) continue;
    if (donor == nullptr) {
      donor = &d;
      continue;
    }
    const Slot& a = *d.idle.front();
    const Slot& b = *donor->idle.front();
    if (a.IdleSince < b.IdleSince || (a.IdleSince == b.IdleSince && a.Name < b.Name)) donor = &d;
  }
  if (donor == nullptr) {
    for (tstate& d : p.targets) {
      if (&d == &t || d.in->Queued != 0 || d.idle.size() != 1 || !lastOK(d)) continue;
      if (donor == nullptr || d.in->LastDemand < donor->in->LastDemand ||
          (d.in->LastDemand == donor->in->LastDemand && d.rank < donor->rank))
        donor = &d;
    }
  }
  if (donor == nullptr) return false;

  const Slot* s = donor->idle.front();
  donor->idle.pop_front();
  p.plan.Steal.push_back(alloc::Steal{.Slot = s->Name, .From = donor->in->Name, .To = t.in->Name});
  ++t.pending;
  t.need = std::max<int64_t>(0, t.need - 1);
  return true;
}

void steal(pool& p) {
  std::set<std::string_view> tried;
  const auto untried = [&tried](const tstate& t) { return !tried.contains(t.in->Name); };

  // Unmet queued work may take even the last idle runner of a target with none.
  for (;;) {
    tstate* t = best(
        p, [&](const tstate& c) { return c.need > 0 && !c.in->Failing && untried(c); }, fewestHeld);
    if (t == nullptr) break;
    if (!take(p, *t, [](const tstate&) { return true; })) tried.insert(t->in->Name);
  }

  // A target holding no runner gets one attempt. It takes another's last idle runner only when
  // it holds nothing at all and saw demand more recently than that target.
  for (;;) {
    tstate* t = best(
        p,
        [&](const tstate& c) {
          return c.idle.empty() && c.pending == 0 && !c.in->Failing && untried(c);
        },
        recentFirst);
    if (t == nullptr) break;
    tried.insert(t->in->Name);
    const bool holdsNothing = t->held() == 0;
    const base::Time lastDemand = t->in->LastDemand;
    take(p, *t, [&](const tstate& d) {
      return holdsNothing && !lastDemand.IsZero() && d.in->LastDemand < lastDemand;
    });
  }
}

}  // namespace

Plan Allocate(const Input& in) {
  if (in.Draining || in.Targets.empty()) return {};
  pool p = newPool(in);
  assignFree(p);
  steal(p);
  return std::move(p.plan);
}

}  // namespace skeldrin::alloc
