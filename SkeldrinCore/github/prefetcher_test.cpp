/*
 * Drives the prefetcher with two kinds of loader: scripted loads that the test ends by hand while
 * it moves the clock itself, and the live loader against a fake GitHub server. The scripted tests
 * cover token changes, freshness, back-off, blocks and late outcomes; the live ones cover how two
 * listings become a catalog and how limits in replies are taken up. A scripted test must record a
 * rate limit in the cache before it ends the load, because the prefetcher reads the cache at that
 * moment.
 */
#include "SkeldrinCore/github/prefetcher.h"

#include <gtest/gtest.h>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

#include "SkeldrinCore/github/api.h"
#include "SkeldrinCore/github/testing/printers.h"
#include "tests/support/github/fake_github.h"

namespace skeldrin::app::github_prefetcher_test {
namespace {

using Outcome = GitHubRepoPrefetcher::Outcome;
using testsupport::FakeGitHub;

const QDateTime kStart(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);

// The owner is the part before the slash, so acme/api belongs to acme. Equal names give equal
// catalogs, which lets tests compare whole catalogs.
GitHubCatalog catalogOf(const QString& fullName) {
  return GitHubCatalog({GitHubRepo::make(1, fullName, true, "main", fullName.section(u'/', 0, 0),
                                         std::nullopt, true)},
                       {});
}

// Loads that the test finishes by hand, one outcome each, in any order.
class ScriptedLoads {
 public:
  // Shared by the list of calls and the waiting coroutine. The gate borrows GitHubCatalogLoad only
  // for its done signal; its two flags play no part here.
  struct Call {
    QString token;
    std::optional<Outcome> outcome;
    GitHubCatalogLoad gate;  // done when the outcome is there
    bool delivered = false;
  };

  ScriptedLoads() = default;
  // The function made by fetch keeps this object's address, so a copy would not see the loads that
  // function records.
  ScriptedLoads(const ScriptedLoads&) = delete;
  ScriptedLoads& operator=(const ScriptedLoads&) = delete;
  // Loads still waiting end now, so that none is left suspended.
  ~ScriptedLoads() {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i]->delivered) finish(i, std::unexpected(GitHubAPIError::network("test over")));
    }
  }

  GitHubRepoPrefetcher::Fetch fetch() {
    return [this](QString token, std::shared_ptr<GitHubHTTPCache>) {
      // Recorded before the wait begins, so a test can count a load as soon as prefetch returns.
      auto call = std::make_shared<Call>();
      call->token = std::move(token);
      calls.push_back(call);
      return wait(call);
    };
  }

  // Hands the load its outcome; the prefetcher has applied or discarded it on return.
  void finish(std::size_t i, Outcome outcome) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_LT(i, calls.size());
    const auto call = calls[i];
    // Must be in place before the signal, because the resumed load reads it straight away.
    call->outcome = std::move(outcome);
    Q_EMIT call->gate.done();
    // The waiting load resumes from the event loop, and the prefetcher's step follows at once.
    for (int turns = 0; !call->delivered && turns < 1000; ++turns)
      QCoreApplication::processEvents();
    // A load that does not resume fails here after 1000 turns of the event loop instead of hanging
    // the test.
    ASSERT_TRUE(call->delivered);
  }

  std::vector<std::shared_ptr<Call>> calls;

 private:
  // Static and given the call by value, so the suspended coroutine keeps the gate it waits on
  // alive by itself.
  static QCoro::Task<Outcome> wait(std::shared_ptr<Call> call) {
    co_await qCoro(&call->gate, &GitHubCatalogLoad::done);
    call->delivered = true;
    co_return *call->outcome;
  }
};

// The order of the members matters. The prefetcher is built from the loads, the cache and the
// clock, so it comes last and is destroyed first; loads still waiting are then ended by their
// owner, and their outcomes find no prefetcher.
class GitHubRepoPrefetcherTest : public ::testing::Test {
 protected:
  void advance(qint64 seconds) { now = now.addSecs(seconds); }
  // The reset is counted from the test's clock at the time of the call, so a later advance brings
  // it nearer.
  GitHubRateLimit limit(qint64 remaining, qint64 resetInSeconds) const {
    return {remaining, now.addSecs(resetInSeconds)};
  }

