// The fake GitHub API's own promises that later tests rely on, seen through the real client.

#include <gtest/gtest.h>

#include <future>

#include "internal/github/client.h"
#include "internal/github/testutil.h"

namespace skeldrin::github {
namespace {

using testing::Fake;
using testing::GitHubTest;
using testing::Route;

class FakeAPI : public GitHubTest {};

// A script is tied to a scope and a number of uses; once those are spent, the fake answers from
// the runners stored for that scope.
TEST_F(FakeAPI, ScriptsApplyPerScopeInOrderAndThenRunOut) {
  fake.SetRunners("acme/web", {{.id = 1, .name = "a"}});
  fake.SetRunners("org:acme", {{.id = 2, .name = "b"}});
  // The number after the reply is how often it is served: 500 once, then 502 twice, which gives
  // the sequence 500, 502, 502 below.
  fake.ScriptNext(Route::ListRunners, Fake::Reply::Error(500, "first"), 1, "org:acme");
  fake.ScriptNext(Route::ListRunners, Fake::Reply::Error(502, "second"), 2, "org:acme");
  auto c = NewClient();

  EXPECT_TRUE(c->ListRunners(ctx, Repo("acme", "web"))) << "another scope is not scripted";
  for (int want : {500, 502, 502}) {
    auto r = c->ListRunners(ctx, Org("acme"));
    ASSERT_FALSE(r);
    EXPECT_EQ(base::As<fleet::APIError>(r.error())->Status, want);
  }
  auto r = c->ListRunners(ctx, Org("acme"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at(0).Name, "b");
  // Scripted failures count too, across scopes: 1 call for the repository, then 3 failing and 1
  // succeeding for the organization.
  EXPECT_EQ(fake.Count(Route::ListRunners), 5);

  fake.ScriptAlways(Route::Repo, Fake::Reply::Error(503, "down"));
  // Asking twice shows that the first call does not use this script up; it lasts until
  // ClearScripts.
  EXPECT_FALSE(c->RepoIsPublic(ctx, "acme", "web"));
  EXPECT_FALSE(c->RepoIsPublic(ctx, "acme", "web"));
  fake.ClearScripts();
  fake.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
  // The result's truth says that the call succeeded, not that the repository is public, so a
  // private one passes.
  EXPECT_TRUE(c->RepoIsPublic(ctx, "acme", "web"));
}

TEST_F(FakeAPI, RegistrationsBehaveLikeGitHub) {
  fake.SetNextRunnerID(500);
  auto c = NewClient();
  auto jit = c->GenerateJITConfig(ctx, Repo("acme", "web"),
                                  {.Name = "sk-1-aa", .Labels = {"self-hosted"}});
  ASSERT_TRUE(jit) << jit.error();
  EXPECT_EQ(jit->RunnerID, 500);
  auto cfg = Fake::DecodeJITConfig(jit->Encoded);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->runnerID, 500);
  EXPECT_EQ(cfg->labels, std::vector<std::string>{"self-hosted"});
  EXPECT_EQ(cfg->workFolder, "_work");
  EXPECT_EQ(cfg->api, fake.URL());
  EXPECT_FALSE(Fake::DecodeJITConfig("not base64!"));

  // The name is taken while the registration exists.
  auto again = c->GenerateJITConfig(ctx, Repo("acme", "web"), {.Name = "sk-1-aa"});
  ASSERT_FALSE(again);
  EXPECT_EQ(base::As<fleet::APIError>(again.error())->Status, 409);

  auto listed = c->ListRunners(ctx, Repo("acme", "web"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).Status, "offline");
  ASSERT_TRUE(fake.SetRunnerStatus("acme/web", 500, "online", true));
  listed = c->ListRunners(ctx, Repo("acme", "web"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).Status, "online");
  EXPECT_TRUE(listed->at(0).Busy);

  ASSERT_TRUE(c->DeleteRunner(ctx, Repo("acme", "web"), 500));
  EXPECT_TRUE(fake.Runners("acme/web").empty());
  // With the registration deleted, SetRunnerStatus finds nothing to change and returns false.
  EXPECT_FALSE(fake.SetRunnerStatus("acme/web", 500, "online", false));
}

TEST_F(FakeAPI, StopReleasesHeldAnswers) {
  // Nothing in this test opens the gate, so Stop has to be what ends the wait.
  fake.ScriptAlways(Route::Repo, {.gate = "held"});
  // The long timeout keeps the client from giving up early and hiding a Stop that releases
  // nothing.
  auto c = New(fake.URL(), "tok", HTTPClient{.timeout = std::chrono::seconds(60)});
  auto call = std::async(std::launch::async, [&] { return c->RepoIsPublic(ctx, "acme", "web"); });
  // Stop must come after the request has arrived, or there would be no held answer to release.
  ASSERT_TRUE(fake.WaitForCount(Route::Repo, 1));
  fake.Stop();
  fake.Stop();
  auto r = call.get();
  EXPECT_FALSE(r) << "the fake answers 404 for an unknown repository or drops the connection";
}

}  // namespace
}  // namespace skeldrin::github
