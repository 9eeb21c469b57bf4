/*
 * Supplies the fakes, the private access and the fixture with which the supervisor tests run a
 * Manager without GitHub, real processes or real time. The fakes record calls under their own
 * mutex and answer from planted values or hooks, and hooks run after the mutex is released. The
 * fixture runs the Manager on a second thread and replaces its three timers, so its loops park
 * until a test releases them. The order is build(), then start(), which returns once the first
 * poll pass has parked, and finally stop(), which cancels and joins.
 */
#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {

// Polls every millisecond up to the backstop. The condition runs many times on the caller's
// thread, so it must be repeatable and take its own locks.
bool waitFor(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + backstop;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check, so that a condition which came true during the final sleep still counts.
  return cond();
}

// The flag stays set, so a Wait that begins after Open returns at once.
void Gate::Open() {
  {
    std::lock_guard lk(m_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::Wait(const base::Context& ctx) {
  std::unique_lock lk(m_);
  // Returns the predicate's value: true once the gate is open, false if the context is cancelled
  // while it is still closed.
  return cv_.wait(lk, ctx.Token(), [&] { return open_; });
}

base::Error apiError(int status, std::string method, std::string path, std::string message,
                     bool rateLimited, base::Time reset) {
  fleet::APIError e{std::move(method),  std::move(path), status,
                    std::move(message), rateLimited,     reset};
  return e.ToError();
}

FakeProcess::FakeProcess(int64_t pid) : pid_(pid), lines_(std::make_shared<fleet::LineStream>()) {}

// Ignores the grace period and ends the process with code -1. The last lines go out before Exit,
// because Exit closes the stream.
base::Status FakeProcess::Stop(base::Duration) {
  stops_++;
  std::vector<std::string> last;
  {
    std::lock_guard lk(m_);
    // Swapping empties the stored lines, so a second Stop does not repeat them.
    last.swap(stopLines_);
  }
  for (std::string& l : last)
    lines_->Push(std::move(l));
  Exit(-1);
  return {};
}

// Pushes a marker and waits until it has been taken. An empty buffer alone could mean that the
// last real line is still being handled; a reader that works line by line takes the marker only
// after that.
bool FakeProcess::Settle() {
  lines_->Push("(settled)");
  return waitFor([&] { return lines_->Buffered() == 0; });
}

void FakeProcess::SayWhenStopped(std::vector<std::string> lines) {
  std::lock_guard lk(m_);
  stopLines_ = std::move(lines);
}

// Takes no context, so only Exit, directly or through Stop, lets the caller go.
fleet::Exit FakeProcess::Wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return exited_; });
  return exit_;
}

void FakeProcess::Exit(int code, base::Error err) {
  // The stream closes before exited_ is set, so whoever returns from Wait finds no more output
  // coming.
  lines_->Close();
  {
    std::lock_guard lk(m_);
    // The first exit wins: after Exit(0), a later Stop leaves the code at 0.
    if (exited_) return;
    exited_ = true;
    exit_ = {code, std::move(err)};
  }
  cv_.notify_all();
}

bool FakeProcess::Exited() {
  std::lock_guard lk(m_);
  return exited_;
}

base::Result<std::shared_ptr<fleet::Process>> FakeLauncher::Start(const base::Context&,
                                                                  const std::string& dir,
                                                                  const std::string& encoded) {
  std::shared_ptr<FakeProcess> p;
  std::function<void(FakeProcess&)> script;
  {
    std::lock_guard lk(m_);
    // Recorded before the error check, so a failed start appears in Starts() but not in Count().
    starts_.push_back({dir, encoded});
    if (startErr) return base::Fail(startErr);
    // Pids follow the launch order: 4000 for the first process, 4001 for the second.
    p = std::make_shared<FakeProcess>(4000 + static_cast<int64_t>(procs_.size()));
    procs_.push_back(p);
    script = onStart;
  }
  // Runs without the lock, so the script may call back into the launcher. The process is already
  // in the list by then, and Proc may return it before the script has finished.
  if (script) script(*p);
  return std::shared_ptr<fleet::Process>(p);
}

