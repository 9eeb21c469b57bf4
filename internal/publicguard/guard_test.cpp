// The guard's decisions end to end, against the fake GitHub API over HTTP on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/fleet/fleet.h"
#include "internal/github/client.h"
#include "internal/publicguard/publicguard.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/github/fixture.h"

namespace skeldrin::publicguard {
namespace {

using Fake = testsupport::FakeGitHub;
using Route = testsupport::FakeGitHub::Route;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Must equal fixHint("acme/web") character for character, as tests that compare a whole refusal
// build on it. It stands ahead of kWeakText because that constant is put together from it at
// start-up, and such constants are initialised from top to bottom within a file.
const std::string kFix =
    "open https://github.com/acme/web/settings/actions, section \"Approval for running fork pull "
    "request workflows from contributors\", and choose \"Require approval for all external "
    "contributors\"";

// By its status this would look like a plain refusal, which other cases below expect to be lasting
// with the same 403. The zero remaining count and the far-off reset mark it as a rate limit, which
// counts as transient.
Fake::Reply RateLimited() {
  Fake::Reply r = Fake::Reply::Error(403, "API rate limit exceeded for user ID 1.");
  r.headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "4102444800"}};
  return r;
}

// Tests arrange repositories on the fake server, build guards through NewGuard and compare the
// verdict, often together with the requests the server counted. The guards hold callbacks that
// read this fixture's fields, so they must not be used after the test ends. A new guard starts
// with an empty cache, which is why tests that change a repository halfway often build another.
class GuardTest : public testsupport::FakeGitHubTest {
 protected:
  void SetUp() override {
    FakeGitHubTest::SetUp();
    // Taken once, so time in the guards moves only through Advance and cache ages are exact to the
    // nanosecond.
    start_ = std::chrono::steady_clock::now();
  }

  // Opted-in targets, repositories allowed risky triggers and pool labels, read by the options.
  Options Opts() {
    Options o;
    // The lock is needed since the concurrent tests run Check, and with it these callbacks, on
    // several threads. The set is case-sensitive, unlike the guard's cache keys.
    o.OptedIn = [this](const fleet::Target& t) {
      std::lock_guard lock(mu_);
      return optedIn_.contains(t.String());
    };
    o.RiskyAllowed = [this](std::string_view full) {
      std::lock_guard lock(mu_);
      return risky_.contains(std::string(full));
    };
    o.Labels = [this](const fleet::Target&) {
      std::lock_guard lock(mu_);
      return labels_;
    };
    return o;
  }
  std::shared_ptr<Guard> NewGuard(std::string url = "") {
    return NewGuardWith(Opts(), std::move(url));
  }
  std::shared_ptr<Guard> NewGuardWith(Options opts, std::string url = "") {
    auto client = github::New(url.empty() ? fake.URL() : url, "tok");
    auto g = New(std::make_shared<ClientAPI>(client), std::move(opts));
    // The clock is replaced before the guard is returned, so entries are stamped by the test's
    // time from the first read on.
    g->SetClock([this] { return start_ + std::chrono::nanoseconds(elapsed_.load()); });
    return g;
  }
  void Advance(base::Duration d) { elapsed_ += d.count(); }

  void OptIn(const std::string& t) {
    std::lock_guard lock(mu_);
    optedIn_.insert(t);
  }
  void AllowRisky(const std::string& t) {
    std::lock_guard lock(mu_);
    risky_.insert(t);
  }
  void SetLabels(std::vector<std::string> l) {
    std::lock_guard lock(mu_);
    labels_ = std::move(l);
  }

  // A public, opted-in repository with the given approval policy and no workflows.
  void PublicRepo(const std::string& name, std::string policy = "all_external_contributors") {
    // For judge to be reached and say OK, the repository must be public, opted in and under the
    // required policy. Passing another policy leaves the rest as it is and aims the test at the
    // Weak branch.
    fake.SetRepo(name, {.isPrivate = false, .visibility = "public"});
    fake.SetForkPRApprovalPolicy(name, std::move(policy));
    OptIn(name);
  }
  void Workflow(const std::string& repo, const std::string& file, std::string content) {
    fake.SetFile(repo, ".github/workflows/" + file, std::move(content));
  }
  std::vector<std::string> ContentPaths() {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests(Route::Contents))
      out.push_back(r.path);
    return out;
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::atomic<int64_t> elapsed_{0};
  std::mutex mu_;
  std::set<std::string> optedIn_, risky_;
  std::vector<std::string> labels_;
};

