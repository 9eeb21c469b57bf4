/*
 * Carries a slot through one runner: disk check, distribution, slot directory, registration with
 * GitHub, process start, then reading the runner's output until it ends. incarnate provisions and
 * hands the started process to supervise, which reads lines through consume and turns the ending
 * into a shutdown, recycle or failure result. The status in s.st, along with s.proc, s.killed and
 * s.registering, is changed under mu; s.tail and s.cameUp are used here without it, by the slot's
 * own thread. A failed provisioning step goes through provisionFailed, which leaves the choice of
 * retry on the slot.
 */
#include <re2/re2.h>

#include <optional>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/host.h"
#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

namespace {

// Anchored at the end of the text, so a trailing newline would defeat it; ParseLine strips line
// endings first.
const RE2& jobStartedRe() {
  static const RE2 re("Running job: (.+)$");
  return re;
}

// The first group is greedy: in "Job a completed with result: b completed with result: Failed" the
// name is "a completed with result: b" and the outcome "Failed".
const RE2& jobFinishedRe() {
  static const RE2 re(R"(Job (.+) completed with result: (\S+))");
  return re;
}

}  // namespace

// Matches anywhere in the line, so a leading timestamp does no harm. The finished pattern is tried
// before the started one, because a job whose own name holds "Running job: " would match both when
// it completes.
std::pair<LineKind, std::string> ParseLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (line.find("Listening for Jobs") != std::string_view::npos) {
    return {LineKind::LineConnected, ""};
  }
  std::string name, outcome;
  if (RE2::PartialMatch(line, jobFinishedRe(), &name, &outcome)) {
    return {LineKind::LineJobFinished,
            std::string(fleet::TrimSpace(name)) + " completed with result: " + outcome};
  }
  if (RE2::PartialMatch(line, jobStartedRe(), &name)) {
    std::string_view job = fleet::TrimSpace(name);
    // A name of nothing but spaces falls through to LineOther, so no job without a name is
    // announced.
    if (!job.empty()) return {LineKind::LineJobStarted, std::string(job)};
  }
  return {LineKind::LineOther, ""};
}

std::string lastLine(const std::vector<std::string>& tail) {
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    std::string_view l = fleet::TrimSpace(*it);
    if (!l.empty()) return std::string(l);
  }
  return "";
}

// False as well when err carries no APIError.
bool hasStatus(const base::Error& err, int status) {
  const fleet::APIError* e = base::As<fleet::APIError>(err);
  return e != nullptr && e->Status == status;
}

