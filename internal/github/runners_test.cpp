/*
 * Exercises the client's runner calls against a fake GitHub: listing, deleting, issuing JIT
 * configs and finding the runner download. Tests load the fake, call a client from NewClient, then
 * compare results, error texts and logged requests. The download tests follow a two-step path: the
 * target's own downloads list comes first, and the latest actions/runner release, with a checksum
 * taken from its notes, serves when the list has no matching entry. Stored state outlives a call
 * while a ScriptNext reply serves one request, so loops set up their state again per case. The
 * last test calls releaseChecksum directly, without the fake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/github/client.h"
#include "internal/github/testutil.h"

namespace skeldrin::github {
namespace {

using testing::Fake;
using testing::GitHubTest;
using ::testing::HasSubstr;
using testing::Route;
using ::testing::StartsWith;

// Ids run from 1 to n in list order, so the first runner of the first page has id 1.
std::vector<Fake::Runner> MakeRunners(int n) {
  std::vector<Fake::Runner> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({.id = i, .name = "sk-" + std::to_string(i), .labels = {"self-hosted", "x"}});
  }
  return out;
}

class Runners : public GitHubTest {};

// One listing scenario: how many runners the fake holds, what total it reports, and the requests,
// runners and cut message that must follow. An empty wantCut means that the listing is complete.
struct PagingCase {
  std::string name;
  int runners;
  std::optional<int64_t> total;  // unset: the real count; below 0: the key is left out
  int wantRequests;
  int wantRunners;
  std::string wantCut = "";
};

// Pages hold 100 runners and the walk ends after twenty. A full page with a total of 0 or none
// leads to another request, so 100 runners then take two. 2000 runners with a matching total end
// exactly at the limit and are not marked as cut; one more runner, or 2000 without an end in
// sight, sets Cut and still returns what was read.
TEST_F(Runners, ListRunnersPaging) {
  const std::vector<PagingCase> cases = {
      {"none", 0, std::nullopt, 1, 0},
      {"one short page", 7, std::nullopt, 1, 7},
      {"100 with total 100", 100, std::nullopt, 1, 100},
      {"100 with total 0", 100, 0, 2, 100},
      {"100 without total", 100, -1, 2, 100},
      {"250 over three pages", 250, std::nullopt, 3, 250},
      {"2000 exactly fills twenty pages", 2000, std::nullopt, 20, 2000},
      // What the pages hold still serves, and the listing says it was cut.
      {"2001 needs more than twenty pages", 2001, std::nullopt, 20, 2000,
       "the listing was cut after 20 pages (2000 runners)"},
      {"2500 without total", 2500, -1, 20, 2000,
       "the listing was cut after 20 pages (2000 runners)"},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Resets the log so that Count covers this case alone.
    fake.ClearRequests();
    fake.SetRunners("acme/web", MakeRunners(tc.runners));
    if (tc.total) {
      fake.SetRunnerTotalCount("acme/web", *tc.total);
    } else {
      // The fake outlives the case, so a total set by an earlier one has to be removed or it would
      // be reported again.
      fake.ClearRunnerTotalCount("acme/web");
    }

    auto r = c->ListRunners(ctx, Repo("acme", "web"));
    EXPECT_EQ(fake.Count(Route::ListRunners), tc.wantRequests);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), static_cast<size_t>(tc.wantRunners));
    EXPECT_EQ(r->Cut, tc.wantCut);
    if (!r->empty()) {
      // A cut must drop runners from the end of the listing, not from its start.
      EXPECT_EQ(r->front().ID, MakeRunners(1).front().id) << "from the first page";
    }
  }
  // The log still holds the last case, 2500 runners without a total. It made twenty requests, so
  // index 19 is page 20.
  auto reqs = fake.Requests(Route::ListRunners);
  EXPECT_EQ(reqs.at(0).target, "/repos/acme/web/actions/runners?page=1&per_page=100");
  EXPECT_EQ(reqs.at(19).target, "/repos/acme/web/actions/runners?page=20&per_page=100");
}

// Id 9 comes before id 3 and "b" before "a", so sorting by either would be noticed. The "org:"
// prefix is the fake's key for an organisation, while the request goes to /orgs/acme.
TEST_F(Runners, ListRunnersKeepsFieldsAndOrder) {
  fake.SetRunners(
      "org:acme",
      {{.id = 9,
        .name = "b",
        .os = "Linux",
        .status = "offline",
        .busy = false,
        .labels = {"self-hosted", "linux", "x64"}},
       {.id = 3, .name = "a", .os = "Linux", .status = "online", .busy = true, .labels = {}}});
  auto r = NewClient()->ListRunners(ctx, Org("acme"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // Ours is expected false: the listing does not decide which runners belong to this program.
  EXPECT_EQ((*r)[0], (fleet::RemoteRunner{.ID = 9,
                                          .Name = "b",
                                          .OS = "Linux",
                                          .Status = "offline",
                                          .Busy = false,
                                          .Labels = {"self-hosted", "linux", "x64"},
                                          .Ours = false}));
  EXPECT_EQ((*r)[1].ID, 3);
  EXPECT_TRUE((*r)[1].Busy);
  EXPECT_TRUE((*r)[1].Labels.empty());
  EXPECT_EQ(fake.Requests().at(0).path, "/orgs/acme/actions/runners");
}

// Checks two limits on the labels kept per runner, a number and a sum of bytes. Labels are kept
// whole and from the front, and reaching a limit shortens the list without failing the call.
TEST_F(Runners, ListRunnersKeepsARunnersLabelsWithinTheirBounds) {
  // Builds n labels of the given length. The letter moves on with i, so neighbouring labels differ
  // and a wrong one among those kept would be noticed.
  auto labels = [](size_t n, size_t bytes) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(std::string(bytes, static_cast<char>('a' + i % 26)));
    return out;
  };
  const size_t each = maxRunnerLabelBytes / 8;  // eight fill the bytes exactly
  struct Case {
    std::string name;
    std::vector<std::string> labels;
    size_t kept;
  };
  // The kept value must not exceed the number of labels, since it is used below as an offset into
  // them. For the long labels it is a rounded-down division, because a label that fits in part is
  // left out.
  const std::vector<Case> cases = {
      {"the most labels", labels(maxRunnerLabels, 1), maxRunnerLabels},
      {"one label too many", labels(maxRunnerLabels + 1, 1), maxRunnerLabels},
      {"hundreds of labels", labels(500, 1), maxRunnerLabels},
      {"labels that fill the bytes", labels(8, each), 8},
      {"a byte more than fits",
       [&] {
         // The last label grows by one byte, so the sum is one over the limit. That label goes
         // entirely and seven stay.
         auto l = labels(8, each);
         l.back() += "x";
         return l;
       }(),
       7},
      {"long labels", labels(100, 1000), maxRunnerLabelBytes / 1000},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.SetRunners("acme/web", {{.id = 1, .name = "other", .labels = tc.labels}});
    auto r = c->ListRunners(ctx, Repo("acme", "web"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    // The expected labels are the first ones of the input in their original order.
    const std::vector<std::string> want(tc.labels.begin(),
                                        tc.labels.begin() + static_cast<ptrdiff_t>(tc.kept));
    EXPECT_EQ(r->at(0).Labels, want);
  }
}

TEST_F(Runners, ListRunnersFailureCarriesTheAPIError) {
  fake.ScriptNext(Route::ListRunners, Fake::Reply::Error(403, "Must have admin rights"));
  auto r = NewClient()->ListRunners(ctx, Org("acme"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "github GET /orgs/acme/actions/runners: HTTP 403: Must "
            "have admin rights");
  // Callers tell a lack of rights from other failures through this check, so the listing must pass
  // the 403 on intact.
  EXPECT_TRUE(fleet::IsAuthError(r.error()));
}

TEST_F(Runners, DeleteRunner) {
  fake.SetRunners("acme/web", MakeRunners(2));
  auto c = NewClient();

  ASSERT_TRUE(c->DeleteRunner(ctx, Repo("acme", "web"), 2));
  EXPECT_EQ(fake.Runners("acme/web").size(), 1u);
  EXPECT_EQ(fake.Requests().back().method, "DELETE");
  EXPECT_EQ(fake.Requests().back().target, "/repos/acme/web/actions/runners/2");

  // The second delete finds no such runner, and the client reports success, which makes deletion
  // repeatable.
  EXPECT_TRUE(c->DeleteRunner(ctx, Repo("acme", "web"), 2)) << "already gone counts as removed";

  // The scripted refusal answers in place of the fake's own handling, so runner 1 stays stored and
  // the last check still finds one runner.
  fake.ScriptNext(Route::DeleteRunner,
                  Fake::Reply::Error(422, "Bad request - Runner \"sk-1\" is still running a job"));
  auto r = c->DeleteRunner(ctx, Repo("acme", "web"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "github DELETE /repos/acme/web/actions/runners/1: HTTP "
            "422: Bad request - Runner \"sk-1\" is still running a job");
  // Asserted and not merely expected, because the next line dereferences the pointer.
  ASSERT_NE(base::As<fleet::APIError>(r.error()), nullptr);
  EXPECT_EQ(base::As<fleet::APIError>(r.error())->Status, 422);
  EXPECT_EQ(fake.Runners("acme/web").size(), 1u);
}

// Covers a request with just a name and one with all four fields set, and compares the bodies as
// exact text.
TEST_F(Runners, GenerateJITConfigBody) {
  auto c = NewClient();
  auto r = c->GenerateJITConfig(ctx, Repo("acme", "web"), {.Name = "sk-1-ab12"});
  ASSERT_TRUE(r) << r.error();
  auto reqs = fake.Requests(Route::GenerateJITConfig);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/repos/acme/web/actions/runners/generate-jitconfig");
  // Shows the defaults sent for fields that were not given: group 0, an empty label list and
  // "_work". The text also fixes the key order, which is not alphabetical, so a body built with
  // plain nlohmann::json, which sorts its keys, would fail.
  EXPECT_EQ(reqs[0].body,
            R"({"name":"sk-1-ab12","runner_group_id":0,"labels":[],"work_folder":"_work"})");

  // The fake records what it issued, so the returned id and the decoded config are checked against
  // its own record.
  auto issued = fake.IssuedJITConfigs();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(r->RunnerID, issued[0].runnerID);
  auto decoded = Fake::DecodeJITConfig(r->Encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->name, "sk-1-ab12");
  EXPECT_EQ(decoded->target, "acme/web");

  r = c->GenerateJITConfig(
      ctx, Org("acme"),
      {.Name = "sk-2", .Labels = {"self-hosted", "public"}, .RunnerGroupID = 3, .WorkFolder = "w"});
  ASSERT_TRUE(r) << r.error();
  // The log was not cleared, so index 1 is this second request.
  EXPECT_EQ(
      fake.Requests(Route::GenerateJITConfig).at(1).body,
      R"({"name":"sk-2","runner_group_id":3,"labels":["self-hosted","public"],"work_folder":"w"})");
  EXPECT_EQ(fake.Runners("org:acme").at(0).name, "sk-2");
}

// A 201 is not enough: without both a runner id and a config the answer is unusable and the call
// must fail. An id of 0 is treated like a missing one. The refused case shows the server's own
// error passing through without a prefix.
TEST_F(Runners, GenerateJITConfigIncompleteAnswers) {
  const std::vector<std::tuple<std::string, Fake::Reply, std::string>> cases = {
      {"no runner id",
       {.status = 201, .body = R"({"runner":{"id":0},"encoded_jit_config":"abc"})"},
       "response missing runner id"},
      {"no runner at all",
       {.status = 201, .body = R"({"encoded_jit_config":"abc"})"},
       "response missing runner id"},
      {"no config",
       {.status = 201, .body = R"({"runner":{"id":12},"encoded_jit_config":""})"},
       "response missing encoded_jit_config"},
      {"refused", Fake::Reply::Error(409, "Already exists"),
       "github POST "
       "/repos/acme/web/actions/runners/generate-jitconfig: HTTP 409: Already exists"},
  };
  auto c = NewClient();
  for (const auto& [name, reply, want] : cases) {
    SCOPED_TRACE(name);
    fake.ScriptNext(Route::GenerateJITConfig, reply);
    auto r = c->GenerateJITConfig(ctx, Repo("acme", "web"), {.Name = "sk-1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }
}

// 64 hex digits in mixed case, so a test can see whether the result was turned to lower case.
constexpr char kSum[] = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

// The asset order makes a loose match fail: the arm64 archive comes first, and the x64 zip comes
// before the x64 tar.gz that is wanted.
Fake::Release RunnerRelease(std::string notes) {
  return {.tag = "v2.320.0",
          .body = std::move(notes),
          .assets = {{"actions-runner-linux-arm64-2.320.0.tar.gz", "https://dl/arm64.tgz"},
                     {"actions-runner-linux-x64-2.320.0.zip", "https://dl/x64.zip"},
                     {"actions-runner-linux-x64-2.320.0.tar.gz", "https://dl/x64.tgz"}}};
}

// Writes the checksum as release notes carry it, between a begin and an end marker that name the
// platform. The blanks around the digits are deliberate input, as the reader has to skip them.
std::string Notes(std::string_view platform, std::string_view sum) {
  return fmt::format("## Changes\n<!-- BEGIN SHA {0} -->\n  {1}  \n<!-- END SHA {0} -->\n",
                     platform, sum);
}

// Two entries match linux and x64, and the first one is taken. A match in the list means that the
// release is not requested at all.
TEST_F(Runners, RunnerDownloadFromTheList) {
  fake.SetDownloads(
      {{"osx", "x64", "u0", "f0", "s0"},
       {"linux", "x64", "https://dl/linux-x64.tgz", "actions-runner-linux-x64.tgz", "abc"},
       {"linux", "x64", "second", "second", "second"}});
  auto r = NewClient()->RunnerDownload(ctx, Repo("acme", "web"), "linux", "x64");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->URL, "https://dl/linux-x64.tgz");
  EXPECT_EQ(r->Filename, "actions-runner-linux-x64.tgz");
  EXPECT_EQ(r->SHA256, "abc");
  EXPECT_EQ(r->OS, "linux");
  EXPECT_EQ(r->Arch, "x64");
  EXPECT_EQ(fake.Count(Route::LatestRunnerRelease), 0);
  EXPECT_EQ(fake.Requests().at(0).target, "/repos/acme/web/actions/runners/downloads");
}

// A matching entry without a URL or checksum is an error that names the empty field. It does not
// lead on to the release, unlike a list without a match.
TEST_F(Runners, RunnerDownloadIncompleteEntry) {
  auto c = NewClient();
  fake.SetDownloads({{"linux", "x64", "", "f", "s"}});
  auto r = c->RunnerDownload(ctx, Org("acme"), "linux", "x64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "runner download linux/x64 for org:acme: empty download_url");

  fake.SetDownloads({{"linux", "x64", "u", "f", ""}});
  r = c->RunnerDownload(ctx, Org("acme"), "linux", "x64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "runner download linux/x64 for org:acme: empty sha256_checksum");
}

TEST_F(Runners, RunnerDownloadFallsBackToTheLatestRelease) {
  // The list's "Linux" does not match "linux": names compare exactly.
  fake.SetDownloads({{"Linux", "x64", "u", "f", "s"}, {"linux", "arm64", "u", "f", "s"}});
  // The notes hold the arm64 section first with a different checksum, so taking the first digits
  // found would give the wrong result.
  fake.SetLatestRelease(
      RunnerRelease(Notes("linux-arm64", std::string(64, 'f')) + Notes("linux-x64", kSum)));
  auto r = NewClient()->RunnerDownload(ctx, Repo("acme", "web"), "linux", "x64");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->OS, "linux");
  EXPECT_EQ(r->Arch, "x64");
  EXPECT_EQ(r->URL, "https://dl/x64.tgz");
  EXPECT_EQ(r->Filename, "actions-runner-linux-x64-2.320.0.tar.gz");
  // The digits of kSum come back in lower case.
  EXPECT_EQ(r->SHA256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  auto rel = fake.Requests(Route::LatestRunnerRelease);
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].target, "/repos/actions/runner/releases/latest");
  // The release belongs to another repository than the target, yet it is read with the same token.
  EXPECT_EQ(rel[0].Header("Authorization"), "Bearer tok");
}

// Lets the downloads list succeed without a match, so that each case fails in the release step.
// The expected text starts with the reason the list did not serve, including how many entries it
// had, and goes on with the cause from the release.
TEST_F(Runners, RunnerDownloadReleaseFailures) {
  fake.SetDownloads({{"osx", "arm64", "u", "f", "s"}});
  const std::string head =
      "runner download for acme/web: no entry for os=\"linux\" arch=\"x64\" (1 listed) and "
      "release fallback failed: ";
  struct Case {
    std::string name;
    std::optional<Fake::Release> release;
    std::optional<Fake::Reply> reply;
    std::string want;
  };
  // Each case breaks one thing and keeps the rest usable. The short checksum has 63 digits and
  // counts as absent, and the release without a fitting asset still has a good checksum in its
  // notes.
  const std::vector<Case> cases = {
      {"no release", std::nullopt, std::nullopt,
       head + "latest actions/runner release: github GET /repos/actions/runner/releases/latest: "
              "HTTP 404: Not Found"},
      {"no checksum in the notes", RunnerRelease(Notes("linux-arm64", kSum)), std::nullopt,
       head + "release v2.320.0: no sha256 checksum for linux-x64 in release notes"},
      {"short checksum", RunnerRelease(Notes("linux-x64", std::string(63, 'a'))), std::nullopt,
       head + "release v2.320.0: no sha256 checksum for linux-x64 in release notes"},
      {"no asset",
       Fake::Release{
           .tag = "v9", .body = Notes("linux-x64", kSum), .assets = {{"other.tar.gz", "u"}}},
       std::nullopt, head + "release v9 has no actions-runner-linux-x64-*.tar.gz asset"},
      {"asset without url",
       Fake::Release{.tag = "v9",
                     .body = Notes("linux-x64", kSum),
                     .assets = {{"actions-runner-linux-x64-9.tar.gz", ""}}},
       std::nullopt,
       head + "release v9 asset actions-runner-linux-x64-9.tar.gz: empty download url"},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An unset release removes the one stored before, and the fake then answers 404.
    fake.SetLatestRelease(tc.release);
    auto r = c->RunnerDownload(ctx, Repo("acme", "web"), "linux", "x64");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.want);
  }
}

// The target's downloads list was answered, so a 401 from the release repository says nothing
// about rights on the target. The error must therefore not look like an auth error, although its
// text still reports the 401.
TEST_F(Runners, DeniedReleaseReadIsNotADeniedTarget) {
  fake.SetDownloads({});
  fake.ScriptNext(Route::LatestRunnerRelease, Fake::Reply::Error(401, "Bad credentials"));
  auto r = NewClient()->RunnerDownload(ctx, Repo("acme", "web"), "linux", "x64");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fleet::IsAuthError(r.error()));
  // The chain holds no APIError to find, so code that looks for one cannot take the 401 for the
  // target's answer.
  EXPECT_EQ(base::As<fleet::APIError>(r.error()), nullptr);
  EXPECT_THAT(r.error().Text(),
              HasSubstr("(0 listed) and release fallback failed: latest actions/runner release "
                        "(retryable): github GET /repos/actions/runner/releases/latest: HTTP 401: "
                        "Bad credentials"));

  // A rate limit stays readable through the chain.
  Fake::Reply limited = Fake::Reply::Error(403, "API rate limit exceeded");
  // Zero remaining requests together with a reset time mark this 403 as a rate limit and not as
  // missing rights.
  limited.headers.emplace_back("X-RateLimit-Remaining", "0");
  limited.headers.emplace_back("X-RateLimit-Reset", "1900000000");
  fake.ScriptNext(Route::LatestRunnerRelease, limited);
  r = NewClient()->RunnerDownload(ctx, Repo("acme", "web"), "linux", "x64");
  ASSERT_FALSE(r);
  auto reset = fleet::RateLimitReset(r.error());
  ASSERT_TRUE(reset);
  // The same number as in the reset header, read as seconds since the epoch.
  EXPECT_EQ(*reset, base::Time(base::SysTime(std::chrono::seconds(1'900'000'000))));
}

// A usable release is in place, so a wrong fallback would succeed and be noticed. The fallback is
// for a list without a match, not for a list that could not be read; here the 403 concerns the
// target and stays an auth error.
TEST_F(Runners, FailedDownloadsListDoesNotFallBack) {
  fake.SetLatestRelease(RunnerRelease(Notes("linux-x64", kSum)));
  fake.ScriptNext(Route::RunnerDownloads, Fake::Reply::Error(403, "Must have admin rights"));
  auto r = NewClient()->RunnerDownload(ctx, Repo("acme", "web"), "linux", "x64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "github GET /repos/acme/web/actions/runners/downloads: "
            "HTTP 403: Must have admin rights");
  EXPECT_TRUE(fleet::IsAuthError(r.error()));
  EXPECT_EQ(fake.Count(Route::LatestRunnerRelease), 0);
}

// Checks the reader of the notes alone, as a plain function of the text and the platform name.
TEST(ReleaseChecksum, MarkersAndPlatformMatchExactly) {
  const std::string sum(64, 'A');
  // An empty last value means that the call must fail. Platform names are matched as literal text,
  // so the dot in "linux.x64" does not match the A in "linuxAx64", while "a+b(c)" finds itself. A
  // begin marker needs the end marker of the same platform, and 65 digits are refused instead of
  // being cut to 64.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"plain", Notes("osx-arm64", sum), "osx-arm64", std::string(64, 'a')},
      {"no blanks around the digits",
       "<!-- BEGIN SHA osx-arm64 -->" + sum + "<!-- END SHA osx-arm64 -->", "osx-arm64",
       std::string(64, 'a')},
      {"first match wins", Notes("p", std::string(64, '1')) + Notes("p", std::string(64, '2')), "p",
       std::string(64, '1')},
      {"metacharacters are literal", Notes("linuxAx64", sum), "linux.x64", ""},
      {"platform with metacharacters", Notes("a+b(c)", sum), "a+b(c)", std::string(64, 'a')},
      {"end marker of another platform", "<!-- BEGIN SHA p -->" + sum + "<!-- END SHA q -->", "p",
       ""},
      {"65 digits", Notes("p", sum + "A"), "p", ""},
  };
  for (const auto& [name, notes, platform, want] : cases) {
    SCOPED_TRACE(name);
    auto r = releaseChecksum(notes, platform);
    if (want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(),
                fmt::format("no sha256 checksum for {} in release notes", platform));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, want);
    }
  }
}

}  // namespace
}  // namespace skeldrin::github
