#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Kind = fleet::EventKind;
using State = fleet::SlotState;

int countLogs(LogCapture& logs, std::string_view part) {
  auto l = logs.Lines();
  return static_cast<int>(std::count_if(
      l.begin(), l.end(), [&](const std::string& x) { return x.find(part) != std::string::npos; }));
}

int countEvents(const std::vector<fleet::Event>& ev, Kind kind, std::string_view message) {
  return static_cast<int>(std::count_if(ev.begin(), ev.end(), [&](const fleet::Event& e) {
    return e.Kind == kind && e.Message == message;
  }));
}

fleet::WorkflowRun run(int64_t id, std::string status, std::string repo = "") {
  fleet::WorkflowRun w;
  w.ID = id;
  w.Status = std::move(status);
  w.Repo = std::move(repo);
  return w;
}

TEST(NextTick, FoldsTicksMissedByALongPass) {
  const base::SteadyTime start{};
  const base::Duration period = 15s;
  struct Case {
    base::Duration now;    // since start
    base::Duration wait;   // until the tick
    base::Duration after;  // the tick after it, since start
  };
  // The next tick is due 15 s after the start.
  const Case cases[] = {
      {3s, 12s, 30s},  // on time
      {15s, 0s, 30s},  // exactly due
      {16s, 0s, 30s},  // one tick missed: taken at once, the schedule keeps its beat
      {61s, 0s, 75s},  // four ticks fell due during the pass: one pass, not four
  };
  for (const Case& c : cases) {
    auto [wait, after] = nextTick(start + period, start + c.now, period);
    EXPECT_EQ(wait, c.wait) << c.now.count();
    EXPECT_EQ(after - start, c.after) << c.now.count();
  }
}

