#pragma once

// In-process doubles of GitHub, the workspace, the launcher, runner processes and the host probe,
// and a fixture that runs a supervisor over them with a recording timer. Compiled once, in
// testutil.cpp.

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
#include <set>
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
#include "tests/support/temp/temp.h"

namespace skeldrin::supervisor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixed "now" of tests that step a fake clock.
inline const base::Time t0 = base::Time::FromUnixNano(1'700'000'000'000'000'000);

// How long a test waits for what it expects before it gives up: only a backstop, far beyond
// what any wait takes even on a loaded machine with sanitizers.
inline constexpr base::Duration backstop = 120s;

// Polls cond until it holds or the backstop passes. Conditions, not time, decide every test.
bool waitFor(const std::function<bool()>& cond);

// A gate that tests open; waiters also leave when their context ends.
class Gate {
 public:
  void Open();
  bool Wait(const base::Context& ctx);

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

base::Error apiError(int status, std::string method = "POST", std::string path = "/x",
                     std::string message = "boom", bool rateLimited = false, base::Time reset = {});

class FakeProcess : public fleet::Process {
 public:
  explicit FakeProcess(int64_t pid);

  std::shared_ptr<fleet::LineStream> Lines() override { return lines_; }
  int64_t PID() const override { return pid_; }
  base::Status Stop(base::Duration) override;
  fleet::Exit Wait() override;

  void Emit(const std::string& line) { lines_->Push(line); }
  // Emits a line the supervisor ignores and waits until it was taken: everything emitted before
  // it has then been handled in full.
  bool Settle();
  // Lines the process writes when asked to stop, before it exits.
  void SayWhenStopped(std::vector<std::string> lines);
  // Ends the output, then the process; the first exit wins.
  void Exit(int code, base::Error err = {});
  int Stops() const { return stops_.load(); }
  bool Exited();

 private:
  const int64_t pid_;
  std::shared_ptr<fleet::LineStream> lines_;
  std::atomic<int> stops_{0};
  std::mutex m_;
  std::vector<std::string> stopLines_;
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
                                                      const std::string& encoded) override;

  size_t Count();
  std::vector<Started> Starts();
  // The n-th process started (from 0), waiting for it.
  std::shared_ptr<FakeProcess> Proc(size_t n);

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

  base::Status DeleteRunner(const base::Context&, const fleet::Target& t, int64_t id) override;
  base::Result<fleet::JITConfig> GenerateJITConfig(const base::Context& ctx, const fleet::Target& t,
                                                   const fleet::JITRequest& req) override;
  base::Result<fleet::ActiveRuns> ListActiveRuns(const base::Context&, const std::string& owner,
                                                 const std::string& repo) override;
  base::Result<fleet::RunnerList> ListRunners(const base::Context&,
                                              const fleet::Target& t) override;
  base::Result<fleet::Download> RunnerDownload(const base::Context&, const fleet::Target&,
                                               const std::string&, const std::string&) override;

  std::vector<Deletion> Deleted();
  bool WasDeleted(int64_t id);
  std::vector<std::pair<std::string, fleet::JITRequest>> JITs();
  void SetRunners(const std::string& target, base::Result<fleet::RunnerList> list);
  // The answer for "owner/repo"; unset repositories have no runs.
  void SetRuns(const std::string& repo, base::Result<fleet::ActiveRuns> list);
  // The targets and repositories listed so far, in call order; Clear starts the record over.
  std::vector<std::string> RunnerCalls();
  std::vector<std::string> RunCalls();
  void ClearCalls();

 private:
  std::mutex m_;
  int64_t lastID_ = 100;
  std::vector<Deletion> deleted_;
  std::vector<std::pair<std::string, fleet::JITRequest>> jits_;
  std::map<std::string, base::Result<fleet::RunnerList>> runners;
  std::map<std::string, base::Result<fleet::ActiveRuns>> runs_;
  std::vector<std::string> runnerCalls_;
  std::vector<std::string> runCalls_;
};

// A public-repository guard that answers from a table; unlisted targets are private and allowed.
class FakeGuard : public PublicGuard {
 public:
  // Runs inside every check before the answer is looked up.
  std::function<void(const base::Context&, const fleet::Target&)> onCheck;

  Verdict Check(const base::Context& ctx, const fleet::Target& t) override;

  void Set(const std::string& target, Verdict v);
  std::vector<std::string> Checked();

 private:
  std::mutex m_;
  std::map<std::string, Verdict> answers_;
  std::vector<std::string> checked_;
};

