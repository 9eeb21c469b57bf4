/*
 * Builds the supervisor from its configuration and runs it from start to stop. Construction makes
 * one slot for each distinct seat name, plans capacity in configuration order, sorts the slots by
 * name and reads the saved drain mode; an error in that mode is kept and makes Run fail later. Run
 * first recovers what an earlier daemon left, then starts the slot tasks and the poll loop, and
 * once its context ends waits for those tasks and after them for the background work. The mutex mu
 * guards the run context, the guard and the drain flags.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/host.h"
#include "internal/base/random.h"
#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

// Sets the flag under the lock, so a waiter that has just found it false cannot go to sleep and
// miss the wake-up. Nothing here sets the flag back: a signal serves once, and a new drain needs a
// new object.
void resumeSignal::Close() {
  {
    std::lock_guard lk(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

// True once the signal is closed, at once if that happened before the call; false when the context
// ended while it was still open. If both hold the answer is true, because the predicate decides.
bool resumeSignal::Wait(const base::Context& ctx) {
  std::unique_lock lk(m_);
  return cv_.wait(lk, ctx.Token(), [&] { return closed_; });
}

base::Result<std::string> randomHex(size_t n) {
  return base::RandomHex(n);
}

namespace {

base::Result<std::string> hostName() {
  auto name = base::host::Name();
  if (!name) return base::Fail(base::Error(fmt::format("gethostname: {}", name.error())));
  return name;
}

// A null sig is kept out of the list given to WaitAny, so a caller with nothing to listen for can
// use the same timer.
int defaultTimer(const base::Context& ctx, base::Signal* sig, base::Duration d) {
  if (sig != nullptr) return base::WaitAny(ctx, {sig}, d);
  return base::WaitAny(ctx, {}, d);
}

}  // namespace

std::unique_ptr<Manager> New(config::Config cfg, std::shared_ptr<fleet::GitHub> gh,
                             std::shared_ptr<fleet::Workspace> ws,
                             std::shared_ptr<fleet::Launcher> launcher,
                             std::shared_ptr<cap::Probe> probe, std::optional<base::Logger> log) {
  return std::unique_ptr<Manager>(new Manager(std::move(cfg), std::move(gh), std::move(ws),
                                              std::move(launcher), std::move(probe),
                                              std::move(log)));
}

Manager::Manager(config::Config c, std::shared_ptr<fleet::GitHub> g,
                 std::shared_ptr<fleet::Workspace> w, std::shared_ptr<fleet::Launcher> l,
                 std::shared_ptr<cap::Probe> p, std::optional<base::Logger> lg)
    : cfg(std::move(c)),
      gh(std::move(g)),
      ws(std::move(w)),
      launcher(std::move(l)),
      probe(std::move(p)),
      log(lg ? std::move(*lg) : base::Logger()) {
  if (auto h = hostName()) {
    host = *h;
  } else {
    // A host without a readable name is no reason to refuse to start; the manager goes on as
    // "unknown".
    log.Error("resolve hostname", {{"err", h.error()}});
    host = "unknown";
  }

  pollInterval = pollIntervalFor(cfg);
  offlineGrace = cfg.OfflineGraceDuration();
  now = [] { return base::Time::Now(); };
  timer = defaultTimer;
  pollTimer = defaultTimer;
  publicTimer = defaultTimer;
  // Read from the real clock during construction: a clock put in place of now afterwards does not
  // change the start time the slots carry.
  startedAt = now();
  // runContext answers this context until Run puts its own in place, and the destructor can end it
  // even if Run was never called.
  std::tie(runCtx, endRun) = base::Context::WithCancel(base::Context::Background());

  buildTargets();

  for (size_t pi = 0; pi < cfg.Pools.size(); ++pi) {
    const config::Pool& pool = cfg.Pools[pi];
    for (int64_t i = 0; i < pool.Size; ++i) {
      std::string name = cfg.SlotName(pool, i);
      // The first seat to claim a name keeps it, and a later one is dropped before it becomes a
      // slot. Two shared pools of 1 and 2 seats that both name them mac-fleet-N thus give two
      // slots, not three.
      if (byName.contains(name)) {
        std::string poolTargets;
        for (const std::string& t : pool.Targets) {
          if (!poolTargets.empty()) poolTargets += ",";
          poolTargets += t;
        }
        log.Error("duplicate slot name; skipping", {{"slot", name}, {"pool", poolTargets}});
        continue;
      }
      auto s = std::make_unique<slot>(name, pi, pool);
      s->st.Name = name;
      // A pool shared by several targets has no single one to show, so the field stays empty
      // there.
      if (pool.ParsedTargets.size() == 1) s->st.Pool = pool.ParsedTargets.front().String();
      s->st.State = fleet::SlotState::Provisioning;
      s->st.StateSince = startedAt;
      // byName only borrows the slot; slots owns it. The slot lives on the heap, so its address
      // holds when the vector grows or is sorted.
      byName.emplace(name, s.get());
      slots.push_back(std::move(s));
    }
  }

  // Over-capacity parking goes by configuration order, so it runs before the sort.
  planCapacity();

  std::sort(slots.begin(), slots.end(),
            [](const std::unique_ptr<slot>& a, const std::unique_ptr<slot>& b) {
              return a->name < b->name;
            });

  fleet::Mode mode = fleet::Mode::Active;
  auto path = statePath();
  if (path) {
    if (auto m = loadState(*path)) {
      mode = *m;
    } else {
      // An unreadable state does not count as Active: the error is kept and Run fails on it.
      // Otherwise a computer the user had drained could start taking jobs again.
      stateErr = m.error();
    }
  } else {
    stateErr = path.error();
  }
  if (stateErr) {
    log.Error("load drain state", {{"err", stateErr}});
  } else if (mode == fleet::Mode::Draining) {
    {
      std::lock_guard lk(mu);
      draining = true;
      userDrain = true;
      resumeCh = std::make_shared<resumeSignal>();
    }
    event("", fleet::EventKind::Drain,
          "starting drained (" + path->string() + "); resume to provision runners");
  }
}

Manager::~Manager() {
  // Ends the retry pauses of drain retirements that may still run.
  endRun();
}

// Run takes its copy of the guard once, after the crash recovery. A guard set later gets neither
// the first public check nor the public loop from that run.
void Manager::SetPublicGuard(std::shared_ptr<PublicGuard> g) {
  std::lock_guard lk(mu);
  guard = std::move(g);
}

void Manager::RecordEvent(const std::string& slotName, fleet::EventKind kind,
                          const std::string& message) {
  event(slotName, kind, message);
}

// Returns a copy made under the lock, because Run replaces runCtx while other threads may ask for
// it.
base::Context Manager::runContext() {
  std::lock_guard lk(mu);
  return runCtx;
}

void Manager::goBackground(std::function<void()> fn) {
  background.Go(std::move(fn));
}

// Blocks until the context ends and everything started has finished. Only the errors kept from
// construction make it fail; an ordinary stop returns success.
base::Status Manager::Run(const base::Context& parent) {
  if (stateErr) return base::Fail(base::Errorf("fatal: {}", stateErr));
  if (capErr) return base::Fail(base::Errorf("fatal: {}", capErr));

  auto [ctx, cancel] = base::Context::WithCancel(parent);
  {
    std::lock_guard lk(mu);
    runCtx = ctx;
    endRun = cancel;
  }
  log.Info("supervisor starting", {{"slots", slots.size()},
                                   {"pools", cfg.Pools.size()},
                                   {"targets", targets.size()},
                                   {"poll_interval", pollInterval}});

  // Has to finish before any task starts: it sets the orphan marks and fills leftOrphans, which
  // the loops below read.
  recoverFromCrash(ctx);

  std::shared_ptr<PublicGuard> g;
  {
    std::lock_guard lk(mu);
    g = guard;
  }
  {
    base::TaskGroup tasks;
    tasks.CancelOnFailure(cancel);
    if (g) {
      // Refused targets are known before any slot asks for one.
      const bool retry = checkPublic(ctx);
      tasks.Go([this, ctx, retry] { publicLoopAfter(ctx, retry); });
    }
    for (const auto& s : slots) {
      // The tasks hold plain pointers into slots and leftOrphans. These stay valid because
      // tasks.Wait below returns before Run does.
      slot* sp = s.get();
      // A parked slot never runs; it would only wait for the end. A runner left in it finishes
      // its job first.
      if (s->parked) {
        if (s->orphan) tasks.Go([this, ctx, sp] { (void)watchOrphan(ctx, *sp); });
        continue;
      }
      tasks.Go([this, ctx, sp] { runSlot(ctx, *sp); });
    }
    for (const auto& o : leftOrphans) {
      orphanRunner* op = o.get();
      // These runners belong to no configured slot, so the two pointer arguments are null.
      tasks.Go([this, ctx, op] { (void)followOrphan(ctx, *op, nullptr, nullptr); });
    }
    tasks.Go([this, ctx] { pollLoop(ctx); });
    // Run spends its working life here. The longWait is made only after this returns, so it times
    // the stop and not the whole run.
    base::WaitAny(ctx, {});
    longWait w(log, "slots and the poll loop", {}, stopNotice, [this] { return deletingAttrs(); });
    tasks.Wait();
  }
  cancel();
  {
    // Runner stops, drain retirements, and the distribution upkeep after a runner starts.
    longWait w(log, "background tasks", {}, stopNotice, [this] { return deletingAttrs(); });
    // Comes after the tasks, since they can still hand over work through goBackground while they
    // wind down.
    background.Wait();
  }
  log.Info("supervisor stopped");
  return {};
}

// The dash after the slot name matters: mac-web-1 claims "mac-web-1-aaaaaa" but not
// "mac-web-10-aaaaaa". Parked slots count too.
bool Manager::isOurRunner(const std::string& name) const {
  return name.starts_with(cfg.NamePrefix + "-") &&
         std::any_of(slots.begin(), slots.end(), [&](const std::unique_ptr<slot>& s) {
           return name.starts_with(s->name + "-");
         });
}

void Manager::recoverFromCrash(const base::Context& ctx) {
  // GitHub's listings come first: a runner an earlier daemon left that GitHub shows busy runs a
  // job, which it finishes before its slot takes another runner.
  std::vector<std::pair<const target*, fleet::RunnerList>> listed;
  bool unknown = false;
  for (const auto& t : targets) {
    // Each target has its own time limit, so one that does not answer cannot use up the time of
    // the others.
    auto [lctx, cancel] = base::Context::WithTimeout(ctx, deleteTimeout);
    auto runners = gh->ListRunners(lctx, t->parsed);
    cancel();
    if (!runners) {
      // Set before the check for a stop, so that a listing lost to the stop also keeps the runners
      // rather than having them reaped as idle. Only the error event is left out then.
      unknown = true;
      if (ctx.Done()) continue;
      event("", fleet::EventKind::Error,
            fleet::DescribeAPIError(
                base::Errorf("startup: list runners for {} to remove stale registrations: {}",
                             t->name, runners.error())));
      continue;
    }
    // A listing cut short may have left a busy runner out.
    if (!runners->Cut.empty()) unknown = true;
    listed.emplace_back(t.get(), std::move(*runners));
  }
  // A runner is kept when GitHub lists it busy, when this machine shows it in a job (its output,
  // a job's worker: GitHub's word may lag), and while GitHub's listing is unknown or cut short;
  // whatever its slot has become since: over capacity now, or gone with a lowered size.
  std::map<std::string, orphanRunner> found;
  const auto busy = [&](const std::string& name) {
    orphanRunner o;
    o.slot = name;
    bool listedBusy = false;
    for (const auto& [t, runners] : listed) {
      for (const fleet::RemoteRunner& r : runners) {
        if (!r.Name.starts_with(name + "-")) continue;
        o.name = r.Name;
        o.id = r.ID;
        o.t = t;
        listedBusy = listedBusy || r.Busy;
      }
    }
    const bool working = orphanInJob(o, nullptr, false);
    const bool keep = listedBusy || working || unknown;
    if (keep) found[name] = std::move(o);
    return keep;
  };
  fleet::Reaped reaped = ws->ReapIdleOrphans(busy);
  for (const std::string& note : reaped.Notes)
    event("", fleet::EventKind::Killed, note);
  if (reaped.Err) {
    event("", fleet::EventKind::Error, fmt::format("reap orphaned runners: {}", reaped.Err));
  }
  for (const std::string& name : reaped.Kept) {
    // busy fills found for the names it keeps. A kept name without an entry gets an empty record
    // here, which is why the slot name is set again below.
    orphanRunner o = std::move(found[name]);
    o.slot = name;
    const std::string which = o.name.empty() ? "" : " (" + o.name + ")";
    auto it = byName.find(name);
    if (it == byName.end()) {
      event(name, fleet::EventKind::Warning,
            fmt::format("a runner{} a previous daemon left runs a job in a slot this configuration "
                        "no longer has; it is retired once the job ends",
                        which));
      leftOrphans.push_back(std::make_unique<orphanRunner>(std::move(o)));
      continue;
    }
    slot& s = *it->second;
    s.orphan = true;
    s.orphanRun = std::move(o);
    event(name, fleet::EventKind::Warning,
          s.parked ? fmt::format("a runner{} a previous daemon left runs a job; the slot is over "
                                 "this computer's capacity now, so it is retired once the job ends",
                                 which)
                   : fmt::format("a runner{} a previous daemon left runs a job; the slot takes no "
                                 "other runner until it ends",
                                 which));
  }

  // Targets whose listing failed are not in listed, so nothing of theirs is deleted here. A
  // registration of ours that still shows online is left alone as well.
  for (const auto& [t, runners] : listed) {
    std::vector<int64_t> stale;
    for (const fleet::RemoteRunner& r : runners) {
      if (r.Status == "offline" && isOurRunner(r.Name)) stale.push_back(r.ID);
    }
    deleteLeftovers(ctx, *t, stale, "startup: ");
  }
}

// Deletes the distinct ids in the order given, up to the limit, and reports them in a single
// event. The ids {11, 15, 11} lead to two deletions. With no ids, or a stop before the first
// deletion, it records nothing.
void Manager::deleteLeftovers(const base::Context& ctx, const target& t,
                              const std::vector<int64_t>& ids, std::string_view when) {
  // A listing may name a registration more than once.
  std::vector<int64_t> unique;
  for (int64_t id : ids) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  if (unique.empty()) return;
  // Bounded, and ended by the stop.
  size_t done = 0;
  for (; done < std::min(unique.size(), maxLeftoverDeletes) && !ctx.Done(); ++done)
    deleteRunner("", t.parsed, unique[done], ctx);
  if (done == 0) return;
  std::string later;
  // The rest is only counted, not stored: a later listing has to name those registrations again.
  if (done < unique.size()) later = fmt::format("; {} more at the next poll", unique.size() - done);
  event("", fleet::EventKind::Recycled,
        fmt::format("{}deleting {} stale offline registration(s) of ours from {}{}", when, done,
                    t.name, later));
}

}  // namespace skeldrin::supervisor
