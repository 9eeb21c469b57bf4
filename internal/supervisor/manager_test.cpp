/*
 * Checks how the manager is built, recovers from a crash, drains, parks slots, records events and
 * stops, with fakes for GitHub, the workspace, the launcher and the host probe. What the
 * constructor reads, such as the memory size or the state file, has to be set before build;
 * scripted listings have to be set before the step that asks for them. Some tests run the whole
 * supervisor with start and stop, while others call a single step through Access on a manager that
 * is not running. Results are read from events, slot status, logs and the calls the fakes
 * recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <future>
#include <set>

#include "internal/base/file.h"
#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Kind = fleet::EventKind;
using State = fleet::SlotState;

// The seats are mac-fleet-1 from the first pool, then mac-fleet-1 and mac-fleet-2 from the second.
// The repeated name is skipped, which leaves one seat of each pool.
TEST_F(SupervisorTest, DuplicateSlotNameKeepsTheFirstSeat) {
  // Two shared pools both name their seats "mac-fleet-N"; validation would refuse this file.
  config::Config c;
  c.NamePrefix = "mac";
  c.DataDir = dataDir;
  c.Pools = std::vector<config::Pool>{makePool({"a/x", "a/y"}, 1), makePool({"b/x", "b/y"}, 2)};
  EXPECT_FALSE(c.Validate().has_value());
  build(c);

  EXPECT_THAT(Access::slotNames(*m), ElementsAre("mac-fleet-1", "mac-fleet-2"));
  // The targets logged are those of the second pool, which shows that the later seat was the one
  // dropped.
  EXPECT_TRUE(
      logs.Has(R"("msg":"duplicate slot name; skipping","slot":"mac-fleet-1","pool":"b/x,b/y")"));
  // Duplicates are gone before capacity is planned, so 2 slots count and not the 3 seats in the
  // configuration.
  EXPECT_EQ(Access::capacity(*m).ConfiguredSlots, 2);
}

TEST_F(SupervisorTest, SlotsAreSortedByNameAndShowTheirSingleTarget) {
  build({makePool({"z/web"}, 2), makePool({"a/x", "a/y"}, 1), makePool({"org:acme"}, 1)});
  EXPECT_THAT(Access::slotNames(*m),
              ElementsAre("mac-acme-1", "mac-fleet-1", "mac-web-1", "mac-web-2"));
  EXPECT_EQ(slotStatus("mac-web-2").Pool, "z/web");
  EXPECT_EQ(slotStatus("mac-acme-1").Pool, "org:acme");
  // This pool has two targets, so there is no single one to show.
  EXPECT_EQ(slotStatus("mac-fleet-1").Pool, "");
  EXPECT_EQ(slotStatus("mac-web-1").State, State::Provisioning);
}

TEST_F(SupervisorTest, StartingDrainedStopsEverySlotUntilResume) {
  fs::create_directories(dataDir);
  // Written before build, because the constructor reads the mode.
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(dataDir) / "state.json", "{\"mode\":\"draining\"}\n"));
  probe->host.MemoryBytes = 2 * cap::GiB;  // below the reserve: one capacity warning
  build({makePool({"a/web"}, 1)});

  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  // The capacity warning comes first because the constructor plans capacity before it loads the
  // drain state.
  EXPECT_EQ(ev[0].Kind, Kind::Error);
  EXPECT_THAT(ev[0].Message, StartsWith("capacity warning: only 2 GB RAM"));
  EXPECT_EQ(ev[1].Kind, Kind::Drain);
  EXPECT_EQ(ev[1].Slot, "");
  EXPECT_EQ(ev[1].Message,
            "starting drained (" + dataDir + "/state.json); resume to provision runners");

  start();
  // Once the mode reads Drained, the next two checks do not wait: the slot must already be stopped
  // by then.
  ASSERT_TRUE(waitFor([&] { return Access::mode(*m) == fleet::Mode::Drained; }));
  EXPECT_EQ(slotStatus("mac-web-1").State, State::Stopped);
  EXPECT_EQ(launcher->Count(), 0u);

  ASSERT_TRUE(m->Resume().has_value());
  // Read without waiting: the new mode has to be on disk when Resume returns, or a restart would
  // come up drained again.
  EXPECT_EQ(readState(), "{\"mode\":\"active\"}\n");
  ASSERT_TRUE(waitEvent(Kind::Resume, "resumed: slots re-provision runners"));
  EXPECT_TRUE(launcher->Proc(0)) << "the slot provisions after the resume";
}

TEST_F(SupervisorTest, OverCapacityParksTheLastSeatsInConfigurationOrder) {
  probe->host.MemoryBytes = 16 * cap::GiB;  // memory allows 3 sessions
  build({makePool({"b/web"}, 3), makePool({"a/api"}, 7)});

  const std::string summary = "this computer supports 3 sessions (limited by memory)";
  const std::vector<std::string> parked = {"mac-web-1", "mac-web-2", "mac-web-3", "mac-api-1",
                                           "mac-api-2", "mac-api-3", "mac-api-4", "mac-api-5",
                                           "mac-api-6", "mac-api-7"};
  for (size_t i = 0; i < parked.size(); ++i) {
    // The pools are configured as three web seats and then seven api seats, so index 3 is the
    // first one parked. By name the api seats sort first; parking after the sort would keep
    // mac-api-1 to mac-api-3 and park every web seat.
    EXPECT_EQ(Access::parked(*m, parked[i]), i >= 3) << parked[i];
  }
  fleet::Slot st = slotStatus("mac-api-1");
  EXPECT_EQ(st.State, State::Stopped);
  EXPECT_EQ(st.LastError, "over capacity: " + summary);
  fleet::Slot kept = slotStatus("mac-web-3");
  EXPECT_EQ(kept.State, State::Provisioning);
  EXPECT_EQ(st.StateSince, kept.StateSince) << "parking keeps the start time";

  const std::string msg = "over capacity: 10 sessions configured but " + summary +
                          "; parked mac-api-1, mac-api-2, mac-api-3, mac-api-4, mac-api-5, "
                          "mac-api-6, mac-api-7. Lower pool sizes, or set capacity.overcommit "
                          "to run them anyway";
  auto cs = Access::capacity(*m);
  EXPECT_EQ(cs.MaxSlots, 3);
  EXPECT_EQ(cs.ConfiguredSlots, 10);
  EXPECT_EQ(cs.EffectiveSlots, 3);
  EXPECT_THAT(cs.Warnings, ElementsAre(msg));
  EXPECT_TRUE(findEvent(Kind::Error, msg));

  // A parked slot has no runner to recycle. The refusal is the provisioning error, although the
  // state in its text reads stopped.
  auto r = m->Recycle("mac-api-4", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), fleet::ErrSlotProvisioning));
  EXPECT_EQ(r.error().Text(), "recycle mac-api-4 (state stopped): slot is provisioning");

  start();
  // Index 2 is the third launch, so all three allowed slots have started a runner before the stop.
  ASSERT_TRUE(launcher->Proc(2));
  stop();
  EXPECT_EQ(launcher->Count(), 3u) << "parked slots never provision";
  // The stop must not wipe the reason a slot was parked.
  EXPECT_EQ(slotStatus("mac-api-7").LastError, "over capacity: " + summary);
  auto cleaned = ws->Cleaned();
  EXPECT_EQ(std::count(cleaned.begin(), cleaned.end(), "mac-api-1"), 0) << "parked: not cleaned";
}

TEST_F(SupervisorTest, OvercommitRunsEverySlotWithAWarning) {
  probe->host.MemoryBytes = 16 * cap::GiB;
  config::Config c = makeConfig({makePool({"a/api"}, 10)});
  // Capacity is optional and has to hold a value before Overcommit can be set through it.
  c.Capacity = config::Capacity{};
  c.Capacity->Overcommit = true;
  build(c);
  const std::string msg =
      "overcommitted: running 10 sessions but this computer supports 3 sessions (limited by "
      "memory)";
  auto cs = Access::capacity(*m);
  // All 10 slots stay in use although memory allows 3; the excess shows only as a warning.
  EXPECT_EQ(cs.EffectiveSlots, 10);
  EXPECT_TRUE(cs.Overcommit);
  EXPECT_THAT(cs.Warnings, ElementsAre(msg));
  EXPECT_TRUE(findEvent(Kind::Error, msg));
  for (const std::string& n : Access::slotNames(*m))
    EXPECT_FALSE(Access::parked(*m, n));
}

TEST_F(SupervisorTest, EventRingKeepsTheNewest500) {
  build({makePool({"a/web"}, 1)});
  // One event more than the ring holds, so event 1 drops out and the oldest left has number 2. Odd
  // numbers go to no slot, which is why event 501 has an empty one. Building must record no event
  // of its own, or the numbers would shift.
  for (int i = 1; i <= 501; ++i)
    m->RecordEvent(i % 2 ? "" : "mac-web-1", Kind::Network, "event " + std::to_string(i));
  auto ev = events();
  ASSERT_EQ(ev.size(), 500u);
  EXPECT_EQ(ev.front().Seq, 2);
  EXPECT_EQ(ev.front().Message, "event 2");
  EXPECT_EQ(ev.back().Seq, 501);
  EXPECT_EQ(ev.back().Slot, "");
  m->RecordEvent("", Kind::Warning, "one more");
  // Numbers go on from the last event and do not depend on how many the ring still holds.
  EXPECT_EQ(events().back().Seq, 502);
  EXPECT_TRUE(logs.Has(R"("level":"WARN","msg":"one more","event":"warning","slot":"","seq":502)"));
}

TEST_F(SupervisorTest, CrashRecoveryDeletesOnlyOurOfflineRegistrations) {
  build({makePool({"a/web"}, 2), makePool({"b/api"}, 1)});
  ws->reaped = {{"killed leftover runner group 77 (slot mac-web-1)"}, base::Error("ps: boom"), {}};
  // Only 11 and 15 may go: both are offline and carry the name of a configured slot. 12 is online,
  // 13 names a ninth seat in a pool of two, and 14 has another prefix.
  gh->SetRunners("a/web", std::vector<fleet::RemoteRunner>{
                              {11, "mac-web-1-aaaaaa", "Linux", "offline"},
                              {12, "mac-web-2-bbbbbb", "Linux", "online"},
                              {13, "mac-web-9-cccccc", "Linux", "offline"},
                              {14, "other-web-1-dddddd", "Linux", "offline"},
                              {15, "mac-web-2-eeeeee", "Linux", "offline"},
                          });
  // One target that cannot be listed must not keep the other from being cleaned up.
  gh->SetRunners("b/api", base::Fail(apiError(500, "GET", "/repos/b/api/actions/runners")));

  Access::recoverFromCrash(*m, base::Context::Background());

  auto deleted = gh->Deleted();
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].id, 11);
  EXPECT_EQ(deleted[1].id, 15);
  EXPECT_EQ(deleted[0].target, "a/web");

  std::vector<std::pair<Kind, std::string>> got;
  for (const fleet::Event& e : events())
    got.emplace_back(e.Kind, e.Message);
  // Compares the whole list in order, so an extra event fails the test as much as a missing one.
  EXPECT_THAT(
      got,
      ElementsAre(
          // GitHub's listings come before the reaping, which asks them which runners run a job.
          std::pair{Kind::Error,
                    std::string("startup: list runners for b/api to remove stale registrations: "
                                "github GET /repos/b/api/actions/runners: HTTP 500: boom")},
          std::pair{Kind::Killed, std::string("killed leftover runner group 77 (slot mac-web-1)")},
          std::pair{Kind::Error, std::string("reap orphaned runners: ps: boom")},
          std::pair{Kind::Recycled,
                    std::string("startup: deleting 2 stale offline registration(s) of ours from "
                                "a/web")}));
}

// Runners an earlier daemon left: one GitHub lists running a job keeps its slot until it ends;
// one it lists idle is killed. Without GitHub's listing neither is known idle: both are kept,
// and the first poll that lists no job of theirs ends the wait.
TEST_F(SupervisorTest, CrashRecoveryKeepsTheRunnersGitHubListsRunningAJob) {
  build({makePool({"a/web"}, 2)});
  const auto bg = base::Context::Background();
  ws->orphans = {"mac-web-1", "mac-web-2"};
  // The last value in each row says whether GitHub shows the runner in a job.
  gh->SetRunners("a/web", std::vector<fleet::RemoteRunner>{
                              {11, "mac-web-1-aaaaaa", "Linux", "online", true},
                              {12, "mac-web-2-bbbbbb", "Linux", "online", false},
                          });
  Access::recoverFromCrash(*m, bg);
  EXPECT_TRUE(Access::orphan(*m, "mac-web-1"));
  EXPECT_FALSE(Access::orphan(*m, "mac-web-2"));
  EXPECT_EQ(ws->orphans, std::set<std::string>{"mac-web-1"});

  // The job ends: the runner goes, then its registration, and the slot takes runners again.
  auto watched =
      std::async(std::launch::async, [&] { return Access::watchOrphan(*m, bg, "mac-web-1"); });
  ASSERT_TRUE(testsupport::process::Eventually(
      [&] { return Access::slotStatus(*m, "mac-web-1").State == fleet::SlotState::Busy; }, 10s));
  // The id comes from the listing, matched there by the slot name at the start of the runner's
  // name.
  EXPECT_EQ(Access::slotStatus(*m, "mac-web-1").RunnerID, 11);
  EXPECT_EQ(watched.wait_for(100ms), std::future_status::timeout);
  // Reaped before the notify, so that when the watch looks again it finds the runner gone.
  ws->ReapOrphan("mac-web-1");
  release.Notify();
  EXPECT_TRUE(watched.get());
  ASSERT_EQ(gh->Deleted().size(), 1u);
  EXPECT_EQ(gh->Deleted()[0].id, 11);
  EXPECT_EQ(Access::slotStatus(*m, "mac-web-1").State, fleet::SlotState::Provisioning);

  // A second manager on the same fakes, this time with a listing that fails. Neither runner is
  // known to be idle, so both are kept.
  build({makePool({"a/web"}, 2)});
  auto clock = useClock(t0);
  ws->orphans = {"mac-web-1", "mac-web-2"};
  gh->SetRunners("a/web", base::Fail(apiError(500, "GET", "/repos/a/web/actions/runners")));
  Access::recoverFromCrash(*m, bg);
  EXPECT_TRUE(Access::orphan(*m, "mac-web-1"));
  EXPECT_TRUE(Access::orphan(*m, "mac-web-2"));
  watched =
      std::async(std::launch::async, [&] { return Access::watchOrphan(*m, bg, "mac-web-2"); });
  ASSERT_TRUE(testsupport::process::Eventually(
      [&] { return Access::slotStatus(*m, "mac-web-2").State == fleet::SlotState::Busy; }, 10s));
  // A poll that fails leaves it unknown; one that lists another slot's job only ends this wait.
  clock->Set(t0.Add(1min));
  Access::pollOnce(*m, bg);
  release.Notify();
  // A failed poll says nothing about the job, so the watch has to go on.
  EXPECT_EQ(watched.wait_for(300ms), std::future_status::timeout);
  // The listing now succeeds and has no runner of mac-web-2, which counts as no job. The watch
  // returns and that orphan goes, while the one in mac-web-1 stays because nothing watches it
  // here.
  gh->SetRunners("a/web", std::vector<fleet::RemoteRunner>{
                              {11, "mac-web-1-aaaaaa", "Linux", "online", true},
                          });
  clock->Set(t0.Add(2min));
  Access::pollOnce(*m, bg);
  release.Notify();
  EXPECT_TRUE(watched.get());
  EXPECT_EQ(ws->orphans, std::set<std::string>{"mac-web-1"});
}

TEST_F(SupervisorTest, CrashRecoveryIsQuietWhenTheRunEnds) {
  build({makePool({"a/web"}, 1)});
  gh->SetRunners("a/web", base::Fail(base::Error("context canceled")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the recovery starts: the failed listing is then part of the stop and must not
  // be reported as an error.
  cancel();
  Access::recoverFromCrash(*m, ctx);
  EXPECT_TRUE(events().empty());
}

TEST_F(SupervisorTest, RunCleansEverySlotAndStopsThemAtTheEnd) {
  build({makePool({"a/web"}, 2)});
  start();
  // Waits for the second launch, so both slots have a runner when the stop comes.
  ASSERT_TRUE(launcher->Proc(1));
  stop();
  EXPECT_FALSE(runError());
  EXPECT_EQ(slotStatus("mac-web-1").State, State::Stopped);
  EXPECT_EQ(slotStatus("mac-web-2").State, State::Stopped);
  auto cleaned = ws->Cleaned();
  // The slots run side by side, so the order in which they were cleaned is not fixed.
  std::sort(cleaned.begin(), cleaned.end());
  EXPECT_THAT(cleaned, ElementsAre("mac-web-1", "mac-web-2"));
  // Both slots serve the same repository, hence one pool and one target.
  EXPECT_TRUE(logs.Has("\"msg\":\"supervisor starting\",\"slots\":2,\"pools\":1,\"targets\":1"));
  EXPECT_TRUE(logs.Has("\"msg\":\"supervisor stopped\""));
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
