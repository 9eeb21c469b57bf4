#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/alloc/alloc.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/interfaces.h"
#include "internal/publicguard/publicguard.h"
#include "internal/supervisor/records.h"

namespace skeldrin::supervisor {

namespace cap = ::skeldrin::capacity;

// The longest line of a runner an earlier daemon left that is read for its jobs.
inline constexpr size_t kMaxOrphanLine = 1 << 20;

// The most leftover registrations one sweep deletes.
inline constexpr size_t kMaxLeftoverDeletes = 10;

// The public-repository guard's answer for one target.
using Verdict = publicguard::Verdict;

// Decides whether the fleet may serve a target.
class PublicGuard {
 public:
  virtual ~PublicGuard() = default;
  virtual Verdict Check(const base::Context& ctx, const fleet::Target& target) = 0;
};

// The daemon's public-repository guard as the supervisor's PublicGuard. The guard stays shared,
// so the supervisor's checks use the same cache as the start-up check.
std::shared_ptr<PublicGuard> AdaptGuard(std::shared_ptr<publicguard::Guard> guard);

// What a runner's output line tells.
enum class LineKind : int {
  LineOther = 0,
  LineConnected = 1,
  LineJobStarted = 2,
  LineJobFinished = 3,
};

// The kind of one output line of a runner and its detail (the job's name, or the job's name and
// its result).
std::pair<LineKind, std::string> ParseLine(std::string_view line);

// The status summary of the slots and the latest runs of every repository.
fleet::Summary summarize(const std::vector<fleet::Slot>& slots,
                         const std::map<std::string, fleet::ActiveRuns>& runsByRepo);

namespace testing {
struct Access;
}

class Manager;

// Sets the drain mode that the next daemon on the data folder dataDir starts in, while none runs
// there: a command that drained a daemon to stop it gives the fleet back this way.
base::Status SaveDrainMode(const std::string& dataDir, fleet::Mode mode);

// Builds the supervisor. It never fails: a drain state that cannot be read and a host that cannot
// be measured are kept and reported by Run.
std::unique_ptr<Manager> New(config::Config cfg, std::shared_ptr<fleet::GitHub> gh,
                             std::shared_ptr<fleet::Workspace> ws,
                             std::shared_ptr<fleet::Launcher> launcher,
                             std::shared_ptr<cap::Probe> probe,
                             std::optional<base::Logger> log = std::nullopt);

// Owns every runner slot: provisions runners, follows them, recycles, backs off, moves idle
// runners between targets, drains and resumes.
class Manager : public fleet::StatusSource {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() override;

  // Installs the public-repository guard; call before Run.
  void SetPublicGuard(std::shared_ptr<PublicGuard> guard);
  // Runs the fleet until ctx ends; fails at once with "fatal: ..." when the drain state or the
  // host could not be read.
  base::Status Run(const base::Context& ctx);
  // Stops the slot's runner so that a fresh one takes its place, or cuts a backoff short.
  base::Status Recycle(const std::string& name, bool force) override;
  // Appends an event; slot is empty for fleet-wide events.
  void RecordEvent(const std::string& slot, fleet::EventKind kind, const std::string& message);
  // No new runners; idle runners stop, busy ones finish their job. Returns the mode after it.
  base::Result<fleet::Mode> Drain() override;
  base::Status Resume() override;
  // A command's drain for a moment, on a lease it renews: not written to the drain state, and
  // given back when released, when the holder's process is gone or when holdLease passes
  // without a renewal.
  base::Result<fleet::Mode> Hold(int64_t holder) override;
  base::Result<fleet::Mode> Release(int64_t holder) override;
  // One consistent picture of the whole fleet; shares nothing with the supervisor's own state.
  fleet::Status Status() override;

 private:
  friend std::unique_ptr<Manager> New(config::Config, std::shared_ptr<fleet::GitHub>,
                                      std::shared_ptr<fleet::Workspace>,
                                      std::shared_ptr<fleet::Launcher>, std::shared_ptr<cap::Probe>,
                                      std::optional<base::Logger>);
  friend struct testing::Access;