  QDateTime now = kStart;
  ScriptedLoads loads;
  std::shared_ptr<GitHubHTTPCache> http = std::make_shared<GitHubHTTPCache>();
  GitHubRepoPrefetcher prefetcher{loads.fetch(), http, [this] { return now; }};
};

// The revision counts 1 when the new token clears the view and 2 when its catalog is shown. Blank
// text and the same token, whether loading or loaded, add nothing.
TEST_F(GitHubRepoPrefetcherTest, PrefetchLoadsTheCatalogOfATrimmedToken) {
  EXPECT_FALSE(prefetcher.isLoading());
  EXPECT_EQ(prefetcher.revision(), 0);

  prefetcher.prefetch("  \n ");
  EXPECT_TRUE(loads.calls.empty());
  EXPECT_EQ(prefetcher.revision(), 0);

  prefetcher.prefetch(" tok\n");
  ASSERT_EQ(loads.calls.size(), 1u);
  EXPECT_EQ(loads.calls[0]->token, "tok");
  EXPECT_TRUE(prefetcher.isLoading());
  EXPECT_EQ(prefetcher.revision(), 1);

  // The same token, however it is padded, changes nothing while it loads.
  prefetcher.prefetch("tok ");
  EXPECT_EQ(loads.calls.size(), 1u);
  EXPECT_EQ(prefetcher.revision(), 1);

  // Moves the clock during the load to show that fetchedAt is the time the outcome arrived, not
  // the time of the request.
  advance(5);
  loads.finish(0, catalogOf("acme/api"));
  EXPECT_FALSE(prefetcher.isLoading());
  EXPECT_EQ(prefetcher.catalog(), catalogOf("acme/api"));
  EXPECT_EQ(prefetcher.fetchedAt(), now);
  EXPECT_EQ(prefetcher.error(), std::nullopt);
  EXPECT_EQ(prefetcher.revision(), 2);

  prefetcher.prefetch("\ttok");
  EXPECT_EQ(loads.calls.size(), 1u);
  EXPECT_EQ(prefetcher.revision(), 2);
}

// 700 s is past the 600 s of freshness, so the refresh does load. Its failure only adds an error:
// catalog, load time and revision stay as the first load left them.
TEST_F(GitHubRepoPrefetcherTest, AFailedLoadKeepsTheCatalogAndTheRevision) {
  prefetcher.prefetch("tok");
  loads.finish(0, catalogOf("acme/api"));
  const QDateTime loadedAt = now;
  advance(700);
  prefetcher.refreshIfStale();
  ASSERT_EQ(loads.calls.size(), 2u);
  EXPECT_TRUE(prefetcher.isLoading());
  loads.finish(1, std::unexpected(GitHubAPIError::network("offline")));
  EXPECT_EQ(prefetcher.error(), GitHubAPIError::network("offline"));
  EXPECT_EQ(prefetcher.catalog(), catalogOf("acme/api"));
  EXPECT_EQ(prefetcher.fetchedAt(), loadedAt);
  EXPECT_EQ(prefetcher.revision(), 2);
  EXPECT_FALSE(prefetcher.isLoading());
}

// Age counts from the load, not from the last visit: A is shown again at 510 s, and that visit
// does not keep it fresh until 701 s.
TEST_F(GitHubRepoPrefetcherTest, ATokenSeenWithinTheTTLComesBackFromMemory) {
  prefetcher.prefetch("A");
  loads.finish(0, catalogOf("a/one"));
  const QDateTime aLoaded = now;
  advance(10);
  prefetcher.prefetch("B");
  loads.finish(1, catalogOf("b/one"));
  const qint64 revision = prefetcher.revision();

  advance(500);  // A is 510 s old
  prefetcher.prefetch("A");
  EXPECT_EQ(loads.calls.size(), 2u);
  EXPECT_FALSE(prefetcher.isLoading());
  EXPECT_EQ(prefetcher.catalog(), catalogOf("a/one"));
  EXPECT_EQ(prefetcher.fetchedAt(), aLoaded);
  // One step only: a remembered catalog replaces the old one directly, without the clearing that
  // goes before a load.
  EXPECT_EQ(prefetcher.revision(), revision + 1);

  advance(91);  // B is 591 s old: still fresh
  prefetcher.prefetch("B");
  EXPECT_EQ(loads.calls.size(), 2u);
  EXPECT_EQ(prefetcher.catalog(), catalogOf("b/one"));

  advance(100);  // A is 701 s old: cleared and loaded again
  prefetcher.prefetch("A");
  EXPECT_EQ(loads.calls.size(), 3u);
  EXPECT_EQ(prefetcher.catalog(), std::nullopt);
  EXPECT_EQ(prefetcher.fetchedAt(), std::nullopt);
  EXPECT_TRUE(prefetcher.isLoading());
}

