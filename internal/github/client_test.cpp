/*
 * Runs the client against a fake GitHub server and checks how it caches its token, judges
 * refusals, bounds what it reads and words its failures. Tests script the reply of a route, make a
 * call, then look at the result and at the requests the fake recorded. Gates hold a reply back, so
 * that tests with several threads can fix the order of events. Counting token sources show when
 * the client asked for a token again, which is how most of the cache rules are observed.
 */
#include "internal/github/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/json.h"
#include "internal/github/testutil.h"
#include "internal/github/wire.h"
#include "tests/support/json/nesting.h"
#include "tests/support/process/process.h"

namespace skeldrin::github {
namespace {

using testing::CountingSource;
using testing::Fake;
using testing::GitHubTest;
using ::testing::HasSubstr;
using testing::Route;
using ::testing::StartsWith;

using namespace std::chrono_literals;

base::Time Unix(int64_t secs) {
  return base::Time(base::SysTime(std::chrono::seconds(secs)));
}

// Has a public repository o/r in place, so a call that is not scripted to fail gets a normal
// answer.
class Core : public GitHubTest {
 protected:
  void SetUp() override {
    GitHubTest::SetUp();
    fake.SetRepo("o/r", {.isPrivate = false, .visibility = "public"});
  }
};

// One GET and one POST, to see the shared headers on both and Content-Type only where a body is
// sent.
TEST_F(Core, EveryRequestCarriesTheHeadersAndTheTrimmedToken) {
  CountingSource source({" tok-1\n"});
  auto c = NewWithTokenSource(fake.URL(), source.Source());

  ASSERT_TRUE(c->RepoIsPublic(ctx, "o", "r"));
  ASSERT_TRUE(c->GenerateJITConfig(ctx, Repo("o", "r"), {.Name = "r1"}));

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.Header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(r.Header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(r.Header("User-Agent"), "skeldrin/0.3.0");
  }
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type")) << "a GET has no body";
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(source.Calls(), 1u) << "the token is cached";
}

// A token of blanks is trimmed to nothing. It must stop the request before it leaves and must not
// count as cached, so the second call reads the source again and gets "tok".
TEST_F(Core, EmptyTokenSendsNothingAndAsksAgainNextTime) {
  CountingSource source({"  \n", "tok"});
  auto c = NewWithTokenSource(fake.URL(), source.Source());

  auto r = c->ListRunners(ctx, Repo("o", "r"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoToken));
  // The query is part of the text here, because the failure comes before there is an answer to
  // make an APIError from.
  EXPECT_EQ(r.error().Text(),
            "github GET /repos/o/r/actions/runners?page=1&per_page=100: "
            "github: no API token configured");
  EXPECT_EQ(fake.TotalCount(), 0);

  ASSERT_TRUE(c->ListRunners(ctx, Repo("o", "r")));
  EXPECT_EQ(source.Calls(), 2u);
  EXPECT_EQ(fake.Requests().at(0).Header("Authorization"), "Bearer tok");
}

// The text is built in layers: the source's own words, then the prefix currentToken adds, then the
// request named by Do.
TEST_F(Core, FailingTokenSourceSendsNothing) {
  auto c = NewWithTokenSource(fake.URL(), []() -> base::Result<std::string> {
    return base::Fail(base::Error("vault locked"));
  });
  auto r = c->RepoIsPublic(ctx, "o", "r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "github GET /repos/o/r: load github token: vault locked");
  EXPECT_EQ(fake.TotalCount(), 0);
}

// The client does not repeat a request by itself. The first call fails with the 401 and drops
// "old", and only the next call reads "new".
TEST_F(Core, RejectedTokenIsAskedForAgain) {
  CountingSource source({"old", "new"});
  fake.SetAcceptedTokens({"new"});
  auto c = NewWithTokenSource(fake.URL(), source.Source());

  auto first = c->RepoIsPublic(ctx, "o", "r");
  ASSERT_FALSE(first);
  EXPECT_TRUE(fleet::IsAuthError(first.error()));
  EXPECT_EQ(first.error().Text(), "github GET /repos/o/r: HTTP 401: Bad credentials");

  ASSERT_TRUE(c->RepoIsPublic(ctx, "o", "r"));
  EXPECT_EQ(source.Calls(), 2u);
}

// Three requests in a fixed order show why forgetToken compares: the 401 for t1 arrives after t2
// was loaded. Clearing the cache without comparing would cost a third read of the source.
TEST_F(Core, LateRejectionKeepsTheTokenLoadedMeanwhile) {
  CountingSource source({"t1", "t2"});
  auto c = NewWithTokenSource(fake.URL(), source.Source());

  // A: holds t1 while its 401 is held back at the gate.
  fake.ScriptNext(Route::Repo,
                  {.status = 401, .body = R"({"message":"Bad credentials"})", .gate = "late"});
  auto a = std::async(std::launch::async, [&] { return c->RepoIsPublic(ctx, "o", "r"); });
  // Once the fake has seen the request, A surely holds t1. Without this wait, B could drop t1
  // before A had taken it.
  ASSERT_TRUE(fake.WaitForCount(Route::Repo, 1));

  // B is rejected at once and drops t1; C loads t2.
  fake.ScriptNext(Route::ListRunners, Fake::Reply::Error(401, "Bad credentials"));
  ASSERT_FALSE(c->ListRunners(ctx, Repo("o", "r")));
  ASSERT_TRUE(c->ListRunners(ctx, Repo("o", "r")));
  EXPECT_EQ(source.Calls(), 2u);

  fake.OpenGate("late");
  auto ar = a.get();
  ASSERT_FALSE(ar);
  EXPECT_TRUE(fleet::IsAuthError(ar.error()));

  // This call would read the source a third time if the late 401 had emptied the cache.
  ASSERT_TRUE(c->ListRunners(ctx, Repo("o", "r")));
  EXPECT_EQ(source.Calls(), 2u) << "t2 must survive the late 401 for t1";
  EXPECT_EQ(fake.Requests(Route::ListRunners).back().Header("Authorization"), "Bearer t2");
}

// Some of the eight may start after the read is over. They then take the cached token, so one read
// is right however the threads are scheduled.
TEST_F(Core, ConcurrentFirstRequestsReadTheTokenOnce) {
  CountingSource source({"tok"});
  auto c = NewWithTokenSource(fake.URL(), source.Source());
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return c->RepoIsPublic(ctx, "o", "r").has_value(); }));
  }
  for (auto& f : calls)
    EXPECT_TRUE(f.get());
  EXPECT_EQ(source.Calls(), 1u);
  EXPECT_EQ(fake.Count(Route::Repo), 8);
}