TEST(NextTick, HugePeriodsHoldAtTheEndOfTheClock) {
  const base::SteadyTime now = std::chrono::steady_clock::now();
  const base::SteadyTime end = base::SteadyTime::max();
  const base::Duration huge = base::Duration::max();
  struct Case {
    base::SteadyTime next;
    base::SteadyTime now;
    base::Duration period;
    base::Duration wait;
    base::SteadyTime after;
  };
  const Case cases[] = {
      {end, now, huge, end - now, end},     // the first tick, a whole period away
      {now - 1s, now, huge, 0s, end},       // due: the tick after it never comes
      {now + 1s, now, end - now, 1s, end},  // the tick after it lies past the end
      {end - 3s, end - 1ns, 2s, 0s, end},   // ticks missed up to the end
  };
  for (const Case& c : cases) {
    auto [wait, after] = nextTick(c.next, c.now, c.period);
    EXPECT_EQ(wait, c.wait);
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(SupervisorTest, PollIntervalPastTheClocksRangeDoesNotSpin) {
  for (int64_t secs : {int64_t{10'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(secs);
    reset();
    config::Config c = makeConfig({makePool({"a/web"}, 1)});
    c.PollSeconds = secs;  // as Load would refuse it, but held all the same
    EXPECT_EQ(pollIntervalFor(c), base::Duration::max());
    build(c);
    start();
    ASSERT_FALSE(pollDelays().empty());
    EXPECT_GT(pollDelays().front(), std::chrono::hours(24 * 365)) << "the next pass waits";
  }
}

TEST_F(SupervisorTest, PollFailuresAreReportedOncePerMessage) {
  struct Case {
    std::string name;
    std::string key;
    std::function<void(FakeGitHub&, base::Error)> fail;
    std::function<void(FakeGitHub&)> succeed;
    std::string prefix;  // of the reported text, before the cause
  };
  const std::vector<Case> cases = {
      {"runners", "runners:a/web",
       [](FakeGitHub& g, base::Error e) { g.SetRunners("a/web", base::Fail(e)); },
       [](FakeGitHub& g) {
         g.SetRunners("a/web",
                      std::vector<fleet::RemoteRunner>{{7, "mac-web-1-aaaaaa", "Linux", "online"}});
       },
       "list runners for a/web: "},
      {"runs", "runs:a/web",
       [](FakeGitHub& g, base::Error e) { g.SetRuns("a/web", base::Fail(e)); },
       [](FakeGitHub& g) {
         g.SetRuns("a/web", fleet::ActiveRuns{{run(1, "queued")}, 1, 0});
       },
       "list active runs for a/web: "},
  };
  for (const Case& c : cases) {
    reset();
    build({makePool({"a/web"}, 1)});
    auto clock = useClock(t0);
    const auto bg = base::Context::Background();

    c.succeed(*gh);
    Access::pollOnce(*m, bg);
    const auto goodPool = Access::pools(*m).at(0);
    const auto goodRuns = Access::runsByRepo(*m);

    const base::Error boom = apiError(500, "GET", "/repos/a/web/x", "boom");
    const std::string first = c.prefix + boom.Text();
    c.fail(*gh, boom);
    for (int i = 0; i < 10; ++i) {
      clock->Advance(15s);
      Access::pollOnce(*m, bg);
    }
    EXPECT_EQ(Access::pollErrs(*m).at(c.key), first) << c.name;
    EXPECT_EQ(countEvents(events(), Kind::Error, first), 1) << c.name;
    EXPECT_EQ(countLogs(logs, R"js("msg":"poll failed (repeat)","err":")js" + first + "\""), 9)
        << c.name;

    // What was seen last stays; only the poll time moves on.
    auto pool = Access::pools(*m).at(0);
    EXPECT_EQ(pool.Runners, goodPool.Runners) << c.name;
    EXPECT_EQ(pool.LastPolled, clock->Now()) << c.name;
    EXPECT_EQ(Access::runsByRepo(*m).at("a/web").Runs, goodRuns.at("a/web").Runs) << c.name;
    EXPECT_EQ(Access::queued(*m, "a/web"), c.name == "runs" ? 1 : 0) << c.name;

    // A new message under the same key is news again.
    const base::Error other = apiError(502, "GET", "/repos/a/web/x", "bad gateway");
    c.fail(*gh, other);
    Access::pollOnce(*m, bg);
    EXPECT_EQ(countEvents(events(), Kind::Error, c.prefix + other.Text()), 1) << c.name;

    c.succeed(*gh);
    const size_t before = events().size();
    Access::pollOnce(*m, bg);
    EXPECT_FALSE(Access::pollErrs(*m).contains(c.key)) << c.name;
    EXPECT_TRUE(logs.Has(R"("msg":"poll recovered","key":")" + c.key + R"(","previous_err":")" +
                         c.prefix + other.Text()))
        << c.name;
    EXPECT_EQ(events().size(), before) << c.name << ": recovery posts no event";
  }
}

TEST_F(SupervisorTest, DeniedAccessIsWordedForPeopleInPollErrors) {
  build({makePool({"a/web"}, 1)});
  gh->SetRunners("a/web", base::Fail(apiError(401, "GET", "/repos/a/web/actions/runners", "Bad")));
  Access::pollOnce(*m, base::Context::Background());
  EXPECT_EQ(Access::pollErrs(*m).at("runners:a/web"),
            "GitHub denied access: list runners for a/web: github GET "
            "/repos/a/web/actions/runners: HTTP 401: Bad (check token permissions; re-run "
            "`skeldrin setup` to store a new token)");
}

// A rate limit whose end GitHub does not say (a secondary one) pauses the poll for a minute, then
// longer while it lasts, and for a minute again once a listing is answered.
TEST_F(SupervisorTest, ARateLimitOfUnknownEndPausesAMinuteAndBacksOff) {
  build({makePool({"a/web"}, 1), makePool({"b/api"}, 1)});
  auto clock = useClock(t0);
  const auto bg = base::Context::Background();
  const auto limited = base::Fail(apiError(403, "GET", "/repos/a/web/actions/runners",
                                           "You have exceeded a secondary rate limit", true));
  base::Time at = t0;
  for (base::Duration pause : {1min, 2min, 4min, 5min, 5min}) {
    gh->SetRunners("a/web", limited);
    gh->SetRunners("b/api", limited);
    Access::pollOnce(*m, bg);
    EXPECT_EQ(Access::pollPause(*m), at.Add(pause)) << "once for a pass that met it twice";
    at = at.Add(pause);
    clock->Set(at);
  }
  gh->SetRunners("a/web", fleet::RunnerList{});
  gh->SetRunners("b/api", fleet::RunnerList{});
  Access::pollOnce(*m, bg);
  gh->SetRunners("a/web", limited);
  Access::pollOnce(*m, bg);
  EXPECT_EQ(Access::pollPause(*m), at.Add(1min));
}

TEST_F(SupervisorTest, RateLimitPausesEveryPassUntilTheReset) {
  struct Case {
    base::Duration reset;  // from now
    base::Duration pause;
  };
  const Case cases[] = {
      {20min, 20min + 1s},
      {2s, 5s},  // at least the base delay
      {-1min, 5s},
      {2h, 1h},  // at most an hour
  };
  for (const Case& c : cases) {
    reset();
    build({makePool({"a/web"}, 1), makePool({"b/api"}, 1)});
    auto clock = useClock(t0);
    const auto bg = base::Context::Background();
    gh->SetRunners("a/web", base::Fail(apiError(403, "GET", "/repos/a/web/actions/runners",
                                                "API rate limit exceeded", true, t0.Add(c.reset))));

    Access::pollOnce(*m, bg);
    EXPECT_EQ(Access::pollPause(*m), t0.Add(c.pause));
    // The rest of the pass still runs.
    EXPECT_THAT(gh->RunnerCalls(), ElementsAre("a/web", "b/api"));
    EXPECT_THAT(gh->RunCalls(), ElementsAre("a/web", "b/api"));

    gh->ClearCalls();
    probe->diskErr = base::Error("statvfs: gone");
    clock->Set(t0.Add(c.pause - 1ns));
    Access::pollOnce(*m, bg);
    EXPECT_THAT(gh->RunnerCalls(), IsEmpty());
    EXPECT_THAT(gh->RunCalls(), IsEmpty());
    EXPECT_TRUE(logs.Has(R"("msg":"poll skipped: rate limited","until":)"));
    EXPECT_TRUE(Access::pollErrs(*m).contains("disk")) << "the disk is measured before the pause";

    clock->Set(t0.Add(c.pause));
    Access::pollOnce(*m, bg);
    EXPECT_THAT(gh->RunnerCalls(), ElementsAre("a/web", "b/api"));
  }
}

TEST_F(SupervisorTest, PolledRunnersAreCopiedSortedAndMarkedOurs) {
  build({makePool({"a/web"}, 2)});
  gh->SetRunners("a/web", std::vector<fleet::RemoteRunner>{
                              {5, "zed", "Linux", "online"},
                              {2, "mac-web-2-bbbbbb", "Linux", "offline", false, {"x", "y"}},
                              {3, "mac-web-9-cccccc", "Linux", "online"},  // another machine
                              {4, "mac-web-1", "Linux", "online"},         // no "-" after the slot
                              {1, "mac-web-1-aaaaaa", "Linux", "online", true},
                          });
  Access::pollOnce(*m, base::Context::Background());
  std::vector<std::tuple<std::string, bool, std::vector<std::string>>> got;
  const auto pools = Access::pools(*m);
  for (const fleet::RemoteRunner& r : pools.at(0).Runners)
    got.emplace_back(r.Name, r.Ours, r.Labels);
  using T = std::tuple<std::string, bool, std::vector<std::string>>;
  EXPECT_THAT(got, ElementsAre(T{"mac-web-1", false, {}}, T{"mac-web-1-aaaaaa", true, {}},
                               T{"mac-web-2-bbbbbb", true, {"x", "y"}},
                               T{"mac-web-9-cccccc", false, {}}, T{"zed", false, {}}));
}

TEST_F(SupervisorTest, RunsArePolledPerRepositoryAndKeepTheirRepo) {
  config::Pool org = makePool({"org:acme"}, 1);
  org.WatchRepos = std::vector<std::string>{"acme/web", "Acme/api", "acme/web"};
  build({org, makePool({"acme/web"}, 1)});
  gh->SetRuns("acme/web",
              fleet::ActiveRuns{{run(1, "queued"), run(2, "in_progress", "acme/other")}, 4, 1});
  Access::pollOnce(*m, base::Context::Background());

  // Each exact text once, in byte order.
  EXPECT_THAT(gh->RunCalls(), ElementsAre("Acme/api", "acme/web"));
  auto runs = Access::runsByRepo(*m);
  ASSERT_TRUE(runs.contains("acme/web"));
  EXPECT_EQ(runs["acme/web"].Runs.at(0).Repo, "acme/web") << "an empty repo is the polled one";
  EXPECT_EQ(runs["acme/web"].Runs.at(1).Repo, "acme/other");
  EXPECT_EQ(runs["acme/web"].QueuedTotal, 4);
  EXPECT_EQ(runs["acme/web"].InProgressTotal, 1);
  EXPECT_EQ(Access::queued(*m, "acme/web"), 4) << "demand follows the poll";
  EXPECT_EQ(Access::queued(*m, "org:acme"), 0) << "acme/web counts for its own target only";
}

TEST_F(SupervisorTest, PassCutShortByTheEndOfTheRunReportsNothing) {
  build({makePool({"a/web"}, 1), makePool({"b/api"}, 1)});
  gh->SetRunners("a/web", base::Fail(base::Error("context canceled")));
  gh->SetRuns("a/web", base::Fail(base::Error("context canceled")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Access::pollOnce(*m, ctx);
  EXPECT_THAT(gh->RunnerCalls(), ElementsAre("a/web")) << "the pass ends at the first failure";
  EXPECT_THAT(gh->RunCalls(), IsEmpty());
  EXPECT_TRUE(Access::pollErrs(*m).empty());
  EXPECT_TRUE(Access::pools(*m).at(0).LastPolled.IsZero());
  EXPECT_TRUE(events().empty());
}

TEST_F(SupervisorTest, PollLoopRunsAPassAtOnceAndOnePerTick) {
  build({makePool({"a/web"}, 1)});
  start();
  EXPECT_EQ(gh->RunCalls().size(), 1u) << "the first pass runs at start";
  ASSERT_TRUE(pollPass());
  ASSERT_TRUE(pollPass());
  EXPECT_EQ(gh->RunCalls().size(), 3u);
  // The first wait runs up to the tick one period after the start.
  ASSERT_FALSE(pollDelays().empty());
  EXPECT_LE(pollDelays().front(), Access::pollInterval(*m));
  EXPECT_GT(pollDelays().front(), base::Duration(0));
  stop();
  EXPECT_FALSE(runError());
}

// The watchdog over one idle runner (registration id 101) whose listing changes from pass to
// pass. offlineGrace is 120 s.
TEST_F(SupervisorTest, WatchdogStopsRunnersOfflineLongerThanTheGrace) {
  struct Step {
    base::Duration at;    // since the first pass
    std::string listing;  // "missing", "offline", "online", or "cut": missing from a listing
                          // that ends before the last runner
  };
  struct Case {
    std::string name;
    bool busy = false;
    base::Error deleteErr;
    std::vector<Step> steps;
    Kind kind = Kind::Killed;  // of the last step's event; none when message is empty
    std::string message;       // "<runner>" stands for the runner's name
  };
  const std::vector<Case> cases = {
      {"missing",
       false,
       {},
       {{0s, "missing"}, {120s, "missing"}, {130s, "missing"}},
       Kind::Killed,
       "offline on GitHub for 130s"},
      {"offline",
       false,
       {},
       {{0s, "offline"}, {130500ms, "offline"}},
       Kind::Killed,
       "offline on GitHub for 130s"},
      {"exactly the grace", false, {}, {{0s, "offline"}, {120s, "offline"}}, Kind::Killed, ""},
      {"online again starts over",
       false,
       {},
       {{0s, "offline"}, {60s, "online"}, {130s, "offline"}, {251s, "offline"}},
       Kind::Killed,
       "offline on GitHub for 121s"},
      {"busy", true, {}, {{0s, "offline"}, {500s, "offline"}}, Kind::Killed, ""},
      // Past the end of a cut listing it may well be online.
      {"missing from a cut listing",
       false,
       {},
       {{0s, "cut"}, {130s, "cut"}, {500s, "cut"}},
       Kind::Killed,
       ""},
      {"missing from a cut listing, then from a whole one",
       false,
       {},
       {{0s, "cut"}, {130s, "missing"}, {251s, "missing"}},
       Kind::Killed,
       "offline on GitHub for 121s"},
      {"just took a job",
       false,
       apiError(422, "DELETE", "/repos/a/web/actions/runners/101", "busy"),
       {{0s, "missing"}, {121s, "missing"}},
       Kind::Recycled,
       "runner <runner> was just assigned a job (GitHub refused to delete it); not stopping it"},
      {"deletion fails",
       false,
       apiError(500, "DELETE", "/repos/a/web/actions/runners/101", "boom"),
       {{0s, "offline"}, {121s, "offline"}},
       Kind::Error,
       "stop offline runner <runner>: delete registration 101: github DELETE "
       "/repos/a/web/actions/runners/101: HTTP 500: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.deleteErr) {
      gh->onDelete = [err = c.deleteErr](const fleet::Target&, int64_t) -> base::Status {
        return base::Fail(err);
      };
    }
    build({makePool({"a/web"}, 1)});
    auto clock = useClock(t0);
    start();
    auto p = launcher->Proc(0);
    ASSERT_TRUE(p);
    p->Emit("Listening for Jobs");
    ASSERT_TRUE(waitState("mac-web-1", State::Idle));
    if (c.busy) {
      p->Emit("Running job: build");
      ASSERT_TRUE(waitState("mac-web-1", State::Busy));
    }
    const std::string runner = slotStatus("mac-web-1").RunnerName;
    ASSERT_EQ(slotStatus("mac-web-1").RunnerID, 101);

    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      fleet::RunnerList list(
          std::vector<fleet::RemoteRunner>{{7, "someone-else", "Linux", "online"}});
      if (st.listing == "cut") {
        list.Cut = "the listing was cut after 20 pages (2000 runners)";
      } else if (st.listing != "missing") {
        list.push_back({101, runner, "Linux", st.listing});
      }
      gh->SetRunners("a/web", list);
      clock->Set(t0.Add(st.at));
      ASSERT_TRUE(pollPass());
      if (i + 1 < c.steps.size() || c.message.empty()) {
        EXPECT_FALSE(Access::killed(*m, "mac-web-1")) << "step " << i;
      }
    }
    if (c.message.empty()) {
      EXPECT_FALSE(gh->WasDeleted(101));
      EXPECT_EQ(p->Stops(), 0);
      EXPECT_FALSE(findEvent(Kind::Killed, "offline on GitHub"));
      continue;
    }
    std::string want = c.message;
    if (auto pos = want.find("<runner>"); pos != std::string::npos) want.replace(pos, 8, runner);
    ASSERT_TRUE(waitEvent(c.kind, want, "mac-web-1")) << want;
    EXPECT_TRUE(gh->WasDeleted(101)) << "deregistered before anything else";
    if (c.kind == Kind::Killed) {
      ASSERT_TRUE(waitEvent(Kind::Recycled, "runner " + runner + " was killed by the supervisor"));
      EXPECT_EQ(p->Stops(), 1);
      EXPECT_TRUE(launcher->Proc(1)) << "a fresh runner takes its place";
    } else {
      EXPECT_EQ(p->Stops(), 0);
      EXPECT_FALSE(Access::killed(*m, "mac-web-1"));
      EXPECT_EQ(slotStatus("mac-web-1").State, State::Idle);
    }
  }
}

// While the watchdog retires a runner its slot looks free, so the allocation may hand the slot
// to the pool's other target. When the runner stays after all, that hand-over goes too: else the
// other target's queued run would wait for a slot that never comes.
TEST_F(SupervisorTest, WatchdogThatKeepsTheRunnerLeavesNoAssignmentBehind) {
  struct Case {
    std::string name;
    int deleteStatus;  // of the one failed deletion; 0: the runner takes a job first
  };
  const Case cases[] = {{"deletion fails", 500}, {"just took a job", 422}, {"went busy", 0}};
  const fleet::ActiveRuns waiting{{run(1, "queued")}, 1, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto failures = std::make_shared<std::atomic<int>>(c.deleteStatus == 0 ? 0 : 1);
    gh->onDelete = [failures, status = c.deleteStatus](const fleet::Target&,
                                                       int64_t) -> base::Status {
      if (failures->fetch_sub(1) > 0) return base::Fail(apiError(status, "DELETE"));
      return {};
    };
    auto p = startIdleOnX();
    ASSERT_TRUE(p);

    const watchdogKill order = Access::markOffline(*m, "mac-fleet-1");
    Access::setRuns(*m, "a/y", waiting);
    ASSERT_EQ(Access::nextTarget(*m, "mac-fleet-1"), "a/y");
    if (c.deleteStatus == 0) {
      p->Emit("Running job: build");
      ASSERT_TRUE(waitState("mac-fleet-1", State::Busy));
    }
    Access::retireOffline(*m, order);

    EXPECT_EQ(p->Stops(), 0);
    EXPECT_FALSE(Access::killed(*m, "mac-fleet-1"));
    EXPECT_EQ(Access::nextTarget(*m, "mac-fleet-1"), "");
    auto in = Access::allocInput(*m, 0);
    ASSERT_EQ(in.Slots.size(), 1u);
    EXPECT_EQ(in.Slots[0].Phase, c.deleteStatus == 0 ? alloc::Phase::Busy : alloc::Phase::Idle);
    EXPECT_EQ(in.Slots[0].Target, "a/x");
    if (c.deleteStatus == 0) continue;

    // The next plan moves the idle runner over to the waiting run.
    Access::setRuns(*m, "a/y", waiting);
    ASSERT_TRUE(waitEvent(Kind::Recycled, "from a/x to a/y (demand there)", "mac-fleet-1"));
    ASSERT_TRUE(launcher->Proc(1));
    EXPECT_EQ(gh->JITs().back().first, "a/y");
  }
}

// Registrations listed for one target, and which of them a pass deletes.
TEST_F(SupervisorTest, PollDeletesOfflineLeftoversOfOursOnly) {
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  const fleet::Slot st = slotStatus("mac-web-1");
  ASSERT_EQ(st.RunnerID, 101);

  // The slot's own runner has not connected yet, so GitHub shows it offline.
  gh->SetRunners("a/web", std::vector<fleet::RemoteRunner>{
                              {101, st.RunnerName, "Linux", "offline"},
                              {11, "mac-web-1-aaaaaa", "Linux", "offline"},
                              {12, "mac-web-1-bbbbbb", "Linux", "online"},
                              {13, "mac-web-1-cccccc", "Linux", "offline", true},  // busy
                              {14, "mac-web-2-dddddd", "Linux", "offline"},        // no such slot
                              {15, "other-web-1-eeeeee", "Linux", "offline"},
                              {16, "mac-web-1", "Linux", "offline"},
                          });
  ASSERT_TRUE(pollPass());
  auto deleted = gh->Deleted();
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].id, 11);
  EXPECT_EQ(deleted[0].target, "a/web");
  EXPECT_EQ(countEvents(events(), Kind::Recycled,
                        "deleting 1 stale offline registration(s) of ours from a/web"),
            1);

  // A runner of ours that GitHub still showed online goes once it shows offline.
  gh->SetRunners("a/web", std::vector<fleet::RemoteRunner>{
                              {101, st.RunnerName, "Linux", "offline"},
                              {12, "mac-web-1-bbbbbb", "Linux", "offline"},
                          });
  ASSERT_TRUE(pollPass());
  deleted = gh->Deleted();
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[1].id, 12);
  EXPECT_EQ(p->Stops(), 0);
}

