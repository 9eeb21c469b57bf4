/*
 * Tests a slot against fakes for the workspace, the launcher and GitHub: the backoff delays, a
 * recycle by hand from several states, and the notice of a slow stop. A test sets its hooks on the
 * fakes, calls build and start, and drives the runner by emitting the output lines that the slot
 * parses. The slot works in the background, so a test waits for a state, an event or a process
 * before it checks the results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

using Kind = fleet::EventKind;
using State = fleet::SlotState;

// A runner that connects, runs one job and exits cleanly.
void oneJob(FakeProcess& p) {
  p.Emit("Listening for Jobs");
  p.Emit("Running job: build");
  p.Emit("Job build completed with result: Succeeded");
  p.Exit(0);
}

// Each try fails in onEnsure, so the series runs without a reset. Eight free waits and a ninth
// that holds give nine delays; 160 s doubles to 320 s and is cut to 300 s.
TEST_F(SupervisorTest, BackoffDoublesUpToFiveMinutes) {
  ws->onEnsure = [](const base::Context&, const fleet::Target&) -> base::Result<fleet::Dist> {
    return base::Fail(base::Error("disk on fire"));
  };
  build({makePool({"a/web"}, 1)});
  Access::setNow(*m, [] { return t0; });
  setFreeWaits(8);
  start();

  ASSERT_TRUE(waitFor([&] { return delays().size() == 9; }));
  EXPECT_THAT(delays(), ElementsAre(5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s));
  ASSERT_TRUE(waitState("mac-web-1", State::Backoff));
  fleet::Slot st = slotStatus("mac-web-1");
  EXPECT_EQ(st.NextRetryAt, t0.Add(300s));
  EXPECT_EQ(st.Failures, 9);
  EXPECT_EQ(st.LastError,
            "slot mac-web-1: ensure runner distribution: disk on fire; trying again in 5m0s");
  EXPECT_TRUE(logs.Has(R"("msg":"slot backing off","slot":"mac-web-1","delay":"5m0s")"));
  EXPECT_TRUE(Access::health(*m, "a/web").first);
}

// Tries 1 and 2 fail and wait 5 s and 10 s. Try 3 runs a job to its end, which sets the streak to
// zero, so try 4 waits 5 s and not 20 s.
TEST_F(SupervisorTest, ARecycleRestartsTheBackoffSeries) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ws->onEnsure = [calls](const base::Context&, const fleet::Target&) -> base::Result<fleet::Dist> {
    int n = ++*calls;
    if (n == 3) return fleet::Dist{"/dist/v1", ""};
    return base::Fail(base::Error("flaky"));
  };
  launcher->onStart = oneJob;
  build({makePool({"a/web"}, 1)});
  setFreeWaits(2);
  start();

  ASSERT_TRUE(waitFor([&] { return delays().size() == 3; }));
  EXPECT_THAT(delays(), ElementsAre(5s, 10s, 5s));
  EXPECT_TRUE(findEvent(Kind::Recycled, "completed its job; re-registering"));
}

TEST_F(SupervisorTest, RecycleOfUnknownSlot) {
  build({makePool({"a/web"}, 1)});
  auto r = m->Recycle("nope", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), fleet::ErrUnknownSlot));
  EXPECT_EQ(r.error().Text(), "recycle \"nope\": unknown slot");
}

TEST_F(SupervisorTest, RecycleInBackoffRetriesAtOnce) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ws->onEnsure = [calls](const base::Context&, const fleet::Target&) -> base::Result<fleet::Dist> {
    if (++*calls == 1) return base::Fail(base::Error("first try fails"));
    return fleet::Dist{"/dist/v1", ""};
  };
  build({makePool({"a/web"}, 1)});
  // No free waits are set, so the slot stays in its first backoff until Recycle wakes it.
  start();
  ASSERT_TRUE(waitState("mac-web-1", State::Backoff));

  ASSERT_TRUE(m->Recycle("mac-web-1", false).has_value());
  EXPECT_TRUE(findEvent(
      Kind::Recycled, "manual recycle: retrying now instead of waiting out backoff", "mac-web-1"));
  ASSERT_TRUE(launcher->Proc(0));
  // The process has started but has not yet said that it listens, so the slot is still
  // Provisioning. Leaving Backoff has cleared NextRetryAt.
  EXPECT_EQ(slotStatus("mac-web-1").State, State::Provisioning);
  EXPECT_EQ(slotStatus("mac-web-1").NextRetryAt, base::Time());
  EXPECT_EQ(delays().size(), 1u);
}

// Without force the busy slot is refused and its runner left alone; with force the runner is
// killed and the slot starts a second one.
TEST_F(SupervisorTest, RecycleOfABusySlotNeedsForce) {
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  p->Emit("Listening for Jobs");
  p->Emit("Running job: build");
  ASSERT_TRUE(waitState("mac-web-1", State::Busy));

  auto r = m->Recycle("mac-web-1", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), fleet::ErrSlotBusy));
  EXPECT_EQ(r.error().Text(), "recycle mac-web-1 (job \"build\"): slot is running a job");
  EXPECT_EQ(p->Stops(), 0);

  // Read before the kill, so that the event is matched against the runner that was killed.
  const std::string runner = slotStatus("mac-web-1").RunnerName;
  ASSERT_TRUE(m->Recycle("mac-web-1", true).has_value());
  EXPECT_TRUE(findEvent(Kind::Killed, "manual recycle", "mac-web-1"));
  ASSERT_TRUE(waitEvent(Kind::Recycled,
                        "runner " + runner + " was killed by the supervisor; re-registering"));
  EXPECT_EQ(p->Stops(), 1);
  EXPECT_THAT(ws->Spares(), Contains("drop mac-web-1")) << "the next runner starts afresh";
  EXPECT_TRUE(gh->WasDeleted(101)) << "no job finished: the registration goes";
  ASSERT_TRUE(launcher->Proc(1));
  EXPECT_EQ(slotStatus("mac-web-1").Failures, 0);
}

// The finished job makes the difference from the forced recycle of a busy slot: registration 101
// is not deleted. The slot is Idle again, so force is not needed.
TEST_F(SupervisorTest, RecycleAfterAFinishedJobKeepsTheRegistration) {
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  p->Emit("Listening for Jobs");
  p->Emit("Running job: build");
  p->Emit("Job build completed with result: Succeeded");
  p->Emit("Listening for Jobs");
  // JobsCompleted is checked too, as the slot is also Idle before its first job.
  ASSERT_TRUE(waitFor([&] {
    fleet::Slot st = slotStatus("mac-web-1");
    return st.State == State::Idle && st.JobsCompleted == 1;
  }));

  ASSERT_TRUE(m->Recycle("mac-web-1", false).has_value());
  ASSERT_TRUE(waitEvent(Kind::Recycled, "was killed by the supervisor; re-registering"));
  ASSERT_TRUE(launcher->Proc(1));
  EXPECT_FALSE(gh->WasDeleted(101));
}

// The gate holds the slot in onEnsure, where there is no process to stop and no backoff to cut
// short, so even force is refused.
TEST_F(SupervisorTest, RecycleWhileProvisioningFails) {
  auto gate = std::make_shared<Gate>();
  ws->onEnsure = [gate](const base::Context& ctx,
                        const fleet::Target&) -> base::Result<fleet::Dist> {
    if (!gate->Wait(ctx)) return base::Fail(ctx.Err());
    return fleet::Dist{"/dist/v1", ""};
  };
  build({makePool({"a/web"}, 1)});
  start();
  ASSERT_TRUE(waitFor([&] { return ws->Ensures() == 1; }));
  auto r = m->Recycle("mac-web-1", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), fleet::ErrSlotProvisioning));
  EXPECT_EQ(r.error().Text(), "recycle mac-web-1 (state provisioning): slot is provisioning");
  // The gate is never opened: the stop cancels ctx, and Wait gives up with it.
  stop();
  EXPECT_EQ(slotStatus("mac-web-1").Failures, 0) << "a shutdown is not a failure";
  EXPECT_TRUE(logs.Has("\"msg\":\"provisioning aborted by shutdown\""));
}

// A step of the stop that waits long says what it waits on while it does, and how long it took.
TEST_F(SupervisorTest, AStopThatWaitsLongSaysOnWhat) {
  auto gate = std::make_shared<Gate>();
  // Waiting on the background context means the stop cannot cut the cleaning short; the slot goes
  // on only after gate->Open.
  ws->onClean = [gate](const std::string&) { gate->Wait(base::Context::Background()); };
  build({makePool({"a/web"}, 1)});
  Access::setStopNotice(*m, std::chrono::milliseconds(10));
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  p->Emit("Listening for Jobs");
  ASSERT_TRUE(waitState("mac-web-1", State::Idle));
  // stop blocks until the slot is cleaned, so it needs its own thread while the test reads the log
  // and opens the gate.
  std::jthread stopping([&] { stop(); });
  EXPECT_TRUE(waitFor([&] {
    return logs.Has(
        R"("msg":"stop is waiting","on":"clean slot directory","slot":"mac-web-1","after":"10ms")");
  })) << ::testing::PrintToString(logs.Lines());
  EXPECT_FALSE(logs.Has(R"("msg":"supervisor stopped")"));
  gate->Open();
  stopping.join();
  EXPECT_TRUE(
      logs.Has(R"("msg":"stop wait ended","on":"clean slot directory","slot":"mac-web-1")"));
  EXPECT_TRUE(logs.Has(R"("msg":"supervisor stopped")"));
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