// One job of each kind: build asks for a self-hosted runner and is the only finding expected,
// while lint runs on a hosted one and must stay out. Of the two triggers only pull_request_target
// may be named, as kRiskyText shows.
const std::string kRiskyWorkflow =
    "on: [push, pull_request_target]\n"
    "jobs:\n"
    "  build:\n"
    "    runs-on: [self-hosted, macOS]\n"
    "    steps: [{run: make}]\n"
    "  lint:\n"
    "    runs-on: ubuntu-latest\n";

// The whole text of riskyTriggers for kRiskyWorkflow stored as ci.yml. It is compared in full, so
// a change of wording in guard.cpp has to be made here too.
const std::string kRiskyText =
    "acme/web is public and a workflow on its default branch can run on this computer without any "
    "approval (GitHub's fork pull request approval does not hold pull_request_target, "
    "issue_comment or workflow_run): .github/workflows/ci.yml: job \"build\" runs on self-hosted "
    "runners and is triggered by pull_request_target. Remove the trigger or move those jobs to "
    "GitHub-hosted runners, or accept the risk with `skeldrin setup --allow-risky-triggers "
    "acme/web` (config pools[].allowRiskyTriggers). See "
    "https://securitylab.github.com/research/github-actions-preventing-pwn-requests/";

const std::string kWeakText =
    "acme/web is public and its fork pull request approval policy is \"first_time_contributors\", "
    "but Skeldrin requires \"all_external_contributors\" so that a maintainer approves every "
    "outside contributor's workflow run before it reaches this computer: " +
    kFix;

TEST_F(GuardTest, OrganisationIsAllowedWithoutReading) {
  auto v = NewGuard()->Check(ctx, fleet::Target{fleet::TargetKind::Org, "acme", ""});
  EXPECT_TRUE(v.Allowed);
  EXPECT_FALSE(v.Public);
  EXPECT_EQ(v.Check, Check::None);
  EXPECT_FALSE(v.Err);
  EXPECT_EQ(v.Target, (fleet::Target{fleet::TargetKind::Org, "acme", ""}));
  // The zero count is the point: Check returns on the target's kind before it asks for visibility,
  // so the verdict keeps Check::None and Public false.
  EXPECT_EQ(fake.TotalCount(), 0);
}

TEST_F(GuardTest, PrivateRepositoryIsAllowed) {
  fake.SetRepo("acme/secret", {.isPrivate = true, .visibility = "private"});
  auto v = NewGuard()->Check(ctx, Repo("acme", "secret"));
  EXPECT_TRUE(v.Allowed);
  EXPECT_FALSE(v.Public);
  EXPECT_EQ(v.Check, Check::None);
  EXPECT_FALSE(v.Err);
  // One request for the visibility and none besides. A private repository is allowed before the
  // opt-in is asked, so none has been arranged here.
  EXPECT_EQ(fake.Count(Route::Repo), 1);
  EXPECT_EQ(fake.TotalCount(), 1);
}

