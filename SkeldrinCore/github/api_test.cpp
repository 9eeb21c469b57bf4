/*
 * Runs the GitHub client against a fake GitHub on a real socket and checks what it sends as well
 * as what it returns. Most tests fill the fake with data or script single replies, wait for one
 * operation and then read the fake's request log. The log proves the things a result cannot show,
 * such as the number of pages fetched, the conditional headers and that nothing was sent at all.
 * The last two tests check the Link parser and the origin comparison without a server.
 */
#include "SkeldrinCore/github/api.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QTimer>
#include <string>
#include <vector>

#include "SkeldrinCore/github/catalog.h"
#include "SkeldrinCore/github/testing/hostile.h"
#include "SkeldrinCore/github/testing/printers.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/http/server.h"

namespace skeldrin::app::github_api_test {
namespace {

using testsupport::FakeGitHub;
using Route = FakeGitHub::Route;

// Names count up from repo-0 in listing order, so a test can tell from the first and last name
// which part of the listing it received.
std::vector<FakeGitHub::UserRepo> numberedRepos(int n, const std::string& owner = "acme") {
  std::vector<FakeGitHub::UserRepo> repos;
  for (int i = 0; i < n; ++i) {
    repos.push_back({.id = 1000 + i,
                     .fullName = owner + "/repo-" + std::to_string(i),
                     .pushedAt = "2024-05-01T12:00:00Z"});
  }
  return repos;
}

// Each test gets a fake of its own, so scripts, data and request logs do not carry over. A fatal
// failure in SetUp keeps the test body from running against a server that did not start.
class GitHubAPITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.Start()); }
  // The clients' sessions go on the event loop; with them go their idle connections, which
  // the server would otherwise wait out when it stops.
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  QUrl base() const { return QUrl(QString::fromStdString(fake.URL())); }
  // Makes a new client with a new session at every call. Two calls in one test therefore share
  // nothing except the cache passed in, which is what the cache tests depend on.
  GitHubAPI api(const QString& token = "tok",
                std::shared_ptr<GitHubHTTPCache> cache = nullptr) const {
    return GitHubAPI(token, base(), nullptr, std::move(cache));
  }

  FakeGitHub fake;
};

TEST_F(GitHubAPITest, AccountSendsTheThreeHeadersWithTheTrimmedToken) {
  fake.SetAcceptedTokens({"tok"});
  fake.SetUser(FakeGitHub::User{.login = "mona",
                                .name = "Mona Lisa",
                                .avatarURL = "https://avatars.example/u/1?v=4",
                                .scopes = "repo, read:org"});
  // White space and line breaks around the token are trimmed by the constructor; the Authorization
  // header below must show the bare word.
  const auto account = QCoro::waitFor(api(" tok\r\n\t").account());
  ASSERT_TRUE(account) << account.error().description().toStdString();
  EXPECT_EQ(account->user,
            (GitHubUser{"mona", "Mona Lisa", QUrl("https://avatars.example/u/1?v=4")}));
  EXPECT_EQ(account->scopes, (std::set<QString>{"repo", "read:org"}));
  // Reading organisations is not administering them, so read:org among the scopes does not satisfy
  // this check.
  EXPECT_TRUE(account->lacksOrgAdmin());

  const auto requests = fake.Requests(Route::User);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests.front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/user");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(r.Header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_FALSE(r.HasHeader("If-None-Match"));

  const auto user = QCoro::waitFor(api().user());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->login, "mona");
}

// A token of two lines would send its second line as a header of its own: every request with
// white space or a control character left in the token fails before anything is sent.
TEST_F(GitHubAPITest, ATokenThatIsNotOneWordSendsNothing) {
  fake.SetAcceptedTokens({"ghp_pasted"});
  fake.SetUser(FakeGitHub::User{.login = "mona", .scopes = "repo"});
  for (const QString& token : testing::kHostileTokens) {
    SCOPED_TRACE(token.toStdString());
    const GitHubAPI client = api(token);
    const auto account = QCoro::waitFor(client.account());
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error(), GitHubAPIError::notOneWord());
    const auto repos = QCoro::waitFor(client.repos(GitHubAPI::maxPages));
    ASSERT_FALSE(repos);
    EXPECT_EQ(repos.error(), GitHubAPIError::notOneWord());
    const auto orgs = QCoro::waitFor(client.adminOrganizations());
    ASSERT_FALSE(orgs);
    EXPECT_EQ(orgs.error(), GitHubAPIError::notOneWord());
  }
  // Counted once after the loop: it covers all three operations for each of the tokens.
  EXPECT_EQ(fake.TotalCount(), 0);
}