size_t FakeLauncher::Count() {
  std::lock_guard lk(m_);
  return procs_.size();
}

std::vector<FakeLauncher::Started> FakeLauncher::Starts() {
  std::lock_guard lk(m_);
  return starts_;
}

// Counts from 0 and waits for that launch. On timeout it records a failure and returns null, which
// callers must check before using the process.
std::shared_ptr<FakeProcess> FakeLauncher::Proc(size_t n) {
  std::shared_ptr<FakeProcess> p;
  waitFor([&] {
    std::lock_guard lk(m_);
    if (procs_.size() <= n) return false;
    p = procs_[n];
    return true;
  });
  if (!p) ADD_FAILURE() << "process " << n << " never started";
  return p;
}

base::Status FakeGitHub::DeleteRunner(const base::Context&, const fleet::Target& t, int64_t id) {
  std::function<base::Status(const fleet::Target&, int64_t)> hook;
  {
    std::lock_guard lk(m_);
    // Logged before the hook answers, so a delete that the hook refuses still shows up in
    // Deleted().
    deleted_.push_back({t.String(), id});
    hook = onDelete;
  }
  // The hook was copied under the lock and is called outside it, so it may block or call this fake
  // again.
  return hook ? hook(t, id) : base::Status{};
}

base::Result<fleet::JITConfig> FakeGitHub::GenerateJITConfig(const base::Context& ctx,
                                                             const fleet::Target& t,
                                                             const fleet::JITRequest& req) {
  decltype(onJIT) hook;
  int64_t id = 0;
  {
    std::lock_guard lk(m_);
    jits_.push_back({t.String(), req});
    hook = onJIT;
    // A number is used up even when a hook gives the answer. Without a hook, ID 101 comes with the
    // config "jit-101".
    id = ++lastID_;
  }
  if (hook) return hook(ctx, t, req);
  return fleet::JITConfig{id, "jit-" + std::to_string(id)};
}

base::Result<fleet::ActiveRuns> FakeGitHub::ListActiveRuns(const base::Context&,
                                                           const std::string& owner,
                                                           const std::string& repo) {
  std::lock_guard lk(m_);
  const std::string full = owner + "/" + repo;
  runCalls_.push_back(full);
  auto it = runs_.find(full);
  // A repo with no planted answer succeeds with no runs. The lookup is exact, so the letter case
  // of owner and repo matters.
  if (it == runs_.end()) return fleet::ActiveRuns{};
  return it->second;
}

base::Result<fleet::RunnerList> FakeGitHub::ListRunners(const base::Context&,
                                                        const fleet::Target& t) {
  std::lock_guard lk(m_);
  runnerCalls_.push_back(t.String());
  auto it = runners.find(t.String());
  if (it == runners.end()) return fleet::RunnerList{};
  return it->second;
}

base::Result<fleet::Download> FakeGitHub::RunnerDownload(const base::Context&, const fleet::Target&,
                                                         const std::string&, const std::string&) {
  return base::Fail(base::Error("not used"));
}

std::vector<FakeGitHub::Deletion> FakeGitHub::Deleted() {
  std::lock_guard lk(m_);
  return deleted_;
}

bool FakeGitHub::WasDeleted(int64_t id) {
  auto d = Deleted();
  return std::any_of(d.begin(), d.end(), [&](const Deletion& x) { return x.id == id; });
}

std::vector<std::pair<std::string, fleet::JITRequest>> FakeGitHub::JITs() {
  std::lock_guard lk(m_);
  return jits_;
}

void FakeGitHub::SetRunners(const std::string& target, base::Result<fleet::RunnerList> list) {
  std::lock_guard lk(m_);
  // The planted value is a Result, so a test can store an error here as well as a list.
  runners.insert_or_assign(target, std::move(list));
}

void FakeGitHub::SetRuns(const std::string& repo, base::Result<fleet::ActiveRuns> list) {
  std::lock_guard lk(m_);
  runs_.insert_or_assign(repo, std::move(list));
}

