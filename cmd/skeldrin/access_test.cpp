// The start-up checks against the fake GitHub API: token access and public repositories.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/skeldrin/access.h"
#include "cmd/skeldrin/public_checks.h"
#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "internal/github/client.h"
#include "tests/support/github/fake_github.h"

namespace skeldrin::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Route = testsupport::FakeGitHub::Route;
using Reply = testsupport::FakeGitHub::Reply;

// Runs the token and public-repository checks through the real configuration loader and GitHub
// client against a local fake server. Each test loads pools from JSON, scripts replies by route
// and repository, runs a check and compares the sorted outcome, with this helper turning errors
// into strings for the matchers. Replies must be set before the check, which makes its calls at
// once.
std::vector<std::string> texts(const std::vector<base::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs)
    out.push_back(e.Text());
  return out;
}

// GoogleTest builds a new fixture for each test, so scripted replies and the configuration file do
// not carry over.
class StartupChecks : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs without its server.
  void SetUp() override { ASSERT_TRUE(gh_.Start()); }

  // Loads a configuration with these pools (JSON array text).
  config::Config load(const std::string& pools) {
    // Going through a file and config::Load gives the checks a validated configuration with
    // defaults filled in, as checkAccess requires. ASSERT cannot be used in a function that
    // returns a value, so a failed load is recorded and an empty configuration returned.
    const auto path = home_.Dir() / "config.json";
    const std::string text = R"({"listen":"127.0.0.1:8825","pools":)" + pools + "}";
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    auto cfg = config::Load(path);
    EXPECT_TRUE(cfg) << cfg.error();
    return cfg.value_or(config::Config{});
  }

  // The token "tok" matters: tests that accept only "other" rely on it being refused.
  std::shared_ptr<github::Client> client() { return github::New(gh_.URL(), "tok"); }

  testing::TempHome home_;
  testsupport::FakeGitHub gh_;
};

// Six probes cover the ways a call can end: two succeed, a 403 and a 401 are denials, and a rate
// limit and a 502 are other failures.
TEST_F(StartupChecks, AccessReportSortsDenialsFromOtherFailures) {
  config::Config cfg = load(R"([
    {"targets":["org:acme","acme/web"],"size":2,"watchRepos":["acme/web","acme/api"]},
    {"targets":["acme/tools"],"size":1,"watchRepos":["acme/web","other/thing"]}])");
  gh_.SetRunners("acme/web", {{.id = 1, .name = "a"}, {.id = 2, .name = "b"}});
  gh_.ScriptAlways(Route::ListRunners, Reply::Error(403, "Must have admin rights"), "org:acme");
  // A rate limit is a 403 too, but it is not a refusal of the token.
  gh_.ScriptAlways(Route::ListRunners,
                   {.status = 403,
                    .body = R"({"message":"API rate limit exceeded"})",
                    .headers = {{"X-RateLimit-Remaining", "0"}}},
                   "acme/tools");
  gh_.ScriptAlways(Route::ListRuns, Reply::Error(401, "Bad credentials"), "acme/api");
  gh_.ScriptAlways(Route::ListRuns, Reply::Error(502, "Bad Gateway"), "other/thing");
  gh_.SetRunTotalCount("acme/web", "queued", 3);
  gh_.SetRunTotalCount("acme/web", "in_progress", 1);

  auto gh = client();
  accessReport rep = checkAccess(base::Context::Background(), *gh, cfg);

  // The order is that of the calls: a pool's targets first, then its watched repositories.
  EXPECT_THAT(rep.OK, ElementsAre("acme/web currently has 2 self-hosted runner(s)",
                                  "acme/web has 3 queued and 1 running workflow run(s)"));
  // This must be fatal, since the entries are indexed below.
  ASSERT_EQ(rep.Denied.size(), 2u) << base::Join(rep.Denied);
  EXPECT_THAT(rep.Denied[0].Text(),
              StartsWith("token cannot manage self-hosted runners for org:acme: "));
  EXPECT_THAT(rep.Denied[0].Text(), EndsWith("HTTP 403: Must have admin rights"));
  EXPECT_TRUE(fleet::IsAuthError(rep.Denied[0]));  // the cause stays reachable
  EXPECT_THAT(rep.Denied[1].Text(), StartsWith("token cannot read workflow runs of acme/api: "));
  // A watched repository takes the help text of its pool's first target: the org text, once.
  EXPECT_THAT(rep.Help, ElementsAre(StartsWith("Required permissions for org targets:\n")));

  EXPECT_THAT(texts(rep.Other),
              ElementsAre(StartsWith("manage self-hosted runners for acme/tools: "),
                          StartsWith("read workflow runs of other/thing: ")));

  // acme/web is watched by both pools and probed once (queued and running: two requests).
  int webRuns = 0;
  // The list also holds the requests for acme/api and other/thing, so the path picks out those for
  // acme/web.
  for (const auto& r : gh_.Requests(Route::ListRuns)) {
    if (r.path.find("/repos/acme/web/") != std::string::npos) ++webRuns;
  }
  EXPECT_EQ(webRuns, 2);
}