TEST_F(GitHubAPITest, ReposFollowTheLinkHeaderUpToMaxPages) {
  // 250 repositories at 100 a page make three requests, the last page holding 50. The first and
  // last names show that the pages were joined in order.
  fake.SetUserRepos(numberedRepos(250));
  const auto all = QCoro::waitFor(api().repos(GitHubAPI::maxPages));
  ASSERT_TRUE(all) << all.error().description().toStdString();
  ASSERT_EQ(all->size(), 250u);
  EXPECT_EQ(all->front().fullName, "acme/repo-0");
  EXPECT_EQ(all->back().fullName, "acme/repo-249");

  const auto requests = fake.Requests(Route::UserRepos);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target,
            "/user/repos?per_page=100&sort=pushed&direction=desc&affiliation=owner,collaborator,"
            "organization_member");
  // The next pages keep the query whole, commas and all.
  EXPECT_EQ(requests[1].Query("affiliation"), "owner,collaborator,organization_member");
  EXPECT_EQ(requests[2].Query("page"), "3");
  for (const auto& r : requests)
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");

  fake.ClearRequests();
  // The limit ends the listing although the second page still names a third: 2 pages of 100 give
  // 200 repositories and no error.
  const auto two = QCoro::waitFor(api().repos(2));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 200u);
  EXPECT_EQ(fake.Count(Route::UserRepos), 2);

  fake.ClearRequests();
  // Zero and negative limits succeed with an empty list and send no request.
  for (int pages : {0, -3}) {
    const auto none = QCoro::waitFor(api().repos(pages));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(fake.TotalCount(), 0);
}

// The same repository at both ends of the list must come back twice: the client joins pages and
// leaves merging to others.
TEST_F(GitHubAPITest, ReposAreListedAsReceivedEvenTwice) {
  auto repos = numberedRepos(3);
  repos.push_back(repos.front());  // a page that shifted while it was read
  fake.SetUserRepos(repos);
  const auto listed = QCoro::waitFor(api().repos(1));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->front(), listed->back());
}

TEST_F(GitHubAPITest, OneBadRepositoryFailsTheListing) {
  fake.SetUserRepos(numberedRepos(150));
  // The scripted repository has no owner. The client must not skip it and return the rest; the
  // whole listing fails, and the error names the key and the position within the page.
  fake.ScriptNext(Route::UserRepos,
                  {.status = 200,
                   .body = R"([{"id":1,"full_name":"a/b","private":true}])",
                   .headers = {{"Content-Type", "application/json"}}},
                  1);
  const auto listed = QCoro::waitFor(api().repos(5));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), GitHubAPIError::decode("no value for key \"owner\" at [0]"));
}

