/*
 * Drives the client's repository reads against a fake GitHub and checks both the values returned
 * and the requests that arrived. A test loads runs, files or settings into the fixture's fake,
 * calls a client made by NewClient, then looks at the result and at fake.Requests. ScriptNext
 * replaces the next reply on a route, which is how failures and malformed bodies are produced. The
 * fake's state and request log last for the whole test, so looping tests clear or replace what the
 * next case depends on. Many error texts are compared in full, so rewording an error in the client
 * shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/github/client.h"
#include "internal/github/testutil.h"

namespace skeldrin::github {
namespace {

using ::testing::ElementsAre;
using testing::Fake;
using testing::GitHubTest;
using testing::Route;
using ::testing::StartsWith;

// The parse result is dereferenced unchecked, so the argument must be well-formed RFC 3339.
base::Time At(std::string_view rfc3339) {
  return *base::ParseRFC3339(rfc3339);
}

// The title carries the id, so a test can change it on a copy and see which copy the client kept.
// The empty runStartedAt is expected back as the zero time.
Fake::Run MakeRun(int64_t id, std::string status, std::string created) {
  return {.id = id,
          .name = "CI",
          .title = "title " + std::to_string(id),
          .branch = "main",
          .event = "push",
          .status = std::move(status),
          .htmlURL = "https://github.com/acme/web/actions/runs/" + std::to_string(id),
          .createdAt = std::move(created),
          .runStartedAt = ""};
}

// Keeps the order of Runs, so ElementsAre on the result checks the sorting as well as the content.
std::vector<int64_t> IDs(const fleet::ActiveRuns& a) {
  std::vector<int64_t> out;
  for (const auto& r : a.Runs)
    out.push_back(r.ID);
  return out;
}

class Repos : public GitHubTest {};

// The creation times disagree with the ids and the two statuses interleave. Sorting by time gives
// 2, 3, 5, 1, 4, whereas joining the two listings unsorted would give 1, 3, 5, 2, 4. Run 6 is the
// oldest, but it is completed and neither listing asks for it.
TEST_F(Repos, ActiveRunsOldestFirst) {
  fake.SetRuns("acme/web", {MakeRun(1, "queued", "2024-05-01T10:03:00Z"),
                            MakeRun(2, "in_progress", "2024-05-01T10:00:00Z"),
                            MakeRun(3, "queued", "2024-05-01T10:01:00Z"),
                            MakeRun(4, "in_progress", "2024-05-01T10:04:00Z"),
                            MakeRun(5, "queued", "2024-05-01T10:02:00Z"),
                            MakeRun(6, "completed", "2024-05-01T09:00:00Z")});
  auto r = NewClient()->ListActiveRuns(ctx, "acme", "web");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->QueuedTotal, 3);
  EXPECT_EQ(r->InProgressTotal, 2);
  EXPECT_THAT(IDs(*r), ElementsAre(2, 3, 5, 1, 4));

  const fleet::WorkflowRun& first = r->Runs[0];
  EXPECT_EQ(first.Repo, "acme/web");
  EXPECT_EQ(first.Name, "CI");
  EXPECT_EQ(first.Title, "title 2");
  EXPECT_EQ(first.Branch, "main");
  EXPECT_EQ(first.Event, "push");
  EXPECT_EQ(first.Status, "in_progress");
  EXPECT_EQ(first.HTMLURL, "https://github.com/acme/web/actions/runs/2");
  EXPECT_EQ(first.CreatedAt, At("2024-05-01T10:00:00Z"));
  EXPECT_TRUE(first.RunStartedAt.IsZero()) << "null reads as the zero time";

  // A page with fewer than 100 runs ends the walk, so there is one request per status, queued
  // first.
  auto reqs = fake.Requests(Route::ListRuns);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/repos/acme/web/actions/runs?page=1&per_page=100&status=queued");
  EXPECT_EQ(reqs[1].target, "/repos/acme/web/actions/runs?page=1&per_page=100&status=in_progress");
}

// The fake holds run 7 twice, once per status, as if it had started between the two listings. The
// queued copy is read first and wins, which the unchanged title shows.
TEST_F(Repos, RunInBothListingsIsListedOnceAsQueued) {
  Fake::Run moved = MakeRun(7, "queued", "2024-05-01T10:00:00Z");
  Fake::Run later = moved;
  later.status = "in_progress";
  later.title = "changed";
  // Equal creation times keep the order in which the runs were added.
  fake.SetRuns("acme/web", {moved, later, MakeRun(8, "in_progress", "2024-05-01T10:00:00Z"),
                            MakeRun(9, "queued", "2024-05-01T10:00:00Z")});
  auto r = NewClient()->ListActiveRuns(ctx, "acme", "web");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(IDs(*r), ElementsAre(7, 9, 8));
  EXPECT_EQ(r->Runs[0].Title, "title 7");
  EXPECT_EQ(r->Runs[0].Status, "queued");
  // The totals are taken before duplicates are dropped, so they add up to 4 for three distinct
  // runs.
  EXPECT_EQ(r->QueuedTotal, 2);
  EXPECT_EQ(r->InProgressTotal, 2);
}

// An unset reportedTotal means the real count is reported, and -1 a reply without a total.
// wantListed is the number of runs returned and wantTotal the QueuedTotal; the two part when
// paging stops early.
struct RunPagingCase {
  std::string name;
  int queued;
  std::optional<int64_t> reportedTotal;
  int wantQueuedRequests;
  size_t wantListed;
  int64_t wantTotal;
};

// Pages hold 100 runs and the walk ends after five. 150 runs need a second page because the total
// is still above 100. 730 runs fill five pages, so 500 are listed while the total stays 730.
// Without a total, even a full first page is the last.
TEST_F(Repos, ActiveRunsPaging) {
  const std::vector<RunPagingCase> cases = {
      {"none", 0, std::nullopt, 1, 0, 0},
      {"exactly 100 with total 100", 100, std::nullopt, 1, 100, 100},
      {"100 without total", 100, -1, 1, 100, 100},
      {"150", 150, std::nullopt, 2, 150, 150},
      {"730 stop after five pages", 730, std::nullopt, 5, 500, 730},
      {"total below what is listed", 40, 10, 1, 40, 40},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share one fake, so the log must be emptied or the request counts would add up.
    fake.ClearRequests();
    std::vector<Fake::Run> runs;
    for (int i = 0; i < tc.queued; ++i) {
      // Minutes and seconds are derived from i, which gives the runs distinct creation times: i =
      // 729 becomes 10:12:09.
      runs.push_back(
          MakeRun(i + 1, "queued", fmt::format("2024-05-01T10:{:02}:{:02}Z", i / 60 % 60, i % 60)));
    }
    fake.SetRuns("acme/web", runs);
    fake.SetRunTotalCount("acme/web", "queued", tc.reportedTotal.value_or(tc.queued));

    auto r = c->ListActiveRuns(ctx, "acme", "web");
    ASSERT_TRUE(r) << r.error();
    // Requests are filtered by status because the empty in_progress listing adds one of its own in
    // each case.
    int queuedRequests = 0;
    for (const auto& req : fake.Requests(Route::ListRuns)) {
      if (req.Query("status") == "queued") ++queuedRequests;
    }
    EXPECT_EQ(queuedRequests, tc.wantQueuedRequests);
    EXPECT_EQ(r->Runs.size(), tc.wantListed);
    EXPECT_EQ(r->QueuedTotal, tc.wantTotal);
    EXPECT_EQ(r->InProgressTotal, 0);
  }
}

// Run 1 has already been collected when the second listing fails, yet the caller gets just the
// error and no partial list.
TEST_F(Repos, ActiveRunsFailureReturnsNothing) {
  fake.SetRuns("acme/web", {MakeRun(1, "queued", "2024-05-01T10:00:00Z")});
  fake.ScriptNext(Route::ListRuns, Fake::Reply{});  // the queued listing is answered as usual
  fake.ScriptNext(Route::ListRuns, Fake::Reply::Error(502, "Server Error"));
  auto r = NewClient()->ListActiveRuns(ctx, "acme", "web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "list in_progress runs: github GET /repos/acme/web/actions/runs: HTTP "
            "502: Server Error");
  // The prefix wraps the cause instead of replacing it, so the HTTP status can still be read from
  // the error.
  EXPECT_EQ(base::As<fleet::APIError>(r.error())->Status, 502);
}

// A slash or question mark inside a name must not split the path or start a query.
TEST_F(Repos, OwnerAndRepoAreEscapedAsSegments) {
  auto c = NewClient();
  ASSERT_TRUE(c->ListActiveRuns(ctx, "a b", "x/y?z"));
  EXPECT_EQ(fake.Requests().at(0).path, "/repos/a%20b/x%2Fy%3Fz/actions/runs");

  EXPECT_EQ(escapeSegment("AZaz09-_.~$&+:=@"), "AZaz09-_.~$&+:=@");
  // Escaping works byte by byte: the two UTF-8 bytes of one accented letter come out as %C3%A9.
  EXPECT_EQ(escapeSegment("/;,? #%\"\xC3\xA9"), "%2F%3B%2C%3F%20%23%25%22%C3%A9");
  // Dots are escaped when the whole segment is "." or "..", since those are path steps that URL
  // handling may resolve away. Three dots are an ordinary name.
  EXPECT_EQ(escapeSegment("."), "%2E");
  EXPECT_EQ(escapeSegment(".."), "%2E%2E");
  EXPECT_EQ(escapeSegment("..."), "...");
}

// A name that would move or cut the path, should one reach the client, reaches GitHub as the
// name it is, in every request the client builds: the path GitHub receives is the escaped one.
TEST_F(Repos, EveryRequestEscapesTheNamesInItsPath) {
  struct Case {
    fleet::Target target;
    std::string scope;  // the path GitHub must receive before the operation's own part
  };
  using fleet::TargetKind;
  // The scope ends in a slash, so a prefix match also proves that the name ends where it should.
  const std::vector<Case> cases = {
      {{TargetKind::Repo, "..", ".."}, "/repos/%2E%2E/%2E%2E/"},
      {{TargetKind::Repo, ".", "."}, "/repos/%2E/%2E/"},
      {{TargetKind::Repo, "acme", "web?x=1#f"}, "/repos/acme/web%3Fx=1%23f/"},
      {{TargetKind::Repo, "acme\n--force", "web"}, "/repos/acme%0A--force/web/"},
      {{TargetKind::Repo, "acme", "w/../../x"}, "/repos/acme/w%2F..%2F..%2Fx/"},
      {{TargetKind::Org, "..", ""}, "/orgs/%2E%2E/"},
      {{TargetKind::Org, "../..", ""}, "/orgs/..%2F../"},
      {{TargetKind::Org, "a b?c", ""}, "/orgs/a%20b%3Fc/"},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target.Owner + " " + tc.target.Repo);
    const fleet::Target& t = tc.target;
    fake.ClearRequests();
    // The least number of requests: one for each of the four runner calls, and five more for the
    // repository reads. ListActiveRuns can send two and RunnerDownload may add a release lookup,
    // so the check below is a lower bound.
    size_t calls = 4;
    // Success is checked for this listing alone. The results cast to void do not matter, because
    // the test examines the requests those calls send.
    auto listed = c->ListRunners(ctx, t);
    EXPECT_TRUE(listed) << listed.error();
    (void)c->GenerateJITConfig(ctx, t, {.Name = "s1"});
    (void)c->DeleteRunner(ctx, t, 7);
    (void)c->RunnerDownload(ctx, t, "linux", "x64");
    // The repository reads take an owner and a repository, so they do not apply to organisation
    // targets.
    if (t.Kind == TargetKind::Repo) {
      calls += 5;
      (void)c->RepoIsPublic(ctx, t.Owner, t.Repo);
      (void)c->ForkPRApprovalPolicy(ctx, t.Owner, t.Repo);
      (void)c->ListWorkflowFiles(ctx, t.Owner, t.Repo);
      (void)c->WorkflowFileContent(ctx, t.Owner, t.Repo, ".github/workflows/../ci.yml");
      (void)c->ListActiveRuns(ctx, t.Owner, t.Repo);
    }
    const auto requests = fake.Requests();
    EXPECT_GE(requests.size(), calls) << "every call reaches GitHub";
    // RepoIsPublic asks for the repository itself with nothing after its name, so the scope
    // without its last slash is accepted too.
    const std::string whole = tc.scope.substr(0, tc.scope.size() - 1);
    for (const auto& r : requests) {
      // A failed downloads listing falls back to the runner's own releases.
      if (r.target == "/repos/actions/runner/releases/latest") continue;
      EXPECT_TRUE(r.target == whole || r.target.starts_with(tc.scope))
          << r.method << " " << r.target;
      // The ".." in the workflow path is a segment of its own and has to arrive escaped. A name
      // such as "..%2F.." passes, since its slash is escaped and no "/../" appears.
      EXPECT_THAT(r.target, ::testing::Not(::testing::HasSubstr("/../")));
    }
  }
}

// The table pairs the private flag with visibility to show that either one can make a repository
// public. "internal" with private true does not count as public.
TEST_F(Repos, RepoIsPublic) {
  struct Case {
    std::string name;
    Fake::RepoInfo info;
    bool want;
  };
  const std::vector<Case> cases = {
      {"private false, no visibility", {.isPrivate = false, .visibility = std::nullopt}, true},
      {"no fields", {}, true},
      {"public", {.isPrivate = false, .visibility = "public"}, true},
      {"private true but visibility public", {.isPrivate = true, .visibility = "public"}, true},
      {"private", {.isPrivate = true, .visibility = "private"}, false},
      {"internal", {.isPrivate = true, .visibility = "internal"}, false},
      {"private true, no visibility", {.isPrivate = true, .visibility = std::nullopt}, false},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.SetRepo("acme/web", tc.info);
    auto r = c->RepoIsPublic(ctx, "acme", "web");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, tc.want);
  }
  auto r = c->RepoIsPublic(ctx, "acme", "gone");
  ASSERT_FALSE(r);
  // The request names the repository; no prefix names it again.
  EXPECT_EQ(r.error().Text(), "github GET /repos/acme/gone: HTTP 404: Not Found");
}

TEST_F(Repos, ForkPRApprovalPolicy) {
  auto c = NewClient();
  fake.SetForkPRApprovalPolicy("acme/web", "all_external_contributors");
  auto r = c->ForkPRApprovalPolicy(ctx, "acme", "web");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "all_external_contributors");
  EXPECT_EQ(fake.Requests().back().target,
            "/repos/acme/web/actions/permissions/fork-pr-contributor-approval");

  // With no policy stored the request itself succeeds, so this error comes from the client's own
  // check.
  fake.SetForkPRApprovalPolicy("acme/web", std::nullopt);
  r = c->ForkPRApprovalPolicy(ctx, "acme", "web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "empty approval_policy in response");

  fake.ScriptNext(Route::ForkPRApproval, Fake::Reply::Error(403, "Resource not accessible"));
  r = c->ForkPRApprovalPolicy(ctx, "acme", "web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "github GET "
            "/repos/acme/web/actions/permissions/fork-pr-contributor-approval: HTTP 403: "
            "Resource not accessible");
  // A 403 on this setting must be recognisable as a lack of rights, not just as some failure.
  EXPECT_TRUE(fleet::IsAuthError(r.error()));
}

TEST_F(Repos, ListWorkflowFiles) {
  auto c = NewClient();
  auto none = c->ListWorkflowFiles(ctx, "acme", "web");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty()) << "no workflow folder is no workflows";

  fake.SetFile("acme/web", ".github/workflows/ci.yml", "on: push\n");
  // This file sits in a subfolder and dependabot.yml outside the workflow folder, so neither may
  // be listed.
  fake.SetFile("acme/web", ".github/workflows/nested/x.yml", "on: push\n");
  fake.SetFile("acme/web", ".github/workflows/release.yaml", "on: release\n");
  // A size that differs from the text shows that Size is the number the listing reports. The
  // ci.yml entry keeps its real 9 bytes, "on: push" plus the newline.
  fake.SetFileSize("acme/web", ".github/workflows/release.yaml", 123456);
  fake.SetFile("acme/web", ".github/dependabot.yml", "version: 2\n");
  auto files = c->ListWorkflowFiles(ctx, "acme", "web");
  ASSERT_TRUE(files) << files.error();
  EXPECT_THAT(*files, ElementsAre(WorkflowFile{".github/workflows/ci.yml", 9},
                                  WorkflowFile{".github/workflows/release.yaml", 123456}));
  EXPECT_EQ(fake.Requests().back().target, "/repos/acme/web/contents/.github/workflows");

  // A 404 alone stands for a missing folder; a 500 must not pass for an empty list.
  fake.ScriptNext(Route::Contents, Fake::Reply::Error(500, "boom"));
  auto r = c->ListWorkflowFiles(ctx, "acme", "web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "github GET /repos/acme/web/contents/.github/workflows: "
            "HTTP 500: boom");
}

TEST_F(Repos, WorkflowFileContent) {
  // Long enough that the Base64 spans several lines.
  std::string yaml = "on:\n  pull_request_target:\njobs:\n  build:\n    runs-on: [self-hosted]\n";
  for (int i = 0; i < 20; ++i)
    yaml += "    # padding line " + std::to_string(i) + "\n";
  // The explicit length 2 is needed, because a literal read as a C string would end at its leading
  // zero byte. Both bytes must come back unchanged, so the content cannot be handled as plain
  // text.
  yaml += std::string("\x00\xff", 2);
  fake.SetFile("acme/web", ".github/workflows/my flow.yml", yaml);
  auto c = NewClient();

  auto r = c->WorkflowFileContent(ctx, "acme", "web", ".github/workflows/my flow.yml");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, yaml);
  // The space is escaped while the separators stay, so the path still leads into the folder.
  EXPECT_EQ(fake.Requests().back().path,
            "/repos/acme/web/contents/.github/workflows/my%20flow.yml");

  // Unlike a missing folder in the listing, a missing file is an error.
  r = c->WorkflowFileContent(ctx, "acme", "web", ".github/workflows/gone.yml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "github GET "
            "/repos/acme/web/contents/.github/workflows/gone.yml: HTTP 404: Not Found");
}

// The replies have status 200, so these failures come from the client's checks on the body. Texts
// are matched by their start, because the end of a decoding error depends on which check refused
// the content.
TEST_F(Repos, WorkflowFileContentUnreadable) {
  const std::string head = "read .github/workflows/ci.yml: ";
  // In these raw strings \n is a JSON escape that reaches the client as a newline. "b24" fails on
  // its length of 3, "b24*" on the alphabet, and "b2=u" on the "=" at index 2.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"encoding none", R"({"encoding":"none","content":""})",
       head + "unexpected encoding \"none\""},
      {"no encoding", R"({"content":"b24="})", head + "unexpected encoding \"\""},
      {"bad alphabet", R"({"encoding":"base64","content":"b24*"})", head + "decode content: "},
      {"missing padding", R"({"encoding":"base64","content":"b24"})", head + "decode content: "},
      {"padding inside", R"({"encoding":"base64","content":"b2=u\nb24="})",
       head + "decode content: "},
  };
  auto c = NewClient();
  for (const auto& [name, body, want] : cases) {
    SCOPED_TRACE(name);
    fake.ScriptNext(Route::Contents, {.status = 200, .body = body});
    auto r = c->WorkflowFileContent(ctx, "acme", "web", ".github/workflows/ci.yml");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith(want));
  }
  // Either line would be valid alone. Joined they read "b24=b24=", and the "=" at index 3 is
  // refused.
  fake.ScriptNext(Route::Contents,
                  {.status = 200, .body = R"({"encoding":"base64","content":"b24=\nb24=\n"})"});
  EXPECT_FALSE(c->WorkflowFileContent(ctx, "acme", "web", ".github/workflows/ci.yml"))
      << "padding in the middle of the whole text";
  // Neither line carries padding, so the joined eight characters decode to six bytes.
  fake.ScriptNext(Route::Contents,
                  {.status = 200, .body = R"({"encoding":"base64","content":"b25l\ndHdv\n"})"});
  auto r = c->WorkflowFileContent(ctx, "acme", "web", ".github/workflows/ci.yml");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "onetwo");
}

}  // namespace
}  // namespace skeldrin::github