TEST_F(GuardTest, FailedVisibilityReadRefuses) {
  struct Case {
    std::string name;
    Fake::Reply reply;
    bool transient;
  };
  // Transient follows the cause: 404 and 401 last until someone acts, while 503 and a spent rate
  // limit can pass by themselves. Public is false in these cases because nothing was learned, not
  // because the repository is private.
  const std::vector<Case> cases = {
      {"not found", Fake::Reply::Error(404, "Not Found"), false},
      {"denied", Fake::Reply::Error(401, "Bad credentials"), false},
      {"unavailable", Fake::Reply::Error(503, "Service Unavailable"), true},
      {"rate limited", RateLimited(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearScripts();
    fake.ScriptNext(Route::Repo, c.reply);
    auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
    EXPECT_FALSE(v.Allowed);
    EXPECT_FALSE(v.Public);
    EXPECT_EQ(v.Check, Check::None);
    EXPECT_THAT(v.Err.Text(), StartsWith("check visibility of acme/web: github GET "
                                         "/repos/acme/web: HTTP " +
                                         std::to_string(c.reply.status)));
    EXPECT_EQ(v.Transient, c.transient);
    // The API error must still be reachable inside the wrapped one, so a caller can examine it
    // instead of reading the text.
    ASSERT_NE(base::As<fleet::APIError>(v.Err), nullptr);
  }
}

TEST_F(GuardTest, NetworkFailureAndCancellationAreTransient) {
  std::string deadURL;
  {
    // Starting and stopping a server gives an address that worked a moment ago and where nothing
    // listens now, so the connection itself fails and no HTTP status comes back.
    Fake dead;
    ASSERT_TRUE(dead.Start());
    deadURL = dead.URL();
    dead.Stop();
  }
  auto v = NewGuard(deadURL)->Check(ctx, Repo("acme", "web"));
  EXPECT_FALSE(v.Allowed);
  EXPECT_THAT(v.Err.Text(), StartsWith("check visibility of acme/web: "));
  EXPECT_TRUE(v.Transient);

  PublicRepo("acme/web");
  auto [cancelled, cancel] = base::Context::WithCancel(ctx);
  // Cancelled before Check starts, so the result does not depend on timing. The repository is
  // fully arranged, which leaves the cancelled context as the reason to refuse.
  cancel();
  v = NewGuard()->Check(cancelled, Repo("acme", "web"));
  EXPECT_FALSE(v.Allowed);
  EXPECT_TRUE(v.Transient);
}

TEST_F(GuardTest, PublicRepositoryNotOptedIn) {
  fake.SetRepo("acme/web", {.isPrivate = false});
  fake.SetForkPRApprovalPolicy("acme/web", "all_external_contributors");
  auto want = [](const std::string& tokenHome) {
    return "acme/web is a PUBLIC repository: anyone could run code on this computer through a "
           "fork pull request, including reading the GitHub token in " +
           tokenHome +
           ". Use a private repo, or opt in explicitly with `skeldrin setup --allow-public "
           "acme/web` (config pools[].publicTargets: [\"acme/web\"]) after requiring approval for "
           "all external contributors (docs/SECURITY-RUNNERS.md)";
  };
  // Both an OptedIn that says no and an absent one; the token's place as the caller names it.
  Options inKeyring = Opts();
  inKeyring.TokenHome = [] { return std::string("your keyring"); };
  // The first guard has an OptedIn that says no, the second has empty callbacks throughout and so
  // also tests the constructor's defaults, and the third swaps only TokenHome.
  const std::pair<std::shared_ptr<Guard>, std::string> cases[] = {
      {NewGuard(), "Skeldrin's vault"},
      {NewGuardWith(Options{}), "Skeldrin's vault"},
      {NewGuardWith(inKeyring), "your keyring"},
  };
  for (const auto& [g, tokenHome] : cases) {
    SCOPED_TRACE(tokenHome);
    auto v = g->Check(ctx, Repo("acme", "web"));
    EXPECT_FALSE(v.Allowed);
    EXPECT_TRUE(v.Public);
    EXPECT_EQ(v.Check, Check::Unknown);
    EXPECT_EQ(v.Err.Text(), want(tokenHome));
    EXPECT_FALSE(v.Transient);
  }
  // None of the three guards read the policy or the workflows, because the opt-in is asked first.
  EXPECT_EQ(fake.Count(Route::ForkPRApproval), 0);
  EXPECT_EQ(fake.Count(Route::Contents), 0);
}

TEST_F(GuardTest, RequiredPolicyWithoutWorkflowFolderIsOK) {
  // No file is added, so the listing meets a missing folder. That has to count as having no
  // workflows and not as a failed read, or the verdict would be Unknown.
  PublicRepo("acme/web");
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_TRUE(v.Allowed);
  EXPECT_TRUE(v.Public);
  EXPECT_EQ(v.Check, Check::OK);
  EXPECT_FALSE(v.Err);
  EXPECT_FALSE(v.Transient);
}

TEST_F(GuardTest, RiskyTriggerOnHostedRunnersOnlyIsOK) {
  PublicRepo("acme/web");
  // A finding needs both halves in one file. ci.yml has the trigger but hosted runners; self.yml
  // has a self-hosted runner but plain pull_request, which the approval policy covers. Combining
  // trigger and runner across files would report a problem here.
  Workflow("acme/web", "ci.yml",
           "on: pull_request_target\njobs:\n  a: {runs-on: ubuntu-latest}\n  b: {runs-on: "
           "[macos-14]}\n");
  Workflow("acme/web", "self.yml", "on: pull_request\njobs:\n  a: {runs-on: self-hosted}\n");
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::OK);
  EXPECT_TRUE(v.Allowed);
}

TEST_F(GuardTest, WeakPolicy) {
  PublicRepo("acme/web", "first_time_contributors");
  // A self-hosted job triggered by push is no finding, so the text is the one about the policy
  // alone.
  Workflow("acme/web", "ci.yml", "on: push\njobs: {a: {runs-on: self-hosted}}\n");
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_FALSE(v.Allowed);
  EXPECT_TRUE(v.Public);
  EXPECT_EQ(v.Check, Check::Weak);
  EXPECT_EQ(v.Err.Text(), kWeakText);
  EXPECT_FALSE(v.Transient);
}

TEST_F(GuardTest, RiskyWorkflow) {
  PublicRepo("acme/web");
  Workflow("acme/web", "ci.yml", kRiskyWorkflow);
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Check, Check::Risky);
  EXPECT_EQ(v.Err.Text(), kRiskyText);
  EXPECT_FALSE(v.Transient);
}