TEST_F(GitHubAPITest, WithACacheUnchangedPagesComeBackFromMemory) {
  fake.SetUserRepos(numberedRepos(150));
  fake.SetRateLimit(4999, "1714564800");
  auto cache = std::make_shared<GitHubHTTPCache>();
  const auto first = QCoro::waitFor(api("tok", cache).repos(5));
  ASSERT_TRUE(first);
  // 150 repositories take two pages, and each page's URL has its own entry.
  EXPECT_EQ(cache->entryCount(), 2);
  EXPECT_EQ(cache->notModifiedCount(), 0);
  for (const auto& r : fake.Requests(Route::UserRepos))
    EXPECT_FALSE(r.HasHeader("If-None-Match"));

  fake.ClearRequests();
  // The reading differs from the first one, so the check of the cache's rate limit below can only
  // pass if it was taken from the 304 answers.
  fake.SetRateLimit(4997, "1714564900");
  // This is a new client, so anything it remembers comes from the shared cache.
  const auto second = QCoro::waitFor(api("tok", cache).repos(5));
  ASSERT_TRUE(second);
  // Both pages were answered 304: the stored Link header still led to the second page.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(cache->notModifiedCount(), 2);
  EXPECT_EQ(cache->entryCount(), 2);
  const auto requests = fake.Requests(Route::UserRepos);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests)
    EXPECT_FALSE(r.Header("If-None-Match").empty());
  // A 304 carries a rate-limit reading too.
  EXPECT_EQ(cache->rateLimit(),
            (GitHubRateLimit{4997, QDateTime::fromSecsSinceEpoch(1714564900, Qt::UTC)}));

  // Another token shares nothing with the first.
  fake.ClearRequests();
  ASSERT_TRUE(QCoro::waitFor(api("other", cache).repos(1)));
  EXPECT_TRUE(fake.Requests(Route::UserRepos).front().Header("If-None-Match").empty());
  EXPECT_EQ(cache->notModifiedCount(), 2);

  // A changed listing is a fresh answer that replaces the entry.
  fake.SetUserRepos(numberedRepos(1, "zeta"));
  const auto changed = QCoro::waitFor(api("tok", cache).repos(5));
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(changed->front().fullName, "zeta/repo-0");
  EXPECT_EQ(cache->notModifiedCount(), 2);
}

// Uses no cache, so each scripted reply reaches the status table directly. The rate-limit header
// appears in small and in mixed case, since header names are compared without regard to case. The
// last case is a 200 whose body lacks the login: a good status alone does not make a good answer.
TEST_F(GitHubAPITest, StatusesBecomeTheirErrors) {
  struct Case {
    FakeGitHub::Reply reply;
    GitHubAPIError error;
  };
  const Case cases[] = {
      {FakeGitHub::Reply::Error(401, "Bad credentials"), GitHubAPIError::badToken()},
      {{.status = 403,
        .body = R"({"message":"API rate limit exceeded"})",
        .headers = {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1714564800"}}},
       GitHubAPIError::rateLimited()},
      {{.status = 403,
        .body = R"({"message":"Resource not accessible"})",
        .headers = {{"X-RateLimit-Remaining", "12"}}},
       GitHubAPIError::forbidden("Resource not accessible")},
      {FakeGitHub::Reply::Error(403, "SAML enforcement"),
       GitHubAPIError::forbidden("SAML enforcement")},
      {{.status = 403, .body = "<html>denied</html>"}, GitHubAPIError::forbidden("HTTP 403")},
      {FakeGitHub::Reply::Error(404, "Not Found"), GitHubAPIError::forbidden("Not Found")},
      {FakeGitHub::Reply::Error(404, ""), GitHubAPIError::forbidden("")},
      {{.status = 429, .body = "slow down"}, GitHubAPIError::rateLimited()},
      {FakeGitHub::Reply::Error(400, "Bad"), GitHubAPIError::server(400)},
      {FakeGitHub::Reply::Error(422, "Unprocessable"), GitHubAPIError::server(422)},
      {{.status = 500, .body = ""}, GitHubAPIError::server(500)},
      {{.status = 503, .body = ""}, GitHubAPIError::server(503)},
      // Without a conditional request a 304 is just another status.
      {{.status = 304, .body = ""}, GitHubAPIError::server(304)},
      {{.status = 200, .body = R"({"name":"no login"})"},
       GitHubAPIError::decode("no value for key \"login\"")},
  };
  for (const Case& c : cases) {
    fake.ScriptNext(Route::User, c.reply);
    const auto account = QCoro::waitFor(api().account());
    ASSERT_FALSE(account) << c.reply.status;
    EXPECT_EQ(account.error(), c.error) << c.reply.status;
  }
}

TEST_F(GitHubAPITest, AFailedAnswerStillRecordsItsRateLimitAndKeepsTheEntry) {
  fake.SetUser(FakeGitHub::User{.login = "mona"});
  auto cache = std::make_shared<GitHubHTTPCache>();
  // Fills the cache with a good answer, which the scripted 403 must leave alone.
  ASSERT_TRUE(QCoro::waitFor(api("tok", cache).account()));
  ASSERT_EQ(cache->entryCount(), 1);
  fake.ScriptNext(Route::User,
                  {.status = 403,
                   .body = "{}",
                   .headers = {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "2000"}}});
  EXPECT_EQ(QCoro::waitFor(api("tok", cache).account()).error(), GitHubAPIError::rateLimited());
  EXPECT_EQ(cache->rateLimit(), (GitHubRateLimit{0, QDateTime::fromSecsSinceEpoch(2000, Qt::UTC)}));
  EXPECT_EQ(cache->entryCount(), 1);
  // The entry still answers the next 304.
  const auto again = QCoro::waitFor(api("tok", cache).account());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user.login, "mona");
  EXPECT_EQ(cache->notModifiedCount(), 1);
}

