#pragma once

// In-process doubles of GitHub, the workspace, the launcher, runner processes and the host probe,
// and a fixture that runs a supervisor over them with a recording timer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/interfaces.h"
#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls cond until it holds or 10 s pass. Conditions, not time, decide every test.
inline bool waitFor(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// A gate that tests open; waiters also leave when their context ends.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(const base::Context& ctx) {
    std::unique_lock lk(m_);
    return cv_.wait(lk, ctx.Token(), [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

inline base::Error apiError(int status, std::string method = "POST", std::string path = "/x",
                            std::string message = "boom", bool rateLimited = false,
                            base::Time reset = {}) {
  fleet::APIError e{std::move(method),  std::move(path), status,
                    std::move(message), rateLimited,     reset};
  return e.ToError();
}

class FakeProcess : public fleet::Process {
 public:
  explicit FakeProcess(int64_t pid) : pid_(pid), lines_(std::make_shared<fleet::LineStream>()) {}

  std::shared_ptr<fleet::LineStream> Lines() override { return lines_; }
  int64_t PID() const override { return pid_; }
  base::Status Stop(base::Duration) override {
    stops_++;
    Exit(-1);
    return {};
  }
  fleet::Exit Wait() override {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return exited_; });
    return exit_;
  }

  void Emit(const std::string& line) { lines_->Push(line); }
  // Ends the output, then the process; the first exit wins.
  void Exit(int code, base::Error err = {}) {
    lines_->Close();
    {
      std::lock_guard lk(m_);
      if (exited_) return;
      exited_ = true;
      exit_ = {code, std::move(err)};
    }
    cv_.notify_all();
  }
  int Stops() const { return stops_.load(); }
  bool Exited() {
    std::lock_guard lk(m_);
    return exited_;
  }

 private:
  const int64_t pid_;
  std::shared_ptr<fleet::LineStream> lines_;
  std::atomic<int> stops_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool exited_ = false;
  fleet::Exit exit_;
};

class FakeLauncher : public fleet::Launcher {
 public:
  struct Started {
    std::string dir;
    std::string encoded;
  };

  // Runs on every new process before Start returns, e.g. to print lines and exit.
  std::function<void(FakeProcess&)> onStart;
  base::Error startErr;

  base::Result<std::shared_ptr<fleet::Process>> Start(const base::Context&, const std::string& dir,
                                                      const std::string& encoded) override {
    std::shared_ptr<FakeProcess> p;
    std::function<void(FakeProcess&)> script;
    {
      std::lock_guard lk(m_);
      starts_.push_back({dir, encoded});
      if (startErr) return base::Fail(startErr);
      p = std::make_shared<FakeProcess>(4000 + static_cast<int64_t>(procs_.size()));
      procs_.push_back(p);
      script = onStart;
    }
    if (script) script(*p);
    return std::shared_ptr<fleet::Process>(p);
  }

  size_t Count() {
    std::lock_guard lk(m_);
    return procs_.size();
  }
  std::vector<Started> Starts() {
    std::lock_guard lk(m_);
    return starts_;
  }
  // The n-th process started (from 0), waiting for it.
  std::shared_ptr<FakeProcess> Proc(size_t n) {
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

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<FakeProcess>> procs_;
  std::vector<Started> starts_;
};

class FakeGitHub : public fleet::GitHub {
 public:
  struct Deletion {
    std::string target;
    int64_t id = 0;
  };

  // Answers a registration; the default hands out ids from 101 on.
  std::function<base::Result<fleet::JITConfig>(const base::Context&, const fleet::Target&,
                                               const fleet::JITRequest&)>
      onJIT;
  // Answers a deletion; the default succeeds.
  std::function<base::Status(const fleet::Target&, int64_t)> onDelete;

  base::Status DeleteRunner(const base::Context&, const fleet::Target& t, int64_t id) override {
    std::function<base::Status(const fleet::Target&, int64_t)> hook;
    {
      std::lock_guard lk(m_);
      deleted_.push_back({t.String(), id});
      hook = onDelete;
    }
    return hook ? hook(t, id) : base::Status{};
  }

  base::Result<fleet::JITConfig> GenerateJITConfig(const base::Context& ctx, const fleet::Target& t,
                                                   const fleet::JITRequest& req) override {
    decltype(onJIT) hook;
    int64_t id = 0;
    {
      std::lock_guard lk(m_);
      jits_.push_back({t.String(), req});
      hook = onJIT;
      id = ++lastID_;
    }
    if (hook) return hook(ctx, t, req);
    return fleet::JITConfig{id, "jit-" + std::to_string(id)};
  }

  base::Result<fleet::ActiveRuns> ListActiveRuns(const base::Context&, const std::string& owner,
                                                 const std::string& repo) override {
    std::lock_guard lk(m_);
    const std::string full = owner + "/" + repo;
    runCalls_.push_back(full);
    auto it = runs_.find(full);
    if (it == runs_.end()) return fleet::ActiveRuns{};
    return it->second;
  }

  base::Result<std::vector<fleet::RemoteRunner>> ListRunners(const base::Context&,
                                                             const fleet::Target& t) override {
    std::lock_guard lk(m_);
    runnerCalls_.push_back(t.String());
    auto it = runners.find(t.String());
    if (it == runners.end()) return std::vector<fleet::RemoteRunner>{};
    return it->second;
  }

  base::Result<fleet::Download> RunnerDownload(const base::Context&, const fleet::Target&,
                                               const std::string&, const std::string&) override {
    return base::Fail(base::Error("not used"));
  }

  std::vector<Deletion> Deleted() {
    std::lock_guard lk(m_);
    return deleted_;
  }
  bool WasDeleted(int64_t id) {
    auto d = Deleted();
    return std::any_of(d.begin(), d.end(), [&](const Deletion& x) { return x.id == id; });
  }
  std::vector<std::pair<std::string, fleet::JITRequest>> JITs() {
    std::lock_guard lk(m_);
    return jits_;
  }
  void SetRunners(const std::string& target, base::Result<std::vector<fleet::RemoteRunner>> list) {
    std::lock_guard lk(m_);
    runners.insert_or_assign(target, std::move(list));
  }
  // The answer for "owner/repo"; unset repositories have no runs.
  void SetRuns(const std::string& repo, base::Result<fleet::ActiveRuns> list) {
    std::lock_guard lk(m_);
    runs_.insert_or_assign(repo, std::move(list));
  }
  // The targets and repositories listed so far, in call order; Clear starts the record over.
  std::vector<std::string> RunnerCalls() {
    std::lock_guard lk(m_);
    return runnerCalls_;
  }
  std::vector<std::string> RunCalls() {
    std::lock_guard lk(m_);
    return runCalls_;
  }
  void ClearCalls() {
    std::lock_guard lk(m_);
    runnerCalls_.clear();
    runCalls_.clear();
  }

 private:
  std::mutex m_;
  int64_t lastID_ = 100;
  std::vector<Deletion> deleted_;
  std::vector<std::pair<std::string, fleet::JITRequest>> jits_;
  std::map<std::string, base::Result<std::vector<fleet::RemoteRunner>>> runners;
  std::map<std::string, base::Result<fleet::ActiveRuns>> runs_;
  std::vector<std::string> runnerCalls_;
  std::vector<std::string> runCalls_;
};

// A public-repository guard that answers from a table; unlisted targets are private and allowed.
class FakeGuard : public PublicGuard {
 public:
  // Runs inside every check before the answer is looked up.
  std::function<void(const base::Context&, const fleet::Target&)> onCheck;

  Verdict Check(const base::Context& ctx, const fleet::Target& t) override {
    decltype(onCheck) hook;
    {
      std::lock_guard lk(m_);
      checked_.push_back(t.String());
      hook = onCheck;
    }
    if (hook) hook(ctx, t);
    std::lock_guard lk(m_);
    auto it = answers_.find(t.String());
    if (it != answers_.end()) return it->second;
    Verdict v;
    v.Target = t;
    v.Allowed = true;
    return v;
  }

  void Set(const std::string& target, Verdict v) {
    std::lock_guard lk(m_);
    answers_.insert_or_assign(target, std::move(v));
  }
  std::vector<std::string> Checked() {
    std::lock_guard lk(m_);
    return checked_;
  }

 private:
  std::mutex m_;
  std::map<std::string, Verdict> answers_;
  std::vector<std::string> checked_;
};

// A public repository that passed, or one that is refused for err.
inline Verdict passed(publicguard::Check check = publicguard::Check::OK) {
  Verdict v;
  v.Public = true;
  v.Check = check;
  v.Allowed = true;
  return v;
}
inline Verdict refused(publicguard::Check check, base::Error err, bool transient = false) {
  Verdict v;
  v.Public = check != publicguard::Check::None;
  v.Check = check;
  v.Err = std::move(err);
  v.Transient = transient;
  return v;
}

// A clock that moves only when told to.
class FakeClock {
 public:
  explicit FakeClock(base::Time start) : t_(start) {}
  base::Time Now() {
    std::lock_guard lk(m_);
    return t_;
  }
  void Set(base::Time t) {
    std::lock_guard lk(m_);
    t_ = t;
  }
  void Advance(base::Duration d) {
    std::lock_guard lk(m_);
    t_ = t_.Add(d);
  }

 private:
  std::mutex m_;
  base::Time t_;
};

class FakeWorkspace : public fleet::Workspace {
 public:
  // Answers EnsureDist; the default hands out "/dist/v1".
  std::function<base::Result<fleet::Dist>(const base::Context&, const fleet::Target&)> onEnsure;
  base::Error prepareErr;
  fleet::Reaped reaped;

  base::Status CleanSlot(const std::string& slot) override {
    std::lock_guard lk(m_);
    cleaned_.push_back(slot);
    return {};
  }
  base::Result<fleet::Dist> EnsureDist(const base::Context& ctx, const fleet::Target& t) override {
    decltype(onEnsure) hook;
    {
      std::lock_guard lk(m_);
      ++ensures_;
      hook = onEnsure;
    }
    if (hook) return hook(ctx, t);
    return fleet::Dist{"/dist/v1", ""};
  }
  base::Result<std::string> PrepareSlot(const std::string& distDir,
                                        const std::string& slot) override {
    std::lock_guard lk(m_);
    if (prepareErr) return base::Fail(prepareErr);
    return "/slots/" + slot + "@" + distDir;
  }
  fleet::Reaped ReapOrphans() override {
    std::lock_guard lk(m_);
    ++reaps_;
    return reaped;
  }

  int Ensures() {
    std::lock_guard lk(m_);
    return ensures_;
  }
  int Reaps() {
    std::lock_guard lk(m_);
    return reaps_;
  }
  std::vector<std::string> Cleaned() {
    std::lock_guard lk(m_);
    return cleaned_;
  }

 private:
  std::mutex m_;
  int ensures_ = 0;
  int reaps_ = 0;
  std::vector<std::string> cleaned_;
};

class FakeProbe : public cap::Probe {
 public:
  // 64 GiB, 16 performance cores and 1 TB free: room for every test's slots.
  cap::Host host{"TestMac1,1", 64 * cap::GiB, 16, 16, 1000 * cap::GB, 2000 * cap::GB};
  base::Error hostErr;
  base::Error diskErr;

  base::Result<cap::Disk> Disk(const fs::path&) override {
    std::lock_guard lk(m_);
    if (diskErr) return base::Fail(diskErr);
    return cap::Disk{host.DiskFreeBytes, host.DiskTotalBytes};
  }
  base::Result<cap::Host> Host(const fs::path&) override {
    std::lock_guard lk(m_);
    if (hostErr) return base::Fail(hostErr);
    return host;
  }
  void SetFree(uint64_t free) {
    std::lock_guard lk(m_);
    host.DiskFreeBytes = free;
  }

 private:
  std::mutex m_;
};

// Log records as lines, for tests that look at what was logged.
class LogCapture {
 public:
  base::Logger Logger() {
    return base::Logger(
        [this](std::string_view line) {
          std::lock_guard lk(m_);
          lines_.emplace_back(line);
        },
        {.level = base::Level::Debug, .replaceAttr = nullptr});
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  bool Has(std::string_view part) {
    auto l = Lines();
    return std::any_of(l.begin(), l.end(),
                       [&](const std::string& x) { return x.find(part) != std::string::npos; });
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Reaches into the supervisor for tests.
struct Access {
  static void setNow(Manager& m, std::function<base::Time()> f) { m.now = std::move(f); }
  static void setTimer(Manager& m, Manager::timerFunc f) { m.timer = std::move(f); }
  static void setPollTimer(Manager& m, Manager::timerFunc f) { m.pollTimer = std::move(f); }
  static void setPublicTimer(Manager& m, Manager::timerFunc f) { m.publicTimer = std::move(f); }
  static base::Duration pollInterval(Manager& m) { return m.pollInterval; }
  static void pollOnce(Manager& m, const base::Context& ctx) { m.pollOnce(ctx); }
  static base::Time pollPause(Manager& m) {
    std::lock_guard lk(m.mu);
    return m.pollPause;
  }
  static std::map<std::string, fleet::ActiveRuns> runsByRepo(Manager& m) {
    std::lock_guard lk(m.mu);
    return m.runsByRepo;
  }
  static bool checkPublic(Manager& m, const base::Context& ctx) { return m.checkPublic(ctx); }
  static void applyVerdict(Manager& m, const std::string& targetName, const Verdict& v) {
    m.applyVerdict(*m.targetByName.at(targetName), v);
  }
  static publicState pub(Manager& m, const std::string& targetName) {
    std::lock_guard lk(m.mu);
    return m.targetByName.at(targetName)->pub;
  }
  static void setVerified(Manager& m, const std::string& targetName, bool blocked) {
    std::lock_guard lk(m.mu);
    publicState& p = m.targetByName.at(targetName)->pub;
    p.verified = true;
    p.blocked = blocked;
    p.isPublic = true;
    p.err = blocked ? "refused before" : "";
  }
  // Puts a slot where a running fleet would have it: serving cur (empty: none), assigned next.
  static void placeSlot(Manager& m, const std::string& slotName, const std::string& cur,
                        const std::string& next, fleet::SlotState state) {
    std::lock_guard lk(m.mu);
    slot* s = m.byName.at(slotName);
    s->cur = cur.empty() ? nullptr : m.targetByName.at(cur);
    s->next = next.empty() ? nullptr : m.targetByName.at(next);
    s->st.State = state;
  }
  static void noteRegistration(Manager& m, const std::string& targetName, const base::Error& e) {
    m.noteRegistration(*m.targetByName.at(targetName), e);
  }

  static std::vector<std::string> slotNames(Manager& m) {
    std::vector<std::string> out;
    for (const auto& s : m.slots)
      out.push_back(s->name);
    return out;
  }
  static fleet::Slot slotStatus(Manager& m, const std::string& name) {
    std::lock_guard lk(m.mu);
    return m.byName.at(name)->st;
  }
  static bool parked(Manager& m, const std::string& name) { return m.byName.at(name)->parked; }
  static bool killed(Manager& m, const std::string& name) {
    std::lock_guard lk(m.mu);
    return m.byName.at(name)->killed;
  }
  static std::string nextTarget(Manager& m, const std::string& name) {
    std::lock_guard lk(m.mu);
    const slot* s = m.byName.at(name);
    return s->next ? s->next->name : "";
  }
  static std::string curTarget(Manager& m, const std::string& name) {
    std::lock_guard lk(m.mu);
    const slot* s = m.byName.at(name);
    return s->cur ? s->cur->name : "";
  }
  static std::vector<fleet::Event> events(Manager& m) {
    std::lock_guard lk(m.mu);
    return {m.events.buf.begin(), m.events.buf.end()};
  }
  static fleet::Mode mode(Manager& m) {
    std::lock_guard lk(m.mu);
    return m.modeLocked();
  }
  static fleet::CapacityStatus capacity(Manager& m) {
    std::lock_guard lk(m.mu);
    return m.capacity;
  }
  static std::vector<fleet::PoolStatus> pools(Manager& m) {
    std::lock_guard lk(m.mu);
    return m.pools;
  }
  static std::map<std::string, std::string> pollErrs(Manager& m) {
    std::lock_guard lk(m.mu);
    return m.pollErrs;
  }
  static std::vector<std::string> targetRepos(Manager& m, const std::string& name) {
    return m.targetByName.at(name)->repos;
  }
  static int64_t started(Manager& m, const std::string& name) {
    std::lock_guard lk(m.mu);
    return m.targetByName.at(name)->started;
  }
  static int64_t queued(Manager& m, const std::string& name) {
    std::lock_guard lk(m.mu);
    return m.targetByName.at(name)->queued;
  }
  // failing, lastErr
  static std::pair<bool, std::string> health(Manager& m, const std::string& name) {
    std::lock_guard lk(m.mu);
    const target& t = *m.targetByName.at(name);
    return {t.failing, t.lastErr};
  }
  static void setTargetPublic(Manager& m, const std::string& name, bool isPublic, bool blocked,
                              std::string err = "") {
    std::lock_guard lk(m.mu);
    publicState& p = m.targetByName.at(name)->pub;
    p.isPublic = isPublic;
    p.blocked = blocked;
    p.err = std::move(err);
  }
  static alloc::Input allocInput(Manager& m, size_t pool) {
    std::lock_guard lk(m.mu);
    return m.allocInputLocked(pool);
  }
  static void setRuns(Manager& m, const std::string& repo, fleet::ActiveRuns runs) {
    {
      std::lock_guard lk(m.mu);
      m.runsByRepo[repo] = std::move(runs);
    }
    m.updateDemand();
  }
  static void recoverFromCrash(Manager& m, const base::Context& ctx) { m.recoverFromCrash(ctx); }
  static result incarnate(Manager& m, const base::Context& ctx, const std::string& slotName,
                          const std::string& targetName) {
    slot& s = *m.byName.at(slotName);
    target& t = *m.targetByName.at(targetName);
    {
      std::lock_guard lk(m.mu);
      s.cur = &t;
    }
    return m.incarnate(ctx, s, t);
  }
  static std::pair<std::vector<std::string>, std::string> registrationLabels(
      Manager& m, const std::string& targetName) {
    return m.registrationLabels(*m.targetByName.at(targetName));
  }
  static void refreshDisk(Manager& m) { m.refreshDisk(); }
  // Plans a move of the slot's runner to `to` as the allocator would, then carries it out here.
  static void stealNow(Manager& m, const std::string& slotName, const std::string& to) {
    steal order;
    {
      std::lock_guard lk(m.mu);
      slot* s = m.byName.at(slotName);
      s->next = m.targetByName.at(to);
      s->killed = true;
      order = {s, s->proc, s->cur, s->next, s->st.RunnerName, s->st.RunnerID};
    }
    m.stealRunner(order);
  }
  // Marks the slot's runner as the watchdog does once GitHub has shown it offline too long; the
  // order is carried out by retireOffline.
  static watchdogKill markOffline(Manager& m, const std::string& slotName) {
    std::lock_guard lk(m.mu);
    slot* s = m.byName.at(slotName);
    s->killed = true;
    return {
        s, s->proc, std::chrono::seconds(130), s->cur->parsed, s->st.RunnerName, s->st.RunnerID};
  }
  static void retireOffline(Manager& m, const watchdogKill& order) { m.retireOffline(order); }
  static void setNext(Manager& m, const std::string& slotName, const std::string& t) {
    std::lock_guard lk(m.mu);
    m.byName.at(slotName)->next = m.targetByName.at(t);
  }
  static std::pair<target*, bool> acquire(Manager& m, const base::Context& ctx,
                                          const std::string& slotName) {
    return m.acquire(ctx, *m.byName.at(slotName));
  }
};

inline config::Pool makePool(std::vector<std::string> targets, int64_t size) {
  config::Pool p;
  p.Targets = std::move(targets);
  p.Size = size;
  p.Labels = std::vector<std::string>{"self-hosted", "fleet"};
  p.RunnerGroupID = 7;
  return p;
}

// A supervisor over the fakes with a temporary HOME and data folder. Its timer records every
// wait; the first `freeWaits` return at once, later ones wait for their signal, `release` or the
// end of the run.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "skeldrin-sup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", root_.c_str(), 1);
    dataDir = (root_ / "data").string();
    gh = std::make_shared<FakeGitHub>();
    ws = std::make_shared<FakeWorkspace>();
    launcher = std::make_shared<FakeLauncher>();
    probe = std::make_shared<FakeProbe>();
  }

  void TearDown() override {
    stop();
    m.reset();
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Ends the run and starts over with fresh fakes, for table tests.
  void reset() {
    stop();
    m.reset();
    gh = std::make_shared<FakeGitHub>();
    ws = std::make_shared<FakeWorkspace>();
    launcher = std::make_shared<FakeLauncher>();
    probe = std::make_shared<FakeProbe>();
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

  config::Config makeConfig(std::vector<config::Pool> pools) {
    config::Config c;
    c.NamePrefix = "mac";
    c.DataDir = dataDir;
    c.PollSeconds = 15;
    c.OfflineGrace = 120;
    c.Pools = std::move(pools);
    auto r = c.Validate();
    EXPECT_TRUE(r.has_value()) << r.error();
    return c;
  }

  // Builds the supervisor (not yet running), over the in-process GitHub unless one is given.
  Manager& build(config::Config c, std::shared_ptr<fleet::GitHub> github = nullptr) {
    if (!github) github = gh;
    m = New(std::move(c), std::move(github), ws, launcher, probe, logs.Logger());
    Access::setTimer(*m, [this](const base::Context& ctx, base::Signal* sig, base::Duration d) {
      return timer(ctx, sig, d);
    });
    Access::setPollTimer(*m, [this](const base::Context& ctx, base::Signal*, base::Duration d) {
      return parkedWait(ctx, pollTick, pollDelays_, pollParks_, d);
    });
    Access::setPublicTimer(*m, [this](const base::Context& ctx, base::Signal*, base::Duration d) {
      return parkedWait(ctx, publicTick, publicDelays_, publicParks_, d);
    });
    return *m;
  }
  Manager& build(std::vector<config::Pool> pools) { return build(makeConfig(std::move(pools))); }
  // Gives the built supervisor a clock that moves only when the test moves it.
  std::shared_ptr<FakeClock> useClock(base::Time start) {
    auto c = std::make_shared<FakeClock>(start);
    Access::setNow(*m, [c] { return c->Now(); });
    return c;
  }

  // Builds and runs one seat shared by a/x and a/y, and returns its runner once it listens for
  // jobs on a/x; null, with a failure recorded, when it never does.
  std::shared_ptr<FakeProcess> startIdleOnX() {
    build({makePool({"a/x", "a/y"}, 1)});
    start();
    auto p = launcher->Proc(0);
    if (!p) return nullptr;
    p->Emit("Listening for Jobs");
    if (!waitState("mac-fleet-1", fleet::SlotState::Idle) ||
        slotStatus("mac-fleet-1").Pool != "a/x") {
      ADD_FAILURE() << "mac-fleet-1 never idled on a/x";
      return nullptr;
    }
    return p;
  }

  // Runs the supervisor and returns once its first poll pass is over (or Run has returned), so
  // that no pass runs behind a test's back: later ones run only on pollPass.
  void start() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    {
      std::lock_guard lk(mu_);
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
      parked_.notify_all();
    });
    std::unique_lock lk(mu_);
    EXPECT_TRUE(parked_.wait_for(lk, 10s, [&] { return pollParks_ > 0 || runDone_; }))
        << "the first poll pass never ended";
  }
  // Lets the parked poll loop run one pass and waits until it is parked again.
  bool pollPass() { return passThrough(pollTick, pollParks_); }
  // Lets the parked public re-check loop run one round and waits until it is parked again.
  bool publicPass() { return passThrough(publicTick, publicParks_); }
  std::vector<base::Duration> pollDelays() {
    std::lock_guard lk(mu_);
    return pollDelays_;
  }
  std::vector<base::Duration> publicDelays() {
    std::lock_guard lk(mu_);
    return publicDelays_;
  }
  // Ends the run and waits for Run to return.
  void stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }
  base::Error runError() {
    std::lock_guard lk(mu_);
    return runErr_;
  }

  int timer(const base::Context& ctx, base::Signal* sig, base::Duration d) {
    {
      std::lock_guard lk(mu_);
      delays_.push_back(d);
      if (freeWaits > 0) {
        --freeWaits;
        return base::kWaitTimeout;
      }
    }
    int r = sig ? base::WaitAny(ctx, {sig, &release}) : base::WaitAny(ctx, {&release});
    if (r == base::kWaitCanceled) return r;
    if (sig && r == 0) return 0;
    return base::kWaitTimeout;
  }
  std::vector<base::Duration> delays() {
    std::lock_guard lk(mu_);
    return delays_;
  }
  // A loop's wait: recorded, counted as parked, and over when the test ticks or the run ends.
  int parkedWait(const base::Context& ctx, base::Signal& tick, std::vector<base::Duration>& waits,
                 int& parks, base::Duration d) {
    {
      std::lock_guard lk(mu_);
      waits.push_back(d);
      ++parks;
    }
    parked_.notify_all();
    return base::WaitAny(ctx, {&tick}) == base::kWaitCanceled ? base::kWaitCanceled
                                                              : base::kWaitTimeout;
  }
  bool passThrough(base::Signal& tick, int& parks) {
    std::unique_lock lk(mu_);
    const int before = parks;
    tick.Notify();
    return parked_.wait_for(lk, 10s, [&] { return parks > before || runDone_; }) && parks > before;
  }
  void setFreeWaits(int n) {
    std::lock_guard lk(mu_);
    freeWaits = n;
  }

  std::vector<fleet::Event> events() { return Access::events(*m); }
  std::optional<fleet::Event> findEvent(fleet::EventKind kind, std::string_view part,
                                        const std::string& slotName = "*") {
    for (const fleet::Event& e : events()) {
      if (e.Kind == kind && e.Message.find(part) != std::string::npos &&
          (slotName == "*" || e.Slot == slotName)) {
        return e;
      }
    }
    return std::nullopt;
  }
  bool waitEvent(fleet::EventKind kind, std::string_view part, const std::string& slotName = "*") {
    return waitFor([&] { return findEvent(kind, part, slotName).has_value(); });
  }
  fleet::Slot slotStatus(const std::string& name) { return Access::slotStatus(*m, name); }
  bool waitState(const std::string& name, fleet::SlotState st) {
    return waitFor([&] { return slotStatus(name).State == st; });
  }
  std::string readState() {
    auto d = base::ReadFile(fs::path(dataDir) / "state.json");
    return d.value_or("<missing>");
  }

  std::string dataDir;
  base::Signal pollTick;    // ends the poll loop's current wait
  base::Signal publicTick;  // ends the public re-check loop's current wait
  std::shared_ptr<FakeGitHub> gh;
  std::shared_ptr<FakeWorkspace> ws;
  std::shared_ptr<FakeLauncher> launcher;
  std::shared_ptr<FakeProbe> probe;
  LogCapture logs;
  std::unique_ptr<Manager> m;
  base::Signal release;  // lets one blocked timer wait go on as if its delay passed

 private:
  fs::path root_;
  std::optional<std::string> oldHome_;
  base::Context::CancelFunc cancel_;
  std::jthread runner_;
  std::mutex mu_;
  base::Status runResult_;
  base::Error runErr_;
  std::vector<base::Duration> delays_;
  int freeWaits = 0;
  std::condition_variable parked_;
  bool runDone_ = false;
  std::vector<base::Duration> pollDelays_;
  int pollParks_ = 0;
  std::vector<base::Duration> publicDelays_;
  int publicParks_ = 0;
};

}  // namespace skeldrin::supervisor::testing