// Once GitHub has answered with a registration, a return that does not go through supervise
// deletes it first, so no runner stays listed without a process. The steps run cheapest to undo
// first: registration comes after the disk, the distribution and the directory are known to be
// good.
result Manager::incarnate(const base::Context& ctx, slot& s, target& t) {
  {
    // The previous runner's identity goes in the same locked step as the state change, so a reader
    // of the status does not see it under Provisioning. Counters and the last exit code stay.
    std::lock_guard lk(mu);
    setStateLocked(s, fleet::SlotState::Provisioning);
    s.st.RunnerName.clear();
    s.st.RunnerID = 0;
    s.st.PID = 0;
    s.st.CurrentJob.clear();
    s.killed = false;
  }
  s.tail.clear();

  if (auto [r, goOn] = checkDisk(ctx, s); !goOn) return r;

  auto dist = ws->EnsureDist(ctx, t.parsed);
  if (!dist) {
    noteRegistration(t, dist.error());
    // Tried again after the wait, which the event says, as nothing may say it would help.
    base::Duration delay = retryDelayFor(dist.error(), s.failures);
    if (delay <= base::Duration(0)) delay = backoffDelay(s.failures + 1);
    auto r = provisionFailed(
        ctx, s, "ensure runner distribution",
        base::Errorf("{}; trying again in {}", dist.error(), base::FormatDuration(delay)));
    // Set after provisionFailed, which writes s.retryDelay itself: the wait has to be the one the
    // message announced.
    s.retryDelay = delay;
    return r;
  }
  if (!dist->Warning.empty()) event(s.name, fleet::EventKind::Warning, dist->Warning);
  s.dist = dist->Dir;
  s.cameUp = false;
  // Unless a runner is started from it, the workspace hears that the distribution went unused.
  struct unusedUnlessStarted {
    fleet::Workspace& ws;
    // Refers to s.dist, which must therefore keep its value until this object is gone.
    const std::string& dir;
    bool started = false;
    ~unusedUnlessStarted() {
      if (!started) ws.DistUnused(dir);
    }
  } report{*ws, s.dist};

  auto dir = ws->PrepareSlot(dist->Dir, s.name);
  if (!dir) return provisionFailed(ctx, s, "prepare slot directory", dir.error());

  // Three random bytes make six hex digits, giving names such as mac-web-1-3fa09c, so that
  // successive runners of one slot can be told apart.
  auto hex = randomHex(3);
  if (!hex) return provisionFailed(ctx, s, "generate runner name", hex.error());
  const std::string runnerName = s.name + "-" + *hex;

  auto [labels, refusal] = registrationLabels(t);
  if (!refusal.empty()) {
    // A refusal is no failure: it posts a warning and recycles, with no error recorded and no
    // retry delay set.
    event(s.name, fleet::EventKind::Warning,
          "not registering a runner for " + t.name + ": " + refusal);
    setState(s, fleet::SlotState::Recycling);
    return resultRecycle;
  }

  fleet::JITRequest req{runnerName, std::move(labels), s.pool.RunnerGroupID, "_work"};
  {
    // GitHub may list the registration before it answers; the poll must not take it for a
    // leftover meanwhile.
    std::lock_guard lk(mu);
    s.registering = runnerName;
  }
  // Not ended by the stop: GitHub may register the runner however late it answers, and what it
  // registered is deleted below. Bounded so that the stop can still delete it in time.
  auto [jitCtx, cancelJit] = base::Context::WithTimeout(base::Context::Background(), jitTimeout);
  auto jit = gh->GenerateJITConfig(jitCtx, t.parsed, req);
  cancelJit();
  noteRegistration(t, jit ? base::Error() : jit.error());
  bool wasDraining = false;
  {
    // The name leaves s.registering and enters the status under one lock, so whoever holds mu
    // finds the new runner in one place or the other. The draining flag is read here too; a drain
    // that begins later is left to killIfDrainingLocked in supervise.
    std::lock_guard lk(mu);
    s.registering.clear();
    if (jit) {
      s.st.RunnerName = runnerName;
      s.st.RunnerID = jit->RunnerID;
      ++s.st.Incarnations;
      wasDraining = draining;
    }
  }
  if (!jit) return provisionFailed(ctx, s, "generate JIT config for " + runnerName, jit.error());

  event(s.name, fleet::EventKind::Provisioned,
        fmt::format("registered runner {} (id {}) with {}", runnerName, jit->RunnerID, t.name));

  if (ctx.Done()) {
    deleteRunner(s.name, t.parsed, jit->RunnerID);
    return resultShutdown;
  }

  if (wasDraining) {
    event(s.name, fleet::EventKind::Drain,
          fmt::format("discarding new runner {} for drain", runnerName));
    deleteRunner(s.name, t.parsed, jit->RunnerID);
    return resultRecycle;
  }

  auto proc = launcher->Start(ctx, *dir, jit->Encoded);
  if (!proc) {
    deleteRunner(s.name, t.parsed, jit->RunnerID);
    // During shutdown the failed start is not held against the distribution; report then says it
    // went unused.
    if (!ctx.Done()) {
      // Nothing runs, but RunnerFailed below is this distribution's report, and DistUnused must
      // not follow it.
      report.started = true;
      const std::string why = fmt::format("start runner {}: {}", runnerName, proc.error());
      if (std::string w = ws->RunnerFailed(s.dist, why); !w.empty()) {
        event(s.name, fleet::EventKind::Warning, w);
      }
    }
    return provisionFailed(ctx, s, "start runner " + runnerName, proc.error());
  }
  report.started = true;
  return supervise(ctx, s, t.parsed, *proc, jit->RunnerID);
}