TEST_F(GitHubAPITest, TheTokenNeverLeavesTheAPIOrigin) {
  // A second server plays the foreign host. It would answer a request normally, so a client that
  // went there would notice nothing; its empty request log at the end is the real proof.
  testsupport::http::Server elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  elsewhere.Answer({.status = 200, .body = "[]"});
  const std::string foreign = elsewhere.URL() + "/user/repos?page=2";

  // A next page on another origin is not followed; what was read stays.
  fake.SetUserRepos(numberedRepos(2));
  fake.ScriptAlways(Route::UserRepos,
                    {.status = 200,
                     .body = R"([{"id":1,"full_name":"a/b","private":true,"owner":{"login":"a"}}])",
                     .headers = {{"Link", "<" + foreign + ">; rel=\"next\""}}});
  const auto repos = QCoro::waitFor(api().repos(5));
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->size(), 1u);
  // Five pages were allowed, so a single request means that the foreign link ended the listing,
  // not the limit.
  EXPECT_EQ(fake.Count(Route::UserRepos), 1);

  fake.ScriptAlways(Route::UserOrgMemberships,
                    {.status = 200,
                     .body = R"([{"role":"admin","state":"active","organization":{"login":"o"}}])",
                     .headers = {{"Link", "<" + foreign + ">; rel=\"next\""}}});
  const auto orgs = QCoro::waitFor(api().adminOrganizations());
  ASSERT_TRUE(orgs);
  EXPECT_EQ(*orgs, QStringList{"o"});

  // A redirect is an answer, never followed.
  fake.ScriptNext(Route::User, {.status = 302, .headers = {{"Location", foreign}}});
  // The 302 falls outside the 2xx range and comes back as a plain status error; its Location is
  // not used.
  EXPECT_EQ(QCoro::waitFor(api().account()).error(), GitHubAPIError::server(302));

  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(GitHubAPITest, AdminOrganizationsAreActiveAdminMembershipsSorted) {
  // Given out of order and with three that must drop out: a pending membership, an ordinary
  // member, and a role spelled "Admin", which is not the exact text "admin".
  fake.SetOrgMemberships({
      {.org = "beta"},
      {.org = "Zeta"},
      {.org = "pending", .state = "pending"},
      {.org = "member", .role = "member"},
      {.org = "acme"},
      {.org = "beta"},
      {.org = "Admin-ish", .role = "Admin"},
  });
  const auto orgs = QCoro::waitFor(api().adminOrganizations());
  ASSERT_TRUE(orgs);
  // Code-unit order: upper case first; duplicates stay.
  EXPECT_EQ(*orgs, (QStringList{"Zeta", "acme", "beta", "beta"}));
  const auto requests = fake.Requests(Route::UserOrgMemberships);
  // A single request, because the listing fits on one page and names no next one.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/user/memberships/orgs?state=active&per_page=100");
}

TEST_F(GitHubAPITest, AdminOrganizationsReadAtMostThreePages) {
  std::vector<FakeGitHub::OrgMembership> many;
  // Numbering from 1000 gives every name four digits, so sorting by text is sorting by number.
  // Three pages of 100 then run from org-1000 to org-1299, and the remaining 50 are not read.
  for (int i = 0; i < 350; ++i)
    many.push_back({.org = "org-" + std::to_string(1000 + i)});
  fake.SetOrgMemberships(many);
  const auto orgs = QCoro::waitFor(api().adminOrganizations());
  ASSERT_TRUE(orgs);
  EXPECT_EQ(orgs->size(), 300);
  EXPECT_EQ(orgs->back(), "org-1299");
  EXPECT_EQ(fake.Count(Route::UserOrgMemberships), 3);
}