// Loads end in the order A, B, though only B is wanted. A's outcome arrives under an older
// generation and is dropped, but the limit is read first.
TEST_F(GitHubRepoPrefetcherTest, ASupersededLoadIsDiscardedButItsExhaustedLimitBlocks) {
  prefetcher.prefetch("A");
  prefetcher.prefetch("B");
  ASSERT_EQ(loads.calls.size(), 2u);
  EXPECT_TRUE(prefetcher.isLoading());

  http->record(limit(0, 300));
  loads.finish(0, catalogOf("a/one"));
  EXPECT_EQ(prefetcher.catalog(), std::nullopt);
  // Both steps come from clearing the view, once for A and once for B; the discarded catalog adds
  // none.
  EXPECT_EQ(prefetcher.revision(), 2);
  EXPECT_TRUE(prefetcher.isLoading());
  EXPECT_EQ(prefetcher.blockedUntil(), now.addSecs(300));

  // The block forbids new loads only. B was already on its way and is still shown.
  loads.finish(1, catalogOf("b/one"));
  EXPECT_EQ(prefetcher.catalog(), catalogOf("b/one"));
  EXPECT_FALSE(prefetcher.isLoading());

  // A's catalog was never stored: coming back to A loads it, once the block has passed.
  advance(10);
  // The token changes even under a block; only its load is held back, which is why the retry after
  // 310 s can fetch A.
  prefetcher.prefetch("A");
  EXPECT_EQ(loads.calls.size(), 2u);
  EXPECT_FALSE(prefetcher.isLoading());
  advance(300);
  prefetcher.retry();
  EXPECT_EQ(loads.calls.size(), 3u);
}

// The load ends 3 s after it starts, and the back-off still counts from the start: 3 + 7 + 19 = 29
// s is too early, 31 s is enough.
TEST_F(GitHubRepoPrefetcherTest, AfterAFailureRefreshWaitsThirtySecondsFromItsStart) {
  prefetcher.prefetch("tok");
  advance(3);
  loads.finish(0, std::unexpected(GitHubAPIError::server(502)));
  advance(7);  // 10 s after the start
  prefetcher.refreshIfStale();
  EXPECT_EQ(loads.calls.size(), 1u);
  advance(19);  // 29 s
  prefetcher.refreshIfStale();
  EXPECT_EQ(loads.calls.size(), 1u);
  advance(2);  // 31 s
  prefetcher.refreshIfStale();
  EXPECT_EQ(loads.calls.size(), 2u);
  // One load at a time.
  prefetcher.refreshIfStale();
  prefetcher.retry();
  EXPECT_EQ(loads.calls.size(), 2u);
  loads.finish(1, std::unexpected(GitHubAPIError::network("offline")));
  // Follows the second failure with no time passed: a retry does not wait for the back-off, only
  // for a running load or a block.
  prefetcher.retry();
  EXPECT_EQ(loads.calls.size(), 3u);
}

// 599 s is still fresh and 600 s is not. That load then fails, and the error's own 30 s must pass
// before the next try.
TEST_F(GitHubRepoPrefetcherTest, AFreshCatalogIsNotLoadedAgainUntilTheTTLOrAnOldError) {
  prefetcher.prefetch("tok");
  loads.finish(0, catalogOf("acme/api"));
  advance(599);
  prefetcher.refreshIfStale();
  EXPECT_EQ(loads.calls.size(), 1u);
  advance(1);
  prefetcher.refreshIfStale();
  ASSERT_EQ(loads.calls.size(), 2u);
  loads.finish(1, std::unexpected(GitHubAPIError::network("offline")));
  // The failed load refreshed nothing, so the catalog is fresh no longer once 30 s have passed.
  advance(31);
  prefetcher.refreshIfStale();
  EXPECT_EQ(loads.calls.size(), 3u);
}

