/*
 * Plays the dispatching side of a fake GitHub for acceptance tests. A background thread polls the
 * files that runner processes leave, hands queued jobs to listening runners by cue, and reports
 * the outcome back as workflow runs. Tests queue and query jobs from their own thread, and a
 * presence callback answers for each runner's status, so jobs and runners are shared under mu_.
 * That callback and publishRuns() both take mu_ themselves, which is why calls into gh_ are made
 * with the lock released.
 */
#include "tests/acceptance/job_service.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "internal/base/file.h"
#include "tests/support/process/process.h"

namespace skeldrin::acceptance {

using namespace std::chrono_literals;

// step() looks for the pid- and ready- files and cues job- under the same prefixes, so a change
// here must be made there too.
std::string JobService::RunnerScript() {
  return "pid pid-%n; listen; touch ready-%n; await job-%n";
}

JobService::JobService(testsupport::FakeGitHub& gh, const testsupport::runner::Control& control)
    : gh_(gh), control_(control) {}

JobService::~JobService() {
  Stop();
}

void JobService::Start() {
  gh_.SetRefuseBusyDelete(true);
  gh_.SetPresence([this](const std::string&, testsupport::FakeGitHub::Runner& r) {
    std::lock_guard lock(mu_);
    auto it = runners_.find(r.name);
    if (it == runners_.end()) return;
    // Whether the process still runs is read now, as GitHub sees a dropped connection.
    const bool up = alive(it->second);
    r.status = up && (it->second.ready || !it->second.job.empty()) ? "online" : "offline";
    r.busy = up && !it->second.job.empty();
  });
  thread_ = std::thread([this] { loop(); });
}

// The thread is joined before the callback is cleared, and the callback must go because it
// captures this. A second call is harmless, so the destructor may follow an explicit Stop().
void JobService::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  gh_.SetPresence({});
}

// Reads fields guarded by mu_, so callers hold it. A pid of 0 means none has been read yet; asking
// Ended() covers a process that died since the last step set gone.
bool JobService::alive(const Runner& r) const {
  return r.pid > 0 && !r.gone && !testsupport::process::Ended(r.pid);
}

// Only the script of a Long job awaits this cue.
bool JobService::Release(const std::string& name) const {
  return static_cast<bool>(control_.Cue("release-" + name));
}

// Job names must be unique: runners refer to their job by name, and Find() returns the first
// match.
void JobService::Queue(const std::string& name, const std::string& target, const std::string& repo,
                       Kind kind) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(
        {.name = name, .target = target, .repo = repo, .kind = kind, .runID = nextRunID_++});
  }
  publishRuns(repo);
}

std::vector<JobService::Job> JobService::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

std::optional<JobService::Job> JobService::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const Job& j : jobs_) {
    if (j.name == name) return j;
  }
  return std::nullopt;
}

// Interrupted counts as settled, as does an empty list; a queued job that no runner takes keeps
// this false.
bool JobService::Settled() const {
  std::lock_guard lock(mu_);
  for (const Job& j : jobs_) {
    if (j.state == State::Queued || j.state == State::Running) return false;
  }
  return true;
}

// Includes runners that have ended, since pid is never reset.
std::map<std::string, pid_t> JobService::RunnerPIDs() const {
  std::lock_guard lock(mu_);
  std::map<std::string, pid_t> out;
  for (const auto& [name, r] : runners_) {
    if (r.pid > 0) out[name] = r.pid;
  }
  return out;
}

std::set<std::string> JobService::Listening() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [name, r] : runners_) {
    if (r.ready && r.job.empty() && alive(r)) out.insert(name);
  }
  return out;
}

// Replaces the repository's whole list of runs. The caller must not hold mu_.
void JobService::publishRuns(const std::string& repo) {
  std::vector<testsupport::FakeGitHub::Run> runs;
  {
    std::lock_guard lock(mu_);
    for (const Job& j : jobs_) {
      if (j.repo != repo) continue;
      // Finished and Interrupted both show as completed.
      const char* status = j.state == State::Queued    ? "queued"
                           : j.state == State::Running ? "in_progress"
                                                       : "completed";
      runs.push_back(
          {.id = j.runID, .name = j.name, .title = j.name, .branch = "main", .status = status});
    }
  }
  gh_.SetRuns(repo, std::move(runs));
}