TEST_F(GitHubAPITest, AForbiddenMembershipListIsEmptyOtherFailuresPass) {
  // 150 memberships make two pages, so a reply scripted for the second page is really asked for.
  std::vector<FakeGitHub::OrgMembership> many(150, {.org = "acme"});
  fake.SetOrgMemberships(many);
  // The replies are used in page order. The expected result is either a list or an error, which
  // lets one table hold refusals that mean "none" beside failures that must reach the caller.
  struct Case {
    std::vector<FakeGitHub::Reply> replies;  // page by page
    std::expected<QStringList, GitHubAPIError> result;
  };
  const std::vector<Case> cases = {
      {{FakeGitHub::Reply::Error(404, "Not Found")}, QStringList{}},
      {{FakeGitHub::Reply::Error(403, "Forbidden")}, QStringList{}},
      // Forbidden on the second page drops the first.
      {{{.status = 0}, FakeGitHub::Reply::Error(404, "Not Found")}, QStringList{}},
      {{FakeGitHub::Reply::Error(401, "Bad credentials")},
       std::unexpected(GitHubAPIError::badToken())},
      {{{.status = 502}}, std::unexpected(GitHubAPIError::server(502))},
      {{{.status = 403, .body = "{}", .headers = {{"X-RateLimit-Remaining", "0"}}}},
       std::unexpected(GitHubAPIError::rateLimited())},
  };
  for (const Case& c : cases) {
    // A case can end before it has used all its replies, so leftovers are cleared before they can
    // answer the next one.
    fake.ClearScripts();
    for (const auto& reply : c.replies)
      fake.ScriptNext(Route::UserOrgMemberships, reply);
    EXPECT_EQ(QCoro::waitFor(api().adminOrganizations()), c.result);
  }
}

TEST_F(GitHubAPITest, APagePastTheCapEndsAsItArrives) {
  testsupport::http::Server big;
  ASSERT_TRUE(big.Start());
  const QUrl base(QString::fromStdString(big.URL()));
  // The trailing comma lets copies of this text follow one another inside a JSON array. The array
  // is not closed in either reply, so neither could be decoded; the expected errors must come from
  // the size check.
  std::string repo = R"({"id":1,"full_name":"a/b","private":true,"owner":{"login":"a"}},)";
  std::string chunk;
  while (chunk.size() < (4 << 10))
    chunk += repo;
  // A page that says it is past the cap is refused on its word: only its first part is sent
  // before the connection closes, so reading on would end in a cut body instead.
  big.Answer({.status = 200,
              .body = "[" + chunk,
              .declaredLength = static_cast<size_t>(HTTPRequest::defaultMaxBodyBytes) + 1});
  auto repos = QCoro::waitFor(GitHubAPI("tok", base).repos(1));
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error(), GitHubAPIError::network("the answer is larger than 8 MiB"));

  // A page without a length that never ends stops at the cap. The cap is the test's, so the
  // stream it takes to pass it stays small however slow the machine is.
  big.Answer({.status = 200, .body = "[" + chunk, .flood = true});
  // 64 << 10 is 65536, the number the message must show, which proves that the lowered cap was
  // applied and not the default one.
  repos = QCoro::waitFor(GitHubAPI("tok", base).withBodyCap(64 << 10).repos(1));
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error(), GitHubAPIError::network("the answer is larger than 65536 bytes"));
}

TEST_F(GitHubAPITest, AnUnreachableAPIIsANetworkError) {
  // The address is taken while the fake still runs and stays behind as one where nothing listens.
  const QUrl gone = base();
  fake.Stop();
  const auto account = QCoro::waitFor(GitHubAPI("tok", gone).account());
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().kind, GitHubAPIError::Kind::network);
  EXPECT_TRUE(account.error().description().startsWith("Couldn't reach GitHub: "));
}