std::vector<std::string> FakeGitHub::RunnerCalls() {
  std::lock_guard lk(m_);
  return runnerCalls_;
}

std::vector<std::string> FakeGitHub::RunCalls() {
  std::lock_guard lk(m_);
  return runCalls_;
}

// Clears only the two logs of list calls; recorded deletions and registrations stay.
void FakeGitHub::ClearCalls() {
  std::lock_guard lk(m_);
  runnerCalls_.clear();
  runCalls_.clear();
}

Verdict FakeGuard::Check(const base::Context& ctx, const fleet::Target& t) {
  decltype(onCheck) hook;
  {
    std::lock_guard lk(m_);
    checked_.push_back(t.String());
    hook = onCheck;
  }
  // The hook returns nothing to Check. It runs before the lookup, so an answer it plants with Set
  // already applies to this very call.
  if (hook) hook(ctx, t);
  std::lock_guard lk(m_);
  auto it = answers_.find(t.String());
  if (it != answers_.end()) return it->second;
  Verdict v;
  v.Target = t;
  // Targets without a planted answer are allowed.
  v.Allowed = true;
  return v;
}

void FakeGuard::Set(const std::string& target, Verdict v) {
  std::lock_guard lk(m_);
  answers_.insert_or_assign(target, std::move(v));
}

std::vector<std::string> FakeGuard::Checked() {
  std::lock_guard lk(m_);
  return checked_;
}

Verdict passed(publicguard::Check check) {
  Verdict v;
  v.Public = true;
  v.Check = check;
  v.Allowed = true;
  return v;
}

Verdict refused(publicguard::Check check, base::Error err, bool transient) {
  Verdict v;
  // Public follows from the check: naming one implies that the repo was found public, while
  // Check::None leaves it false.
  v.Public = check != publicguard::Check::None;
  v.Check = check;
  v.Err = std::move(err);
  v.Transient = transient;
  return v;
}

base::Time FakeClock::Now() {
  std::lock_guard lk(m_);
  return t_;
}

void FakeClock::Set(base::Time t) {
  std::lock_guard lk(m_);
  t_ = t;
}

// Time moves only through Set and Advance, so tests decide exactly when a deadline passes.
void FakeClock::Advance(base::Duration d) {
  std::lock_guard lk(m_);
  t_ = t_.Add(d);
}

base::Status FakeWorkspace::CleanSlot(const std::string& slot) {
  decltype(onClean) hook;
  {
    std::lock_guard lk(m_);
    cleaned_.push_back(slot);
    hook = onClean;
  }
  // The hook can delay or observe the cleaning but cannot make it fail.
  if (hook) hook(slot);
  return {};
}

base::Result<fleet::Dist> FakeWorkspace::EnsureDist(const base::Context& ctx,
                                                    const fleet::Target& t) {
  decltype(onEnsure) hook;
  {
    std::lock_guard lk(m_);
    ++ensures_;
    hook = onEnsure;
  }
  if (hook) return hook(ctx, t);
  return fleet::Dist{"/dist/v1", ""};
}

base::Result<std::string> FakeWorkspace::PrepareSlot(const std::string& distDir,
                                                     const std::string& slot) {
  std::lock_guard lk(m_);
  if (prepareErr) return base::Fail(prepareErr);
  // The path carries both inputs: slot s1 with /dist/v1 gives "/slots/s1@/dist/v1", which shows
  // which dist a slot was prepared from.
  return "/slots/" + slot + "@" + distDir;
}

std::string FakeWorkspace::RunnerCameUp(const std::string& distDir) {
  std::lock_guard lk(m_);
  // The up, failed and unused reports share one list, so a test can also check their order.
  reports_.push_back("up " + distDir);
  return "";
}

std::string FakeWorkspace::RunnerFailed(const std::string& distDir, const std::string& why) {
  std::lock_guard lk(m_);
  reports_.push_back("failed " + distDir + ": " + why);
  return failedWarning;
}

void FakeWorkspace::DistUnused(const std::string& distDir) {
  std::lock_guard lk(m_);
  reports_.push_back("unused " + distDir);
}