TEST_F(StartupChecks, PermissionHelpTextsAreExact) {
  config::Config cfg = load(R"([{"targets":["org:acme"],"size":1,"watchRepos":[]},
                                {"targets":["acme/web"],"size":1,"watchRepos":[]}])");
  // The client sends "tok", so every call is refused and both kinds of help are needed.
  gh_.SetAcceptedTokens({"other"});
  auto gh = client();
  accessReport rep = checkAccess(base::Context::Background(), *gh, cfg);
  // org:acme's runners; acme/web's runners and its runs (watched by default): each kind's
  // help once.
  ASSERT_EQ(rep.Denied.size(), 3u);
  ASSERT_EQ(rep.Help.size(), 2u);
  // The org text comes first because the org pool is probed first. These are byte counts: an edit
  // here or in a fleet constant that changes a text's length must change its number too.
  EXPECT_EQ(rep.Help[0].size(), 426u);
  EXPECT_EQ(rep.Help[1].size(), 291u);
  for (std::string_view help : rep.Help) {
    // What the advice names works over the configuration that is there.
    EXPECT_THAT(std::string(help),
                EndsWith("\nStore a new token with `skeldrin setup ... --force --token-stdin` (a "
                         "running daemon picks it up on its next retry)."));
  }
}

// Runs the same configuration twice: first with one failing server reply, which must not stop the
// start, then with a refused token, which must.
TEST_F(StartupChecks, StartupAccessWarnsAboutPassingFailuresAndReturnsDenials) {
  config::Config cfg =
      load(R"([{"targets":["acme/web","acme/api"],"size":1,"watchRepos":["acme/web"]}])");
  gh_.ScriptAlways(Route::ListRunners, Reply::Error(500, "boom"), "acme/web");
  auto gh = client();

  std::vector<std::string> warned;
  auto ok = verifyStartupAccess(base::Context::Background(), *gh, cfg,
                                [&](const base::Error& e) { warned.push_back(e.Text()); });
  EXPECT_TRUE(ok);
  // The other two probes, acme/api's runners and acme/web's runs, succeed and so leave no trace
  // here.
  EXPECT_THAT(warned, ElementsAre(StartsWith("manage self-hosted runners for acme/web: ")));

  // Both targets refused: the denials come back one after another, nothing is warned.
  gh_.ClearScripts();
  // With the scripted 500 gone, acme/web too is answered with "Bad credentials".
  gh_.SetAcceptedTokens({"other"});
  // The first half left one warning, which would fail the IsEmpty check below.
  warned.clear();
  auto gh2 = client();
  ok = verifyStartupAccess(base::Context::Background(), *gh2, cfg,
                           [&](const base::Error& e) { warned.push_back(e.Text()); });
  ASSERT_FALSE(ok);
  EXPECT_THAT(warned, IsEmpty());
  const std::string text = ok.error().Text();
  EXPECT_THAT(text, StartsWith("token cannot manage self-hosted runners for acme/web: "));
  // Matching across the line break proves both the order of the denials and that a single newline
  // joins them.
  EXPECT_THAT(text, HasSubstr("Bad credentials\ntoken cannot manage self-hosted runners for "
                              "acme/api: "));
  EXPECT_THAT(text, HasSubstr("Bad credentials\ntoken cannot read workflow runs of acme/web: "));
  // The help once, after the denials.
  EXPECT_THAT(text, EndsWith("Bad credentials\nRequired permissions for repo targets:\n"
                             "  - classic PAT / gh token: `repo` scope\n"
                             "  - fine-grained PAT: repository permissions \"Administration: "
                             "read & write\" and \"Actions: read\"\n"
                             "Store a new token with `skeldrin setup ... --force --token-stdin` "
                             "(a running daemon picks it up on its next retry)."));
}

// Running out of time says nothing about the token, so it must not be reported as a denial.
TEST_F(StartupChecks, PassedDeadlineCountsAsOtherFailure) {
  config::Config cfg = load(R"([{"targets":["acme/web"],"size":1,"watchRepos":["acme/web"]}])");
  // A timeout of zero has passed before the first call, so no probe can succeed.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), base::Duration(0));
  auto gh = client();
  accessReport rep = checkAccess(ctx, *gh, cfg);
  cancel();
  EXPECT_THAT(rep.Denied, IsEmpty());
  EXPECT_THAT(rep.OK, IsEmpty());
  // One error for the runners call and one for the runs call: the loop goes on after the deadline
  // instead of stopping at the first failure.
  EXPECT_EQ(rep.Other.size(), 2u) << base::Join(rep.Other);
}