// The block takes its end from the cache's reading, 1200 s ahead. Halfway through, neither refresh
// nor retry sends anything; at exactly 1200 s a refresh loads again, the error's 30 s being long
// over.
TEST_F(GitHubRepoPrefetcherTest, RateLimitedLoadsBlockUntilTheReset) {
  prefetcher.prefetch("tok");
  http->record(limit(0, 1200));
  const QDateTime reset = now.addSecs(1200);
  loads.finish(0, std::unexpected(GitHubAPIError::rateLimited()));
  EXPECT_EQ(prefetcher.blockedUntil(), reset);

  advance(600);
  prefetcher.refreshIfStale();
  prefetcher.retry();
  EXPECT_EQ(loads.calls.size(), 1u);
  EXPECT_EQ(prefetcher.error(), GitHubAPIError::rateLimited());
  EXPECT_FALSE(prefetcher.isLoading());

  advance(600);
  prefetcher.refreshIfStale();
  EXPECT_EQ(loads.calls.size(), 2u);
}

// Each case gives the reset that GitHub reports and the end the block should have. The last second
// before that end must still refuse a load and the end itself must allow one, so the bound is
// checked from both sides.
TEST_F(GitHubRepoPrefetcherTest, ABlockEndsAtMostAnHourAfterItStarts) {
  const struct {
    const char* what;
    QDateTime reset;
    QDateTime want;
  } cases[] = {
      {"within the hour", kStart.addSecs(1200), kStart.addSecs(1200)},
      {"exactly an hour", kStart.addSecs(3600), kStart.addSecs(3600)},
      {"a second past the hour", kStart.addSecs(3601), kStart.addSecs(3600)},
      {"the year 3000", QDateTime(QDate(3000, 1, 1), QTime(0, 0), Qt::UTC), kStart.addSecs(3600)},
      {"no date at all", QDateTime(), kStart.addSecs(3600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLoads scripted;
    auto cache = std::make_shared<GitHubHTTPCache>();
    GitHubRepoPrefetcher blocked{scripted.fetch(), cache, [this] { return now; }};
    // The case before left the clock at the end of its own block, so it goes back before this load
    // starts.
    now = kStart;
    blocked.prefetch("tok");
    cache->record(GitHubRateLimit{0, c.reset});
    scripted.finish(0, std::unexpected(GitHubAPIError::rateLimited()));
    ASSERT_TRUE(blocked.blockedUntil());
    EXPECT_TRUE(blocked.blockedUntil()->isValid());
    EXPECT_EQ(*blocked.blockedUntil(), c.want);
    now = c.want.addSecs(-1);
    blocked.retry();
    EXPECT_EQ(scripted.calls.size(), 1u) << "blocked until the end";
    now = c.want;
    blocked.retry();
    EXPECT_EQ(scripted.calls.size(), 2u) << "free again at the end";
  }
}

// The cache holds no reading, so the fallback of 300 s applies. It runs from the failure, 4 s
// after the start, and not from the start as the ordinary back-off does.
TEST_F(GitHubRepoPrefetcherTest, ARateLimitedFailureWithoutAResetBlocksFiveMinutes) {
  prefetcher.prefetch("tok");
  advance(4);
  loads.finish(0, std::unexpected(GitHubAPIError::rateLimited()));
  EXPECT_EQ(prefetcher.blockedUntil(), now.addSecs(300));
  advance(299);
  prefetcher.retry();
  EXPECT_EQ(loads.calls.size(), 1u);
  advance(1);
  prefetcher.retry();
  EXPECT_EQ(loads.calls.size(), 2u);

  // A rate-limited failure with a reading that still has requests left and lies in the past.
  http->record(limit(5, -10));
  loads.finish(1, std::unexpected(GitHubAPIError::rateLimited()));
  EXPECT_EQ(prefetcher.blockedUntil(), now.addSecs(-10));
}

// An exhausted limit and a good catalog can come from the same load: the catalog is shown, and
// only the next load has to wait.
TEST_F(GitHubRepoPrefetcherTest, ASuccessfulLoadThatExhaustedTheLimitStillShows) {
  prefetcher.prefetch("tok");
  http->record(limit(0, 300));
  loads.finish(0, catalogOf("acme/api"));
  EXPECT_EQ(prefetcher.catalog(), catalogOf("acme/api"));
  EXPECT_EQ(prefetcher.blockedUntil(), now.addSecs(300));
  advance(299);
  prefetcher.retry();
  EXPECT_EQ(prefetcher.error(), GitHubAPIError::rateLimited());
  // Another token is blocked too.
  prefetcher.prefetch("other");
  // Changing the token clears the error although the block still holds, so here only blockedUntil
  // tells why nothing loads.
  EXPECT_EQ(prefetcher.error(), std::nullopt);
  EXPECT_FALSE(prefetcher.isLoading());
  EXPECT_EQ(loads.calls.size(), 1u);
}

// The reset comes in the middle of a second load, so it has to clear what is shown and also cut
// off an outcome still on its way.
TEST_F(GitHubRepoPrefetcherTest, ResetForgetsTheTokenButNotTheBlock) {
  prefetcher.prefetch("tok");
  loads.finish(0, catalogOf("acme/api"));
  advance(700);
  prefetcher.refreshIfStale();
  ASSERT_TRUE(prefetcher.isLoading());
  const qint64 revision = prefetcher.revision();

  prefetcher.reset();
  EXPECT_FALSE(prefetcher.isLoading());
  EXPECT_EQ(prefetcher.catalog(), std::nullopt);
  EXPECT_EQ(prefetcher.fetchedAt(), std::nullopt);
  EXPECT_EQ(prefetcher.revision(), revision + 1);
  // The late outcome changes nothing; with no token nothing loads.
  http->record(limit(0, 60));
  loads.finish(1, catalogOf("acme/late"));
  EXPECT_EQ(prefetcher.catalog(), std::nullopt);
  prefetcher.refreshIfStale();
  prefetcher.retry();
  EXPECT_EQ(loads.calls.size(), 2u);

  // Its memory entry is gone, and the block seen by the late load holds.
  prefetcher.prefetch("tok");
  EXPECT_EQ(prefetcher.catalog(), std::nullopt);
  EXPECT_FALSE(prefetcher.isLoading());
  // The block ends at exactly 60 s. No back-off is left from before the reset, so the refresh
  // loads at once.
  advance(60);
  prefetcher.refreshIfStale();
  EXPECT_EQ(loads.calls.size(), 3u);
}

// Only the entry of the current token, B, is removed. A was loaded at the same clock time and
// comes back without a third load.
TEST_F(GitHubRepoPrefetcherTest, ResetKeepsOtherTokensInMemory) {
  prefetcher.prefetch("A");
  loads.finish(0, catalogOf("a/one"));
  prefetcher.prefetch("B");
  loads.finish(1, catalogOf("b/one"));
  prefetcher.reset();
  prefetcher.prefetch("A");
  EXPECT_EQ(prefetcher.catalog(), catalogOf("a/one"));
  EXPECT_EQ(loads.calls.size(), 2u);
}

// seed resets first and then shows, hence two revision steps. Since no token is left, refresh and
// retry do nothing even 1000 s later, when the seeded catalog is past its freshness.
TEST_F(GitHubRepoPrefetcherTest, SeedShowsACatalogWithoutAToken) {
  prefetcher.prefetch("tok");
  const qint64 revision = prefetcher.revision();
  advance(3);
  prefetcher.seed(catalogOf("seed/repo"));
  EXPECT_EQ(prefetcher.catalog(), catalogOf("seed/repo"));
  EXPECT_EQ(prefetcher.fetchedAt(), now);
  EXPECT_EQ(prefetcher.revision(), revision + 2);
  EXPECT_FALSE(prefetcher.isLoading());
  advance(1000);
  prefetcher.refreshIfStale();
  prefetcher.retry();
  EXPECT_EQ(loads.calls.size(), 1u);
  // The cancelled load of the token leaves the seed alone.
  loads.finish(0, catalogOf("acme/api"));
  EXPECT_EQ(prefetcher.catalog(), catalogOf("seed/repo"));
}

TEST_F(GitHubRepoPrefetcherTest, SettleWaitsForTheRunningLoad) {
  QCoro::waitFor(prefetcher.settle());  // nothing runs
  prefetcher.prefetch("tok");
  // The timer fires only inside waitFor's event loop, so settle is already waiting when the load
  // ends.
  QTimer::singleShot(0, [this] { loads.finish(0, catalogOf("acme/api")); });
  QCoro::waitFor(prefetcher.settle());
  EXPECT_EQ(prefetcher.catalog(), catalogOf("acme/api"));
  EXPECT_FALSE(prefetcher.isLoading());
}

// Two of each: the revision steps on clearing and on showing, and loading goes on once and off
// once.
TEST_F(GitHubRepoPrefetcherTest, SignalsFollowTheFields) {
  int revisions = 0;
  int loading = 0;
  QObject::connect(&prefetcher, &GitHubRepoPrefetcher::revisionChanged, [&] { ++revisions; });
  QObject::connect(&prefetcher, &GitHubRepoPrefetcher::isLoadingChanged, [&] { ++loading; });
  prefetcher.prefetch("tok");
  loads.finish(0, catalogOf("acme/api"));
  EXPECT_EQ(revisions, 2);
  EXPECT_EQ(loading, 2);
}

// The reset here is the smart pointer's and destroys the prefetcher while its load waits. The load
// must then run to its end without touching it.
TEST(GitHubRepoPrefetcherLifetime, AReleasedPrefetcherDropsTheOutcome) {
  ScriptedLoads loads;
  auto http = std::make_shared<GitHubHTTPCache>();
  auto prefetcher = std::make_unique<GitHubRepoPrefetcher>(loads.fetch(), http);
  prefetcher->prefetch("tok");
  prefetcher.reset();
  loads.finish(0, catalogOf("acme/api"));
  EXPECT_EQ(loads.calls.size(), 1u);
}

// The well-known SHA-256 test value for "abc", which also fixes the lower-case hex form.
TEST(GitHubRepoPrefetcherIdentity, IsTheTokensSHA256) {
  EXPECT_EQ(GitHubRepoPrefetcher::identity("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// One repository is not administered, one is public and one membership is pending, so each kind of
// filtering in the live loader has something to act on.
class GitHubLiveLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    fake.SetUserRepos({
        {.id = 1, .fullName = "acme/api", .pushedAt = "2025-02-01T00:00:00Z"},
        {.id = 2, .fullName = "octo/readonly", .admin = false, .pushedAt = "2025-02-20T00:00:00Z"},
        {.id = 3, .fullName = "mona/site", .isPrivate = false, .pushedAt = "2025-02-10T00:00:00Z"},
    });
    fake.SetOrgMemberships({{.org = "acme"}, {.org = "octo"}, {.org = "old", .state = "pending"}});
  }

  GitHubRepoPrefetcher::Fetch live() const {
    return GitHubRepoPrefetcher::live(QUrl(QString::fromStdString(fake.URL())), nullptr);
  }

  FakeGitHub fake;
  std::shared_ptr<GitHubHTTPCache> http = std::make_shared<GitHubHTTPCache>();
};

TEST_F(GitHubLiveLoaderTest, BuildsTheCatalogFromBothListings) {
  GitHubRepoPrefetcher prefetcher(live(), http);
  prefetcher.prefetch("tok");
  QCoro::waitFor(prefetcher.settle());
  ASSERT_TRUE(prefetcher.catalog()) << prefetcher.error()->description().toStdString();
  QStringList repos;
  for (const auto& r : prefetcher.catalog()->repos())
    repos.push_back(r.fullName);
  // Newest push first: 10 February comes before 1 February. The repository without admin rights is
  // missing, while the public one is listed.
  EXPECT_EQ(repos, (QStringList{"mona/site", "acme/api"}));
  // octo's newest push is newer than acme's, though its repository is not administered.
  EXPECT_EQ(prefetcher.catalog()->orgs(), (QStringList{"octo", "acme"}));
  EXPECT_EQ(fake.Requests(FakeGitHub::Route::UserRepos).front().Query("per_page"), "100");

  // A load after the TTL asks again, and unchanged pages come from the cache.
  GitHubRepoPrefetcher again(live(), http);
  // This prefetcher remembers no catalog but shares the HTTP cache. It therefore asks again at
  // once, and the one page of each listing is answered as unchanged, which makes two.
  again.prefetch("tok");
  QCoro::waitFor(again.settle());
  EXPECT_EQ(again.catalog(), prefetcher.catalog());
  EXPECT_EQ(http->notModifiedCount(), 2);
}

// Either listing can fail the whole load: a server error on memberships leaves no catalog even
// though the repositories arrived. The 403 on memberships is the exception and yields a catalog
// with an empty list of organisations.
TEST_F(GitHubLiveLoaderTest, AFailingListingFailsTheLoad) {
  struct Case {
    FakeGitHub::Route route;
    FakeGitHub::Reply reply;
    std::optional<GitHubAPIError> error;
  };
  const Case cases[] = {
      {FakeGitHub::Route::UserOrgMemberships, {.status = 500}, GitHubAPIError::server(500)},
      {FakeGitHub::Route::UserRepos, FakeGitHub::Reply::Error(401, "Bad credentials"),
       GitHubAPIError::badToken()},
      // A token that may not list memberships simply offers no organisation.
      {FakeGitHub::Route::UserOrgMemberships, FakeGitHub::Reply::Error(403, "Forbidden"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    fake.ClearScripts();
    fake.ScriptNext(c.route, c.reply);
    // A new cache per case, so that no page stored by an earlier case can answer for this one.
    GitHubRepoPrefetcher prefetcher(live(), std::make_shared<GitHubHTTPCache>());
    prefetcher.prefetch("tok");
    QCoro::waitFor(prefetcher.settle());
    EXPECT_EQ(prefetcher.error(), c.error);
    EXPECT_EQ(prefetcher.catalog().has_value(), !c.error);
    if (!c.error) {
      EXPECT_TRUE(prefetcher.catalog()->orgs().isEmpty());
    }
  }
}

// The limit travels the real way here, from the fake server's reply through the cache into the
// block. The load itself succeeds, so the block comes from the reading alone.
TEST_F(GitHubLiveLoaderTest, AnExhaustedLimitFromGitHubBlocksTheNextLoad) {
  const qint64 reset = kStart.toSecsSinceEpoch() + 900;
  fake.SetRateLimit(0, std::to_string(reset));
  QDateTime now = kStart;
  GitHubRepoPrefetcher prefetcher(live(), http, [&now] { return now; });
  prefetcher.prefetch("tok");
  QCoro::waitFor(prefetcher.settle());
  EXPECT_TRUE(prefetcher.catalog());
  EXPECT_EQ(prefetcher.blockedUntil(), QDateTime::fromSecsSinceEpoch(reset, Qt::UTC));
  // Counting requests before and after the retry shows that a blocked one does not reach the
  // server; 899 s is one second short of the reset.
  const int sent = fake.TotalCount();
  now = now.addSecs(899);
  prefetcher.retry();
  EXPECT_FALSE(prefetcher.isLoading());
  EXPECT_EQ(fake.TotalCount(), sent);
}

TEST_F(GitHubLiveLoaderTest, AResetFarAheadBlocksAnHourAndNoDateIsInvalid) {
  // The year 3000, and a number of seconds past what a date can hold in milliseconds.
  for (const std::string reset : {"32503680000", "9e15", "9.1e15"}) {
    SCOPED_TRACE(reset);
    fake.SetRateLimit(0, reset);
    QDateTime now = kStart;
    GitHubRepoPrefetcher prefetcher(live(), std::make_shared<GitHubHTTPCache>(),
                                    [&now] { return now; });
    prefetcher.prefetch("tok");
    QCoro::waitFor(prefetcher.settle());
    EXPECT_TRUE(prefetcher.catalog());
    // Whether such a value leads to a block at all is left open. If it does, the end must be a
    // real date at most an hour ahead.
    if (const auto until = prefetcher.blockedUntil()) {
      EXPECT_TRUE(until->isValid());
      EXPECT_LE(*until, kStart.addSecs(3600));
    }
    // An hour is the longest a block can last, so from here on the retry must send requests
    // whatever the header said.
    now = kStart.addSecs(3600);
    const int sent = fake.TotalCount();
    prefetcher.retry();
    QCoro::waitFor(prefetcher.settle());
    EXPECT_GT(fake.TotalCount(), sent) << "loads again an hour later";
  }
}

TEST_F(GitHubLiveLoaderTest, TheDefaultBaseURLComesFromTheEnvironment) {
  // Read once: this is the only test that asks for it.
  qputenv("SKELDRIN_GITHUB_API", QByteArray::fromStdString(fake.URL()));
  EXPECT_EQ(GitHubAPI::defaultBaseURL(), QUrl(QString::fromStdString(fake.URL())));
  // The second check, with the variable gone, shows that the first value is kept for the rest of
  // the process.
  qunsetenv("SKELDRIN_GITHUB_API");
  EXPECT_EQ(GitHubAPI::defaultBaseURL(), QUrl(QString::fromStdString(fake.URL())));
}

}  // namespace
}  // namespace skeldrin::app::github_prefetcher_test