// Sees a started runner to its end and picks the result in a fixed order: shutdown first, then a
// kill by the supervisor, then failure, then a completed job. The order matters because a runner
// stopped on purpose may exit with a code that would otherwise count as a failure.
result Manager::supervise(const base::Context& ctx, slot& s, const fleet::Target& t,
                          const std::shared_ptr<fleet::Process>& proc, int64_t runnerID) {
  std::string runnerName;
  {
    std::lock_guard lk(mu);
    s.proc = proc;
    s.st.PID = proc->PID();
    runnerName = s.st.RunnerName;
    // Checked under the lock that publishes the process: a drain that began after incarnate read
    // the flag had no process to stop yet.
    killIfDrainingLocked(s);
  }
  event(s.name, fleet::EventKind::Started,
        fmt::format("runner {} started (pid {})", runnerName, proc->PID()));

  // The slot's own thread reads the runner's lines until they end or the daemon shuts down; at
  // shutdown it stops the runner, then reads what the runner said while stopping.
  // A runner that has not listened for jobs by comeUpWait holds its slot for nothing: stopped.
  auto [upCtx, cancelUp] = base::Context::WithTimeout(ctx, comeUpWait);
  auto [jobStarted, jobsFinished] = consume(ctx, upCtx, s, *proc);
  // upCtx ends with ctx too, and a runner may exit before the limit, so all three are tested: the
  // time ran out, the daemon is still running and no listening line came. Read before cancelUp,
  // which ends upCtx by itself.
  const bool silent = !ctx.Done() && !s.cameUp && upCtx.Done();
  cancelUp();
  if (silent) {
    event(s.name, fleet::EventKind::Warning,
          fmt::format("runner {} did not listen for jobs within {}; stopping it", runnerName,
                      base::FormatDuration(comeUpWait)));
    stopProcess(s.name, proc);
    auto [late, cancel] = base::Context::WithTimeout(base::Context::Background(), lateOutputWait);
    // Reads what was said while stopping into s.tail, so the last output quoted below is the
    // newest.
    consume(late, late, s, *proc);
    cancel();
  }
  // Spans both the stop and the Wait below, and is ended by the reset once the process is gone.
  std::optional<longWait> stopping;
  if (ctx.Done()) {
    stopping.emplace(log, "stop runner",
                     std::vector<base::Attr>{{"slot", s.name}, {"pid", proc->PID()}}, stopNotice);
    stopProcess(s.name, proc);
    // Bounded of its own: a process the runner started may keep its output open.
    auto [late, cancel] = base::Context::WithTimeout(base::Context::Background(), lateOutputWait);
    auto [lateStart, lateFinished] = consume(late, late, s, *proc);
    cancel();
    // Added to the first call's findings, since consume reports what it saw itself: a job that
    // ends during the stop still counts.
    jobStarted = jobStarted || lateStart;
    jobsFinished += lateFinished;
  }
  fleet::Exit exit = proc->Wait();
  stopping.reset();

  bool wasKilled = false;
  {
    std::lock_guard lk(mu);
    // Read and cleared in the step that withdraws the process, so a kill is put down to this
    // runner and not to the next.
    wasKilled = s.killed;
    s.proc.reset();
    s.killed = false;
    s.st.PID = 0;
    s.st.CurrentJob.clear();
    s.st.LastExitCode = exit.Code;
  }
  std::string exitMsg = fmt::format("runner {} exited with code {}", runnerName, exit.Code);
  if (exit.Err) exitMsg += fmt::format(" (wait error: {})", exit.Err);
  event(s.name, fleet::EventKind::Exited, exitMsg);
  // The exit code now tells of the stop, not of the cause, so the failure names the silence
  // instead. The Exited event above keeps the code.
  if (silent) {
    exitMsg = fmt::format("runner {} did not listen for jobs within {}", runnerName,
                          base::FormatDuration(comeUpWait));
  }
  // A runner stopped on purpose says nothing of its distribution; one that ended by itself
  // before any job says it failed, before or after it listened for jobs.
  if (ctx.Done() || wasKilled) {
    // If it came up, consume has already reported the distribution through RunnerCameUp.
    if (!s.cameUp) ws->DistUnused(s.dist);
  } else if (!jobStarted && (exit.Err || exit.Code != 0 || jobsFinished == 0)) {
    std::string why = silent     ? exitMsg
                      : s.cameUp ? exitMsg + " after it listened for jobs, before any job"
                                 : exitMsg + " before it listened for jobs";
    if (std::string last = lastLine(s.tail); !last.empty()) why += "; last output: " + last;
    if (std::string w = ws->RunnerFailed(s.dist, why); !w.empty()) {
      event(s.name, fleet::EventKind::Warning, w);
    }
  }

  auto recycleStep = [&](std::string_view reason) {
    setState(s, fleet::SlotState::Recycling);
    std::string_view next = isDraining() ? "not replaced while draining" : "re-registering";
    event(s.name, fleet::EventKind::Recycled,
          fmt::format("runner {} {}; {}", runnerName, reason, next));
    return resultRecycle;
  };
  auto failureStep = [&](std::string message) {
    if (std::string last = lastLine(s.tail); !last.empty()) message += "; last output: " + last;
    recordFailure(s, message);
    deleteRunner(s.name, t, runnerID);
    return resultFailed;
  };

  if (ctx.Done()) {
    // A runner in the middle of a job keeps its registration: GitHub still reports on it.
    if (!jobStarted) {
      longWait w(log, "delete runner registration",
                 {{"slot", s.name}, {"runner_id", runnerID}, {"target", t.String()}}, stopNotice);
      deleteRunner(s.name, t, runnerID);
    }
    return resultShutdown;
  }
  if (wasKilled) {
    // A recycle starts the slot afresh.
    ws->DropSpare(s.name);
    if (jobsFinished == 0) deleteRunner(s.name, t, runnerID);
    return recycleStep("was killed by the supervisor");
  }
  if (silent || exit.Err || exit.Code != 0) return failureStep(exitMsg);
  // Without this, a runner that exits at once with code 0 would be replaced again and again with
  // no backoff.
  if (jobsFinished == 0) return failureStep(exitMsg + " without completing a job");
  // GitHub drops a just-in-time runner after its one job, so there is no registration to delete
  // here.
  return recycleStep("completed its job");
}