  using timerFunc = std::function<int(const base::Context&, base::Signal*, base::Duration)>;

  Manager(config::Config cfg, std::shared_ptr<fleet::GitHub> gh,
          std::shared_ptr<fleet::Workspace> ws, std::shared_ptr<fleet::Launcher> launcher,
          std::shared_ptr<cap::Probe> probe, std::optional<base::Logger> log);

  // manager.cpp
  void recoverFromCrash(const base::Context& ctx);
  // Whether a registered runner name is one of this supervisor's slots' runners.
  bool isOurRunner(const std::string& name) const;
  // Deletes the given registrations, each once and at most maxLeftoverDeletes of them, until ctx
  // ends, and posts one event that counts them, with `when` in front of its message ("startup: ").
  void deleteLeftovers(const base::Context& ctx, const target& t, const std::vector<int64_t>& ids,
                       std::string_view when);
  base::Context runContext();
  void goBackground(std::function<void()> fn);

  // events.cpp
  void event(const std::string& slot, fleet::EventKind kind, const std::string& message);

  // slot.cpp
  void runSlot(const base::Context& ctx, slot& s);
  // Waits for the runner an earlier daemon left in the slot to end (or for the polls to show it
  // idle, or the stop), then cleans after it; false when ctx ended.
  bool watchOrphan(const base::Context& ctx, slot& s);
  // Whether every target's listing since `since` answered whole and shows no busy runner of the
  // slot.
  bool orphanIdleLocked(const std::string& slotName, base::Time since) const;
  // Reads what the orphan wrote since the last read: whether it is in a job and, when tell, each
  // job it finished as an event, counted in s when the slot is one of this daemon's.
  void readOrphanOutput(orphanRunner& o, slot* s, bool tell = true);
  // Whether local evidence says the orphan runs a job: its output, or a job's worker in its group.
  bool orphanInJob(orphanRunner& o, slot* s, bool tell = true);
  // Waits for the orphan to end (or to be idle by GitHub and by what this machine shows, or the
  // stop), then reaps it and cleans after it; false when ctx ended.
  bool followOrphan(const base::Context& ctx, orphanRunner& o, slot* s, base::Signal* wake);
  base::Duration backoffDelay(int failures) const;
  bool backoffWait(const base::Context& ctx, slot& s, base::Duration delay);
  void stopSlot(slot& s);
  void setStateLocked(slot& s, fleet::SlotState state);
  void setState(slot& s, fleet::SlotState state);
  void recordFailure(slot& s, const std::string& message);
  void stopProcess(const std::string& slotName, const std::shared_ptr<fleet::Process>& proc);
  // Names a registration being deleted while it is, for the stop's notes on what it waits on.
  class deletingScope {
   public:
    deletingScope(Manager& m, const fleet::Target& t, int64_t id, const std::string& slotName);
    ~deletingScope();
    deletingScope(const deletingScope&) = delete;
    deletingScope& operator=(const deletingScope&) = delete;

   private:
    Manager& m_;
    int64_t id_;
  };
  // {"deleting", the registrations being deleted and their targets}, or nothing.
  std::vector<base::Attr> deletingAttrs();
  // Under its own deadline, so that registrations are also removed during shutdown; a sweep
  // passes its own context, which the stop ends.
  void deleteRunner(const std::string& slotName, const fleet::Target& target, int64_t id,
                    const base::Context& parent = base::Context::Background());

