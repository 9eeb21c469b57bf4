/*
 * Runs the device sign-in against a fake web host and checks its helpers for form encoding, scope
 * parsing and token text on their own. A test that talks to the host first sets the replies it
 * will give, then drives the coroutine to its end with QCoro::waitFor, and last compares the
 * result with the requests or poll count the host recorded. Waits between polls go through an
 * injected sleep that records the asked durations, so the schedule can be compared exactly. Tables
 * of cases start a new host for each row.
 */
#include "SkeldrinCore/github/deviceflow.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <limits>
#include <string>
#include <vector>

#include "SkeldrinCore/github/testing/printers.h"
#include "SkeldrinCore/github/testing/webhost.h"

namespace skeldrin::app::github_deviceflow_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeWebHost;
using testing::InstantSleep;
using testing::kClientID;
using Reply = FakeWebHost::Reply;

// gtest builds a new fixture for each test, so neither the replies set on the host nor the
// recorded waits carry over from one test to the next.
class DeviceFlowTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a host that
  // did not start.
  void SetUp() override { ASSERT_TRUE(web.Start()); }
  // Objects released with deleteLater stay alive until a DeferredDelete event reaches them.
  // Sending those events here destroys them while web and sleep still exist, because the fixture's
  // members go only after TearDown.
  void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // No session is passed, so each call gives a flow with an ephemeral session of its own.
  GitHubDeviceFlow flow() const { return GitHubDeviceFlow(kClientID, web.url()); }
  // The strings must match what FakeWebHost::codeReply sends, since the code request test compares
  // the two for equality, and "dev-123" also appears in the poll body expected further down.
  GitHubDeviceCode code(qint64 expiresIn = 900, qint64 interval = 5) const {
    return {"dev-123", "WDJB-MJHT", QUrl("https://github.com/login/device"), expiresIn, interval};
  }
  // The sleep handed over here notes each asked duration in sleep.asked, which the tests read
  // after the wait has ended.
  GitHubDeviceFlow::Result<GitHubOAuthToken> wait(GitHubDeviceCode c) {
    return QCoro::waitFor(flow().waitForToken(std::move(c), sleep()));
  }

  FakeWebHost web;
  InstantSleep sleep;
};

// A code answer with one field replaced: "user_code":"..." or "verification_uri":"...".
Reply codeWith(const std::string& field) {
  std::string fields[] = {R"("device_code":"dev-123")", R"("user_code":"WDJB-MJHT")",
                          R"("verification_uri":"https://github.com/login/device")",
                          R"("expires_in":900)", R"("interval":5)"};
  std::string body;
  for (std::string& f : fields) {
    if (f.substr(0, f.find(':')) == field.substr(0, field.find(':'))) f = field;
    // The first field opens the object and each later one is preceded by a comma; the closing
    // brace is added after the loop.
    body += (body.empty() ? "{" : ",") + f;
  }
  return Reply{.body = body + "}"};
}

TEST(DeviceFlowForm, SortsKeysAndEncodesEveryByteOutsideTheUnreservedSet) {
  // The space becomes %20 and not "+", while a literal "+" becomes %2B, so the two cannot be
  // confused. "é" is encoded by its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(GitHubDeviceFlow::formEncode({{"scope", "repo read:org"},
                                          {"client_id", "Iv1.abc-_~"},
                                          {"x", QString::fromUtf8("é/+&=?%")}}),
            QByteArray("client_id=Iv1.abc-_~&scope=repo%20read%3Aorg&x=%C3%A9%2F%2B%26%3D%3F%25"));
  EXPECT_EQ(GitHubDeviceFlow::formEncode({}), QByteArray());
}

TEST(DeviceFlowScopes, CommasAndBlanksSeparateTheSameWay) {
  const std::set<QString> both{"read:org", "repo"};
  EXPECT_EQ(GitHubDeviceFlow::parseScopes(QString("repo,read:org")), both);
  EXPECT_EQ(GitHubDeviceFlow::parseScopes(QString("repo read:org")), both);
  // The leading blank, the comma followed by a blank and the doubled comma at the end all produce
  // empty pieces, none of which may end up in the set.
  EXPECT_EQ(GitHubDeviceFlow::parseScopes(QString(" repo, read:org,,")), both);
  EXPECT_TRUE(GitHubDeviceFlow::parseScopes(std::nullopt).empty());
  EXPECT_TRUE(GitHubDeviceFlow::parseScopes(QString("")).empty());
}

