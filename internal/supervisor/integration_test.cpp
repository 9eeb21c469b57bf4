// The supervisor end to end against the fake GitHub API over HTTP on loopback, with in-process
// runner processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/github/client.h"
#include "internal/publicguard/publicguard.h"
#include "internal/supervisor/testutil.h"
#include "tests/support/github/fake_github.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Fake = testsupport::FakeGitHub;
using State = fleet::SlotState;

class OverHTTP : public SupervisorTest {
 protected:
  void SetUp() override {
    SupervisorTest::SetUp();
    ASSERT_TRUE(fake.Start());
  }
  void TearDown() override {
    SupervisorTest::TearDown();
    fake.Stop();
  }

  Fake fake;
};

TEST_F(OverHTTP, QueuedRunGetsARunnerThatPollingAndTheStatusSee) {
  config::Pool site = makePool({"acme/site"}, 1);
  site.PublicTargets = {"acme/site"};
  const config::Config cfg = makeConfig({makePool({"acme/web"}, 1), site});

  fake.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
  fake.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  fake.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
  fake.AddRun("acme/web", {.id = 7,
                           .name = "ci",
                           .title = "Fix the build",
                           .branch = "main",
                           .status = "queued",
                           .createdAt = "2024-05-01T12:00:00Z"});
  fake.AddRun("acme/site",
              {.id = 3, .name = "pages", .status = "queued", .createdAt = "2024-05-01T11:00:00Z"});

  auto client = github::New(fake.URL(), "tok");
  publicguard::Options opts;
  opts.OptedIn = [cfg](const fleet::Target& t) { return cfg.PublicOptedIn(t); };
  opts.RiskyAllowed = [cfg](std::string_view full) { return cfg.RiskyTriggersAllowed(full); };
  opts.Labels = [cfg](const fleet::Target& t) {
    auto l = cfg.LabelsFor(t);
    return std::vector<std::string>(l.begin(), l.end());
  };
  build(cfg, client);
  m->SetPublicGuard(AdaptGuard(
      publicguard::New(std::make_shared<publicguard::ClientAPI>(client), std::move(opts))));
  start();

  // Both targets get a runner registered at GitHub and started with GitHub's configuration.
  auto p0 = launcher->Proc(0);
  auto p1 = launcher->Proc(1);
  ASSERT_TRUE(p0 && p1);
  std::map<std::string, Fake::JITConfig> byTarget;
  for (const FakeLauncher::Started& s : launcher->Starts()) {
    auto jit = Fake::DecodeJITConfig(s.encoded);
    ASSERT_TRUE(jit) << s.encoded;
    byTarget[jit->name.substr(0, jit->name.rfind('-'))] = *jit;
  }
  ASSERT_EQ(byTarget.size(), 2u);
  EXPECT_THAT(byTarget["mac-web-1"].labels, ElementsAre("self-hosted", "fleet"));
  EXPECT_THAT(byTarget["mac-site-1"].labels, ElementsAre("self-hosted", "fleet", "public"));
  EXPECT_EQ(byTarget["mac-web-1"].runnerGroupID, 7);

  p0->Emit("Listening for Jobs");
  p1->Emit("Listening for Jobs");
  ASSERT_TRUE(waitState("mac-web-1", State::Idle));
  ASSERT_TRUE(waitState("mac-site-1", State::Idle));
  ASSERT_TRUE(fake.SetRunnerStatus("acme/web", byTarget["mac-web-1"].runnerID, "online", false));
  ASSERT_TRUE(fake.SetRunnerStatus("acme/site", byTarget["mac-site-1"].runnerID, "online", false));
  ASSERT_TRUE(pollPass());

  fleet::Status st = m->Status();
  EXPECT_EQ(st.Mode, fleet::Mode::Active);
  EXPECT_EQ(st.Summary.Idle, 2);
  EXPECT_EQ(st.Summary.QueuedRuns, 2);
  ASSERT_EQ(st.Pools.size(), 2u);
  const std::string names[] = {"mac-web-1", "mac-site-1"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const fleet::PoolStatus& pool = st.Pools[i];
    EXPECT_EQ(pool.PollError, "");
    EXPECT_FALSE(pool.LastPolled.IsZero());
    ASSERT_EQ(pool.Runners.size(), 1u);
    EXPECT_EQ(pool.Runners[0].ID, byTarget[names[i]].runnerID);
    EXPECT_EQ(pool.Runners[0].Name, slotStatus(names[i]).RunnerName);
    EXPECT_EQ(pool.Runners[0].Status, "online");
    EXPECT_TRUE(pool.Runners[0].Ours);
    EXPECT_EQ(st.Targets[i].Idle, 1);
    EXPECT_EQ(st.Targets[i].Queued, 1);
  }
  EXPECT_EQ(st.Pools[1].Trust, "public");
  EXPECT_FALSE(st.Targets[0].Public);
  EXPECT_EQ(st.Targets[0].PublicCheck, "");
  EXPECT_TRUE(st.Targets[1].Public);
  EXPECT_EQ(st.Targets[1].PublicCheck, "ok");
  std::vector<std::pair<int64_t, std::string>> runs;
  for (const fleet::WorkflowRun& r : st.Runs)
    runs.emplace_back(r.ID, r.Repo);
  using R = std::pair<int64_t, std::string>;
  EXPECT_THAT(runs, ElementsAre(R{3, "acme/site"}, R{7, "acme/web"}));
  EXPECT_EQ(st.Runs[1].Title, "Fix the build");

  // At shutdown the runners, which never took a job, leave no registration behind.
  stop();
  EXPECT_FALSE(runError());
  EXPECT_THAT(fake.Runners("acme/web"), IsEmpty());
  EXPECT_THAT(fake.Runners("acme/site"), IsEmpty());
}