base::Status FakeWorkspace::PrepareSpare(const std::string& distDir, const std::string& slot) {
  std::lock_guard lk(m_);
  spares_.push_back("spare " + slot + " " + distDir);
  return {};
}

void FakeWorkspace::DropSpare(const std::string& slot) {
  std::lock_guard lk(m_);
  spares_.push_back("drop " + slot);
}

std::vector<std::string> FakeWorkspace::Spares() {
  std::lock_guard lk(m_);
  return spares_;
}

std::vector<std::string> FakeWorkspace::Reports() {
  std::lock_guard lk(m_);
  return reports_;
}

fleet::Reaped FakeWorkspace::ReapIdleOrphans(const std::function<bool(const std::string&)>& busy) {
  // Goes through ReapOrphans, so this call also raises the Reaps() count and starts from the
  // planted result.
  fleet::Reaped out = ReapOrphans();
  std::set<std::string> live;
  {
    std::lock_guard lk(m_);
    // Works on a copy, because ReapOrphan takes the same mutex and erases from the original set,
    // and because busy is caller code that must not run under the lock.
    live = orphans;
  }
  for (const std::string& slot : live) {
    // With orphans s1 and s2 and only s1 busy, Kept gains s1, Notes gains "killed s2", and s1
    // stays in the set.
    if (busy(slot)) {
      out.Kept.push_back(slot);
    } else {
      out.Notes.push_back(ReapOrphan(slot).Notes.front());
    }
  }
  return out;
}

bool FakeWorkspace::OrphanRunning(const std::string& slot) {
  std::lock_guard lk(m_);
  return orphans.contains(slot);
}

fleet::Reaped FakeWorkspace::ReapOrphan(const std::string& slot) {
  std::lock_guard lk(m_);
  orphans.erase(slot);
  // Returns exactly one note even if the slot was not in the set; ReapIdleOrphans relies on that
  // when it takes the first.
  return {{"killed " + slot}, {}, {}};
}

fleet::Reaped FakeWorkspace::ReapOrphans() {
  std::lock_guard lk(m_);
  ++reaps_;
  return reaped;
}

int FakeWorkspace::Ensures() {
  std::lock_guard lk(m_);
  return ensures_;
}

int FakeWorkspace::Reaps() {
  std::lock_guard lk(m_);
  return reaps_;
}

std::vector<std::string> FakeWorkspace::Cleaned() {
  std::lock_guard lk(m_);
  return cleaned_;
}

base::Result<cap::Disk> FakeProbe::Disk(const fs::path&) {
  std::lock_guard lk(m_);
  // Disk and Host have separate errors but share the same figures, so SetFree changes what both
  // report.
  if (diskErr) return base::Fail(diskErr);
  return cap::Disk{host.DiskFreeBytes, host.DiskTotalBytes};
}

base::Result<cap::Host> FakeProbe::Host(const fs::path&) {
  std::lock_guard lk(m_);
  if (hostErr) return base::Fail(hostErr);
  return host;
}

void FakeProbe::SetFree(uint64_t free) {
  std::lock_guard lk(m_);
  host.DiskFreeBytes = free;
}

base::Logger LogCapture::Logger() {
  return base::Logger(
      [this](std::string_view line) {
        std::lock_guard lk(m_);
        lines_.emplace_back(line);
      },
      {.level = base::Level::Debug, .replaceAttr = nullptr});
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lk(m_);
  return lines_;
}

bool LogCapture::Has(std::string_view part) {
  auto l = Lines();
  return std::any_of(l.begin(), l.end(),
                     [&](const std::string& x) { return x.find(part) != std::string::npos; });
}

base::Time Access::pollPause(Manager& m) {
  // The getters that lock m.mu return copies, so a test can inspect the result while the Manager
  // keeps running.
  std::lock_guard lk(m.mu);
  return m.pollPause;
}

std::map<std::string, fleet::ActiveRuns> Access::runsByRepo(Manager& m) {
  std::lock_guard lk(m.mu);
  return m.runsByRepo;
}

