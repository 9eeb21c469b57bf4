/*
 * Checks the fleet snapshot that Status returns, and the slot and run totals that summarize
 * computes. The fixture builds a manager from pool settings, gh supplies scripted GitHub answers,
 * and Access reaches the manager's private methods so that a test can run one poll or put a slot
 * in a given state. A typical test sets up answers or slots, polls if it needs to, then compares
 * the snapshot with exact values. Most of them never start the fleet's loop, so nothing changes
 * between those steps; the drain test does start it and has to wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/fleet/status_json.h"
#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Kind = fleet::EventKind;
using State = fleet::SlotState;

// Repo stays unset here. The ordering test expects it to be filled in after a poll with the
// repository the run was listed under.
fleet::WorkflowRun run(int64_t id, base::Time created, std::string status = "queued") {
  fleet::WorkflowRun w;
  w.ID = id;
  w.CreatedAt = created;
  w.Status = std::move(status);
  return w;
}

TEST_F(SupervisorTest, SnapshotBeforeAnyPoll) {
  build({makePool({"a/web"}, 2), makePool({"b/x", "b/y"}, 2)});
  useClock(t0);
  fleet::Status st = m->Status();

  EXPECT_FALSE(st.Host.empty());
  EXPECT_EQ(st.Version, fleet::Version);
  EXPECT_FALSE(st.StartedAt.IsZero());
  EXPECT_EQ(st.Now, t0);
  EXPECT_EQ(st.Mode, fleet::Mode::Active);
  // In order: slots, idle, busy, unhealthy, queued runs, running runs, then the job and failure
  // totals. Two pools of two slots give four, and a slot that has not come up yet counts as
  // unhealthy.
  EXPECT_EQ(st.Summary, (fleet::Summary{4, 0, 0, 4, 0, 0, 0, 0})) << "provisioning is unhealthy";
  ASSERT_EQ(st.Slots.size(), 4u);
  // The shared pool's slots come first although its pool is configured second, so a position in
  // Slots says nothing about the order of the pools.
  EXPECT_EQ(st.Slots[0].Name, "mac-fleet-1");
  EXPECT_EQ(st.Slots[2].Name, "mac-web-1");
  EXPECT_EQ(st.Slots[2].Pool, "a/web");

  std::vector<std::pair<std::string, int64_t>> sizes;
  for (const fleet::PoolStatus& p : st.Pools) {
    sizes.emplace_back(p.Target, p.Size);
    EXPECT_THAT(p.Runners, IsEmpty()) << p.Target;
    EXPECT_TRUE(p.LastPolled.IsZero()) << p.Target;
    EXPECT_EQ(p.PollError, "") << p.Target;
  }
  using P = std::pair<std::string, int64_t>;
  // A pool with one target reports its configured size at once. Targets that share a pool start at
  // 0, because no slot serves them yet.
  EXPECT_THAT(sizes, ElementsAre(P{"a/web", 2}, P{"b/x", 0}, P{"b/y", 0}));
  EXPECT_THAT(st.Runs, IsEmpty());
  EXPECT_EQ(st.Capacity, Access::capacity(*m));
  EXPECT_EQ(st.Targets.at(0), (fleet::TargetStatus{"a/web", 0, 0, 0, "", false, ""}));

  // Empty lists reach the JSON as [] and not null.
  nlohmann::ordered_json j = fleet::ToJSON(st);
  const nlohmann::ordered_json empty = nlohmann::ordered_json::array();
  EXPECT_EQ(j["runs"], empty);
  EXPECT_EQ(j["events"], empty);
  EXPECT_EQ(j["lanURLs"], empty);
  EXPECT_EQ(j["pools"][0]["runners"], empty);
  EXPECT_EQ(j["capacity"]["warnings"], empty);
  EXPECT_EQ(j["summary"]["queuedRuns"], 0);
  EXPECT_EQ(j["mode"], "active");
  // Unlike the empty lists, an empty poll error is left out of the JSON object altogether.
  EXPECT_FALSE(j["pools"][0].contains("pollError"));
}

TEST_F(SupervisorTest, SnapshotShowsTheNewest200EventsNewestFirst) {
  build({makePool({"a/web"}, 1)});
  for (int i = 1; i <= 600; ++i)
    m->RecordEvent("", Kind::Network, "event " + std::to_string(i));
  auto ev = m->Status().Events;
  ASSERT_EQ(ev.size(), 200u);
  // Index 0 holds event 600 and index 199 holds event 401. Number and message agree only while
  // build records no event of its own before the loop.
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].Seq, 600 - static_cast<int64_t>(i));
    EXPECT_EQ(ev[i].Message, "event " + std::to_string(600 - i));
  }
}

TEST_F(SupervisorTest, SnapshotOrdersRunsByCreationThenIDAndSumsThem) {
  build({makePool({"a/x"}, 1), makePool({"b/y"}, 1)});
  const base::Time t1 = t0.Add(1min), t2 = t0.Add(2min);
  // The two numbers after the list are the reported totals of queued and of running runs. Here the
  // queued total (3) exceeds the one queued run listed, while the running total (0) is below the
  // one listed; b/y has it the other way round.
  gh->SetRuns("a/x", fleet::ActiveRuns{{run(9, t1, "in_progress"), run(5, t1)}, 3, 0});
  gh->SetRuns("b/y", fleet::ActiveRuns{{run(2, t2), run(7, t1), run(1, t0)}, 0, 2});
  Access::pollOnce(*m, base::Context::Background());

  fleet::Status st = m->Status();
  std::vector<std::pair<int64_t, std::string>> got;
  for (const fleet::WorkflowRun& w : st.Runs)
    got.emplace_back(w.ID, w.Repo);
  using R = std::pair<int64_t, std::string>;
  // Runs 5, 7 and 9 share t1, so their IDs decide, across repositories. Run 2 comes last despite
  // its low ID because it was created latest.
  EXPECT_THAT(got, ElementsAre(R{1, "b/y"}, R{5, "a/x"}, R{7, "b/y"}, R{9, "a/x"}, R{2, "b/y"}));
  // Per repository the larger of the listed runs and the reported total.
  EXPECT_EQ(st.Summary.QueuedRuns, 3 + 3);
  EXPECT_EQ(st.Summary.RunningRuns, 1 + 2);
  EXPECT_EQ(st.Targets.at(0).Queued, 3);
  EXPECT_EQ(st.Targets.at(1).Queued, 3);
}

TEST_F(SupervisorTest, TargetLastErrorPrefersPublicThenRegistrationThenPoll) {
  struct Case {
    bool pollFails;
    std::string registration;
    std::string public_;
    std::string want;  // "<poll>" stands for the pool's poll error
  };
  const Case cases[] = {
      {false, "", "", ""},
      {true, "", "", "<poll>"},
      {true, "slot mac-web-1: generate JIT config: boom", "",
       "slot mac-web-1: generate JIT config: boom"},
      {true, "slot mac-web-1: generate JIT config: boom", "a/web is a PUBLIC repository",
       "a/web is a PUBLIC repository"},
      {false, "", "a/web is a PUBLIC repository", "a/web is a PUBLIC repository"},
  };
  const base::Error runnersErr = apiError(500, "GET", "/repos/a/web/actions/runners", "down");
  const base::Error runsErr = apiError(502, "GET", "/repos/a/web/actions/runs", "gateway");
  // When both requests fail, the messages are joined with a semicolon, the runner listing before
  // the run listing.
  const std::string poll = "list runners for a/web: " + runnersErr.Text() +
                           "; list active runs for a/web: " + runsErr.Text();
  for (const Case& c : cases) {
    // Every row gets a newly built manager, so that an error noted for one row cannot decide the
    // next.
    reset();
    build({makePool({"a/web"}, 1)});
    if (c.pollFails) {
      gh->SetRunners("a/web", base::Fail(runnersErr));
      gh->SetRuns("a/web", base::Fail(runsErr));
    }
    Access::pollOnce(*m, base::Context::Background());
    if (!c.registration.empty()) Access::noteRegistration(*m, "a/web", base::Error(c.registration));
    if (!c.public_.empty()) Access::setTargetPublic(*m, "a/web", true, true, c.public_);

    fleet::Status st = m->Status();
    std::string want = c.want == "<poll>" ? poll : c.want;
    EXPECT_EQ(st.Targets.at(0).LastError, want) << c.want;
    // The precedence applies to the target's LastError alone: the pool goes on showing its poll
    // error even where a registration or public-repository message hides it there.
    EXPECT_EQ(st.Pools.at(0).PollError, c.pollFails ? poll : "") << c.want;
  }
}

TEST_F(SupervisorTest, PoolPollErrorFollowsTheWatchedRepositories) {
  config::Pool single = makePool({"a/web"}, 1);
  single.WatchRepos = std::vector<std::string>{"a/web", "a/docs"};
  config::Pool shared = makePool({"c/x", "c/y"}, 1);
  shared.WatchRepos = std::vector<std::string>{"c/x", "c/z"};
  build({single, shared});
  // Alphabetical on purpose of the check: the pool lists a/web before a/docs, so the expected text
  // can only come from the pool's own order.
  const std::string repos[] = {"a/docs", "a/web", "c/x", "c/z"};
  for (const std::string& r : repos)
    gh->SetRuns(r, base::Fail(base::Error(r + " down")));
  Access::pollOnce(*m, base::Context::Background());

  auto pools = m->Status().Pools;
  ASSERT_EQ(pools.size(), 3u);
  // A single-target pool shows every repository it watches, in the order it lists them; a
  // shared pool's target shows its own.
  EXPECT_EQ(pools[0].PollError,
            "list active runs for a/web: a/web down; list active runs for a/docs: a/docs down");
  EXPECT_EQ(pools[1].PollError, "list active runs for c/x: c/x down");
  // c/y is not watched, so it has no error. The failure of c/z, watched but not a target, appears
  // under neither target of the shared pool.
  EXPECT_EQ(pools[2].PollError, "");
}

TEST_F(SupervisorTest, SharedPoolSizeCountsServedAndAssignedSlots) {
  build({makePool({"a/x", "a/y"}, 4), makePool({"b/web"}, 3)});
  Access::placeSlot(*m, "mac-fleet-1", "a/x", "", State::Idle);
  Access::placeSlot(*m, "mac-fleet-2", "a/x", "", State::Busy);
  Access::placeSlot(*m, "mac-fleet-3", "a/x", "", State::Idle);
  Access::placeSlot(*m, "mac-fleet-4", "a/y", "", State::Busy);
  auto sizes = [&] {
    std::vector<int64_t> out;
    for (const fleet::PoolStatus& p : m->Status().Pools)
      out.push_back(p.Size);
    return out;
  };
  // Three slots serve a/x and one serves a/y, while b/web shows its configured 3 without any slot
  // placed there.
  EXPECT_THAT(sizes(), ElementsAre(3, 1, 3));

  // A runner moving from a/x to a/y counts for both until it has moved.
  Access::placeSlot(*m, "mac-fleet-3", "a/x", "a/y", State::Idle);
  // mac-fleet-3 is counted twice, so the shared sizes add up to 5 for a pool of 4 during the move.
  EXPECT_THAT(sizes(), ElementsAre(3, 2, 3));
  auto targets = m->Status().Targets;
  EXPECT_EQ(targets[0].Idle, 1) << "a slot on its way elsewhere is not idle here";
  EXPECT_EQ(targets[0].Busy, 1);
  EXPECT_EQ(targets[1].Idle, 0);
  EXPECT_EQ(targets[1].Busy, 1);
}

TEST_F(SupervisorTest, DrainedFleetSummaryCountsNothingAsRunning) {
  fs::create_directories(dataDir);
  // The file has to exist before build, since the manager takes up its saved drain mode when it is
  // created.
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(dataDir) / "state.json", "{\"mode\":\"draining\"}\n"));
  build({makePool({"a/web"}, 2)});
  start();
  ASSERT_TRUE(waitFor([&] { return m->Status().Mode == fleet::Mode::Drained; }));
  fleet::Status st = m->Status();
  // Stopped slots still count in the total of 2, but not as unhealthy.
  EXPECT_EQ(st.Summary, (fleet::Summary{2, 0, 0, 0, 0, 0, 0, 0}));
  for (const fleet::Slot& s : st.Slots)
    EXPECT_EQ(s.State, State::Stopped);
}

TEST(Summarize, CountsSlotsAndRuns) {
  auto slot = [](State st, int64_t jobs = 0, int64_t failures = 0) {
    fleet::Slot s;
    s.State = st;
    s.JobsCompleted = jobs;
    s.Failures = failures;
    return s;
  };
  // Backoff, Recycling and Provisioning make up the three unhealthy slots. The stopped slot adds
  // to the total and still brings in its 4 jobs and 1 failure.
  const std::vector<fleet::Slot> slots = {
      slot(State::Idle, 3),       slot(State::Busy, 1, 2), slot(State::Busy),
      slot(State::Backoff, 0, 5), slot(State::Recycling),  slot(State::Provisioning),
      slot(State::Stopped, 4, 1),
  };
  std::map<std::string, fleet::ActiveRuns> runs;
  runs["a/x"] = {{run(1, t0), run(2, t0), run(3, t0, "in_progress")}, 1, 5};
  runs["b/y"] = {{}, 4, 0};
  // Queued runs are max(2, 1) plus max(0, 4), running ones max(1, 5) plus 0. Jobs are 3 + 1 + 4
  // and failures 2 + 5 + 1, both 8.
  EXPECT_EQ(summarize(slots, runs), (fleet::Summary{7, 1, 2, 3, 2 + 4, 5 + 0, 8, 8}));
  EXPECT_EQ(summarize({}, {}), fleet::Summary{});
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