// A runner killed together with the previous daemon still shows online when the next one starts,
// and a registration answered after the client's time-out is never known by its id. Both go at
// the first poll that sees them offline; the slot's own registration stays.
TEST_F(OverHTTP, LeftoverRegistrationsGoAtTheNextPoll) {
  using namespace std::chrono_literals;
  fake.AddRunner("acme/web", {.id = 900, .name = "mac-web-1-aaaaaa", .status = "online"});
  // The registration is held until the client has given up on it. Every other request has the
  // whole time-out, however loaded the machine.
  fake.ScriptNext(Fake::Route::GenerateJITConfig, {.gate = "late"}, 1, "acme/web");
  build(makeConfig({makePool({"acme/web"}, 1)}),
        github::New(fake.URL(), "tok", github::HTTPClient{.timeout = 5s}));
  start();
  ASSERT_TRUE(waitState("mac-web-1", State::Backoff));
  fake.OpenGate("late");
  ASSERT_TRUE(waitFor([&] { return fake.Runners("acme/web").size() == 2; }))
      << "the late registration is made all the same";
  EXPECT_EQ(fake.Count(Fake::Route::DeleteRunner), 0) << "the start keeps a runner shown online";

  ASSERT_TRUE(fake.SetRunnerStatus("acme/web", 900, "offline", false));
  ASSERT_TRUE(pollPass());
  EXPECT_THAT(fake.Runners("acme/web"), IsEmpty());

  // The retry registers the slot's runner, which GitHub shows offline until it connects.
  release.Notify();
  ASSERT_TRUE(launcher->Proc(0));
  ASSERT_TRUE(pollPass());
  auto left = fake.Runners("acme/web");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, slotStatus("mac-web-1").RunnerName);
  EXPECT_EQ(left[0].status, "offline");
}

// Each error event says once what failed: the supervisor what it was doing and for which target,
// the client which request GitHub refused.
TEST_F(OverHTTP, ErrorEventsSayTheirContextOnce) {
  fake.ScriptAlways(Fake::Route::ListRunners, Fake::Reply::Error(502, "Bad Gateway"), "acme/web");
  fake.ScriptNext(Fake::Route::GenerateJITConfig, Fake::Reply::Error(500, "no room"), 1,
                  "acme/web");
  fake.ScriptAlways(Fake::Route::DeleteRunner, Fake::Reply::Error(500, "stuck"), "acme/web");
  build(makeConfig({makePool({"acme/web"}, 1)}), github::New(fake.URL(), "tok"));
  start();
  // The refused registration, then one that a runner uses and leaves behind when it fails.
  ASSERT_TRUE(waitState("mac-web-1", State::Backoff));
  release.Notify();
  auto p = launcher->Proc(0);
  ASSERT_TRUE(p);
  p->Exit(1);
  const std::vector<Fake::JITConfig> issued = fake.IssuedJITConfigs();
  ASSERT_EQ(issued.size(), 1u);
  const std::string id = std::to_string(issued[0].runnerID);
  // The refused registration asked for a runner name of its own.
  const std::string refused =
      nlohmann::json::parse(fake.Requests(Fake::Route::GenerateJITConfig).at(0).body)["name"];

  const std::string listing = "github GET /repos/acme/web/actions/runners: HTTP 502: Bad Gateway";
  const std::vector<std::string> wanted = {
      "startup: list runners for acme/web to remove stale registrations: " + listing,
      "list runners for acme/web: " + listing,
      "delete runner " + id + " from acme/web: github DELETE /repos/acme/web/actions/runners/" +
          id + ": HTTP 500: stuck",
      "slot mac-web-1: generate JIT config for " + refused +
          ": github POST /repos/acme/web/actions/runners/generate-jitconfig: HTTP 500: no room",
  };
  auto messages = [&] {
    std::vector<std::string> out;
    for (const fleet::Event& e : events()) {
      if (e.Kind == fleet::EventKind::Error) out.push_back(e.Message);
    }
    return out;
  };
  // The deletion is the last of them.
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& m : messages()) {
      if (m.ends_with("HTTP 500: stuck")) return true;
    }
    return false;
  })) << ::testing::PrintToString(messages());
  const std::vector<std::string> got = messages();
  for (const std::string& want : wanted) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << "\n"
                                                                  << ::testing::PrintToString(got);
  }
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