TEST_F(GuardTest, WeakAndRiskyReportsBothWeakFirst) {
  PublicRepo("acme/web", "first_time_contributors");
  Workflow("acme/web", "ci.yml", kRiskyWorkflow);
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Weak);
  // Both reads are made although the policy alone refuses. joinErrors puts a line break between
  // the texts, and the weak policy decides the value of Check.
  EXPECT_EQ(v.Err.Text(), kWeakText + "\n" + kRiskyText);
  EXPECT_FALSE(v.Transient);
}

TEST_F(GuardTest, PoolLabelsCountAsTheFleetsOwn) {
  PublicRepo("acme/web");
  // Mac-Studio in the workflow and mac-studio in the pool differ in case and must still match. The
  // first Check knows no such label, so the job does not count as the fleet's and its
  // issue_comment trigger is no finding.
  Workflow("acme/web", "ci.yml", "on: issue_comment\njobs:\n  a: {runs-on: [Mac-Studio]}\n");
  auto g = NewGuard();
  EXPECT_EQ(g->Check(ctx, Repo("acme", "web")).Check, Check::OK);

  // Other labels are another cache entry, so the workflows are read again.
  SetLabels({"mac-studio"});
  auto v = g->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Risky);
  EXPECT_THAT(v.Err.Text(), HasSubstr("job \"a\" runs on self-hosted runners and is triggered by "
                                      "issue_comment"));
  // The visibility and policy keys carry no labels, so those answers still come from the cache and
  // only the scan is repeated.
  EXPECT_EQ(fake.Count(Route::Repo), 1);
  EXPECT_EQ(fake.Count(Route::ForkPRApproval), 1);
  EXPECT_EQ(fake.Count(Route::Contents), 4);  // listing and file, twice
}

TEST_F(GuardTest, RiskyTriggersAllowedSkipsTheScan) {
  PublicRepo("acme/web");
  Workflow("acme/web", "ci.yml", kRiskyWorkflow);
  // Without this line the same workflow gives Risky, as the RiskyWorkflow test shows; with it
  // judge does not even list the folder.
  AllowRisky("acme/web");
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::OK);
  EXPECT_TRUE(v.Allowed);
  EXPECT_EQ(fake.Count(Route::Contents), 0);

  // The policy still decides.
  fake.SetForkPRApprovalPolicy("acme/web", "first_time_contributors");
  // A new guard, since the first one would still answer with the required policy from its cache.
  v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Weak);
  EXPECT_EQ(v.Err.Text(), kWeakText);
  EXPECT_EQ(fake.Count(Route::Contents), 0);
}

TEST_F(GuardTest, UnreadablePolicyOrWorkflows) {
  struct Case {
    std::string name;
    std::optional<Fake::Reply> policy, listing;
    int lines;
    bool transient;
  };
  // Two failures are transient together only if each of them is: 500 with 403 gives false, though
  // the 500 alone would give true. The lines field is the number of problems the text must report.
  const std::vector<Case> cases = {
      {"policy denied", Fake::Reply::Error(403, "Resource not accessible by integration"),
       std::nullopt, 1, false},
      {"policy unavailable", Fake::Reply::Error(502, "Bad Gateway"), std::nullopt, 1, true},
      {"listing rate limited", std::nullopt, RateLimited(), 1, true},
      {"both transient", RateLimited(), Fake::Reply::Error(500, "boom"), 2, true},
      {"one of two not transient", Fake::Reply::Error(500, "boom"),
       Fake::Reply::Error(403, "Resource not accessible by integration"), 2, false},
  };
  PublicRepo("acme/web");
  Workflow("acme/web", "ci.yml", "on: push\njobs: {a: {runs-on: self-hosted}}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies that an earlier case left unused must not answer the requests of the next one.
    fake.ClearScripts();
    if (c.policy) fake.ScriptNext(Route::ForkPRApproval, *c.policy);
    if (c.listing) fake.ScriptNext(Route::Contents, *c.listing);
    auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
    EXPECT_FALSE(v.Allowed);
    EXPECT_TRUE(v.Public);
    EXPECT_EQ(v.Check, Check::Unknown);
    EXPECT_EQ(v.Transient, c.transient);
    const std::string text = v.Err.Text();
    // Texts are joined by single line breaks, so the number of breaks plus one is the number of
    // problems.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, c.lines);
    if (c.policy) {
      EXPECT_THAT(text, StartsWith("acme/web is public and Skeldrin cannot read its fork pull "
                                   "request approval policy (github GET "));
      EXPECT_THAT(text, HasSubstr("). The token needs the classic `repo` scope or the "
                                  "fine-grained repository permission \"Administration: read\"; "
                                  "Skeldrin refuses public repos it cannot verify. Also make sure "
                                  "to " +
                                  kFix));
    }
    if (c.listing) {
      EXPECT_THAT(text, HasSubstr("acme/web is public and Skeldrin cannot check its workflows for "
                                  "pull_request_target, issue_comment or workflow_run triggers "
                                  "(github GET "));
      EXPECT_THAT(text, HasSubstr("); it refuses public repos it cannot verify. The token needs "
                                  "the classic `repo` scope or the fine-grained repository "
                                  "permission \"Contents: read\", or accept the risk with "
                                  "`skeldrin setup --allow-risky-triggers acme/web`"));
    }
  }
}