// A token source that blocks until released, like a vault read waiting on a slow store.
class BlockingSource {
 public:
  // The function keeps a pointer to this object, which must therefore outlive the client's calls.
  TokenSource Source() {
    return [this]() -> base::Result<std::string> {
      std::unique_lock lock(mu_);
      // Counted before the wait, so WaitForCall can tell that the reader is inside the source
      // while it is still blocked.
      ++calls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return std::string("tok");
    };
  }
  bool WaitForCall() {
    std::unique_lock lock(mu_);
    // The limit turns a client that never asks into a failed test instead of one that hangs.
    return cv_.wait_for(lock, 60s, [&] { return calls_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// The first request is stuck in the source; the later ones wait for its outcome. Ending their
// contexts must free them without disturbing the read, which a patient request still shares at the
// end.
TEST_F(Core, WaitingForASlowTokenReadEndsWithTheContext) {
  BlockingSource source;
  auto c = NewWithTokenSource(fake.URL(), source.Source());
  auto first = std::async(std::launch::async, [&] { return c->RepoIsPublic(ctx, "o", "r"); });
  // From here on the read is in progress, so the requests below are waiters and not readers.
  ASSERT_TRUE(source.WaitForCall());

  struct Case {
    std::string name;
    bool cancel;  // else the deadline passes
    base::Error want;
  };
  for (const Case& tc : {Case{"canceled", true, base::ErrCanceled},
                         Case{"deadline", false, base::ErrDeadlineExceeded}}) {
    SCOPED_TRACE(tc.name);
    // The canceled case has no deadline of its own, or a slow start would end it first.
    auto [cctx, cancel] =
        tc.cancel ? base::Context::WithCancel(ctx) : base::Context::WithTimeout(ctx, 100ms);
    // The context is copied into the lambda, so the thread does not depend on the binding outside.
    auto waiting = std::async(std::launch::async,
                              [&, cctx = cctx] { return c->ListRunners(cctx, Repo("o", "r")); });
    if (tc.cancel) cancel();
    if (waiting.wait_for(60s) != std::future_status::ready) {
      // The futures of std::async block in their destructors until their tasks end. Without the
      // release, a failure here would hang instead of being reported.
      source.Release();
      FAIL() << "a request waiting for the token ignored its context";
    }
    // Also called for the deadline case, whose context nobody has canceled yet.
    cancel();
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), tc.want)) << r.error();
    // The context's error is passed on with only the request in front, without the "load github
    // token" prefix, as the read itself did not fail.
    EXPECT_EQ(r.error().Text(),
              "github GET /repos/o/r/actions/runners?page=1&per_page=100: " + tc.want.Text());
  }

  // A patient request waits for the same read.
  auto second = std::async(std::launch::async, [&] { return c->ListRunners(ctx, Repo("o", "r")); });
  // Still waiting after 100 ms shows that it neither gave up nor sent its request without a token.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  source.Release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(source.Calls(), 1);
  EXPECT_EQ(fake.Count(Route::ListRunners), 1) << "the ended requests sent nothing";
}

// One refusal and what must follow from it. rateLimited and auth are not both true in any case,
// but both may be false, as for a 500.
struct LimitCase {
  std::string name;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool rateLimited;
  base::Time reset;  // zero: unknown
  bool auth;
};

// Sends each refusal through a fresh client and checks the APIError, the fleet helpers that read
// it, and whether the token survived.
TEST_F(Core, RateLimitVerdictAndReset) {
  // With the clock fixed, a relative wait has an exact end: "Retry-After: 30" gives 1,700,000,030.
  const base::Time now = Unix(1'700'000'000);
  const base::Time date = Unix(1'445'412'480);  // Wed, 21 Oct 2015 07:28:00 GMT
  const std::string plain = R"({"message":"Resource not accessible by integration"})";
  // Covers the order of the checks as well as the single headers: an unreadable Retry-After gives
  // way to the reset, and the reset counts only when the remaining count is 0.
  const std::vector<LimitCase> cases = {
      {"403 remaining 0 with reset",
       403,
       {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1700000600"}},
       R"({"message":"API rate limit exceeded for user ID 1."})",
       true,
       Unix(1'700'000'600),
       false},
      {"403 message in any case, no headers",
       403,
       {},
       R"({"message":"You have exceeded a secondary RATE LIMIT."})",
       true,
       {},
       false},
      {"403 retry-after seconds", 403, {{"Retry-After", "120"}}, plain, true, now.Add(120s), false},
      {"403 remaining not 0", 403, {{"X-RateLimit-Remaining", "10"}}, plain, false, {}, true},
      {"403 empty retry-after", 403, {{"Retry-After", " "}}, plain, false, {}, true},
      {"401 is never a rate limit", 401, {{"X-RateLimit-Remaining", "0"}}, plain, false, {}, true},
      {"429 retry-after 30", 429, {{"Retry-After", "30"}}, "", true, now.Add(30s), false},
      {"429 IMF date",
       429,
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       "",
       true,
       date,
       false},
      {"429 RFC 850 date",
       429,
       {{"Retry-After", "Wednesday, 21-Oct-15 07:28:00 GMT"}},
       "",
       true,
       date,
       false},
      {"429 asctime date",
       429,
       {{"Retry-After", "Wed Oct 21 07:28:00 2015"}},
       "",
       true,
       date,
       false},
      {"429 asctime one-digit day",
       429,
       {{"Retry-After", "Sun Nov  6 08:49:37 1994"}},
       "",
       true,
       Unix(784'111'777),
       false},
      {"429 unreadable retry-after falls back to the reset of a spent count",
       429,
       {{"Retry-After", "soon"},
        {"X-RateLimit-Remaining", "0"},
        {"X-RateLimit-Reset", " 1700000900 "}},
       "",
       true,
       Unix(1'700'000'900),
       false},
      // The reset is the hourly count's: a secondary limit with requests left ends before it.
      {"403 secondary limit with requests left",
       403,
       {{"X-RateLimit-Remaining", "4990"}, {"X-RateLimit-Reset", "1700003600"}},
       R"({"message":"You have exceeded a secondary rate limit."})",
       true,
       {},
       false},
      // GitHub's older words for its secondary limit.
      {"403 abuse detection without headers",
       403,
       {},
       R"({"message":"You have triggered an abuse detection mechanism. Please wait a few minutes before you try again."})",
       true,
       {},
       false},
      {"403 abuse detection with requests left",
       403,
       {{"X-RateLimit-Remaining", "4990"}, {"X-RateLimit-Reset", "1700003600"}},
       R"({"message":"You have triggered an Abuse Detection mechanism."})",
       true,
       {},
       false},
      {"403 abuse detection with retry-after",
       403,
       {{"Retry-After", "60"}},
       R"({"message":"You have triggered an abuse detection mechanism."})",
       true,
       now.Add(60s),
       false},
      {"429 reset with requests left is unknown",
       429,
       {{"X-RateLimit-Remaining", "12"}, {"X-RateLimit-Reset", "1700003600"}},
       "",
       true,
       {},
       false},
      {"429 negative retry-after", 429, {{"Retry-After", "-5"}}, "", true, {}, false},
      {"429 reset 0 is unknown", 429, {{"X-RateLimit-Reset", "0"}}, "", true, {}, false},
      {"429 without headers", 429, {}, "", true, {}, false},
      {"500 with rate-limit headers", 500, {{"X-RateLimit-Remaining", "0"}}, "", false, {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CountingSource source({"tok"});
    auto c = NewWithTokenSource(fake.URL(), source.Source());
    // Set before the first request, as SetClock takes no lock.
    c->SetClock([now] { return now; });
    Fake::Reply reply{.status = tc.status, .body = tc.body, .headers = tc.headers};
    // Scripts one reply only, so the second call further down gets the normal answer.
    fake.ScriptNext(Route::Repo, reply);

    auto r = c->RepoIsPublic(ctx, "o", "r");
    ASSERT_FALSE(r);
    const auto* e = base::As<fleet::APIError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, tc.status);
    EXPECT_EQ(e->RateLimited, tc.rateLimited);
    EXPECT_EQ(e->ResetAt, tc.reset);
    EXPECT_EQ(fleet::IsAuthError(r.error()), tc.auth);
    // The helper must give no time at all when the end is unknown, and not the zero time.
    EXPECT_EQ(fleet::RateLimitReset(r.error()).has_value(), !tc.reset.IsZero());

    ASSERT_TRUE(c->RepoIsPublic(ctx, "o", "r"));
    // The second call shows the state of the cache: a denied token was dropped and is read again,
    // while after a rate limit or a 500 the first read still serves.
    EXPECT_EQ(source.Calls(), tc.auth ? 2u : 1u) << "only a denied token is dropped";
  }
}

// GitHub's refusals drawn at random: rate-limit and auth shapes with and without their headers.
// A refusal is a rate limit or a denied token, never both; a known end comes only from a readable
// Retry-After or from the reset of a spent hourly count; and a rate limit never drops the token.
TEST_F(Core, GeneratedRefusalsKeepTheRateLimitRules) {
  const base::Time now = Unix(1'700'000'000);
  // Differs from run to run, and so do the cases. It is part of the trace below, so that a failing
  // draw can be repeated by putting the number in here.
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  // Both ends of the distribution are included, hence the size less one; the list must not be
  // empty.
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  const std::vector<int> statuses{401, 403, 429, 500};
  for (int i = 0; i < 120; ++i) {
    const int status = statuses[std::uniform_int_distribution<size_t>(0, statuses.size() - 1)(rng)];
    std::vector<std::pair<std::string, std::string>> headers;
    // The empty text stands twice in the list, so two draws in eight send no such header. " 7 "
    // needs trimming, while "-1" and "soon" must be treated as unreadable.
    const std::string retry =
        pick({"", "", "30", "0", " 7 ", "-1", "soon", "Wed, 21 Oct 2015 07:28:00 GMT"});
    const std::string remaining = pick({"", "", "0", "4990", " 0", "x"});
    const std::string reset = pick({"", "1700003600", "0", "later"});
    if (!retry.empty()) headers.emplace_back("Retry-After", retry);
    if (!remaining.empty()) headers.emplace_back("X-RateLimit-Remaining", remaining);
    if (!reset.empty()) headers.emplace_back("X-RateLimit-Reset", reset);
    const std::string message = pick(
        {"Bad credentials", "You have exceeded a secondary rate limit", "API rate limit exceeded",
         "You have triggered an abuse detection mechanism", "Must have admin rights"});
    const std::string shown = fmt::format(
        "seed {} case {}: HTTP {} Retry-After {} X-RateLimit-Remaining {} X-RateLimit-Reset {} "
        "message {}",
        seed, i, status, base::Quote(retry), base::Quote(remaining), base::Quote(reset),
        base::Quote(message));
    SCOPED_TRACE(shown);

    CountingSource source({"tok"});
    auto c = NewWithTokenSource(fake.URL(), source.Source());
    c->SetClock([now] { return now; });
    // The message is pasted into the JSON unescaped, so the texts drawn above must hold no quote
    // or backslash.
    fake.ScriptNext(
        Route::Repo,
        {.status = status, .body = R"({"message":")" + message + R"("})", .headers = headers});
    auto r = c->RepoIsPublic(ctx, "o", "r");
    ASSERT_FALSE(r);
    const auto* e = base::As<fleet::APIError>(r.error());
    ASSERT_NE(e, nullptr);
    const bool auth = fleet::IsAuthError(r.error());
    // A refusal that counted as both would make the client drop a good token while it only has to
    // wait.
    ASSERT_FALSE(auth && e->RateLimited);
    const bool limitWords = message.find("rate limit") != std::string::npos ||
                            message.find("abuse detection") != std::string::npos;
    // Holds in one direction only: a 403 with other words may still be a rate limit because of its
    // headers.
    if (status == 429 || (status == 403 && limitWords)) {
      ASSERT_TRUE(e->RateLimited);
    }
    if (!e->ResetAt.IsZero()) {
      // The values of the list above that can be read as a number of seconds or as a date.
      const bool fromRetry =
          retry == "30" || retry == "0" || retry == " 7 " || retry.starts_with("Wed");
      // " 0" is also a spent count here, hence the trimming.
      const bool spent = fleet::TrimSpace(remaining) == "0";
      ASSERT_TRUE(fromRetry || (spent && reset == "1700003600"));
      // If Retry-After could not be read, the known end must be exactly the reset. If it could,
      // this test does not check the value, which the table test does.
      if (!fromRetry) {
        ASSERT_EQ(e->ResetAt, Unix(1'700'003'600));
      }
    }
    ASSERT_TRUE(c->RepoIsPublic(ctx, "o", "r"));
    ASSERT_EQ(source.Calls(), auth ? 2u : 1u) << "only a denied token is dropped";
  }
}

// Follows the order in which a message is sought, JSON text, trimmed body, status line, and the
// two cuts: 300 bytes for what is shown and 64 KiB for what is read.
TEST_F(Core, ErrorMessageFromBody) {
  // "<html>" has 6 bytes, and 1,994 more make 2,000. The white space put around it in the table
  // must be gone before the cut.
  const std::string html = "<html>" + std::string(1994, 'x');  // 2,000 bytes
  const std::vector<std::tuple<std::string, int, std::string, std::string>> cases = {
      {"JSON message", 422, R"({"message":"Validation Failed","errors":[]})", "Validation Failed"},
      {"HTML cut at 300 bytes", 500, "\n  " + html + "\n", html.substr(0, 300) + "..."},
      {"exactly 300 bytes", 502, std::string(300, 'y'), std::string(300, 'y')},
      // The cut falls inside the two bytes of "é": the whole character goes.
      {"JSON message cut before a split character", 502,
       nlohmann::json{{"message", std::string(299, 'm') + "\u00e9" + std::string(32 << 10, 'z')}}
           .dump(),
       std::string(299, 'm') + "..."},
      // Of a refusal only its first 64 KiB are read: the head is shown and the cut said.
      {"a refusal of 64 KiB is whole", 500, std::string(64 << 10, 'w'),
       std::string(300, 'w') + "..."},
      {"a longer refusal is cut at 64 KiB", 500, std::string(10 << 20, 'w'),
       std::string(300, 'w') + "... (the answer was cut at 64 KiB)"},
      {"JSON with an empty message", 400, R"({"message":""})", R"({"message":""})"},
      {"JSON whose message is not text", 400, R"({"message":7})", R"({"message":7})"},
      {"empty body", 404, "", "404 Not Found"},
      {"blank body", 503, " \r\n ", "503 Service Unavailable"},
  };
  auto c = NewClient();
  for (const auto& [name, status, body, want] : cases) {
    SCOPED_TRACE(name);
    // A listing is used because its path has a query, which the error must leave out.
    fake.ScriptNext(Route::ListRunners, {.status = status, .body = body});
    auto r = c->ListRunners(ctx, Repo("o", "r"));
    ASSERT_FALSE(r);
    const auto* e = base::As<fleet::APIError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message, want);
    EXPECT_EQ(e->Method, "GET");
    EXPECT_EQ(e->Path, "/repos/o/r/actions/runners") << "the query is left out";
    EXPECT_EQ(r.error().Text(),
              fmt::format("github GET /repos/o/r/actions/runners: HTTP {}: {}", status, want));
  }
}

// GitHub's answers, lists and error bodies alike, are read under the one nesting bound: one nested
// deeper is refused before the parser builds it, however much of it would be unknown keys.
TEST_F(Core, DeeplyNestedAnswersAreRefusedUnbuilt) {
  // Deep enough to exhaust the stack of a parser that recurses, yet only 2 MB of text. That is
  // over the 64 KiB read of a refusal but under the 10 MiB of a success, so the two replies take
  // different ways.
  const size_t depth = 1000000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string errorBody = R"({"message":"deep","x":)" + deep + "}";
  fake.ScriptNext(Route::ListRunners, {.status = 500, .body = errorBody});
  auto c = NewClient();
  auto r = c->ListRunners(ctx, Repo("o", "r"));
  ASSERT_FALSE(r);
  const auto* e = base::As<fleet::APIError>(r.error());
  ASSERT_NE(e, nullptr);
  // The error body was cut before it could be parsed, so its "message" is not found and the raw
  // text is shown instead.
  EXPECT_EQ(e->Message, errorBody.substr(0, 300) + "... (the answer was cut at 64 KiB)")
      << "the body's head is shown, not read";

  fake.ScriptNext(
      Route::ListRunners,
      {.status = 200,
       .body = R"({"total_count":1,"runners":[{"id":1,"name":"a","x":)" + deep + "}]}"});
  r = c->ListRunners(ctx, Repo("o", "r"));
  ASSERT_FALSE(r);
  // The text before the brackets has 51 bytes and leaves three levels open. The 61st bracket
  // reaches level 64, and the 62nd, byte 113, is one too many.
  EXPECT_EQ(r.error().Text(),
            "github GET /repos/o/r/actions/runners?page=1&per_page=100: decode response: nested "
            "more than 64 levels deep at byte 113");
}

// Checks wire::Parse directly, without server or client. Results are sorted into read, too deep
// and failed otherwise, so that a document refused for the wrong reason is noticed too.
TEST(Wire, ParseHoldsTheNestingBoundOverGeneratedDocuments) {
  const auto read = [](const std::string& text) {
    auto doc = wire::Parse(text, maxBodyBytes);
    if (doc) return testsupport::json::Outcome::Read;
    return base::As<base::JSONTooDeep>(doc.error()) ? testsupport::json::Outcome::TooDeep
                                                    : testsupport::json::Outcome::Other;
  };
  // Fixed, unlike the seed of the generated refusals, so each run checks the same documents.
  constexpr uint64_t kSeed = 7;
  const auto failure = testsupport::json::HoldsNestingBound(read, 64, kSeed, 300);
  EXPECT_FALSE(failure) << *failure;
}

// A message is judged whole before it is cut: a rate limit told late in it still counts.
TEST_F(Core, ALongMessageIsJudgedWhole) {
  // The words that matter start at byte 400, past the 300 that are kept. A verdict made on the cut
  // message would take this for a denied token.
  fake.ScriptNext(Route::ListRunners,
                  Fake::Reply::Error(403, std::string(400, ' ') + "API rate limit exceeded"));
  auto r = NewClient()->ListRunners(ctx, Repo("o", "r"));
  ASSERT_FALSE(r);
  const auto* e = base::As<fleet::APIError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->RateLimited);
  EXPECT_EQ(e->Message, std::string(300, ' ') + "...");
}

// Names, titles, labels and URLs GitHub sends reach the status, events and the log: a huge one
// is cut there, and so is a parser's complaint that quotes a huge body.
TEST_F(Core, LongTextsInAnswersAreCut) {
  // 1 MiB for each text. The four of the runner and the five of the run stay below the 10 MiB
  // limit of an answer, so only the cut of single texts is at work.
  const std::string huge(1 << 20, 'x');
  const std::string kept = std::string(wire::maxTextBytes, 'x') + "...";
  // Answers of several megabytes: the time they take on a slow machine is no fault of the client.
  auto c = New(fake.URL(), "tok", HTTPClient{.timeout = std::chrono::minutes(10)});
  // The label is cut before its bytes are counted. Counted at full length, it would go over
  // maxRunnerLabelBytes and be missing from the list.
  fake.SetRunners("o/r", {{.id = 1, .name = huge, .os = huge, .status = huge, .labels = {huge}}});
  auto runners = c->ListRunners(ctx, Repo("o", "r"));
  ASSERT_TRUE(runners) << runners.error();
  ASSERT_EQ(runners->size(), 1u);
  const fleet::RemoteRunner& runner = runners->at(0);
  for (const std::string& got : {runner.Name, runner.OS, runner.Status, runner.Labels.at(0)})
    EXPECT_EQ(got, kept);

  fake.AddRun("o/r", {.id = 2,
                      .name = huge,
                      .title = huge,
                      .branch = huge,
                      .event = huge,
                      .htmlURL = huge,
                      .createdAt = "2024-05-01T12:00:00Z"});
  auto runs = c->ListActiveRuns(ctx, "o", "r");
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->Runs.size(), 1u);
  const fleet::WorkflowRun& run = runs->Runs[0];
  for (const std::string& got : {run.Name, run.Title, run.Branch, run.Event, run.HTMLURL})
    EXPECT_EQ(got, kept);

  // The string and the object are left open, so the parser fails at the very end and its complaint
  // may quote what it had read.
  fake.ScriptNext(Route::Repo, {.status = 200, .body = R"({"visibility":")" + huge});
  auto r = c->RepoIsPublic(ctx, "o", "r");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("github GET /repos/o/r: decode response: "));
  // The 100 covers the 40 bytes of the prefix checked above and the dots that mark the cut.
  EXPECT_LE(r.error().Text().size(), 100 + maxErrorMessage);
}

// All three slashes must go, not just the last. The path the fake saw shows the single one that Do
// adds.
TEST_F(Core, TrailingSlashesOfTheBaseURLAreDropped) {
  auto c = New(fake.URL() + "///", "tok");
  EXPECT_EQ(c->BaseURL(), fake.URL());
  ASSERT_TRUE(c->RepoIsPublic(ctx, "o", "r"));
  EXPECT_EQ(fake.Requests().at(0).target, "/repos/o/r");
}

// A 302 is outside 2xx and so becomes an APIError like any other refusal. The Location points back
// to the fake, so a followed redirect would show up as a second request.
TEST_F(Core, RedirectsAreNotFollowed) {
  fake.ScriptNext(
      Route::Repo,
      {.status = 302, .body = "", .headers = {{"Location", fake.URL() + "/repos/elsewhere/x"}}});
  auto r = NewClient()->RepoIsPublic(ctx, "o", "r");
  ASSERT_FALSE(r);
  const auto* e = base::As<fleet::APIError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 302);
  EXPECT_EQ(fake.TotalCount(), 1) << "the token must not follow a redirect";
}

// Bad syntax, a field of the wrong type and an array in place of the object must all end in the
// same kind of failure, whether the parser or the decoder found the fault.
TEST_F(Core, UndecodableSuccessIsADecodeFailure) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "<html>ok</html>"},
      {"wrong type", R"({"private":"no"})"},
      {"wrong top level", R"([1,2])"},
  };
  auto c = NewClient();
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    fake.ScriptNext(Route::Repo, {.status = 200, .body = body});
    auto r = c->RepoIsPublic(ctx, "o", "r");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("github GET /repos/o/r: decode response: "));
    // GitHub did not refuse anything here, so callers that look for an APIError must find none.
    EXPECT_EQ(base::As<fleet::APIError>(r.error()), nullptr);
  }
}

// The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the rest
// of the answer stays usable.
TEST_F(Core, InvalidUTF8InAnAnswerIsReplaced) {
  fake.ScriptNext(Route::ForkPRApproval,
                  {.status = 200, .body = "{\"approval_policy\":\"all\xff\"}"});
  auto r = NewClient()->ForkPRApprovalPolicy(ctx, "o", "r");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "all\xEF\xBF\xBD");
}