// A public repository that passed, or one that is refused for err.
Verdict passed(publicguard::Check check = publicguard::Check::OK);
Verdict refused(publicguard::Check check, base::Error err, bool transient = false);

// A clock that moves only when told to.
class FakeClock {
 public:
  explicit FakeClock(base::Time start) : t_(start) {}
  base::Time Now();
  void Set(base::Time t);
  void Advance(base::Duration d);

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
  std::atomic<uint64_t> freeing{0};
  std::atomic<int> freeingAsked{0};
  // Runs in CleanSlot, before it answers.
  std::function<void(const std::string& slot)> onClean;

  base::Status CleanSlot(const std::string& slot) override;
  base::Result<fleet::Dist> EnsureDist(const base::Context& ctx, const fleet::Target& t) override;
  base::Result<std::string> PrepareSlot(const std::string& distDir,
                                        const std::string& slot) override;
  fleet::Reaped ReapOrphans() override;
  // Slots where a runner an earlier daemon left runs: kept when busy says so, else killed; each
  // killed or reaped one is noted "killed SLOT".
  std::set<std::string> orphans;
  fleet::Reaped ReapIdleOrphans(const std::function<bool(const std::string&)>& busy) override;
  bool OrphanRunning(const std::string& slot) override;
  fleet::Reaped ReapOrphan(const std::string& slot) override;
  uint64_t FreeingBytes() override {
    ++freeingAsked;
    return freeing;
  }
  std::string RunnerCameUp(const std::string& distDir) override;
  std::string RunnerFailed(const std::string& distDir, const std::string& why) override;
  void DistUnused(const std::string& distDir) override;
  base::Status PrepareSpare(const std::string& distDir, const std::string& slot) override;
  void DropSpare(const std::string& slot) override;
  uint64_t CopyBytes(const std::string&) override { return copyBytes; }
  // The disk a copy takes.
  std::atomic<uint64_t> copyBytes{0};
  // What was asked of the spares: "spare SLOT DIR", "drop SLOT".
  std::vector<std::string> Spares();

  int Ensures();
  int Reaps();
  std::vector<std::string> Cleaned();
  // What the supervisor said of what it was handed: "up DIR", "failed DIR: WHY", "unused DIR".
  std::vector<std::string> Reports();
  // Returned by RunnerFailed.
  std::string failedWarning;

 private:
  std::vector<std::string> reports_;
  std::vector<std::string> spares_;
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

  base::Result<cap::Disk> Disk(const fs::path&) override;
  base::Result<cap::Host> Host(const fs::path&) override;
  void SetFree(uint64_t free);

 private:
  std::mutex m_;
};

// Log records as lines, for tests that look at what was logged.
class LogCapture {
 public:
  base::Logger Logger();
  std::vector<std::string> Lines();
  bool Has(std::string_view part);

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
  static void setStopNotice(Manager& m, base::Duration d) { m.stopNotice = d; }
  static void setComeUpWait(Manager& m, base::Duration d) { m.comeUpWait = d; }
  static base::Duration pollInterval(Manager& m) { return m.pollInterval; }
  static void pollOnce(Manager& m, const base::Context& ctx) { m.pollOnce(ctx); }
  static base::Time pollPause(Manager& m);
  static std::map<std::string, fleet::ActiveRuns> runsByRepo(Manager& m);
  static bool checkPublic(Manager& m, const base::Context& ctx) { return m.checkPublic(ctx); }
  static void applyVerdict(Manager& m, const std::string& targetName, const Verdict& v);
  static publicState pub(Manager& m, const std::string& targetName);
  static void setVerified(Manager& m, const std::string& targetName, bool blocked);
  // Puts a slot where a running fleet would have it: serving cur (empty: none), assigned next.
  static void placeSlot(Manager& m, const std::string& slotName, const std::string& cur,
                        const std::string& next, fleet::SlotState state);
  static void noteRegistration(Manager& m, const std::string& targetName, const base::Error& e);

