#pragma once

// GitHub's side of running jobs, for a daemon under test: workflow jobs queued per target, handed
// to a listening runner of that target (one job each, as just-in-time runners take), their runs
// listed as queued or in progress, and the runners' registrations shown online, busy or offline
// from their real processes. Ephemeral registrations are removed once their job is done, as
// GitHub does.
//
// Runners are the fake runner distribution's run.sh with the script RunnerScript(): they write
// their pid, listen, mark themselves ready and wait for a job cue in the control folder.

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/github/fake_github.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::acceptance {

class JobService {
 public:
  enum class Kind {
    Ok,     // runs briefly and succeeds
    Fail,   // runs briefly and fails
    Crash,  // the runner dies (SIGKILL) in the middle of the job
    Long,   // runs until Release names it, or the runner is stopped
    Slow,   // runs for about two seconds and succeeds
  };
  enum class State { Queued, Running, Finished, Interrupted };

  struct Job {
    std::string name{};
    std::string target{};  // the target whose runners may take it
    std::string repo{};    // where its workflow run is listed
    Kind kind = Kind::Ok;
    State state = State::Queued;
    std::string runner{};  // who took it
    int64_t runID = 0;
  };

  // The runner script the control folder's "default" should hold.
  static std::string RunnerScript();

  JobService(testsupport::FakeGitHub& gh, const testsupport::runner::Control& control);
  ~JobService();
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  void Start();
  void Stop();

  void Queue(const std::string& name, const std::string& target, const std::string& repo,
             Kind kind);
  std::vector<Job> Jobs() const;
  std::optional<Job> Find(const std::string& name) const;
  // No job waits or runs.
  bool Settled() const;
  // Lets a Long job end: it succeeds.
  bool Release(const std::string& name) const;

  // Pids of registered runners whose process has been seen, by runner name.
  std::map<std::string, pid_t> RunnerPIDs() const;
  // Runner names whose process is alive and listening without a job.
  std::set<std::string> Listening() const;

 private:
  struct Runner {
    std::string name{};
    std::string target{};
    int64_t id = 0;
    pid_t pid = 0;
    bool ready = false;
    bool gone = false;
    std::string job{};
  };

  void loop();
  void step();
  void publishRuns(const std::string& repo);
  bool alive(const Runner& r) const;

  testsupport::FakeGitHub& gh_;
  const testsupport::runner::Control& control_;
  mutable std::mutex mu_;
  std::vector<Job> jobs_;
  std::map<std::string, Runner> runners_;
  int64_t nextRunID_ = 5000;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Collects ended children of this process other than skeldrin itself (whose waiting is its
// owner's): runners and job processes orphaned by a daemon killed with SIGKILL come here.
void ReapOrphanedChildren();

}  // namespace skeldrin::acceptance