void Access::applyVerdict(Manager& m, const std::string& targetName, const Verdict& v) {
  // Called without m.mu, in contrast to modeLocked and allocInputLocked, whose wrappers take it
  // first.
  m.applyVerdict(*m.targetByName.at(targetName), v);
}

publicState Access::pub(Manager& m, const std::string& targetName) {
  std::lock_guard lk(m.mu);
  return m.targetByName.at(targetName)->pub;
}

// Plants the outcome of an earlier check on a public repo; the error text is set only when
// blocked.
void Access::setVerified(Manager& m, const std::string& targetName, bool blocked) {
  std::lock_guard lk(m.mu);
  publicState& p = m.targetByName.at(targetName)->pub;
  p.verified = true;
  p.blocked = blocked;
  p.isPublic = true;
  p.err = blocked ? "refused before" : "";
}

// Places a slot directly, without the Manager's own steps. An empty target name means none, while
// an unknown name makes at() throw.
void Access::placeSlot(Manager& m, const std::string& slotName, const std::string& cur,
                       const std::string& next, fleet::SlotState state) {
  std::lock_guard lk(m.mu);
  slot* s = m.byName.at(slotName);
  s->cur = cur.empty() ? nullptr : m.targetByName.at(cur);
  s->next = next.empty() ? nullptr : m.targetByName.at(next);
  s->st.State = state;
}

void Access::noteRegistration(Manager& m, const std::string& targetName, const base::Error& e) {
  m.noteRegistration(*m.targetByName.at(targetName), e);
}

std::vector<std::string> Access::slotNames(Manager& m) {
  std::vector<std::string> out;
  for (const auto& s : m.slots)
    out.push_back(s->name);
  return out;
}

fleet::Slot Access::slotStatus(Manager& m, const std::string& name) {
  std::lock_guard lk(m.mu);
  return m.byName.at(name)->st;
}

bool Access::killed(Manager& m, const std::string& name) {
  std::lock_guard lk(m.mu);
  return m.byName.at(name)->killed;
}

std::string Access::nextTarget(Manager& m, const std::string& name) {
  std::lock_guard lk(m.mu);
  const slot* s = m.byName.at(name);
  return s->next ? s->next->name : "";
}

std::string Access::curTarget(Manager& m, const std::string& name) {
  std::lock_guard lk(m.mu);
  const slot* s = m.byName.at(name);
  return s->cur ? s->cur->name : "";
}

std::vector<fleet::Event> Access::events(Manager& m) {
  std::lock_guard lk(m.mu);
  return {m.events.buf.begin(), m.events.buf.end()};
}

fleet::Mode Access::mode(Manager& m) {
  std::lock_guard lk(m.mu);
  return m.modeLocked();
}

fleet::CapacityStatus Access::capacity(Manager& m) {
  std::lock_guard lk(m.mu);
  return m.capacity;
}

std::vector<fleet::PoolStatus> Access::pools(Manager& m) {
  std::lock_guard lk(m.mu);
  return m.pools;
}

std::map<std::string, std::string> Access::pollErrs(Manager& m) {
  std::lock_guard lk(m.mu);
  return m.pollErrs;
}

std::vector<std::string> Access::targetRepos(Manager& m, const std::string& name) {
  return m.targetByName.at(name)->repos;
}

int64_t Access::started(Manager& m, const std::string& name) {
  std::lock_guard lk(m.mu);
  return m.targetByName.at(name)->started;
}

int64_t Access::queued(Manager& m, const std::string& name) {
  std::lock_guard lk(m.mu);
  return m.targetByName.at(name)->queued;
}

std::pair<bool, std::string> Access::health(Manager& m, const std::string& name) {
  std::lock_guard lk(m.mu);
  const target& t = *m.targetByName.at(name);
  return {t.failing, t.lastErr};
}

// Leaves the verified flag as it was, unlike setVerified.
void Access::setTargetPublic(Manager& m, const std::string& name, bool isPublic, bool blocked,
                             std::string err) {
  std::lock_guard lk(m.mu);
  publicState& p = m.targetByName.at(name)->pub;
  p.isPublic = isPublic;
  p.blocked = blocked;
  p.err = std::move(err);
}