  static std::vector<std::string> slotNames(Manager& m);
  static fleet::Slot slotStatus(Manager& m, const std::string& name);
  static bool parked(Manager& m, const std::string& name) { return m.byName.at(name)->parked; }
  static bool killed(Manager& m, const std::string& name);
  static std::string nextTarget(Manager& m, const std::string& name);
  static std::string curTarget(Manager& m, const std::string& name);
  static std::vector<fleet::Event> events(Manager& m);
  static fleet::Mode mode(Manager& m);
  static fleet::CapacityStatus capacity(Manager& m);
  static std::vector<fleet::PoolStatus> pools(Manager& m);
  static std::map<std::string, std::string> pollErrs(Manager& m);
  static std::vector<std::string> targetRepos(Manager& m, const std::string& name);
  static int64_t started(Manager& m, const std::string& name);
  static int64_t queued(Manager& m, const std::string& name);
  // failing, lastErr
  static std::pair<bool, std::string> health(Manager& m, const std::string& name);
  static void setTargetPublic(Manager& m, const std::string& name, bool isPublic, bool blocked,
                              std::string err = "");
  static alloc::Input allocInput(Manager& m, size_t pool);
  static void setRuns(Manager& m, const std::string& repo, fleet::ActiveRuns runs);
  static void recoverFromCrash(Manager& m, const base::Context& ctx) { m.recoverFromCrash(ctx); }
  static bool orphan(Manager& m, const std::string& name) { return m.byName.at(name)->orphan; }
  static bool watchOrphan(Manager& m, const base::Context& ctx, const std::string& name) {
    return m.watchOrphan(ctx, *m.byName.at(name));
  }
  static result incarnate(Manager& m, const base::Context& ctx, const std::string& slotName,
                          const std::string& targetName);
  static std::pair<std::vector<std::string>, std::string> registrationLabels(
      Manager& m, const std::string& targetName);
  static void refreshDisk(Manager& m) { m.refreshDisk(); }
  // Plans a move of the slot's runner to `to` as the allocator would, then carries it out here.
  static void stealNow(Manager& m, const std::string& slotName, const std::string& to);
  // Marks the slot's runner as the watchdog does once GitHub has shown it offline too long; the
  // order is carried out by retireOffline.
  static watchdogKill markOffline(Manager& m, const std::string& slotName);
  static void retireOffline(Manager& m, const watchdogKill& order) { m.retireOffline(order); }
  static void setNext(Manager& m, const std::string& slotName, const std::string& t);
  static std::pair<target*, bool> acquire(Manager& m, const base::Context& ctx,
                                          const std::string& slotName);
};

config::Pool makePool(std::vector<std::string> targets, int64_t size);

// A supervisor over the fakes with a temporary HOME and data folder. Its timer records every
// wait; the first `freeWaits` return at once, later ones wait for their signal, `release` or the
// end of the run.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Ends the run and starts over with fresh fakes, for table tests.
  void reset();

  config::Config makeConfig(std::vector<config::Pool> pools);

  // Builds the supervisor (not yet running), over the in-process GitHub unless one is given.
  Manager& build(config::Config c, std::shared_ptr<fleet::GitHub> github = nullptr);
  Manager& build(std::vector<config::Pool> pools) { return build(makeConfig(std::move(pools))); }
  // Gives the built supervisor a clock that moves only when the test moves it.
  std::shared_ptr<FakeClock> useClock(base::Time start);

  // Builds and runs one seat shared by a/x and a/y, and returns its runner once it listens for
  // jobs on a/x; null, with a failure recorded, when it never does.
  std::shared_ptr<FakeProcess> startIdleOnX();

  // Runs the supervisor and returns once its first poll pass is over (or Run has returned), so
  // that no pass runs behind a test's back: later ones run only on pollPass.
  void start();
  // Lets the parked poll loop run one pass and waits until it is parked again.
  bool pollPass() { return passThrough(pollTick, pollParks_); }
  // Lets the parked public re-check loop run one round and waits until it is parked again.
  bool publicPass() { return passThrough(publicTick, publicParks_); }
  std::vector<base::Duration> pollDelays();
  std::vector<base::Duration> publicDelays();
  // Ends the run and waits for Run to return.
  void stop();
  base::Error runError();

  int timer(const base::Context& ctx, base::Signal* sig, base::Duration d);
  std::vector<base::Duration> delays();
  // A loop's wait: recorded, counted as parked, and over when the test ticks or the run ends.
  int parkedWait(const base::Context& ctx, base::Signal& tick, std::vector<base::Duration>& waits,
                 int& parks, base::Duration d);
  bool passThrough(base::Signal& tick, int& parks);
  void setFreeWaits(int n);

  std::vector<fleet::Event> events() { return Access::events(*m); }
  std::optional<fleet::Event> findEvent(fleet::EventKind kind, std::string_view part,
                                        const std::string& slotName = "*");
  bool waitEvent(fleet::EventKind kind, std::string_view part, const std::string& slotName = "*");
  fleet::Slot slotStatus(const std::string& name) { return Access::slotStatus(*m, name); }
  bool waitState(const std::string& name, fleet::SlotState st);
  std::string readState();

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
  std::optional<testsupport::TempHome> home_;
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