TEST(DeviceFlowToken, TextFormListsSortedScopesAndNeverTheToken) {
  // The scopes are given out of order on purpose: std::set sorts them, which keeps the text the
  // same whatever order GitHub lists them in.
  const GitHubOAuthToken token{"gho_secret", {"repo", "read:org"}};
  EXPECT_EQ(token.description(), QString(R"(GitHubOAuthToken(scopes: ["read:org", "repo"]))"));
  EXPECT_FALSE(token.description().contains("gho_secret"));
  EXPECT_EQ(GitHubOAuthToken{}.description(), QString("GitHubOAuthToken(scopes: [])"));
}

TEST(DeviceFlowOAuth, ScopeLists) {
  // QStringList equality depends on order, and so does the request body checked in the next test,
  // where the scopes are joined in this order.
  EXPECT_EQ(GitHubOAuth::scopes(), QStringList({"repo", "read:org", "user:email"}));
  EXPECT_EQ(GitHubOAuth::orgScopes(), QStringList({"repo", "read:org", "user:email", "admin:org"}));
}

TEST_F(DeviceFlowTest, CodeRequestPostsTheFormAndDecodesTheCode) {
  web.code(FakeWebHost::codeReply(900, 5));
  const auto got = QCoro::waitFor(flow().requestCode(GitHubOAuth::scopes()));
  ASSERT_TRUE(got) << got.error().errorDescription().toStdString();
  EXPECT_EQ(*got, code(900, 5));

  const auto requests = web.server().Requests();
  // Has to be fatal, because the lines below index the first request and would read past the end
  // of an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/login/device/code");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The scopes travel as one value joined by single spaces: "repo read:org user:email" turns into
  // repo%20read%3Aorg%20user%3Aemail.
  EXPECT_EQ(requests[0].body,
            "client_id=" + kClientID.toStdString() + "&scope=repo%20read%3Aorg%20user%3Aemail");
}