// Returns whether a job started and how many finished during this call alone. It ends when the
// stream does or when the context in use is done.
std::pair<bool, int64_t> Manager::consume(const base::Context& ctx, const base::Context& upCtx,
                                          slot& s, fleet::Process& proc) {
  bool jobStarted = false;
  int64_t jobsFinished = 0;
  std::shared_ptr<fleet::LineStream> lines = proc.Lines();
  // Chosen anew for each line: the first listening line sets s.cameUp, and from the next read on
  // the come-up limit no longer applies.
  while (auto line = lines->Next(s.cameUp ? ctx : upCtx)) {
    if (s.tail.size() >= tailSize) s.tail.erase(s.tail.begin());
    s.tail.push_back(*line);

    auto [kind, detail] = ParseLine(*line);
    switch (kind) {
      case LineKind::LineConnected: {
        std::string runnerName;
        {
          std::lock_guard lk(mu);
          setStateLocked(s, fleet::SlotState::Idle);
          s.st.CurrentJob.clear();
          runnerName = s.st.RunnerName;
        }
        event(s.name, fleet::EventKind::Connected,
              fmt::format("runner {} listening for jobs", runnerName));
        // A further listening line posts the event again but does not report the distribution
        // twice.
        if (!s.cameUp) {
          s.cameUp = true;
          // Pruning what the distribution replaced is disk work: off the slot's own thread.
          goBackground([this, name = s.name, dist = s.dist] {
            if (std::string w = ws->RunnerCameUp(dist); !w.empty()) {
              event(name, fleet::EventKind::Warning, w);
            }
          });
        }
        // The target may have been refused after this runner registered, so it is checked again
        // now that the slot is Idle.
        retireIfRefused(s);
        rebalance();
        // An idle runner's slot waits long for its next line: its deepest calls (the copy, the
        // registration) are behind it.
        base::host::ReleaseUnusedStack();
        break;
      }
      case LineKind::LineJobStarted: {
        {
          std::lock_guard lk(mu);
          setStateLocked(s, fleet::SlotState::Busy);
          s.st.CurrentJob = detail;
        }
        event(s.name, fleet::EventKind::JobStarted, "running job " + detail);
        noteJobStarted(s);
        if (!jobStarted) {
          goBackground([this, dist = s.dist] { ws->RunnerRanJob(dist); });
          // The next runner's copy is made while this one works.
          goBackground([this, name = s.name, dist = s.dist] { makeSpare(name, dist); });
        }
        jobStarted = true;
        break;
      }
      // The state stays Busy and the job stays named until the runner exits or listens again.
      case LineKind::LineJobFinished: {
        {
          std::lock_guard lk(mu);
          ++s.st.JobsCompleted;
        }
        event(s.name, fleet::EventKind::JobFinished, "job " + detail);
        ++jobsFinished;
        break;
      }
      case LineKind::LineOther:
        break;
    }
  }
  return {jobStarted, jobsFinished};
}