// The index selects the pool in configuration order. The input is computed anew on each call, so
// it follows jobs started since the last poll.
alloc::Input Access::allocInput(Manager& m, size_t pool) {
  std::lock_guard lk(m.mu);
  return m.allocInputLocked(pool);
}

// Acts like a poll result for one repo: replaces its figures, then lets the Manager recompute
// demand. The inner block ends first so that updateDemand is called without m.mu.
void Access::setRuns(Manager& m, const std::string& repo, fleet::ActiveRuns runs) {
  {
    std::lock_guard lk(m.mu);
    m.runsByRepo[repo] = std::move(runs);
  }
  m.updateDemand();
}

result Access::incarnate(Manager& m, const base::Context& ctx, const std::string& slotName,
                         const std::string& targetName) {
  slot& s = *m.byName.at(slotName);
  target& t = *m.targetByName.at(targetName);
  {
    std::lock_guard lk(m.mu);
    // incarnate gets the target as an argument, but the slot must also point to it, as it does
    // after acquire.
    s.cur = &t;
  }
  return m.incarnate(ctx, s, t);
}

std::pair<std::vector<std::string>, std::string> Access::registrationLabels(
    Manager& m, const std::string& targetName) {
  return m.registrationLabels(*m.targetByName.at(targetName));
}

void Access::stealNow(Manager& m, const std::string& slotName, const std::string& to) {
  steal order;
  {
    // The claim and the copied runner details are taken under one lock, so they describe the same
    // moment. stealRunner then runs without it and has to check for itself whether the slot is
    // still idle.
    std::lock_guard lk(m.mu);
    slot* s = m.byName.at(slotName);
    s->next = m.targetByName.at(to);
    s->killed = true;
    order = {s, s->proc, s->cur, s->next, s->st.RunnerName, s->st.RunnerID};
  }
  m.stealRunner(order);
}

// Marks the slot killed and returns the order without carrying it out, so a test can change things
// in between. The slot needs a current target, whose parsed form goes into the order.
watchdogKill Access::markOffline(Manager& m, const std::string& slotName) {
  std::lock_guard lk(m.mu);
  slot* s = m.byName.at(slotName);
  s->killed = true;
  return {s, s->proc, std::chrono::seconds(130), s->cur->parsed, s->st.RunnerName, s->st.RunnerID};
}

void Access::setNext(Manager& m, const std::string& slotName, const std::string& t) {
  std::lock_guard lk(m.mu);
  // Only sets the pointer; nothing is signalled here.
  m.byName.at(slotName)->next = m.targetByName.at(t);
}

// May block until a target is assigned or the context ends, so tests that expect a wait call it
// from another thread.
std::pair<target*, bool> Access::acquire(Manager& m, const base::Context& ctx,
                                         const std::string& slotName) {
  return m.acquire(ctx, *m.byName.at(slotName));
}

config::Pool makePool(std::vector<std::string> targets, int64_t size) {
  config::Pool p;
  p.Targets = std::move(targets);
  p.Size = size;
  p.Labels = std::vector<std::string>{"self-hosted", "fleet"};
  p.RunnerGroupID = 7;
  return p;
}

// Creates the fakes but no Manager, so a test can plant answers before it calls build().
void SupervisorTest::SetUp() {
  home_.emplace("skeldrin-sup");
  dataDir = (home_->path() / "data").string();
  gh = std::make_shared<FakeGitHub>();
  ws = std::make_shared<FakeWorkspace>();
  launcher = std::make_shared<FakeLauncher>();
  probe = std::make_shared<FakeProbe>();
}

void SupervisorTest::TearDown() {
  // The run thread uses m, so it is joined before m goes. The home directory is removed last
  // because the data directory lies inside it.
  stop();
  m.reset();
  home_.reset();
}

