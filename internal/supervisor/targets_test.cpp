/*
 * Drives a Manager through fakes to check how demand decides which target a slot's runner serves.
 * A test builds pools, usually starts the Manager, feeds process output and run lists into it,
 * then waits for the events and slot states that follow. Output is handled on another thread, so
 * checks that depend on it wait first and read afterwards. The later tests skip parts of that path
 * and call single Manager steps through Access to reach orderings that a normal run rarely gives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::ElementsAre;

using Kind = fleet::EventKind;
using State = fleet::SlotState;

// Adds one in-progress run with ID 99 that must not count as queued. The total plays GitHub's own
// count: queuedRuns(2) is expected to give a demand of 2, and queuedRuns(1, 3) a demand of 3.
fleet::ActiveRuns queuedRuns(int listed, int64_t total = 0) {
  fleet::ActiveRuns r;
  for (int i = 0; i < listed; ++i) {
    fleet::WorkflowRun w;
    w.ID = i + 1;
    w.Status = "queued";
    r.Runs.push_back(w);
  }
  fleet::WorkflowRun running;
  running.ID = 99;
  running.Status = "in_progress";
  r.Runs.push_back(running);
  r.QueuedTotal = total;
  return r;
}

TEST_F(SupervisorTest, TargetsFollowTheConfiguration) {
  config::Pool org = makePool({"org:acme"}, 1);
  // Only Acme/web stays with org:acme: acme/api has a pool of its own and other/x has another
  // owner. Acme still matches acme, so letter case must not matter.
  org.WatchRepos = std::vector<std::string>{"Acme/web", "acme/api", "other/x"};
  config::Pool pub = makePool({"b/x", "b/y"}, 2);
  pub.PublicTargets = {"b/x", "b/y"};
  build({org, makePool({"acme/api"}, 2), pub});

  EXPECT_THAT(Access::targetRepos(*m, "org:acme"), ElementsAre("Acme/web"));
  EXPECT_THAT(Access::targetRepos(*m, "acme/api"), ElementsAre("acme/api"));
  auto pools = Access::pools(*m);
  ASSERT_EQ(pools.size(), 4u);
  // Three configured pools become four rows, one for each target. The public rows show size 0
  // although their pool was given size 2.
  const std::tuple<std::string, int64_t, std::string> want[] = {{"org:acme", 1, "private"},
                                                                {"acme/api", 2, "private"},
                                                                {"b/x", 0, "public"},
                                                                {"b/y", 0, "public"}};
  for (size_t i = 0; i < pools.size(); ++i) {
    EXPECT_EQ(pools[i].Target, std::get<0>(want[i]));
    EXPECT_EQ(pools[i].Size, std::get<1>(want[i]));
    EXPECT_EQ(pools[i].Trust, std::get<2>(want[i]));
  }
}

TEST_F(SupervisorTest, StartedJobsLowerTheQueuedInputUntilThePoll) {
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  Access::setRuns(*m, "a/web", queuedRuns(2));
  EXPECT_EQ(Access::allocInput(*m, 0).Targets.at(0).Queued, 2);
  EXPECT_FALSE(Access::allocInput(*m, 0).Targets.at(0).LastDemand.IsZero());

  p->Emit("Running job: one");
  // Queued is the polled 2 minus the jobs started since, so the first start gives 2 - 1 = 1. The
  // completion line further down must not change that sum.
  ASSERT_TRUE(waitFor([&] { return Access::allocInput(*m, 0).Targets.at(0).Queued == 1; }));
  p->Emit("Job one completed with result: Succeeded");
  p->Emit("Running job: two");
  ASSERT_TRUE(waitFor([&] { return Access::allocInput(*m, 0).Targets.at(0).Queued == 0; }));
  // A third start would make 2 - 3 = -1. The wait on the start counter comes first, because Queued
  // is already 0 and could not show that the line was handled.
  p->Emit("Running job: three");
  ASSERT_TRUE(waitFor([&] { return Access::started(*m, "a/web") == 3; }));
  EXPECT_EQ(Access::allocInput(*m, 0).Targets.at(0).Queued, 0) << "never below zero";
  EXPECT_EQ(Access::queued(*m, "a/web"), 2) << "the polled figure itself stays";

  // The next poll starts over from GitHub's figures; a larger reported total wins.
  Access::setRuns(*m, "a/web", queuedRuns(1, 3));
  // The three earlier starts no longer count after new figures arrive; if they did, this would be
  // 3 - 3 = 0.
  EXPECT_EQ(Access::allocInput(*m, 0).Targets.at(0).Queued, 3);
}

TEST_F(SupervisorTest, IdleRunnerMovesToATargetWithDemand) {
  build({makePool({"a/x", "a/y"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  EXPECT_EQ(gh->JITs()[0].first, "a/x");
  EXPECT_EQ(slotStatus("mac-fleet-1").Pool, "a/x");
  p->Emit("Listening for Jobs");
  ASSERT_TRUE(waitState("mac-fleet-1", State::Idle));
  // Copied before the move, because the events below name the old runner while the slot goes on to
  // register a new one.
  const std::string name = gh->JITs()[0].second.Name;

  Access::setRuns(*m, "a/y", queuedRuns(1));
  ASSERT_TRUE(waitEvent(Kind::Recycled, "moving idle runner " + name +
                                            " from a/x to a/y (demand there): deregistered, "
                                            "stopping it"));
  // Waiting for the second launch makes the later reads valid: by then the old process was stopped
  // and the second registration is in the list.
  ASSERT_TRUE(launcher->Proc(1));
  EXPECT_EQ(p->Stops(), 1);
  auto deleted = gh->Deleted();
  ASSERT_FALSE(deleted.empty());
  EXPECT_EQ(deleted[0].target, "a/x");
  EXPECT_EQ(deleted[0].id, 101);
  EXPECT_EQ(gh->JITs()[1].first, "a/y");
  EXPECT_EQ(slotStatus("mac-fleet-1").Pool, "a/y");
  EXPECT_TRUE(findEvent(Kind::Recycled, "runner " + name + " was killed by the supervisor"));
}

TEST_F(SupervisorTest, FailedMoveKeepsTheRunner) {
  struct Case {
    base::Error err;
    Kind kind;
    std::string message;  // "<runner>" stands for the runner's name
  };
  const std::vector<Case> cases = {
      {apiError(422, "DELETE", "/repos/a/x/actions/runners/101", "busy"), Kind::Recycled,
       "runner <runner> was just assigned a job in a/x (GitHub refused to delete it); not moving "
       "it"},
      {apiError(500, "DELETE", "/repos/a/x/actions/runners/101", "boom"), Kind::Error,
       "move runner <runner> from a/x to a/y: delete registration 101: github DELETE "
       "/repos/a/x/actions/runners/101: HTTP 500: boom"},
  };
  for (const Case& c : cases) {
    // Each case needs fresh fakes and a stopped Manager. The delete hook is then set before
    // start(), while no other thread can read it.
    reset();
    gh->onDelete = [err = c.err](const fleet::Target&, int64_t) -> base::Status {
      return base::Fail(err);
    };
    build({makePool({"a/x", "a/y"}, 1)});
    start();
    auto p = launcher->Proc(0);
    ASSERT_TRUE(p);
    std::string want = c.message;
    // The name exists only after registration, so it is filled in here; 8 is the length of the
    // placeholder.
    want.replace(want.find("<runner>"), 8, gh->JITs()[0].second.Name);

    // The demand is there before the runner connects, so its connected line plans the move
    // and no later allocation can plan it again.
    Access::setRuns(*m, "a/y", queuedRuns(1));
    p->Emit("Listening for Jobs");
    ASSERT_TRUE(waitEvent(c.kind, want, "mac-fleet-1")) << want;
    // A refused delete must undo the whole claim: the process runs on, the killed mark is cleared
    // and no next target remains.
    EXPECT_EQ(p->Stops(), 0);
    EXPECT_FALSE(Access::killed(*m, "mac-fleet-1"));
    EXPECT_EQ(Access::nextTarget(*m, "mac-fleet-1"), "");
    EXPECT_EQ(slotStatus("mac-fleet-1").State, State::Idle);
  }
}

TEST_F(SupervisorTest, MoveOfARunnerThatWentBusyIsDroppedQuietly) {
  build({makePool({"a/x", "a/y"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  p->Emit("Listening for Jobs");
  p->Emit("Running job: build");
  // The state turns busy before the event is written; count the events once it is there.
  ASSERT_TRUE(waitEvent(Kind::JobStarted, "running job build", "mac-fleet-1"));
  ASSERT_TRUE(waitState("mac-fleet-1", State::Busy));
  size_t before = events().size();

  // Sets the claim on a slot that is already busy, as if the job had arrived between planning and
  // moving. The move must notice this before it asks GitHub to delete anything.
  Access::stealNow(*m, "mac-fleet-1", "a/y");
  EXPECT_TRUE(gh->Deleted().empty());
  EXPECT_EQ(events().size(), before);
  EXPECT_FALSE(Access::killed(*m, "mac-fleet-1"));
  EXPECT_EQ(Access::nextTarget(*m, "mac-fleet-1"), "");
  EXPECT_EQ(p->Stops(), 0);
}

TEST_F(SupervisorTest, AcquireWhileDrainingGivesNoTarget) {
  build({makePool({"a/x", "a/y"}, 1)});
  ASSERT_TRUE(m->Drain().has_value());
  // A leftover assignment must not survive the drain. The Manager is not running here, so acquire
  // runs on the test's own thread and has to return without waiting.
  Access::setNext(*m, "mac-fleet-1", "a/y");
  auto [t, goOn] = Access::acquire(*m, base::Context::Background(), "mac-fleet-1");
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(goOn);
  EXPECT_EQ(Access::nextTarget(*m, "mac-fleet-1"), "");
}

TEST_F(SupervisorTest, BlockedTargetsAreLeftOutOfTheAllocation) {
  build({makePool({"a/x", "a/y"}, 1)});
  Access::setTargetPublic(*m, "a/x", true, true, "refused");
  auto in = Access::allocInput(*m, 0);
  ASSERT_EQ(in.Targets.size(), 1u);
  EXPECT_EQ(in.Targets[0].Name, "a/y");

  // An assignment made before the block is dropped; the slot then waits for the next plan.
  Access::setNext(*m, "mac-fleet-1", "a/x");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  target* got = nullptr;
  // acquire blocks until the slot gets a target, so it needs its own thread. That thread writes
  // got, which is read only after the join.
  std::jthread slotTask([&, ctx = ctx] { got = Access::acquire(*m, ctx, "mac-fleet-1").first; });
  // Recycling shows that acquire has dropped a/x and is waiting. Without this wait the demand
  // update could come before the drop.
  ASSERT_TRUE(waitState("mac-fleet-1", State::Recycling));
  EXPECT_EQ(Access::nextTarget(*m, "mac-fleet-1"), "");
  Access::setRuns(*m, "a/y", {});  // any demand update re-plans
  slotTask.join();
  cancel();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name, "a/y");
  EXPECT_EQ(Access::curTarget(*m, "mac-fleet-1"), "a/y");
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