TEST_F(GuardTest, WeakPolicyWithUnscannableWorkflowsIsWeak) {
  PublicRepo("acme/web", "first_time_contributors");
  // A failed listing neither hides the weak policy nor softens it: the 503 adds its text, but
  // Transient stays false because waiting will not change the policy.
  fake.ScriptNext(Route::Contents, Fake::Reply::Error(503, "later"));
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Weak);
  EXPECT_FALSE(v.Transient);
  EXPECT_THAT(v.Err.Text(), StartsWith(kWeakText + "\nacme/web is public and Skeldrin cannot "
                                                   "check its workflows"));
}

TEST_F(GuardTest, WorkflowFileCountLimit) {
  PublicRepo("acme/web");
  // Mixed case in the extensions shows that the filter ignores case. The names w100 to w149 make
  // exactly 50 files, the largest number accepted.
  const char* exts[] = {".yml", ".YML", ".yaml", ".Yaml"};
  for (int i = 0; i < 50; ++i) {
    Workflow("acme/web", std::string("w").append(std::to_string(100 + i)).append(exts[i % 4]),
             "on: push\njobs: {a: {runs-on: self-hosted}}\n");
  }
  // Neither counted nor read.
  Workflow("acme/web", "README.md", "on: issue_comment\njobs: {a: {runs-on: self-hosted}}\n");
  Workflow("acme/web", "yml", "x");
  Workflow("acme/web", "old.yml.bak", "x");
  // This file lies in a subfolder, and its trigger would turn the verdict to Risky if it were
  // scanned.
  Workflow("acme/web", "sub/nested.yml", "on: issue_comment\njobs: {a: {runs-on: self-hosted}}\n");

  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::OK) << v.Err;
  // One request for the listing and one for each of the 50 accepted files.
  EXPECT_EQ(fake.Count(Route::Contents), 51);
  for (const auto& p : ContentPaths()) {
    EXPECT_THAT(p, ::testing::Not(HasSubstr("README")));
    EXPECT_THAT(p, ::testing::Not(HasSubstr("nested")));
    EXPECT_THAT(p, ::testing::Not(HasSubstr("bak")));
  }

  // This is the 51st file that passes the filter. README.md and the others beside it are not
  // counted, or the text would give a higher number.
  Workflow("acme/web", "w999.yAmL", "on: push\n");
  fake.ClearRequests();
  v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Unknown);
  EXPECT_TRUE(v.Transient);
  EXPECT_THAT(v.Err.Text(), HasSubstr("triggers (51 workflow files; at most 50 are checked); it "
                                      "refuses"));
  EXPECT_EQ(fake.Count(Route::Contents), 1);  // the listing only
}

TEST_F(GuardTest, WorkflowFileSizeLimit) {
  PublicRepo("acme/web");
  Workflow("acme/web", "a.yml", "on: push\n");
  Workflow("acme/web", "b.yml", "on: push\n");
  // Over the limit by one byte in the listing alone. The real content stays short, so only the
  // check of the listed size can refuse it.
  fake.SetFileSize("acme/web", ".github/workflows/b.yml", 262145);
  Workflow("acme/web", "c.yml", "on: push\n");

  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Unknown);
  EXPECT_TRUE(v.Transient);
  EXPECT_THAT(v.Err.Text(), HasSubstr("(.github/workflows/b.yml is 262145 bytes; at most 262144 "
                                      "are checked)"));
  // Files are taken in path order and the oversized one is never downloaded.
  EXPECT_THAT(ContentPaths(), ::testing::ElementsAre("/repos/acme/web/contents/.github/workflows",
                                                     "/repos/acme/web/contents/.github/workflows/"
                                                     "a.yml"));

  // A file listed at exactly the limit is read; its content is measured too.
  fake.SetFileSize("acme/web", ".github/workflows/b.yml", 262144);
  Workflow("acme/web", "c.yml", std::string(262145, '#'));
  // The reverse case: the listing claims 10 bytes while the content is one byte over, so only the
  // measurement after the download can catch it.
  fake.SetFileSize("acme/web", ".github/workflows/c.yml", 10);
  v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Unknown);
  EXPECT_THAT(v.Err.Text(), HasSubstr("(.github/workflows/c.yml is 262145 bytes; at most 262144 "
                                      "are checked)"));
}