void JobService::loop() {
  while (!stop_) {
    step();
    ReapOrphanedChildren();
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

std::string cueFor(const JobService::Job& j) {
  const std::string& n = j.name;
  switch (j.kind) {
    case JobService::Kind::Ok:
      return "job " + n + "; sleep 0.2; done " + n + "; touch finished-" + n;
    case JobService::Kind::Fail:
      return "job " + n + "; sleep 0.2; fail " + n + "; touch finished-" + n;
    // No finished- file is left, so step() marks the job Interrupted once the process has ended.
    case JobService::Kind::Crash:
      return "job " + n + "; sleep 0.2; crash";
    case JobService::Kind::Long:
      // Said finished first: a runner whose daemon was killed has no reader for its lines.
      return "job " + n + "; await release-" + n + "; touch finished-" + n + "; done " + n;
    case JobService::Kind::Slow:
      return "job " + n + "; sleep 2; done " + n + "; touch finished-" + n;
  }
  return "";
}

}  // namespace

void JobService::step() {
  std::set<std::string> touched;                        // repositories whose runs changed
  std::vector<std::pair<std::string, int64_t>> remove;  // registrations GitHub drops

  for (const auto& c : gh_.IssuedJITConfigs()) {
    std::lock_guard lock(mu_);
    // Known names are skipped, so a runner listed again keeps its pid, ready flag and job.
    if (!runners_.contains(c.name)) {
      runners_[c.name] = Runner{.name = c.name, .target = c.target, .id = c.runnerID};
    }
  }

  // What the runners' control files say.
  {
    std::lock_guard lock(mu_);
    for (auto& [name, r] : runners_) {
      if (r.gone) continue;
      if (r.pid == 0) {
        if (auto pid = control_.PID("pid-" + name, 0ms)) r.pid = *pid;
      }
      if (!r.ready && control_.Exists("ready-" + name)) r.ready = true;
      Job* job = nullptr;
      for (Job& j : jobs_) {
        if (j.name == r.job) job = &j;
      }
      // Tested before the process's end below: a runner that finishes its job and exits between
      // two steps counts as Finished, not Interrupted.
      if (job && job->state == State::Running && control_.Exists("finished-" + job->name)) {
        job->state = State::Finished;
        touched.insert(job->repo);
        remove.emplace_back(r.target, r.id);
      }
      if (r.pid > 0 && testsupport::process::Ended(r.pid)) {
        r.gone = true;
        r.ready = false;
        if (job && job->state == State::Running) {
          job->state = State::Interrupted;
          touched.insert(job->repo);
        }
      }
    }
  }
  for (const auto& [target, id] : remove)
    gh_.RemoveRunner(target, id);

  // Hand queued jobs to listening runners of their target.
  std::vector<std::pair<std::string, std::string>> offers;  // runner, job
  {
    std::lock_guard lock(mu_);
    for (auto& [name, r] : runners_) {
      // A runner's job name stays set after the job finishes, so each runner gets at most one.
      // With jobs a and b queued and one runner listening, a starts and b waits for another
      // runner.
      if (!r.ready || !r.job.empty() || r.gone) continue;
      for (Job& j : jobs_) {
        if (j.state != State::Queued || j.target != r.target) continue;
        // Busy from here on: a deletion that comes now is refused, as GitHub refuses to delete
        // a runner it has given a job.
        j.state = State::Running;
        j.runner = name;
        r.job = j.name;
        offers.emplace_back(name, j.name);
        break;
      }
    }
  }
  for (const auto& [runnerName, jobName] : offers) {
    std::string target;
    int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      target = runners_[runnerName].target;
      id = runners_[runnerName].id;
    }
    // Looked up only after the job was marked as taken: a deletion before that mark shows here as
    // a missing registration, and a later one is refused as busy.
    bool registered = false;
    for (const auto& r : gh_.Runners(target))
      registered = registered || r.id == id;
    std::lock_guard lock(mu_);
    Runner& r = runners_[runnerName];
    for (Job& j : jobs_) {
      if (j.name != jobName) continue;
      touched.insert(j.repo);
      if (!registered) {
        // Deleted before the job reached it: the job waits for another runner.
        j.state = State::Queued;
        j.runner.clear();
        r.job.clear();
        r.ready = false;
        // Keeps later steps from offering this runner another job, even if its process still runs.
        r.gone = true;
        break;
      }
      (void)control_.Cue("job-" + runnerName, cueFor(j));
    }
  }
  for (const std::string& repo : touched)
    publishRuns(repo);
}

// Collects zombie children of this process by scanning /proc, leaving those named skeldrin so that
// their exit status remains for another wait.
void ReapOrphanedChildren() {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    // Entries that are not processes, such as meminfo, convert to 0.
    if (pid <= 0) continue;
    auto stat =
        base::ReadFile("/proc/" + std::string(e->d_name) + "/stat", base::FileBytes(64 << 20));
    if (!stat) continue;
    // A process name may itself hold spaces and parentheses, hence the first opening and the last
    // closing one. In "42 (a) b) Z 7" close is 8, the state is at 10 and the parent pid starts at
    // 12.
    const size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat->size()) {
      continue;
    }
    const std::string comm = stat->substr(open + 1, close - open - 1);
    const char state = (*stat)[close + 2];
    const pid_t ppid = std::atoi(stat->c_str() + close + 4);
    if (ppid != self || state != 'Z' || comm == "skeldrin") continue;
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
  ::closedir(d);
}

}  // namespace skeldrin::acceptance
