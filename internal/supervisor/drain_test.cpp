/*
 * Runs a Manager against a fake launcher and a fake GitHub and follows drains from request to
 * resume. Retirement happens on background threads, so the tests wait for events and states before
 * they check what must not have happened, such as a stopped busy runner or a replacement. The
 * cases cover idle, busy and just started runners, refused and failed deletions, and a state file
 * that cannot be written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::StartsWith;

using Kind = fleet::EventKind;
using State = fleet::SlotState;

// The slot whose runner is p.
std::string slotOf(Manager& m, const std::shared_ptr<FakeProcess>& p) {
  // The slot is found by process id; "" means that no slot reports it yet, which lets callers
  // poll.
  for (const std::string& n : Access::slotNames(m)) {
    if (Access::slotStatus(m, n).PID == p->PID()) return n;
  }
  return "";
}

// The kind must be equal, while the text may stand anywhere in the message.
int countEventsContaining(const std::vector<fleet::Event>& ev, Kind kind, std::string_view part) {
  return static_cast<int>(std::count_if(ev.begin(), ev.end(), [&](const fleet::Event& e) {
    return e.Kind == kind && e.Message.find(part) != std::string::npos;
  }));
}

// One slot is idle and one busy, so a single drain shows both ways out: deregistered and stopped,
// or left to finish.
TEST_F(SupervisorTest, DrainStopsIdleRunnersAndLetsBusyOnesFinish) {
  build({makePool({"a/web"}, 2)});
  start();
  auto idle = launcher->Proc(0);
  auto busy = launcher->Proc(1);
  ASSERT_TRUE(idle && busy);
  idle->Emit("Listening for Jobs");
  busy->Emit("Listening for Jobs");
  busy->Emit("Running job: build");
  std::string idleSlot, busySlot;
  // Which slot got which process is not fixed, so both are looked up before their states are
  // compared.
  ASSERT_TRUE(waitFor([&] {
    idleSlot = slotOf(*m, idle);
    busySlot = slotOf(*m, busy);
    return !idleSlot.empty() && !busySlot.empty() && slotStatus(idleSlot).State == State::Idle &&
           slotStatus(busySlot).State == State::Busy;
  }));
  // Read before the drain, because a slot that stops for it clears its runner's name and id.
  const std::string idleName = slotStatus(idleSlot).RunnerName;
  const int64_t idleID = slotStatus(idleSlot).RunnerID;
  const int64_t busyID = slotStatus(busySlot).RunnerID;

  auto mode = m->Drain();
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_EQ(*mode, fleet::Mode::Draining);
  EXPECT_EQ(readState(), "{\"mode\":\"draining\"}\n");
  EXPECT_TRUE(findEvent(Kind::Drain,
                        "drain requested: no new runners; idle runners stop, busy runners finish "
                        "their job",
                        ""));
  ASSERT_TRUE(waitEvent(
      Kind::Drain, "deregistered idle runner " + idleName + " for drain; stopping it", idleSlot));
  ASSERT_TRUE(waitEvent(Kind::Recycled, "was killed by the supervisor; not replaced while draining",
                        idleSlot));
  ASSERT_TRUE(waitState(idleSlot, State::Stopped));
  EXPECT_TRUE(gh->WasDeleted(idleID));
  EXPECT_EQ(Access::mode(*m), fleet::Mode::Draining) << "a busy runner holds up the drain";
  EXPECT_EQ(busy->Stops(), 0);

  busy->Emit("Job build completed with result: Succeeded");
  busy->Exit(0);
  ASSERT_TRUE(waitFor([&] { return Access::mode(*m) == fleet::Mode::Drained; }));
  EXPECT_TRUE(
      findEvent(Kind::Recycled, "completed its job; not replaced while draining", busySlot));
  // The supervisor deletes only the runner it retires; the one that finished its job is never
  // deleted here.
  EXPECT_FALSE(gh->WasDeleted(busyID));
  EXPECT_EQ(launcher->Count(), 2u);

  ASSERT_TRUE(m->Resume().has_value());
  EXPECT_EQ(readState(), "{\"mode\":\"active\"}\n");
  EXPECT_TRUE(findEvent(Kind::Resume, "resumed: slots re-provision runners", ""));
  // Index 3 is the fourth launch: two from the start and one more for each slot after the resume.
  EXPECT_TRUE(launcher->Proc(3)) << "both slots provision again";
}

// Repeating a request must neither write the state file nor report an event.
TEST_F(SupervisorTest, DrainAndResumeAreIdempotent) {
  build({makePool({"a/web"}, 1)});
  ASSERT_TRUE(m->Resume().has_value());
  EXPECT_EQ(readState(), "<missing>") << "resuming an active fleet writes nothing";
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(m->Drain().has_value());
  // With the file gone, a second write would show, as it would bring the file back.
  fs::remove(fs::path(dataDir) / "state.json");
  auto mode = m->Drain();
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(readState(), "<missing>") << "a second drain writes nothing";
  EXPECT_EQ(countEventsContaining(events(), Kind::Drain, "drain requested"), 1);
}

// With no slots there is nothing to wait for, so the first answer is already Drained.
TEST_F(SupervisorTest, DrainWithoutSlotsIsDrainedAtOnce) {
  config::Config c = makeConfig({makePool({"a/web"}, 1)});
  c.Pools[0].Size = 0;
  build(c);
  auto mode = m->Drain();
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, fleet::Mode::Drained);
}

// The data directory is a regular file here, so creating the state directory fails. Drain saves
// first, hence the mode stays Active and no event is added.
TEST_F(SupervisorTest, DrainThatCannotWriteItsStateChangesNothing) {
  fs::create_directories(dataDir);
  const fs::path blocker = fs::path(dataDir) / "file";
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "x").has_value());
  config::Config c = makeConfig({makePool({"a/web"}, 1)});
  c.DataDir = blocker.string();
  build(c);
  size_t before = events().size();

  auto mode = m->Drain();
  ASSERT_FALSE(mode.has_value());
  EXPECT_THAT(mode.error().Text(),
              StartsWith("drain: create state dir: mkdir " + blocker.string()));
  EXPECT_EQ(Access::mode(*m), fleet::Mode::Active);
  EXPECT_EQ(events().size(), before);
}

// A 422 on deletion means the runner got a job between the idle check and the request. It must
// lose its killed mark, run to its end and not be replaced.
TEST_F(SupervisorTest, RunnerThatGitHubWillNotDeleteFinishesItsJob) {
  gh->onDelete = [](const fleet::Target&, int64_t) -> base::Status {
    return base::Fail(apiError(422, "DELETE", "/x", "runner is busy"));
  };
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  p->Emit("Listening for Jobs");
  ASSERT_TRUE(waitState("mac-web-1", State::Idle));
  const std::string name = slotStatus("mac-web-1").RunnerName;

  ASSERT_TRUE(m->Drain().has_value());
  ASSERT_TRUE(waitEvent(Kind::Drain,
                        "runner " + name +
                            " was just assigned a job (GitHub refused to delete it); letting it "
                            "finish, it will not be replaced",
                        "mac-web-1"));
  EXPECT_FALSE(Access::killed(*m, "mac-web-1"));
  EXPECT_EQ(p->Stops(), 0);

  p->Emit("Running job: build");
  p->Emit("Job build completed with result: Succeeded");
  p->Exit(0);
  ASSERT_TRUE(waitFor([&] { return Access::mode(*m) == fleet::Mode::Drained; }));
  EXPECT_EQ(launcher->Count(), 1u);
}

// Both kinds of failure leave the runner running and are retried, after 5s for a server error and
// 5min for denied access. The resume comes during that pause, so the retry must give up and keep
// the runner.
TEST_F(SupervisorTest, FailedDrainDeletionRetriesUntilResume) {
  struct Case {
    base::Error err;
    std::string suffix;
    base::Duration pause;
  };
  const std::vector<Case> cases = {
      {apiError(500, "DELETE", "/x", "boom"), "; retrying", 5s},
      {apiError(401, "DELETE", "/x", "Bad credentials"),
       "; GitHub denied access (check token permissions), runner left running; retrying in 5m",
       5min},
  };
  for (const Case& c : cases) {
    reset();
    gh->onDelete = [err = c.err](const fleet::Target&, int64_t) -> base::Status {
      return base::Fail(err);
    };
    auto p = startIdleOnX();
    ASSERT_TRUE(p);
    const fleet::Slot st = slotStatus("mac-fleet-1");

    ASSERT_TRUE(m->Drain().has_value());
    const std::string want = "drain: delete runner " + st.RunnerName + " (id " +
                             std::to_string(st.RunnerID) + "): " + c.err.Text() + c.suffix;
    ASSERT_TRUE(waitEvent(Kind::Error, want, "mac-fleet-1"));
    // The pause is requested after the event is reported, so seeing the event is not enough.
    ASSERT_TRUE(waitFor([&] { return !delays().empty(); }));
    EXPECT_EQ(delays().back(), c.pause);
    EXPECT_TRUE(Access::killed(*m, "mac-fleet-1")) << "the mark stays while it retries";

    // Once resumed, the slot of the runner on its way out is free to plan with.
    ASSERT_TRUE(m->Resume().has_value());
    // The runner serves a/x, yet while it is marked killed its slot can already be planned for
    // a/y.
    Access::setRuns(*m, "a/y", fleet::ActiveRuns{{}, 1, 0});
    ASSERT_EQ(Access::nextTarget(*m, "mac-fleet-1"), "a/y");
    // Ends the pause. The retry finds the fleet no longer draining and takes the mark off before
    // asking GitHub again.
    release.Notify();
    ASSERT_TRUE(waitFor([&] { return !Access::killed(*m, "mac-fleet-1"); }));
    // The one failed attempt from before the resume; a second entry would mean the retry still
    // tried to delete.
    EXPECT_EQ(gh->Deleted().size(), 1u);
    EXPECT_EQ(p->Stops(), 0);
    EXPECT_EQ(slotStatus("mac-fleet-1").State, State::Idle);
    // The runner stays where it was, and so does the plan for it.
    EXPECT_EQ(Access::nextTarget(*m, "mac-fleet-1"), "");
    // The planner must see the slot as idle on a/x again, not as free for a/y.
    auto in = Access::allocInput(*m, 0);
    ASSERT_EQ(in.Slots.size(), 1u);
    EXPECT_EQ(in.Slots[0].Phase, alloc::Phase::Idle);
    EXPECT_EQ(in.Slots[0].Target, "a/x");
  }
}

// The drain begins inside the launch itself. The runner must still be retired, and the event calls
// it "new" where the pass over idle runners would say "idle".
TEST_F(SupervisorTest, RunnerStartedWhileTheDrainBeganIsRetired) {
  launcher->onStart = [this](FakeProcess&) {
    auto mode = m->Drain();
    EXPECT_TRUE(mode.has_value());
  };
  build({makePool({"a/web"}, 1)});
  start();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  const std::string name = gh->JITs()[0].second.Name;
  ASSERT_TRUE(waitEvent(Kind::Drain, "deregistered new runner " + name + " for drain; stopping it",
                        "mac-web-1"));
  ASSERT_TRUE(waitFor([&] { return Access::mode(*m) == fleet::Mode::Drained; }));
  // Exactly one stop, although the drain and the start of the runner overlap.
  EXPECT_EQ(p->Stops(), 1);
  EXPECT_TRUE(gh->WasDeleted(101));
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