TEST_F(GitHubAPITest, ThirtyPagesLoadWhileTheEventLoopKeepsTurning) {
  // 3000 repositories at 100 a page are exactly the 30 pages asked for. The argument is the limit
  // here; the constant maxPages of 5 does not restrict it.
  fake.SetUserRepos(numberedRepos(3000));
  int turns = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
  // An interval of 0 fires on each turn of the event loop, so turns counts how often the loop was
  // free to do other work. A listing that blocked the thread would leave it near zero.
  ticker.start(0);
  const auto repos = QCoro::waitFor(api().repos(30));
  ticker.stop();
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->size(), 3000u);
  EXPECT_EQ(fake.Count(Route::UserRepos), 30);
  // Every page is awaited on the event loop, which serves other work in between.
  EXPECT_GE(turns, 30);

  std::vector<GitHubRepo> all = *repos;
  const GitHubCatalog catalog(all, {});
  EXPECT_EQ(catalog.repos().size(), 3000u);
  // The names run from repo-0 to repo-2999, so exactly one matches, and it is the last one on the
  // last page.
  EXPECT_EQ(catalog.matching("repo-2999").repos.size(), 1u);
}

TEST(GitHubAPINextLink, FindsTheNextRelation) {
  struct Case {
    std::optional<QByteArray> header;
    std::optional<QString> next;
  };
  // Beyond the ordinary headers, these pin the limits of the parser: commas inside the brackets
  // stay in the URL, a tab and a stray semicolon do no harm, and another parameter may stand
  // before rel. Unquoted or capitalised values of rel do not match. The last header has the right
  // relation but a host with a space in it, so it gives no address.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {R"(<https://api.github.com/user/repos?page=2>; rel="next")",
       "https://api.github.com/user/repos?page=2"},
      {R"(<https://h/x?page=1>; rel="prev", <https://h/x?page=3>; rel="next")",
       "https://h/x?page=3"},
      {R"(<https://h/x?page=1>; rel="prev", <https://h/x?page=9>; rel="last")", std::nullopt},
      {R"(<https://h/r?affiliation=owner,collaborator&page=2>; rel="next", <https://h/r?page=5>; rel="last")",
       "https://h/r?affiliation=owner,collaborator&page=2"},
      {"<https://h/x?page=2>;\trel=\"next\" ;", "https://h/x?page=2"},
      {R"(<https://h/x?page=2>; title="t"; rel="next")", "https://h/x?page=2"},
      {R"(<https://h/x?page=2>; rel=next)", std::nullopt},
      {R"(<https://h/x?page=2>; rel="Next")", std::nullopt},
      {R"(<https://h/x?page=2>)", std::nullopt},
      {R"(<http://exa mple/x>; rel="next")", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto next = GitHubAPI::nextLink(c.header);
    EXPECT_EQ(next ? std::optional(next->toString()) : std::nullopt, c.next)
        << c.header.value_or("(none)").toStdString();
  }
}

// Both URLs that match differ from the base only in ways that do not change the origin: a path and
// query, capitals in the host, or the port that https uses anyway. Of the others, one changes the
// scheme, one the port, and one has a host that merely begins with the right name, which shows
// that the host is compared whole.
TEST(GitHubAPIOrigin, SameSchemeHostAndPort) {
  const GitHubAPI api("t", QUrl("https://api.github.com"));
  EXPECT_TRUE(api.sameOrigin(QUrl("https://api.github.com/user?page=2")));
  EXPECT_TRUE(api.sameOrigin(QUrl("https://API.github.com:443/user")));
  EXPECT_FALSE(api.sameOrigin(QUrl("http://api.github.com/user")));
  EXPECT_FALSE(api.sameOrigin(QUrl("https://api.github.com:8443/user")));
  EXPECT_FALSE(api.sameOrigin(QUrl("https://api.github.com.evil.example/user")));
  // The base's own path, /api/v3, must stay in front of user/repos, with one slash put between
  // them.
  EXPECT_EQ(GitHubAPI::reposURL(QUrl("https://ghe.example/api/v3")).toString(),
            "https://ghe.example/api/v3/user/repos?per_page=100&sort=pushed&direction=desc&"
            "affiliation=owner,collaborator,organization_member");
}

}  // namespace
}  // namespace skeldrin::app::github_api_test