TEST_F(GuardTest, UnparsableWorkflowIsTransientUnknown) {
  PublicRepo("acme/web");
  // Both files are broken. ci.yml sorts first and ends the scan, so list.yml is named only once
  // ci.yml has been corrected.
  Workflow("acme/web", "ci.yml", "on: [push\n");
  Workflow("acme/web", "list.yml", "- a\n");
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Unknown);
  EXPECT_TRUE(v.Transient);
  EXPECT_THAT(v.Err.Text(), HasSubstr("(.github/workflows/ci.yml: parse workflow: "));

  fake.SetFile("acme/web", ".github/workflows/ci.yml", "on: push\n");
  v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_THAT(v.Err.Text(), HasSubstr("(.github/workflows/list.yml: workflow is not a mapping)"));
}

// A workflow the scan cannot read is mended in the repository, where the text says; only a
// read GitHub refused is a matter of the token.
TEST_F(GuardTest, EachUnscannableCauseGetsItsOwnRemedy) {
  const std::string tokenAdvice = "The token needs the classic `repo` scope";
  struct Case {
    std::string name;
    std::function<void(const std::string& repo)> arrange;
    std::string cause;   // inside the parentheses
    std::string remedy;  // what the text asks for
  };
  const std::vector<Case> cases = {
      {"a flow sequence left open",
       [&](const std::string& r) { Workflow(r, "ci.yml", "on: push\njobs:\n  a: [x\n"); },
       "(.github/workflows/ci.yml: parse workflow: line 4, column 1: end of sequence flow not "
       "found)",
       "To serve it, correct the YAML of .github/workflows/ci.yml at line 4 on the default "
       "branch, or accept the risk"},
      {"a mapping indented wrongly",
       [&](const std::string& r) { Workflow(r, "ci.yml", "on: push\n jobs: x\n"); },
       "(.github/workflows/ci.yml: parse workflow: line 2, column",
       "To serve it, correct the YAML of .github/workflows/ci.yml at line 2 on the default branch"},
      {"not a mapping", [&](const std::string& r) { Workflow(r, "list.yml", "- a\n"); },
       "(.github/workflows/list.yml: workflow is not a mapping)",
       "To serve it, make .github/workflows/list.yml a mapping of on: and jobs: on the default "
       "branch"},
      {"a file past the size limit",
       [&](const std::string& r) {
         Workflow(r, "big.yml", "on: push\n");
         fake.SetFileSize(r, ".github/workflows/big.yml", MaxWorkflowBytes + 1);
       },
       "(.github/workflows/big.yml is 262145 bytes; at most 262144 are checked)",
       "To serve it, keep .github/workflows/big.yml at 262144 bytes or less on the default branch"},
      {"too many files",
       [&](const std::string& r) {
         // The loop includes the limit itself, so it makes 51 files, one too many.
         for (size_t i = 0; i <= MaxWorkflowFiles; ++i)
           Workflow(r, "w" + std::to_string(i) + ".yml", "on: push\n");
       },
       "(51 workflow files; at most 50 are checked)",
       "To serve it, keep at most 50 workflow files in .github/workflows on the default branch"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case has a repository of its own, so files arranged for one do not stay in the folder
    // of the next and change its count or its cause.
    const std::string repo = "acme/r" + std::to_string(i);
    PublicRepo(repo);
    c.arrange(repo);
    auto v = NewGuard()->Check(ctx, Repo("acme", "r" + std::to_string(i)));
    EXPECT_EQ(v.Check, Check::Unknown);
    const std::string text = v.Err.Text();
    EXPECT_THAT(text, HasSubstr(c.cause));
    EXPECT_THAT(text, HasSubstr(c.remedy));
    EXPECT_THAT(text, HasSubstr("`skeldrin setup --allow-risky-triggers " + repo + "`"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(tokenAdvice)));
  }

  // A file GitHub would not hand over is the token's matter.
  PublicRepo("acme/web");
  Workflow("acme/web", "ci.yml", "on: push\n");
  // An empty Reply lets the server answer as usual, which gets the listing through, and the 403
  // then meets the file read. A lone 403 would have hit the listing instead.
  fake.ScriptNext(Route::Contents, Fake::Reply{}, 1);
  fake.ScriptNext(Route::Contents, Fake::Reply::Error(403, "Resource not accessible"), 1);
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_THAT(v.Err.Text(), HasSubstr(tokenAdvice));
  EXPECT_THAT(v.Err.Text(), ::testing::Not(HasSubstr("To serve it")));
}

TEST_F(GuardTest, MissingWorkflowFileIsNotTransient) {
  PublicRepo("acme/web");
  Workflow("acme/web", "ci.yml", "on: push\n");
  // The listing is answered as usual, the file read is refused.
  fake.ScriptNext(Route::Contents, Fake::Reply{}, 1);
  fake.ScriptNext(Route::Contents, Fake::Reply::Error(404, "Not Found"), 1);
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Unknown);
  // Unlike a missing folder, a listed file that cannot be found is a failure, and a lasting one,
  // since a 404 does not count as transient.
  EXPECT_FALSE(v.Transient);
  EXPECT_THAT(v.Err.Text(),
              HasSubstr("(github GET /repos/acme/web/contents/.github/workflows/ci.yml: HTTP 404"));
}