// Prepares a second Manager within one test. The home directory and captured logs are kept, so
// files written by the first Manager are still on disk.
void SupervisorTest::reset() {
  stop();
  m.reset();
  gh = std::make_shared<FakeGitHub>();
  ws = std::make_shared<FakeWorkspace>();
  launcher = std::make_shared<FakeLauncher>();
  probe = std::make_shared<FakeProbe>();
  // Takes back signals that nobody consumed; a leftover tick would release the new Manager's first
  // wait too early.
  release.TryTake();
  pollTick.TryTake();
  publicTick.TryTake();
  std::lock_guard lk(mu_);
  delays_.clear();
  freeWaits = 0;
  runErr_ = base::Error();
  pollDelays_.clear();
  pollParks_ = 0;
  publicDelays_.clear();
  publicParks_ = 0;
}

config::Config SupervisorTest::makeConfig(std::vector<config::Pool> pools) {
  config::Config c;
  c.NamePrefix = "mac";
  c.DataDir = dataDir;
  c.PollSeconds = 15;
  c.OfflineGrace = 120;
  c.Pools = std::move(pools);
  auto r = c.Validate();
  // A bad config is reported as a test failure, but the function still returns it.
  EXPECT_TRUE(r.has_value()) << r.error();
  return c;
}

// An explicit client replaces the fake. All three timers are swapped here, before start() can let
// Run use them.
Manager& SupervisorTest::build(config::Config c, std::shared_ptr<fleet::GitHub> github) {
  if (!github) github = gh;
  m = New(std::move(c), std::move(github), ws, launcher, probe, logs.Logger());
  Access::setTimer(*m, [this](const base::Context& ctx, base::Signal* sig, base::Duration d) {
    return timer(ctx, sig, d);
  });
  // The Manager's own wake-up signal is ignored for this timer and the public one, so only a
  // test's tick or cancellation ends those waits.
  Access::setPollTimer(*m, [this](const base::Context& ctx, base::Signal*, base::Duration d) {
    return parkedWait(ctx, pollTick, pollDelays_, pollParks_, d);
  });
  Access::setPublicTimer(*m, [this](const base::Context& ctx, base::Signal*, base::Duration d) {
    return parkedWait(ctx, publicTick, publicDelays_, publicParks_, d);
  });
  return *m;
}

// Needs a built Manager. The lambda shares ownership of the clock, so it lives as long as the
// Manager can ask for the time.
std::shared_ptr<FakeClock> SupervisorTest::useClock(base::Time start) {
  auto c = std::make_shared<FakeClock>(start);
  Access::setNow(*m, [c] { return c->Now(); });
  return c;
}

// Returns a process whose runner idles on a/x with all its output taken, or null after recording a
// failure.
std::shared_ptr<FakeProcess> SupervisorTest::startIdleOnX() {
  build({makePool({"a/x", "a/y"}, 1)});
  start();
  auto p = launcher->Proc(0);
  if (!p) return nullptr;
  p->Emit("Listening for Jobs");
  // Connecting also rebalances; that must be over before a test sets up demand of its own.
  if (!p->Settle() || !waitState("mac-fleet-1", fleet::SlotState::Idle) ||
      slotStatus("mac-fleet-1").Pool != "a/x") {
    ADD_FAILURE() << "mac-fleet-1 never idled on a/x";
    return nullptr;
  }
  return p;
}

void SupervisorTest::start() {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel_ = cancel;
  {
    std::lock_guard lk(mu_);
    // Cleared before the thread exists. Otherwise a true left from an earlier run would end the
    // wait below at once, or a fast finish could be overwritten.
    runDone_ = false;
  }
  runner_ = std::jthread([this, ctx] {
    auto r = m->Run(ctx);
    {
      std::lock_guard lk(mu_);
      runResult_ = r;
      if (!r) runErr_ = r.error();
      runDone_ = true;
    }
    // Wakes start() and passThrough(), so a Run that ends early does not cost them the whole
    // backstop.
    parked_.notify_all();
  });
  std::unique_lock lk(mu_);
  // The first park means that the first poll pass is over, so a test that plants demand next does
  // not race with it.
  EXPECT_TRUE(parked_.wait_for(lk, backstop, [&] { return pollParks_ > 0 || runDone_; }))
      << "the first poll pass never ended";
}