// A registration is on its way while GitHub already lists it: the slot's, not a leftover. One
// whose answer never arrived is a leftover.
TEST_F(SupervisorTest, RegistrationWithoutAnAnswerIsALeftover) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "timed out");
    reset();
    auto listed = std::make_shared<Gate>();
    auto answer = std::make_shared<Gate>();
    gh->onJIT = [this, listed, answer, answered](
                    const base::Context& ctx, const fleet::Target&,
                    const fleet::JITRequest& req) -> base::Result<fleet::JITConfig> {
      // GitHub has made the registration; its answer is still on its way.
      gh->SetRunners("a/web",
                     std::vector<fleet::RemoteRunner>{{555, req.Name, "Linux", "offline"}});
      listed->Open();
      if (!answer->Wait(ctx)) return base::Fail(base::ErrCanceled);
      if (!answered)
        return base::Fail(base::Errorf("github POST /x: {}", base::ErrDeadlineExceeded));
      return fleet::JITConfig{555, "jit-555"};
    };
    build({makePool({"a/web"}, 1)});
    start();
    ASSERT_TRUE(listed->Wait(base::Context::Background()));
    ASSERT_TRUE(pollPass());
    EXPECT_TRUE(gh->Deleted().empty()) << "deleted while it was being registered";

    answer->Open();
    if (answered) {
      ASSERT_TRUE(launcher->Proc(0));
      ASSERT_EQ(slotStatus("mac-web-1").RunnerID, 555);
    } else {
      ASSERT_TRUE(waitState("mac-web-1", State::Backoff));
    }
    ASSERT_TRUE(pollPass());
    EXPECT_EQ(gh->WasDeleted(555), !answered);
  }
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