// An OAuth error in the body decides the outcome even in a 400, and its description is preferred
// to its code. Without a readable error a failing status is reported by number. The "missing key"
// and "integer as text" rows also carry the lower-case user code "u", which is not allowed either,
// so their expected messages fix the order: keys and types are checked before the characters of
// the user code.
TEST_F(DeviceFlowTest, CodeRequestFailures) {
  const struct {
    const char* name;
    Reply reply;
    GitHubDeviceFlowError want;
  } cases[] = {
      {"denied", FakeWebHost::oauthError("access_denied"), GitHubDeviceFlowError::denied()},
      {"expired", FakeWebHost::oauthError("expired_token", 400), GitHubDeviceFlowError::expired()},
      {"unknown code with a description",
       {.status = 400, .body = R"({"error":"unauthorized_client","error_description":"Nope."})"},
       GitHubDeviceFlowError::rejected("Nope.")},
      {"unknown code alone", FakeWebHost::oauthError("device_flow_disabled", 400),
       GitHubDeviceFlowError::rejected("device_flow_disabled")},
      {"HTML 503",
       {.status = 503, .body = "<html><body>Unicorn!</body></html>", .contentType = "text/html"},
       GitHubDeviceFlowError::rejected("HTTP 503")},
      {"missing key",
       {.body =
            R"({"device_code":"d","user_code":"u","verification_uri":"https://x/","interval":5})"},
       GitHubDeviceFlowError::decode(R"(no value for key "expires_in")")},
      {"a verification address in a file", codeWith(R"("verification_uri":"file:///etc/passwd")"),
       GitHubDeviceFlowError::decode(R"("verification_uri" is not an https URL)")},
      {"a verification address over http",
       codeWith(R"("verification_uri":"http://github.com/login/device")"),
       GitHubDeviceFlowError::decode(R"("verification_uri" is not an https URL)")},
      {"a verification script", codeWith(R"x("verification_uri":"javascript:alert(1)")x"),
       GitHubDeviceFlowError::decode(R"("verification_uri" is not an https URL)")},
      {"a user code with an escape", codeWith(R"("user_code":"WDJB-\u001b[2J")"),
       GitHubDeviceFlowError::decode(
           R"("user_code" is not a short code of capital letters, digits and hyphens)")},
      {"a user code with markup", codeWith(R"("user_code":"<b>WDJB</b>")"),
       GitHubDeviceFlowError::decode(
           R"("user_code" is not a short code of capital letters, digits and hyphens)")},
      {"an empty user code", codeWith(R"("user_code":"")"),
       GitHubDeviceFlowError::decode(
           R"("user_code" is not a short code of capital letters, digits and hyphens)")},
      {"integer as text",
       {.body =
            R"({"device_code":"d","user_code":"u","verification_uri":"https://x/","expires_in":900,"interval":"5"})"},
       GitHubDeviceFlowError::decode(
           R"(expected an integer for key "interval" but found a string)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host for each row keeps a reply set for one case from answering the request of another.
    FakeWebHost host;
    ASSERT_TRUE(host.Start());
    host.code(c.reply);
    const auto got =
        QCoro::waitFor(GitHubDeviceFlow(kClientID, host.url()).requestCode(GitHubOAuth::scopes()));
    // Reading error() from a result that holds a value is undefined, so the test stops here if a
    // bad answer was accepted.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().errorDescription().toStdString();
  }
  // The rows above compare kind and bare message; the sentence shown to the user is built around
  // that message by errorDescription.
  EXPECT_EQ(GitHubDeviceFlowError::rejected("HTTP 503").errorDescription(),
            QString("GitHub refused the sign-in: HTTP 503"));
}

TEST_F(DeviceFlowTest, PollOutcomes) {
  using Poll = GitHubDevicePoll;
  const struct {
    const char* name;
    Reply reply;
    // Pending and slow down are values, because the wait goes on after them, while expired, denied
    // and unreadable answers are errors that end it. Poll{} stands for pending, the default of the
    // variant.
    GitHubDeviceFlow::Result<Poll> want;
  } cases[] = {
      {"pending", FakeWebHost::oauthError("authorization_pending"), Poll{}},
      {"pending in a 400", FakeWebHost::oauthError("authorization_pending", 400), Poll{}},
      {"slow down", FakeWebHost::oauthError("slow_down"), Poll{Poll::SlowDown{}}},
      {"slow down with an interval",
       {.body = R"({"error":"slow_down","interval":30})"},
       Poll{Poll::SlowDown{30}}},
      {"token", FakeWebHost::tokenReply("gho_1", "repo, read:org"),
       Poll{Poll::Authorized{{"gho_1", {"repo", "read:org"}}}}},
      {"token without scope",
       {.body = R"({"access_token":"gho_2"})"},
       Poll{Poll::Authorized{{"gho_2", {}}}}},
      {"expired", FakeWebHost::oauthError("expired_token"),
       std::unexpected(GitHubDeviceFlowError::expired())},
      {"denied with a description",
       {.body = R"({"error":"access_denied","error_description":"The user said no."})"},
       std::unexpected(GitHubDeviceFlowError::denied())},
      {"case matters", FakeWebHost::oauthError("Authorization_Pending"),
       std::unexpected(GitHubDeviceFlowError::rejected("Authorization_Pending"))},
      {"empty token",
       {.body = R"({"access_token":""})"},
       std::unexpected(GitHubDeviceFlowError::decode("no access token in the response"))},
      {"not JSON",
       {.body = "ok"},
       std::unexpected(GitHubDeviceFlowError::decode("no access token in the response"))},
      {"HTML 502",
       {.status = 502, .body = "<html></html>", .contentType = "text/html"},
       std::unexpected(GitHubDeviceFlowError::rejected("HTTP 502"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebHost host;
    ASSERT_TRUE(host.Start());
    host.token(c.reply);
    const auto got = QCoro::waitFor(GitHubDeviceFlow(kClientID, host.url()).poll(code()));
    EXPECT_EQ(got, c.want) << (got ? "a poll" : got.error().errorDescription().toStdString());
    const auto requests = host.server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Adjacent literals are joined by the compiler, so the break after "oauth%" falls inside an
    // escape and the text reads oauth%3Agrant-type.
    EXPECT_EQ(requests[0].body, "client_id=" + kClientID.toStdString() +
                                    "&device_code=dev-123&grant_type=urn%3Aietf%3Aparams%3Aoauth%"
                                    "3Agrant-type%3Adevice_code");
  }
}

TEST_F(DeviceFlowTest, WaitPollsOneIntervalLaterUntilTheToken) {
  // Replies are served in the order they are set, so the first two polls find the sign-in pending
  // and the third gets the token.
  web.token(FakeWebHost::oauthError("authorization_pending"));
  web.token(FakeWebHost::oauthError("authorization_pending", 400));
  web.token(FakeWebHost::tokenReply("gho_ok"));
  const auto token = wait(code(900, 5));
  ASSERT_TRUE(token) << token.error().errorDescription().toStdString();
  EXPECT_EQ(token->accessToken, QString("gho_ok"));
  // Three waits for three polls: the flow sleeps before the first poll too, not just between
  // polls.
  EXPECT_EQ(*sleep.asked, (std::vector<std::chrono::seconds>{5s, 5s, 5s}));
  EXPECT_EQ(web.polls(), 3);
}

TEST_F(DeviceFlowTest, SlowDownArithmetic) {
  // The starting interval is first brought within 5 to 900 seconds. Each slow down then takes the
  // larger of the current interval plus five and the interval sent, again capped at 900. From 5, a
  // sent 7 gives max(10, 7) = 10 and a sent 30 gives 30; from 900, another slow down stays at 900.
  const struct {
    const char* name;
    qint64 interval;
    std::vector<Reply> replies;  // before the token
    // One wait for each reply listed, plus one for the token reply the loop adds.
    std::vector<std::chrono::seconds> want;
  } cases[] = {
      {"zero interval is five seconds",
       0,
       {FakeWebHost::oauthError("authorization_pending")},
       {5s, 5s}},
      {"negative interval is five seconds", -3, {}, {5s}},
      {"one second is five", 1, {}, {5s}},
      // Past what a Qt timer holds in milliseconds, and past 64 bits once five is added.
      {"2147484 seconds is fifteen minutes", 2147484, {}, {900s}},
      {"the largest integer is fifteen minutes",
       std::numeric_limits<qint64>::max(),
       {FakeWebHost::oauthError("slow_down")},
       {900s, 900s}},
      {"a slow down past the bound",
       5,
       {{.body = R"({"error":"slow_down","interval":4294968})"},
        {.body = R"({"error":"slow_down","interval":9223372036854775807})"}},
       {5s, 900s, 900s}},
      {"no interval adds five", 5, {FakeWebHost::oauthError("slow_down")}, {5s, 10s}},
      {"a larger interval is taken",
       5,
       {{.body = R"({"error":"slow_down","interval":30})"}},
       {5s, 30s}},
      {"a smaller interval still adds five",
       5,
       {{.body = R"({"error":"slow_down","interval":7})"}},
       {5s, 10s}},
      {"increases keep adding up",
       5,
       {FakeWebHost::oauthError("slow_down"), FakeWebHost::oauthError("slow_down"),
        FakeWebHost::oauthError("authorization_pending")},
       {5s, 10s, 15s, 15s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebHost host;
    ASSERT_TRUE(host.Start());
    for (const auto& r : c.replies)
      host.token(r);
    host.token(FakeWebHost::tokenReply("gho_ok"));
    InstantSleep s;
    // The lifetime of 3600 seconds has to exceed the waits of every row, or the flow would expire
    // before the token; the longest row sleeps 5 + 900 + 900 = 1805 seconds.
    const auto token = QCoro::waitFor(
        GitHubDeviceFlow(kClientID, host.url()).waitForToken(code(3600, c.interval), s()));
    EXPECT_TRUE(token);
    EXPECT_EQ(*s.asked, c.want);
  }
}

TEST_F(DeviceFlowTest, ExpiresAfterTheSleptTimeReachesTheLifetime) {
  // A single reply answers all 180 polls, so the test relies on the host repeating its last reply.
  web.token(FakeWebHost::oauthError("authorization_pending"));
  const auto token = wait(code(900, 5));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), GitHubDeviceFlowError::expired());
  EXPECT_EQ(token.error().errorDescription(),
            QString("The code expired. Get a new one and try again."));
  // Time is counted from the waits asked for and not from a clock: 180 waits of 5 seconds add up
  // to the 900 second lifetime.
  EXPECT_EQ(web.polls(), 180);
  EXPECT_EQ(sleep.asked->size(), 180u);
}

TEST_F(DeviceFlowTest, TheLastPollCountsEvenPastTheLifetime) {
  web.token(FakeWebHost::tokenReply("gho_late"));
  // The first wait of 5 seconds already passes the lifetime of 3, yet one poll still follows,
  // because the lifetime is checked after a poll and not between the sleep and the poll.
  const auto token = wait(code(3, 5));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->accessToken, QString("gho_late"));
  EXPECT_EQ(web.polls(), 1);
}

TEST_F(DeviceFlowTest, AFailedPollEndsTheWaitWithoutRetrying) {
  web.token({.status = 503, .body = "<html>down</html>", .contentType = "text/html"});
  const auto token = wait(code(900, 5));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), GitHubDeviceFlowError::rejected("HTTP 503"));
  // The lifetime would leave room for many more polls, but an error from a poll goes straight to
  // the caller.
  EXPECT_EQ(web.polls(), 1);
}

TEST_F(DeviceFlowTest, ACancelledSleepEndsTheWaitBeforeAnyPoll) {
  auto cancel = std::make_shared<SignInCancel>();
  // Cancelled before the wait begins, so the timer sleep has to notice a token that is already set
  // and not just one that fires later.
  cancel->cancel();
  const auto token =
      QCoro::waitFor(flow().waitForToken(code(900, 5), GitHubDeviceFlow::timerSleep(cancel)));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), GitHubDeviceFlowError::cancelled());
  EXPECT_EQ(token.error().errorDescription(), QString("Sign-in was stopped."));
  // The sleep comes first and returns false, which ends the flow before it sends a request.
  EXPECT_EQ(web.polls(), 0);
}

TEST_F(DeviceFlowTest, TheTimerSleepEndsEarlyOnCancel) {
  auto cancel = std::make_shared<SignInCancel>();
  // The shot is delivered by the event loop that waitFor runs. The token serves as context object,
  // and the shared pointer above keeps it alive until then.
  QTimer::singleShot(10ms, cancel.get(), &SignInCancel::cancel);
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(QCoro::waitFor(GitHubDeviceFlow::timerSleep(cancel)(3600s)));
  // The bound is far above the 10 ms of the shot to tolerate a slow machine, and far below the
  // 3600 seconds of a wait that ignored the cancel.
  EXPECT_LT(clock.elapsed(), 30000);
  EXPECT_TRUE(QCoro::waitFor(GitHubDeviceFlow::timerSleep()(0s)));
}

TEST_F(DeviceFlowTest, NoServerIsANetworkFailure) {
  // The address is taken while the host is still running, then the host is stopped so that nothing
  // answers there.
  const QUrl gone = web.url();
  web.server().Stop();
  const auto got = QCoro::waitFor(GitHubDeviceFlow(kClientID, gone).requestCode({"repo"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, GitHubDeviceFlowError::Kind::network);
  // Just the opening words are compared, as the rest describes the particular connection failure.
  EXPECT_TRUE(got.error().errorDescription().startsWith("Couldn't reach GitHub: "));
}

}  // namespace
}  // namespace skeldrin::app::github_deviceflow_test