std::vector<base::Duration> SupervisorTest::pollDelays() {
  std::lock_guard lk(mu_);
  return pollDelays_;
}

std::vector<base::Duration> SupervisorTest::publicDelays() {
  std::lock_guard lk(mu_);
  return publicDelays_;
}

void SupervisorTest::stop() {
  // Cancelling has to come before the join, since Run goes on until its context ends. Calling
  // stop() again does nothing, so TearDown can follow a test's own stop().
  if (cancel_) cancel_();
  if (runner_.joinable()) runner_.join();
  cancel_ = nullptr;
}

base::Error SupervisorTest::runError() {
  std::lock_guard lk(mu_);
  return runErr_;
}

int SupervisorTest::timer(const base::Context& ctx, base::Signal* sig, base::Duration d) {
  {
    std::lock_guard lk(mu_);
    // Every requested wait is recorded, including those that freeWaits lets through.
    delays_.push_back(d);
    if (freeWaits > 0) {
      --freeWaits;
      return base::kWaitTimeout;
    }
  }
  // Index 0 is sig when there is one and release otherwise, so the result is only read as a signal
  // if sig is set. A release is reported as a timeout, as if the time had passed.
  int r = sig ? base::WaitAny(ctx, {sig, &release}) : base::WaitAny(ctx, {&release});
  if (r == base::kWaitCanceled) return r;
  if (sig && r == 0) return 0;
  return base::kWaitTimeout;
}

std::vector<base::Duration> SupervisorTest::delays() {
  std::lock_guard lk(mu_);
  return delays_;
}

int SupervisorTest::parkedWait(const base::Context& ctx, base::Signal& tick,
                               std::vector<base::Duration>& waits, int& parks, base::Duration d) {
  {
    std::lock_guard lk(mu_);
    waits.push_back(d);
    // Counted before waiting, so a higher count tells passThrough that the loop has finished its
    // work and come back here.
    ++parks;
  }
  parked_.notify_all();
  return base::WaitAny(ctx, {&tick}) == base::kWaitCanceled ? base::kWaitCanceled
                                                            : base::kWaitTimeout;
}

bool SupervisorTest::passThrough(base::Signal& tick, int& parks) {
  std::unique_lock lk(mu_);
  const int before = parks;
  // Count and tick share one lock. The next park needs that lock too, so it cannot slip in before
  // the old count is read: with parks at 1, success means it reached 2.
  tick.Notify();
  // The end of Run also stops the wait, but that gives true only if another pass parked first.
  return parked_.wait_for(lk, backstop, [&] { return parks > before || runDone_; }) &&
         parks > before;
}

// The next n slot waits return as timeouts at once, which lets retries run through without a
// release for each.
void SupervisorTest::setFreeWaits(int n) {
  std::lock_guard lk(mu_);
  freeWaits = n;
}

// Returns the first match in buffer order; the slot name "*" accepts events of any slot.
std::optional<fleet::Event> SupervisorTest::findEvent(fleet::EventKind kind, std::string_view part,
                                                      const std::string& slotName) {
  for (const fleet::Event& e : events()) {
    if (e.Kind == kind && e.Message.find(part) != std::string::npos &&
        (slotName == "*" || e.Slot == slotName)) {
      return e;
    }
  }
  return std::nullopt;
}

bool SupervisorTest::waitEvent(fleet::EventKind kind, std::string_view part,
                               const std::string& slotName) {
  return waitFor([&] { return findEvent(kind, part, slotName).has_value(); });
}

bool SupervisorTest::waitState(const std::string& name, fleet::SlotState st) {
  return waitFor([&] { return slotStatus(name).State == st; });
}

std::string SupervisorTest::readState() {
  // Reads at most 64 << 20 bytes, which is 64 MiB. Any read error gives the same "<missing>" text,
  // not just an absent file.
  auto d = base::ReadFile(fs::path(dataDir) / "state.json", base::FileBytes(64 << 20));
  return d.value_or("<missing>");
}

}  // namespace skeldrin::supervisor::testing