// Tests both sides of the limit with a valid document, so that length alone decides between the
// two calls.
TEST_F(Core, BodyIsCutAtTenMiB) {
  const std::string entry =
      R"({"os":"linux","architecture":"x64","download_url":"u","filename":"f","sha256_checksum":"s"})";
  // Spaces are allowed between JSON tokens, so the padding changes the length and not the meaning.
  // The 2 taken off are the brackets, which makes the result exactly total bytes long.
  auto padded = [&](size_t total) {
    return "[" + entry + std::string(total - entry.size() - 2, ' ') + "]";
  };
  // 10 MiB is read whole here: the time that takes on a slow machine is no fault of the client.
  auto c = New(fake.URL(), "tok", HTTPClient{.timeout = std::chrono::minutes(10)});

  fake.ScriptNext(Route::RunnerDownloads, {.status = 200, .body = padded(maxBodyBytes)});
  EXPECT_TRUE(c->RunnerDownload(ctx, Repo("o", "r"), "linux", "x64")) << "exactly 10 MiB is whole";

  // One byte over the limit: 10 MiB is 10,485,760, the number in the message. What was read up to
  // there is not decoded.
  fake.ScriptNext(Route::RunnerDownloads, {.status = 200, .body = padded(maxBodyBytes + 1)});
  auto r = c->RunnerDownload(ctx, Repo("o", "r"), "linux", "x64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "github GET /repos/o/r/actions/runners/downloads: the answer is more than 10485760 "
            "bytes; not read");
}