  // incarnation.cpp
  result incarnate(const base::Context& ctx, slot& s, target& t);
  result supervise(const base::Context& ctx, slot& s, const fleet::Target& t,
                   const std::shared_ptr<fleet::Process>& proc, int64_t runnerID);
  // Reads the runner's lines until they end or ctx ends; before the runner listens for jobs,
  // until upCtx ends.
  std::pair<bool, int64_t> consume(const base::Context& ctx, const base::Context& upCtx, slot& s,
                                   fleet::Process& proc);
  result provisionFailed(const base::Context& ctx, slot& s, std::string_view what,
                         const base::Error& err);
  // How long a slot waits after err, its failures in a row before it counted; zero: the backoff.
  base::Duration retryDelayFor(const base::Error& err, int failures) const;
  // The wait after the n-th rate limit in a row whose end GitHub did not say: a minute, doubling.
  base::Duration rateLimitBackoff(int n) const;
  base::Duration untilReset(base::Time reset) const;

  // capacity.cpp
  void planCapacity();
  base::Result<cap::Disk> measureDisk();
  std::pair<result, bool> checkDisk(const base::Context& ctx, slot& s);
  void refreshDisk();
  // Makes the slot's next copy of dist while its runner works, where the disk has room for it
  // beside what a runner needs.
  void makeSpare(const std::string& slotName, const std::string& dist);

  // targets.cpp
  void buildTargets();
  alloc::Slot slotView(const slot& s) const;
  alloc::Input allocInputLocked(size_t poolIdx) const;
  void rebalance();
  std::pair<target*, bool> acquire(const base::Context& ctx, slot& s);
  void release(slot& s);
  void noteRegistration(target& t, const base::Error& err);
  void noteJobStarted(slot& s);
  void updateDemand();
  void stealRunner(const steal& order);
  bool stealStillWanted(const steal& order);
  void cancelSteal(const steal& order);
  // The supervisor gave up stopping the slot's runner, which stays where it is: any target the
  // allocation gave the slot while it looked free is taken back.
  void keepRunnerLocked(slot& s);

  // drain.cpp
  fleet::Mode modeLocked() const;
  bool isDraining();
  bool waitActive(const base::Context& ctx, slot& s);
  void stopIdleForDrain();
  // Retires the slot's idle runner when draining; word names it in the events ("new", "idle").
  void killIfDrainingLocked(slot& s, const char* word = "new");
  void retireForDrain(const victim& v, const std::string& word);
  bool retirementStillWanted(const victim& v);
  void keepRunning(const victim& v);
  base::Status deleteForDrain(const fleet::Target& t, int64_t id);
  // Ends the drain once neither the user nor a holder keeps it; true when it ended.
  bool endDrainLocked();
  // Drops the holds whose holder is gone or whose lease lapsed, each holdLook, until none is left.
  void watchHolds();

  // poll.cpp
  void pollLoop(const base::Context& ctx);
  void pollOnce(const base::Context& ctx);
  void pollPool(const base::Context& ctx, target& t);
  std::vector<watchdogKill> watchdogLocked(const target& t,
                                           const std::vector<fleet::RemoteRunner>& runners,
                                           bool cut, base::Time at);
  void retireOffline(const watchdogKill& order);
  std::vector<int64_t> leftoversLocked(const std::vector<fleet::RemoteRunner>& runners) const;
  // Cuts short the backoff of slots whose token GitHub refused or that a rate limit holds back.
  void wakeTokenRefused();
  void pollRuns(const base::Context& ctx);
  void reportPollError(const std::string& key, const base::Error& err,
                       fleet::EventKind kind = fleet::EventKind::Error);
  void clearPollError(const std::string& key);

  // public.cpp
  bool checkPublic(const base::Context& ctx);
  void publicLoopAfter(const base::Context& ctx, bool retry);
  void applyVerdict(target& t, const Verdict& v);
  std::pair<std::vector<std::string>, std::string> registrationLabels(const target& t);
  void retireIfRefused(slot& s);

  // status.cpp
  std::string poolErrorLocked(const target& t) const;

  // state.cpp
  base::Result<std::filesystem::path> statePath() const;

  const config::Config cfg;
  std::shared_ptr<fleet::GitHub> gh;
  std::shared_ptr<fleet::Workspace> ws;
  std::shared_ptr<fleet::Launcher> launcher;
  std::shared_ptr<cap::Probe> probe;
  base::Logger log;