result Manager::provisionFailed(const base::Context& ctx, slot& s, std::string_view what,
                                const base::Error& err) {
  // An error that comes with the shutdown is not counted as the slot's failure.
  if (ctx.Done()) {
    log.Info("provisioning aborted by shutdown", {{"slot", s.name}, {"err", err}});
    return resultShutdown;
  }
  recordFailure(s, fleet::DescribeAPIError(base::Errorf("slot {}: {}: {}", s.name, what, err)));
  s.retryDelay = retryDelayFor(err, s.failures);
  // A 403 can be an auth error too and waits just as long, but only a 401 sets this flag.
  s.retryOnAcceptedToken = fleet::IsAuthError(err) && hasStatus(err, 401);
  const auto* api = base::As<fleet::APIError>(err);
  const bool limited =
      fleet::RateLimitReset(err).has_value() || (api != nullptr && api->RateLimited);
  {
    std::lock_guard lk(mu);
    // A limit said again right after an answer woke the slot is honoured to its end.
    s.retryOnAnswer = limited && !s.rateWoken;
    // Another kind of failure breaks the run of limits, so the next limit may again be cut short
    // by an answer.
    if (!limited) s.rateWoken = false;
  }
  return resultFailed;
}

// Limits are tested before auth errors, because GitHub may send a rate limit as a 403. Zero means
// the error asks for no wait of its own.
base::Duration Manager::retryDelayFor(const base::Error& err, int failures) const {
  if (auto reset = fleet::RateLimitReset(err)) return untilReset(*reset);
  if (const auto* e = base::As<fleet::APIError>(err); e != nullptr && e->RateLimited) {
    return rateLimitBackoff(failures + 1);
  }
  if (fleet::IsAuthError(err)) return authRetry;
  return base::Duration(0);
}

// Doubles from rateLimitWait: n = 1 waits it once, n = 3 four times, up to the cap. The cap is the
// larger of two settings, so it is not below the first wait, and the loop stops there, before a
// large n could overflow.
base::Duration Manager::rateLimitBackoff(int n) const {
  const base::Duration most = std::max(rateLimitWait, backoffMax);
  base::Duration d = rateLimitWait;
  for (int i = 1; i < n && d < most; ++i)
    d *= 2;
  return std::min(d, most);
}

// The extra second puts the retry after the reset instead of on it. A reset already past gives a
// negative time, which is raised to backoffBase; a distant one is cut to maxRateWait.
base::Duration Manager::untilReset(base::Time reset) const {
  base::Duration d = reset.Sub(now()) + std::chrono::seconds(1);
  if (d < backoffBase) return backoffBase;
  if (d > maxRateWait) return maxRateWait;
  return d;
}

}  // namespace skeldrin::supervisor