TEST_F(Core, CancelingTheContextAbortsAnInFlightRequest) {
  // This gate is not opened in the test, so only the cancellation can end the call.
  fake.ScriptNext(Route::ListRunners, {.gate = "never"});
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  auto c = NewClient();
  auto call = std::async(std::launch::async,
                         [&, cctx = cctx] { return c->ListRunners(cctx, Repo("o", "r")); });
  // Makes sure the request is on its way. A cancellation before that would only test a context
  // that had already ended.
  ASSERT_TRUE(fake.WaitForCount(Route::ListRunners, 1));
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error();
  EXPECT_EQ(r.error().Text(),
            "github GET /repos/o/r/actions/runners?page=1&per_page=100: "
            "context canceled");
  // A call ended by its own context is no refusal by GitHub.
  EXPECT_EQ(base::As<fleet::APIError>(r.error()), nullptr);
}

// Two separate limits on a reply that does not come: the deadline of the context and the client's
// own timeout. Only the first is reported as the context's error.
TEST_F(Core, DeadlineAndTimeoutEndAWaitingRequest) {
  // Scripted for all requests of the route, as both calls below must hang.
  fake.ScriptAlways(Route::Repo, {.gate = "never"});

  auto [dctx, cancel] = base::Context::WithTimeout(ctx, 200ms);
  auto r = NewClient()->RepoIsPublic(dctx, "o", "r");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error();

  auto c = New(fake.URL(), "tok", HTTPClient{.timeout = 200ms});
  r = c->RepoIsPublic(ctx, "o", "r");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("github GET /repos/o/r: "));
  EXPECT_EQ(base::As<fleet::APIError>(r.error()), nullptr);
  // The context is still live when the client's timeout strikes, so the failure must not look like
  // a cancellation by the caller.
  EXPECT_FALSE(base::Is(r.error(), base::ErrCanceled));
}