// Three targets meet three outcomes in one pass: the private one is accepted, the public one
// refused for lack of an opt-in, and the rate-limited one only warned about.
TEST_F(StartupChecks, PublicCheckAtStartRefusesButOnlyWarnsAboutPassingFailures) {
  config::Config cfg = load(R"([{"targets":["acme/priv","acme/pub","acme/busy"],"size":3}])");
  gh_.SetRepo("acme/priv", {.isPrivate = true, .visibility = "private"});
  gh_.SetRepo("acme/pub", {.isPrivate = false, .visibility = "public"});  // not opted in
  gh_.ScriptAlways(Route::Repo,
                   {.status = 403,
                    .body = R"({"message":"API rate limit exceeded"})",
                    .headers = {{"X-RateLimit-Remaining", "0"}}},
                   "acme/busy");
  auto api = std::make_shared<publicguard::ClientAPI>(client());
  auto guard = newPublicGuard(api, cfg);

  std::vector<std::string> warned;
  auto ok =
      checkPublicAtStart(*guard, cfg, [&](const base::Error& e) { warned.push_back(e.Text()); });
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Text(), HasSubstr("acme/pub"));
  // A target that could not be checked belongs in the warnings, not in the refusal, which names
  // only what must be changed.
  EXPECT_THAT(ok.error().Text(), ::testing::Not(HasSubstr("acme/busy")));
  EXPECT_THAT(ok.error().Text(), ::testing::Not(HasSubstr("acme/priv")));
  EXPECT_THAT(warned, ElementsAre(StartsWith("check visibility of acme/busy: ")));

  // Only a passing failure: serve starts, with a warning.
  config::Config busyOnly = load(R"([{"targets":["acme/priv","acme/busy"],"size":2}])");
  warned.clear();
  // The guard is built from a configuration, so the second one needs its own; the API adapter can
  // be shared.
  auto guard2 = newPublicGuard(api, busyOnly);
  EXPECT_TRUE(checkPublicAtStart(*guard2, busyOnly,
                                 [&](const base::Error& e) { warned.push_back(e.Text()); }));
  EXPECT_THAT(warned, ElementsAre(StartsWith("check visibility of acme/busy: ")));
}

// Guard, configuration and the 503 reply stay the same in both halves; only the context differs.
// While it is live the failure is transient, and once it has ended the same failure is a refusal,
// so an unanswered check does not count as a pass.
TEST_F(StartupChecks, PublicPassCountsPassingFailuresAsRefusalsOnceTimeIsUp) {
  config::Config cfg = load(R"([{"targets":["acme/busy"],"size":1}])");
  gh_.ScriptAlways(Route::Repo, Reply::Error(503, "unavailable"), "acme/busy");
  auto guard = newPublicGuard(std::make_shared<publicguard::ClientAPI>(client()), cfg);

  publicCheck live = checkPublic(base::Context::Background(), *guard, cfg);
  EXPECT_THAT(live.Refused, IsEmpty());
  EXPECT_EQ(live.Transient.size(), 1u);

  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so checkPublic sees an ended context from the start.
  cancel();
  publicCheck late = checkPublic(ended, *guard, cfg);
  EXPECT_EQ(late.Refused.size(), 1u);
  EXPECT_THAT(late.Transient, IsEmpty());
}

TEST_F(StartupChecks, GuardFollowsTheConfigurationsOptIns) {
  // An opted-in public repository with the required approval policy and no workflows passes.
  config::Config cfg = load(R"([{"targets":["acme/pub"],"size":1,"publicTargets":["acme/pub"]}])");
  gh_.SetRepo("acme/pub", {.isPrivate = false, .visibility = "public"});
  gh_.SetForkPRApprovalPolicy("acme/pub", "all_external_contributors");
  auto guard = newPublicGuard(std::make_shared<publicguard::ClientAPI>(client()), cfg);
  // With at(), a configuration that failed to load throws and fails the test, where indexing an
  // empty list would be undefined.
  publicguard::Verdict v = guard->Check(base::Context::Background(), cfg.AllTargets().at(0));
  EXPECT_TRUE(v.Allowed) << v.Err;
  EXPECT_EQ(v.Check, publicguard::Check::OK);
  // No target fails here, so there is nothing to warn about and the callback can be null.
  EXPECT_TRUE(checkPublicAtStart(*guard, cfg, nullptr));
}

}  // namespace
}  // namespace skeldrin::cmd