  base::Duration backoffBase = std::chrono::seconds(5);
  base::Duration backoffMax = std::chrono::minutes(5);
  base::Duration stopGrace = std::chrono::seconds(15);
  base::Duration deleteTimeout = std::chrono::seconds(15);
  // A registration's request, which the stop waits for: with the deletion after it, within the
  // stop's 45 s.
  base::Duration jitTimeout = std::chrono::seconds(20);
  // How long a runner's last lines are read for once it has been stopped.
  base::Duration lateOutputWait = std::chrono::seconds(5);
  // How long a runner may take to listen for jobs before it is stopped as failed.
  base::Duration comeUpWait = std::chrono::minutes(3);
  // How long a step of the stop may wait before the log says what it waits on.
  base::Duration stopNotice = std::chrono::seconds(5);
  base::Duration authRetry = std::chrono::minutes(5);
  // How often a runner an earlier daemon left is looked at while it runs its job.
  base::Duration orphanLook = std::chrono::seconds(2);
  base::Duration maxRateWait = std::chrono::hours(1);
  base::Duration rateLimitWait = std::chrono::minutes(1);
  // How long a hold lasts without a renewal, and how often its holder is looked at.
  base::Duration holdLease = std::chrono::seconds(10);
  base::Duration holdLook = std::chrono::milliseconds(500);
  // Leftover registrations deleted in one sweep; the rest wait for the next poll, so that a long
  // listing of them never becomes a burst of deletions.
  size_t maxLeftoverDeletes = kMaxLeftoverDeletes;
  base::Duration pollInterval{0};
  base::Duration offlineGrace{0};

  std::function<base::Time()> now;
  // Waits up to d for the signal (may be null) or the end of ctx; answers like base::WaitAny.
  // Backoff waits and retry pauses go through it, so tests can see and shorten them.
  timerFunc timer;
  // The same for the poll loop's ticks and the public re-check's waits.
  timerFunc pollTimer;
  timerFunc publicTimer;

  std::string host;
  base::Time startedAt;
  std::vector<std::unique_ptr<slot>> slots;
  // Runners an earlier daemon left running a job in slots this configuration no longer has (its
  // size lowered): followed to their end, then retired. Set before any task starts.
  std::vector<std::unique_ptr<orphanRunner>> leftOrphans;
  std::map<std::string, slot*> byName;
  std::vector<std::unique_ptr<target>> targets;
  std::map<std::string, target*> targetByName;
  base::Error stateErr;
  base::Error capErr;
  cap::Budget budget;

  std::mutex modeMu;
  std::mutex mu;  // guards the fields below, and the slots' and targets' shared fields
  std::vector<fleet::PoolStatus> pools;
  int64_t rr = 0;
  std::map<std::string, fleet::ActiveRuns> runsByRepo;
  eventRing events;
  std::map<std::string, std::string> pollErrs;
  bool draining = false;                        // the user's drain or a hold
  bool userDrain = false;                       // the user's, kept in the drain state
  std::map<int64_t, base::SteadyTime> holders;  // each holder's lease end
  bool watchingHolds = false;
  std::shared_ptr<resumeSignal> resumeCh;
  base::Time pollPause;
  int pollRateLimits = 0;  // polls in a row that met a rate limit of unknown end
  fleet::CapacityStatus capacity;
  std::shared_ptr<PublicGuard> guard;
  base::Duration publicEvery = std::chrono::minutes(30);
  base::Duration publicRetry = std::chrono::minutes(1);
  base::Context runCtx = base::Context::Background();  // Run's context, ended when Run returns
  base::Context::CancelFunc endRun;

  std::mutex deletingMu;  // guards deleting; never held with mu
  std::map<int64_t, std::string> deleting;

  // Short tasks (process stops, deletions, steals, drain retirements). Declared last so that it
  // is joined before anything those tasks use is destroyed.
  base::TaskGroup background;
};

}  // namespace skeldrin::supervisor
