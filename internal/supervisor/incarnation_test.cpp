/*
 * Drives a Manager over fakes of GitHub, the launcher, the workspace and the disk probe, and
 * checks how a slot goes from registration to recycle, failure or shutdown. A typical test
 * arranges the fakes, calls build and start, plays the runner through a FakeProcess with Emit and
 * Exit, and reads back events, slot status, registrations and retry delays. Table tests call reset
 * before each case, so that one case's fakes do not serve the next. The manager works on threads
 * of its own, so outcomes are awaited with waitFor, waitEvent or waitState before they are
 * compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using Kind = fleet::EventKind;
using State = fleet::SlotState;

// Keeps the order of the events, so a slot's history can be compared as a sequence without what
// other slots or the manager post in between.
std::vector<fleet::Event> slotEvents(const std::vector<fleet::Event>& all, const std::string& s) {
  std::vector<fleet::Event> out;
  for (const fleet::Event& e : all)
    if (e.Slot == s) out.push_back(e);
  return out;
}

// Follows one runner through a whole job and into its successor. The fakes hand out predictable
// numbers, runner ids from 101 and pids from 4000, which the expected messages rely on.
TEST_F(SupervisorTest, OneIncarnationFromRegistrationToRecycle) {
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  p->Emit("2024-05-01 10:00:00Z: Listening for Jobs");
  p->Emit("2024-05-01 10:00:01Z: Running job: build");
  p->Emit("2024-05-01 10:03:00Z: Job build completed with result: Succeeded");
  p->Exit(0);
  ASSERT_TRUE(launcher->Proc(1)) << "the slot registers a fresh runner";

  auto jits = gh->JITs();
  // At least two, not exactly two: the slot goes on working while the test looks.
  ASSERT_GE(jits.size(), 2u);
  const fleet::JITRequest& req = jits[0].second;
  EXPECT_EQ(jits[0].first, "a/web");
  // The six hex digits are the three random bytes incarnate adds to the slot's name.
  EXPECT_THAT(req.Name, MatchesRegex("mac-web-1-[0-9a-f]{6}"));
  EXPECT_NE(req.Name, jits[1].second.Name);
  EXPECT_THAT(req.Labels, ElementsAre("self-hosted", "fleet"));
  EXPECT_EQ(req.RunnerGroupID, 7);
  EXPECT_EQ(req.WorkFolder, "_work");
  auto starts = launcher->Starts();
  // The fake workspace joins slot name and distribution with "@", so this one string shows that
  // PrepareSlot got both and that the launcher got its result.
  EXPECT_EQ(starts[0].dir, "/slots/mac-web-1@/dist/v1");
  EXPECT_EQ(starts[0].encoded, "jit-101");

  const std::string n = req.Name;
  std::vector<std::pair<Kind, std::string>> got;
  for (const fleet::Event& e : slotEvents(events(), "mac-web-1"))
    got.emplace_back(e.Kind, e.Message);
  ASSERT_GE(got.size(), 8u);
  // Cut after the second runner's registration, the eighth event. Whether its start has been
  // posted by now is a matter of timing.
  got.resize(8);
  EXPECT_THAT(
      got,
      ElementsAre(
          std::pair{Kind::Provisioned, "registered runner " + n + " (id 101) with a/web"},
          std::pair{Kind::Started, "runner " + n + " started (pid 4000)"},
          std::pair{Kind::Connected, "runner " + n + " listening for jobs"},
          std::pair{Kind::JobStarted, std::string("running job build")},
          std::pair{Kind::JobFinished, std::string("job build completed with result: Succeeded")},
          std::pair{Kind::Exited, "runner " + n + " exited with code 0"},
          std::pair{Kind::Recycled, "runner " + n + " completed its job; re-registering"},
          std::pair{Kind::Provisioned,
                    "registered runner " + jits[1].second.Name + " (id 102) with a/web"}));
  // consume saw the job finish and the exit code was 0, so supervise took the recycle path, which
  // deletes nothing.
  EXPECT_FALSE(gh->WasDeleted(101)) << "a runner that completed its job is gone by itself";
  fleet::Slot st = slotStatus("mac-web-1");
  EXPECT_EQ(st.JobsCompleted, 1);
  EXPECT_EQ(st.Failures, 0);
  // Counted when GitHub answers, so the second runner is included although it has not done a job.
  EXPECT_EQ(st.Incarnations, 2);
}

// Exits that count as failures: the slot records why, quotes the last output, deletes the
// registration and backs off.
TEST_F(SupervisorTest, BadExitsAreFailuresWithTheLastOutput) {
  struct Case {
    std::vector<std::string> lines;
    int code;
    base::Error waitErr;
    std::string suffix;  // after "runner <name> exited with code "
  };
  // The first case fails despite code 0, because no job was finished. The second skips the blank
  // last line and trims the one before it. The third has no output, so nothing is quoted, and the
  // fourth fails by its wait error alone, its code being 0.
  const std::vector<Case> cases = {
      {{"Listening for Jobs"},
       0,
       {},
       "0 without completing a job; last output: Listening for Jobs"},
      {{"Listening for Jobs", "  boom happened  ", "   "}, 3, {}, "3; last output: boom happened"},
      {{}, 1, {}, "1"},
      {{"x"}, 0, base::Error("no child"), "0 (wait error: no child); last output: x"},
  };
  for (const Case& c : cases) {
    reset();
    // The callback holds its own copy of the case, so it does not depend on the table still being
    // there when a runner starts. The runner says its lines and exits as soon as it is started.
    launcher->onStart = [c](FakeProcess& p) {
      for (const std::string& l : c.lines)
        p.Emit(l);
      p.Exit(c.code, c.waitErr);
    };
    build({makePool({"a/web"}, 1)});
    start();
    // A recorded delay means the failure has been dealt with and the slot is backing off, so the
    // status read below no longer changes.
    ASSERT_TRUE(waitFor([&] { return delays().size() == 1; })) << c.suffix;
    const std::string name = gh->JITs()[0].second.Name;
    fleet::Slot st = slotStatus("mac-web-1");
    EXPECT_EQ(st.LastError, "runner " + name + " exited with code " + c.suffix);
    EXPECT_EQ(st.Failures, 1);
    EXPECT_EQ(st.LastExitCode, c.code);
    EXPECT_EQ(st.State, State::Backoff);
    // The first step of the ordinary backoff: a bad exit carries no API error that would choose
    // another wait.
    EXPECT_EQ(delays()[0], 5s);
    EXPECT_TRUE(gh->WasDeleted(101)) << c.suffix;
    EXPECT_TRUE(findEvent(Kind::Error, st.LastError, "mac-web-1"));
  }
}

// The workspace hears, once per hand-out, what became of the distribution: a runner from it came
// up, did not (its start failed, or it ended first, with why), or none was started from it.
TEST_F(SupervisorTest, TheWorkspaceHearsWhetherARunnerCameUp) {
  struct Case {
    std::string name;
    // Null leaves the fakes as reset made them; the same goes for onStart.
    std::function<void(FakeLauncher&, FakeGitHub&)> arrange;
    std::function<void(FakeProcess&)> onStart;
    // What is reported, from the runner's name.
    std::function<std::vector<std::string>(const std::string&)> reports;
  };
  const std::vector<Case> cases = {
      {"it listens for jobs and runs one", nullptr,
       [](FakeProcess& p) {
         p.Emit("Listening for Jobs");
         p.Emit("Running job: build");
         // Exit code 1 does not bring a "failed" report here: a job had started, so supervise does
         // not blame the distribution.
         p.Exit(1);
       },
       [](const std::string&) { return std::vector<std::string>{"up /dist/v1"}; }},
      {"it listens for jobs, then ends before any", nullptr,
       [](FakeProcess& p) {
         p.Emit("Listening for Jobs");
         p.Exit(1);
       },
       [](const std::string& n) {
         return std::vector<std::string>{
             "up /dist/v1", "failed /dist/v1: runner " + n +
                                " exited with code 1 after it listened for jobs, before any "
                                "job; last output: Listening for Jobs"};
       }},
      {"it ends first", nullptr,
       [](FakeProcess& p) {
         // Not a line ParseLine knows, so it changes no state, but it is kept in the tail and
         // quoted as the last output.
         p.Emit("libicu missing");
         p.Exit(1);
       },
       [](const std::string& n) {
         return std::vector<std::string>{
             "failed /dist/v1: runner " + n +
             " exited with code 1 before it listened for jobs; last output: libicu missing"};
       }},
      {"its start fails",
       [](FakeLauncher& l, FakeGitHub&) {
         // The runner is registered by then, which is why its name appears in the report although
         // no process ever ran.
         l.startErr = base::Error("exec run.sh: permission denied");
       },
       nullptr,
       [](const std::string& n) {
         return std::vector<std::string>{"failed /dist/v1: start runner " + n +
                                         ": exec run.sh: permission denied"};
       }},
      {"it says nothing past its time", [](FakeLauncher&, FakeGitHub&) {},
       [](FakeProcess& p) { p.Emit("starting the listener"); },
       [](const std::string& n) {
         // The fake does not exit by itself, so the come-up limit is what ends it. The report
         // names the silence and no exit code, as supervise replaces the message for a silent
         // runner.
         return std::vector<std::string>{"failed /dist/v1: runner " + n +
                                         " did not listen for jobs within 200ms; last output: "
                                         "starting the listener"};
       }},
      {"no runner is registered",
       [](FakeLauncher&, FakeGitHub& g) {
         // The distribution and slot directory were ready, but incarnate returns before Start, so
         // the guard object reports the distribution as unused.
         g.onJIT = [](const base::Context&, const fleet::Target&,
                      const fleet::JITRequest&) -> base::Result<fleet::JITConfig> {
           return base::Fail(base::Error("boom"));
         };
       },
       nullptr, [](const std::string&) { return std::vector<std::string>{"unused /dist/v1"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.arrange) c.arrange(*launcher, *gh);
    if (c.onStart) launcher->onStart = c.onStart;
    // The fake workspace's answer to a failure report. The manager must pass it on as an event,
    // which is checked at the end of the case.
    ws->failedWarning = "refused runner v1: its first runner did not come up";
    build({makePool({"a/web"}, 1)});
    // Past any start a case means to be slow; the silent one is stopped at it.
    Access::setComeUpWait(*m, c.name.starts_with("it says nothing") ? 200ms : 10min);
    start();
    ASSERT_TRUE(waitFor([&] { return !ws->Reports().empty(); }));
    // Read after the first report, when the first registration request has been made, even in the
    // case where GitHub refuses it.
    const std::string name = gh->JITs().empty() ? "" : gh->JITs()[0].second.Name;
    const std::vector<std::string> want = c.reports(name);
    // The first runner's reports; the slot goes on with others after it.
    auto first = [&] {
      std::vector<std::string> got = ws->Reports();
      if (got.size() > want.size()) got.resize(want.size());
      return got;
    };
    EXPECT_TRUE(waitFor([&] { return first().size() == want.size(); }));
    // In any order: "up" is reported from a background task and "failed" from the slot's thread,
    // so either may come first.
    EXPECT_THAT(first(), ::testing::UnorderedElementsAreArray(want));
    if (want.back().starts_with("failed ")) {
      EXPECT_TRUE(waitEvent(Kind::Warning, ws->failedWarning, "mac-web-1"))
          << "the workspace's warning is the slot's event";
    }
  }
}

// The wait after a failed registration depends on what GitHub said: a known reset, a limit without
// one, a denial, or something else that gets the ordinary backoff.
TEST_F(SupervisorTest, RegistrationFailuresPickTheirRetryDelay) {
  struct Case {
    std::string name;
    base::Error err;
    base::Duration delay;
  };
  // Traced through untilReset with the clock at t0: a reset ten minutes past gives -10min + 1s,
  // which is raised to the 5s base, and one three hours ahead gives 3h + 1s, which is cut to the
  // 1h cap. The plain 403 is not marked as a limit, so it gets the 5min of an auth error.
  const std::vector<Case> cases = {
      {"reset in 30 minutes", apiError(403, "POST", "/x", "rate limited", true, t0.Add(30min)),
       30min + 1s},
      {"reset passed", apiError(429, "POST", "/x", "rate limited", true, t0.Add(-10min)), 5s},
      {"reset in 3 hours", apiError(403, "POST", "/x", "rate limited", true, t0.Add(3h)), 1h},
      // A limit of unknown end (a secondary one) is waited out for at least a minute.
      {"rate limited without a reset", apiError(403, "POST", "/x", "rate limited", true), 1min},
      {"denied", apiError(403, "POST", "/x", "Forbidden"), 5min},
      {"server error", apiError(502, "POST", "/x", "Bad Gateway"), 5s},
  };
  for (const Case& c : cases) {
    reset();
    gh->onJIT = [err = c.err](const base::Context&, const fleet::Target&,
                              const fleet::JITRequest&) -> base::Result<fleet::JITConfig> {
      return base::Fail(err);
    };
    // No poll answers, which would end a rate limit's wait early: each wait lasts as chosen.
    gh->SetRunners("a/web", base::Fail(apiError(502, "GET", "/x", "Bad Gateway")));
    build({makePool({"a/web"}, 1)});
    // Fixed before start, so the first registration already sees this clock and both the delay and
    // the retry time can be compared exactly.
    Access::setNow(*m, [] { return t0; });
    start();
    ASSERT_TRUE(waitFor([&] { return delays().size() == 1; })) << c.name;
    EXPECT_EQ(delays()[0], c.delay) << c.name;
    EXPECT_EQ(slotStatus("mac-web-1").NextRetryAt, t0.Add(c.delay)) << c.name;
    // GitHub gave no runner id, so there is no registration to delete, and no process was started.
    EXPECT_TRUE(gh->Deleted().empty()) << c.name;
    EXPECT_EQ(launcher->Count(), 0u);
    // The error is also noted against the target, whose health then shows as failing.
    EXPECT_TRUE(Access::health(*m, "a/web").first);
  }
}

// A denied registration reads as a sentence with advice in the slot's status, while the GitHub
// error stays quoted in it with method, path and code.
TEST_F(SupervisorTest, DeniedRegistrationIsWordedForPeople) {
  gh->onJIT = [](const base::Context&, const fleet::Target&,
                 const fleet::JITRequest&) -> base::Result<fleet::JITConfig> {
    return base::Fail(apiError(403, "POST", "/repos/a/web/actions/runners/generate-jitconfig",
                               "Resource not accessible by integration"));
  };
  build({makePool({"a/web"}, 1)});
  start();
  ASSERT_TRUE(waitFor([&] { return delays().size() == 1; }));
  const std::string name = gh->JITs()[0].second.Name;
  const std::string want =
      "GitHub denied access: slot mac-web-1: generate JIT config for " + name +
      ": github POST /repos/a/web/actions/runners/generate-jitconfig: HTTP 403: Resource not "
      "accessible by integration (check token permissions; re-run `skeldrin setup` to store a new "
      "token)";
  EXPECT_EQ(slotStatus("mac-web-1").LastError, want);
  // The auth delay, not the 5s backoff: IsAuthError holds for this 403.
  EXPECT_EQ(delays()[0], 5min);
  auto [failing, lastErr] = Access::health(*m, "a/web");
  EXPECT_TRUE(failing);
  // The target's health is given GitHub's error itself, before provisionFailed adds the slot and
  // the step, so neither appears here.
  EXPECT_THAT(lastErr, StartsWith("GitHub denied access: github POST"));
}

// One failure for each of four steps around registration. They share the 5s backoff, since none of
// these errors comes from GitHub's API.
TEST_F(SupervisorTest, ProvisioningStepFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string lastError;  // "<runner>" stands for the runner's name
    bool registered;
  };
  // One byte under 35 GB fails the disk check, although the message rounds it to 35 GB. Only the
  // last case gets as far as a registration.
  const std::vector<Case> cases = {
      {"low disk", [this] { probe->SetFree(35 * cap::GB - 1); },
       "low disk space: 35 GB free, need 35 GB", false},
      {"disk unreadable", [this] { probe->diskErr = base::Error("statvfs /data: boom"); },
       "slot mac-web-1: measure free disk: statvfs /data: boom", false},
      {"slot directory", [this] { ws->prepareErr = base::Error("clone: no space"); },
       "slot mac-web-1: prepare slot directory: clone: no space", false},
      {"process start", [this] { launcher->startErr = base::Error("fork: boom"); },
       "slot mac-web-1: start runner <runner>: fork: boom", true},
  };
  for (const Case& c : cases) {
    reset();
    c.arrange();
    build({makePool({"a/web"}, 1)});
    start();
    ASSERT_TRUE(waitFor([&] { return delays().size() == 1; })) << c.name;
    std::string want = c.lastError;
    auto jits = gh->JITs();
    EXPECT_EQ(jits.size(), c.registered ? 1u : 0u) << c.name;
    // The start comes after the registration, so the failed start has to take the registration
    // back.
    if (c.registered) {
      // The 8 is the length of "<runner>".
      want.replace(want.find("<runner>"), 8, jits[0].second.Name);
      EXPECT_TRUE(gh->WasDeleted(101)) << c.name;
    }
    EXPECT_EQ(slotStatus("mac-web-1").LastError, want) << c.name;
    EXPECT_EQ(delays()[0], 5s) << c.name;
  }
}

// An old slot copy still being removed is free disk in a moment: it does not refuse a runner.
TEST_F(SupervisorTest, DiskCheckCountsSpaceStillBeingFreed) {
  probe->SetFree(35 * cap::GB - 1);
  // One byte is enough: 35 GB - 1 free and 1 being freed make exactly the 35 GB needed.
  ws->freeing = 1;
  build({makePool({"a/web"}, 1)});
  start();
  // A registration request shows that the disk check let the runner through, as the check comes
  // before it.
  ASSERT_TRUE(waitFor([&] { return gh->JITs().size() == 1; }));
  EXPECT_EQ(slotStatus("mac-web-1").LastError, "");
  EXPECT_THAT(delays(), IsEmpty());
  EXPECT_GE(ws->freeingAsked.load(), 1);
}

// Counting what is being freed walks the trees set aside: a disk with room enough is not asked.
TEST_F(SupervisorTest, DiskWithRoomDoesNotCountSpaceBeingFreed) {
  // Exactly the amount needed, so this also shows that the limit itself passes.
  probe->SetFree(35 * cap::GB);
  ws->freeing = 1;
  build({makePool({"a/web"}, 1)});
  start();
  ASSERT_TRUE(waitFor([&] { return gh->JITs().size() == 1; }));
  EXPECT_EQ(slotStatus("mac-web-1").LastError, "");
  EXPECT_EQ(ws->freeingAsked.load(), 0);
}

// A runner that takes a job has its slot's next copy made meanwhile, where the disk holds it and
// still passes the next runner's check; a runner that completes its job leaves it for the next.
TEST_F(SupervisorTest, SpareCopyWhileAJobRunsWhereTheDiskHoldsIt) {
  struct Case {
    std::string name;
    uint64_t free;
    uint64_t copy;
    bool spare;
  };
  // The check needs 35 GB after the copy. 36 GB less 1 GB leaves just that; one byte less does
  // not. In the last case the copy exceeds the free space, where an unsigned subtraction, 35 GB -
  // 36 GB, would wrap to a huge number and look like plenty.
  const std::vector<Case> cases = {
      {"room for the copy and the check", 36 * cap::GB, cap::GB, true},
      {"the copy would leave the check short", 36 * cap::GB - 1, cap::GB, false},
      {"the copy is larger than the free disk", 35 * cap::GB, 36 * cap::GB, false},
  };
  for (const Case& c : cases) {
    reset();
    probe->SetFree(c.free);
    ws->copyBytes = c.copy;
    build({makePool({"a/web"}, 1)});
    start();
    auto p = launcher->Proc(0);
    ASSERT_TRUE(p) << c.name;
    p->Emit("Listening for Jobs");
    // Awaited so that the listening line has been handled; otherwise an empty list of spares would
    // prove nothing about idle runners.
    ASSERT_TRUE(waitState("mac-web-1", State::Idle)) << c.name;
    EXPECT_THAT(ws->Spares(), IsEmpty()) << c.name << ": none for an idle runner";
    // The log outlives the cases: this case's line is one more.
    const auto shortNotes = [&] {
      return std::ranges::count_if(logs.Lines(), [](const std::string& l) {
        return l.find("no spare slot copy: the disk is short") != std::string::npos;
      });
    };
    const auto notesBefore = shortNotes();
    p->Emit("Running job: build");
    if (c.spare) {
      ASSERT_TRUE(waitFor([&] { return !ws->Spares().empty(); })) << c.name;
    } else {
      // The log line shows that the copy was decided against. An empty list alone could mean that
      // the background task had not run yet.
      ASSERT_TRUE(waitFor([&] { return shortNotes() > notesBefore; })) << c.name;
    }
    p->Emit("Job build completed with result: Succeeded");
    p->Exit(0);
    ASSERT_TRUE(launcher->Proc(1)) << c.name << ": the next runner starts either way";
    // Going without a spare is no failure of the slot.
    EXPECT_EQ(slotStatus("mac-web-1").Failures, 0) << c.name;
    if (c.spare) {
      // Exactly one: the second runner has been given no job, so it asks for none.
      EXPECT_THAT(ws->Spares(), ElementsAre("spare mac-web-1 /dist/v1")) << c.name;
    } else {
      EXPECT_THAT(ws->Spares(), IsEmpty()) << c.name;
    }
  }
}

// A warning from EnsureDist is posted as the slot's event and does not stop the slot: the runner
// still starts from the older distribution it names.
TEST_F(SupervisorTest, DistributionWarningIsPosted) {
  ws->onEnsure = [](const base::Context&, const fleet::Target&) -> base::Result<fleet::Dist> {
    return fleet::Dist{"/dist/old", "using runner 2.300.0 while 2.301.0 cannot be fetched"};
  };
  build({makePool({"a/web"}, 1)});
  start();
  ASSERT_TRUE(launcher->Proc(0));
  EXPECT_TRUE(findEvent(Kind::Warning, "using runner 2.300.0 while 2.301.0 cannot be fetched",
                        "mac-web-1"));
  EXPECT_EQ(launcher->Starts()[0].dir, "/slots/mac-web-1@/dist/old");
}

// A drain that begins while GitHub is still answering: the runner it registers must be deleted and
// not started. The gate holds the answer back until the drain is in force.
TEST_F(SupervisorTest, DrainDiscardsARunnerRegisteredMeanwhile) {
  auto registered = std::make_shared<Gate>();
  // Shared with the callback by value, so both ends stay valid however long the callback is kept.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  gh->onJIT = [registered, entered](const base::Context& ctx, const fleet::Target&,
                                    const fleet::JITRequest&) -> base::Result<fleet::JITConfig> {
    *entered = true;
    // Gives up when the request's own time limit ends, so a gate left closed does not hang the
    // slot.
    if (!registered->Wait(ctx)) return base::Fail(ctx.Err());
    return fleet::JITConfig{555, "jit"};
  };
  build({makePool({"a/web"}, 1)});
  start();
  // The drain has to come after the request. Begun earlier, it could keep the slot from
  // registering, and the path under test would not be reached.
  ASSERT_TRUE(waitFor([&] { return entered->load(); }));

  auto mode = m->Drain();
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_EQ(*mode, fleet::Mode::Draining);
  // Opened after Drain has returned, so incarnate reads the draining flag as set together with the
  // answer.
  registered->Open();

  const std::string name = gh->JITs()[0].second.Name;
  ASSERT_TRUE(waitEvent(Kind::Drain, "discarding new runner " + name + " for drain", "mac-web-1"));
  ASSERT_TRUE(waitFor([&] { return Access::mode(*m) == fleet::Mode::Drained; }));
  EXPECT_TRUE(gh->WasDeleted(555));
  EXPECT_EQ(launcher->Count(), 0u);
  fleet::Slot st = slotStatus("mac-web-1");
  EXPECT_EQ(st.State, State::Stopped);
  // incarnate had put name and id into the status before it discarded the runner; a stopped slot
  // must not go on showing them.
  EXPECT_EQ(st.RunnerName, "");
  EXPECT_EQ(st.RunnerID, 0);
  EXPECT_EQ(st.Failures, 0);
}

// At shutdown an idle runner's registration is deleted, while that of a runner in a job stays,
// since GitHub still reports on the job.
TEST_F(SupervisorTest, ShutdownDeletesRegistrationsOfRunnersWithoutAJob) {
  struct Case {
    std::vector<std::string> lines;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {{"Listening for Jobs"}, true},
      {{"Listening for Jobs", "Running job: long"}, false},
  };
  for (const Case& c : cases) {
    reset();
    build({makePool({"a/web"}, 1)});
    start();
    auto p = launcher->Proc(0);
    ASSERT_TRUE(p);
    for (const std::string& l : c.lines)
      p->Emit(l);
    // Waits until the last line has taken effect. Stopped sooner, the manager might not have read
    // that a job had started and would delete the registration.
    ASSERT_TRUE(waitFor(
        [&] { return slotStatus("mac-web-1").State == (c.deleted ? State::Idle : State::Busy); }));
    stop();
    EXPECT_FALSE(runError());
    EXPECT_EQ(p->Stops(), 1);
    EXPECT_EQ(gh->WasDeleted(101), c.deleted) << c.lines.back();
    fleet::Slot st = slotStatus("mac-web-1");
    EXPECT_EQ(st.State, State::Stopped);
    EXPECT_EQ(st.PID, 0);
    EXPECT_EQ(st.CurrentJob, "");
    // The stop ended the runner, and supervise looks at the shutdown before it looks at exit code
    // or jobs, so no failure is recorded.
    EXPECT_EQ(st.Failures, 0);
    EXPECT_EQ(launcher->Count(), 1u) << "nothing replaces it";
  }
}

TEST_F(SupervisorTest, WhatARunnerSaysWhileStoppingAtShutdownIsRead) {
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  p->Emit("Listening for Jobs");
  p->Emit("Running job: long");
  ASSERT_TRUE(waitFor([&] { return slotStatus("mac-web-1").State == State::Busy; }));
  // Said once the stop has begun, after the first consume call has returned, so the second call,
  // which has a time limit of its own, is the one to read it.
  p->SayWhenStopped({"Job long completed with result: Canceled"});
  stop();
  EXPECT_EQ(p->Stops(), 1);
  // The count comes from that late line; the job had not finished before the stop.
  EXPECT_EQ(slotStatus("mac-web-1").JobsCompleted, 1);
  EXPECT_TRUE(
      findEvent(Kind::JobFinished, "job long completed with result: Canceled", "mac-web-1"));
  EXPECT_FALSE(gh->WasDeleted(101)) << "a runner that took a job keeps its registration";
}

// Calls incarnate directly, without start, so that its result can be seen and no slot thread
// interferes.
TEST_F(SupervisorTest, RefusedTargetRegistersNothing) {
  build({makePool({"a/web"}, 1)});
  Access::setTargetPublic(*m, "a/web", true, true, "a/web lets outsiders run workflows");
  EXPECT_EQ(Access::incarnate(*m, base::Context::Background(), "mac-web-1", "a/web"),
            resultRecycle);
  EXPECT_TRUE(findEvent(Kind::Warning,
                        "not registering a runner for a/web: a/web lets outsiders run workflows",
                        "mac-web-1"));
  EXPECT_EQ(slotStatus("mac-web-1").State, State::Recycling);
  // The refusal is looked up before the request to GitHub, so nothing needs deleting.
  EXPECT_TRUE(gh->JITs().empty());
}

// The public label follows the pool's own labels and is decided for each target: b/app, which is
// not marked, goes without it.
TEST_F(SupervisorTest, PublicTargetsRegisterWithThePublicLabel) {
  build({makePool({"a/web"}, 1), makePool({"b/app"}, 1)});
  Access::setTargetPublic(*m, "a/web", true, false);
  EXPECT_THAT(Access::registrationLabels(*m, "a/web").first,
              ElementsAre("self-hosted", "fleet", "public"));
  EXPECT_THAT(Access::registrationLabels(*m, "b/app").first, ElementsAre("self-hosted", "fleet"));
}

TEST_F(SupervisorTest, RunnerThatConnectsForARefusedTargetIsRetired) {
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  // Marked once the process exists, so incarnate's own check has already let the runner through.
  // The listening line below is what makes the manager look again.
  Access::setTargetPublic(*m, "a/web", true, true, "refused");
  p->Emit("Listening for Jobs");
  const std::string name = gh->JITs()[0].second.Name;
  ASSERT_TRUE(waitEvent(Kind::Killed,
                        "retiring idle runner " + name + ": a/web failed the public repo checks",
                        "mac-web-1"));
  // A retired runner counts as killed by the supervisor, so the slot recycles instead of recording
  // a failure, and its next try is refused.
  ASSERT_TRUE(waitState("mac-web-1", State::Recycling));
  EXPECT_EQ(p->Stops(), 1);
  EXPECT_EQ(launcher->Count(), 1u) << "no runner registers for a refused target";
}

// Refreshes the disk reading by hand. The first failure posts an event, the same failure again
// goes to the log alone, and a good reading clears the error.
TEST_F(SupervisorTest, DiskRefreshReportsOncePerMessage) {
  build({makePool({"a/web"}, 1)});
  probe->diskErr = base::Error("statvfs: boom");
  Access::refreshDisk(*m);
  // The same message a second time, which is what makes it a repeat.
  Access::refreshDisk(*m);
  EXPECT_EQ(Access::pollErrs(*m).at("disk"), "measure free disk: statvfs: boom");
  int errors = 0;
  for (const fleet::Event& e : events())
    errors += e.Message == "measure free disk: statvfs: boom";
  // Two failed readings, one event: otherwise a lasting fault would push other events out of the
  // bounded buffer.
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(
      logs.Has(R"js("msg":"poll failed (repeat)","err":"measure free disk: statvfs: boom")js"));

  // An empty error makes the probe work again, so the next reading counts as a recovery and its
  // figure reaches the capacity.
  probe->diskErr = base::Error();
  probe->SetFree(123 * cap::GB);
  Access::refreshDisk(*m);
  EXPECT_TRUE(Access::pollErrs(*m).empty());
  EXPECT_TRUE(logs.Has(R"("msg":"poll recovered","key":"disk")"));
  EXPECT_EQ(Access::capacity(*m).Host.DiskFreeBytes, 123 * cap::GB);
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