TEST_F(GuardTest, SixFindingsListFiveAndACount) {
  PublicRepo("acme/web");
  // The refusal names five findings and counts the rest, so with six jobs j5 is the last one named
  // and j6 becomes "and 1 more".
  std::string wf = "on: workflow_run\njobs:\n";
  for (int i = 1; i <= 6; ++i)
    wf += "  j" + std::to_string(i) + ": {runs-on: self-hosted}\n";
  Workflow("acme/web", "ci.yml", wf);
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Risky);
  EXPECT_THAT(v.Err.Text(),
              HasSubstr("job \"j5\" runs on self-hosted runners and is triggered by workflow_run "
                        "and 1 more. Remove the trigger"));
  EXPECT_THAT(v.Err.Text(), ::testing::Not(HasSubstr("\"j6\"")));
}

TEST_F(GuardTest, FindingsAcrossFilesInPathOrder) {
  PublicRepo("acme/web");
  // Stored against path order, so the expected text holds only if the paths are sorted. The job in
  // a.yaml has no runs-on; it calls another workflow through uses and is expected to be reported
  // too.
  Workflow("acme/web", "b.yml", "on: issue_comment\njobs: {late: {runs-on: self-hosted}}\n");
  Workflow("acme/web", "a.yaml", "on: workflow_run\njobs: {early: {uses: o/r/x.yml@v1}}\n");
  auto v = NewGuard()->Check(ctx, Repo("acme", "web"));
  EXPECT_THAT(v.Err.Text(),
              HasSubstr("workflow_run): .github/workflows/a.yaml: job \"early\" runs on "
                        "self-hosted runners and is triggered by workflow_run, "
                        ".github/workflows/b.yml: job \"late\" runs on self-hosted runners and "
                        "is triggered by issue_comment. Remove"));
}

TEST_F(GuardTest, CacheServesReadsForFiveMinutes) {
  PublicRepo("acme/web");
  Workflow("acme/web", "ci.yml", "on: push\n");
  auto g = NewGuard();
  EXPECT_EQ(g->Check(ctx, Repo("acme", "web")).Check, Check::OK);
  const int reads = fake.TotalCount();
  EXPECT_EQ(reads, 4);  // visibility, policy, listing, file

  // The age is now 299999999999 ns, one short of the limit, so the next Check must not send a
  // request.
  Advance(std::chrono::minutes(5) - std::chrono::nanoseconds(1));
  EXPECT_EQ(g->Check(ctx, Repo("acme", "web")).Check, Check::OK);
  // Keys ignore case, as GitHub does.
  OptIn("ACME/Web");
  // The opt-in set is case-sensitive, so this spelling had to be opted in separately; the guard's
  // lower-cased keys still find the entries made for acme/web.
  EXPECT_EQ(g->Check(ctx, Repo("ACME", "Web")).Check, Check::OK);
  EXPECT_EQ(fake.TotalCount(), reads);

  // A weakened policy shows once the entry is 5 minutes old.
  fake.SetForkPRApprovalPolicy("acme/web", "first_time_contributors");
  // The age is now exactly five minutes, which lookup treats as expired. The entries were stored
  // at the same frozen instant, so they expire together and the four requests are repeated, making
  // eight.
  Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(g->Check(ctx, Repo("acme", "web")).Check, Check::Weak);
  EXPECT_EQ(fake.TotalCount(), 2 * reads);
}