// A process started while a request runs would inherit any descriptor without the close-on-exec
// flag and keep the connection open.
TEST_F(Core, ConnectionsAreCloseOnExec) {
  fake.ScriptNext(Route::Repo, {.gate = "open"});
  auto c = NewClient();
  auto call = std::async(std::launch::async, [&] { return c->RepoIsPublic(ctx, "o", "r"); });
  ASSERT_TRUE(fake.WaitForCount(Route::Repo, 1));

  // Taken while the gate still holds the reply, since the connection may be closed once the call
  // is over.
  auto conns = testsupport::process::ConnectionsTo(fake.Port());
  fake.OpenGate("open");
  EXPECT_TRUE(call.get());
  // With an empty list the loop below would pass without having checked anything.
  ASSERT_FALSE(conns.empty()) << "no connection to the fake found while the request was open";
  for (const auto& [fd, cloexec] : conns)
    EXPECT_TRUE(cloexec) << "fd " << fd;
}

// currentToken looks at the context only when it has to wait, and here it does not. The transport
// must refuse before it sends.
TEST_F(Core, AlreadyEndedContextSendsNothing) {
  auto [cctx, cancel] = base::Context::WithCancel(ctx);
  cancel();
  auto r = NewClient()->RepoIsPublic(cctx, "o", "r");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(fake.TotalCount(), 0);
}

TEST_F(Core, UnreachableServerIsATransportFailure) {
  // Copied before the stop, to get an address where nothing listens any more.
  const std::string url = fake.URL();
  fake.Stop();
  auto r = New(url, "tok")->RepoIsPublic(ctx, "o", "r");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("github GET /repos/o/r: "));
  EXPECT_EQ(base::As<fleet::APIError>(r.error()), nullptr);
  // The token was not judged by anyone, so a failed connection must not count as a denied one.
  EXPECT_FALSE(fleet::IsAuthError(r.error()));
}

// Trimming takes white space only from the ends, so the break in the middle reaches the header.
// Sent as it is, it would begin a header of its own.
TEST_F(Core, TokenWithALineBreakIsNeverSent) {
  auto r = New(fake.URL(), "tok\r\nX-Evil: 1")->RepoIsPublic(ctx, "o", "r");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("invalid header field value for \"Authorization\""));
  // The error may name the header but not quote its value, which is the token.
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("Evil")));
  EXPECT_EQ(fake.TotalCount(), 0);
}

}  // namespace
}  // namespace skeldrin::github