TEST_F(GuardTest, FailedReadsAreNotCached) {
  PublicRepo("acme/web");
  Workflow("acme/web", "ci.yml", "on: push\n");
  auto g = NewGuard();
  fake.ScriptNext(Route::Repo, Fake::Reply::Error(503, "later"));
  EXPECT_TRUE(g->Check(ctx, Repo("acme", "web")).Transient);
  EXPECT_EQ(fake.Count(Route::ForkPRApproval), 0);

  fake.ScriptNext(Route::ForkPRApproval, RateLimited());
  fake.ScriptNext(Route::Contents, Fake::Reply::Error(500, "boom"));
  // Visibility succeeds and is cached here while the other two reads fail, so the next Check
  // repeats only the policy and the scan.
  auto v = g->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::Unknown);
  EXPECT_TRUE(v.Transient);

  v = g->Check(ctx, Repo("acme", "web"));
  EXPECT_EQ(v.Check, Check::OK) << v.Err;
  EXPECT_EQ(fake.Count(Route::Repo), 2);
  EXPECT_EQ(fake.Count(Route::ForkPRApproval), 2);
  EXPECT_EQ(fake.Count(Route::Contents), 3);  // failed listing, then listing and file

  // Everything read successfully is now served from the cache.
  EXPECT_EQ(g->Check(ctx, Repo("acme", "web")).Check, Check::OK);
  // Two visibility reads, two policy reads and three content reads; the last Check added none.
  EXPECT_EQ(fake.TotalCount(), 7);
}

TEST_F(GuardTest, CacheLockIsNotHeldDuringReads) {
  PublicRepo("acme/web");
  PublicRepo("slow/repo");
  PublicRepo("other/repo");
  auto g = NewGuard();
  ASSERT_EQ(g->Check(ctx, Repo("acme", "web")).Check, Check::OK);

  fake.ScriptNext(Route::Repo, Fake::Reply{.gate = "hold"}, 1, "slow/repo");
  struct Opener {
    Fake& f;
    ~Opener() { f.OpenGate("hold"); }
  } opener{fake};
  auto slow = std::async(std::launch::async, [&] { return g->Check(ctx, Repo("slow", "repo")); });
  // The second visibility request is the slow one, the first having been made for acme/web above.
  // From here on the slow Check is known to be inside its read.
  ASSERT_TRUE(fake.WaitForCount(Route::Repo, 2));

  // While that read hangs, a cached answer and a fresh read both go through.
  auto cached = std::async(std::launch::async, [&] { return g->Check(ctx, Repo("acme", "web")); });
  // If the mutex were held during reads, this wait would run out, as lookup would block until the
  // gate opened.
  ASSERT_EQ(cached.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(cached.get().Check, Check::OK);
  auto fresh = std::async(std::launch::async, [&] { return g->Check(ctx, Repo("other", "repo")); });
  ASSERT_EQ(fresh.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fresh.get().Check, Check::OK);
  // The slow read must still be hanging after the other two have finished, or the test would have
  // shown nothing about the lock.
  EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  fake.OpenGate("hold");
  EXPECT_EQ(slow.get().Check, Check::OK);
}

TEST_F(GuardTest, ConcurrentChecksShareOneCache) {
  PublicRepo("acme/web");
  Workflow("acme/web", "ci.yml", kRiskyWorkflow);
  fake.SetRepo("acme/secret", {.isPrivate = true});
  auto g = NewGuard();
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(std::async(std::launch::async, [&, i] {
      for (int j = 0; j < 10; ++j) {
        // Odd tasks check the risky repository and even ones the private one, so two visibility
        // keys are in play at once.
        auto v = g->Check(ctx, i % 2 ? Repo("acme", "web") : Repo("acme", "secret"));
        EXPECT_EQ(v.Check, i % 2 ? Check::Risky : Check::None);
      }
    }));
  }
  for (auto& t : tasks)
    t.get();
  // Two checks of one key at the same moment may both read, but never more than the tasks.
  EXPECT_LE(fake.Count(Route::Repo), 8);
  // At least one read for each of the two repositories. Eight is the most because the clock stands
  // still, so a task that has read its key finds it stored in its later rounds.
  EXPECT_GE(fake.Count(Route::Repo), 2);
}

}  // namespace
}  // namespace skeldrin::publicguard
