/*
 * Tests the daemon client at two levels: the static helpers run on literal inputs, and the
 * operations run over real HTTP against a server the fixture starts on loopback. A test sets the
 * reply with Answer, drives an operation to its end through await, and compares the whole result,
 * with error kind, code and message. A reply stays in force until the next Answer call, so one
 * setting can serve several operations. Some expected values come from Status::decode or
 * decodeMode themselves, which ties the operations to the decoders they share.
 */
#include "SkeldrinCore/status/daemonclient.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <set>

#include "SkeldrinCore/status/filters.h"
#include "SkeldrinCore/status/testing/printers.h"
#include "tests/support/http/server.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::daemonclient_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::http::Reply;
using Error = DaemonClientError;
using Done = std::expected<void, DaemonClientError>;

// Runs an event loop until the task ends, so other tasks already started go on meanwhile. The task
// is taken by value because it can only be moved.
template <class T>
T await(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

// A daemon stand-in on loopback and a client of it.
class DaemonClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs against a
  // server that did not start.
  void SetUp() override { ASSERT_TRUE(daemon.Start()); }

  // The path is glued to the server's URL as it stands, so it has to bring its own leading slash,
  // as "/fleet" does.
  QUrl base(const std::string& path = "") const {
    return QUrl(QString::fromStdString(daemon.URL() + path));
  }
  // Each call builds a new client with a session of its own. In await(client().recycle(...)) the
  // temporary lives until the full expression ends, so it outlasts the request.
  DaemonClient client(std::optional<QString> token = std::nullopt) const {
    return DaemonClient(base(), std::move(token));
  }

  // The framework builds a new fixture for each test, so the log of requests starts empty every
  // time.
  testsupport::http::Server daemon;
};

TEST(DaemonClientErrors, Texts) {
  // An HTTP error without a message falls back to a name for its code: 502 gives "Bad Gateway",
  // and 101 gives only "Informational". The other kinds have no such fallback, so an empty
  // notFound ends after its colon.
  const std::pair<Error, QString> cases[] = {
      {Error::unreachable("connection refused (is the daemon running?)"),
       "Daemon unreachable: connection refused (is the daemon running?)"},
      {Error::conflict("busy"), "Conflict: busy"},
      {Error::notFound(""), "Not found: "},
      {Error::unauthorized("denied"), "Not allowed: denied"},
      {Error::http(500, "boom"), "Daemon returned HTTP 500: boom"},
      {Error::http(502, ""), "Daemon returned HTTP 502 (Bad Gateway)"},
      {Error::http(101, ""), "Daemon returned HTTP 101 (Informational)"},
      {Error::decode("missing \"mode\""), "Unexpected response from daemon: missing \"mode\""},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.description(), text);
  // Equality covers kind, message and code. The tests below compare whole errors and rely on a
  // difference in any of the three being seen.
  EXPECT_EQ(Error::http(500, "x"), Error::http(500, "x"));
  EXPECT_NE(Error::http(500, "x"), Error::http(502, "x"));
  EXPECT_NE(Error::conflict("x"), Error::notFound("x"));
}

TEST(DaemonClientErrors, MessageOfAFailedAnswer) {
  // The é takes bytes 499 and 500, counted from zero. A cut at 500 bytes keeps only its first
  // byte, which decodes to a single U+FFFD.
  const std::string cut = std::string(499, 'a') + "\xc3\xa9" + "after the cut";  // é at 499
  // The cut comes before the trimming: of " " followed by 600 x, the first 500 bytes are the blank
  // and 499 x, and trimming leaves 499. An "error" text skips both steps and keeps its blanks.
  const std::pair<QByteArray, QString> cases[] = {
      {R"({"error":"denied","hint":1})", "denied"},
      {R"({"error":"  kept as sent \n"})", "  kept as sent \n"},
      {R"({"error":""})", ""},
      {"  boom \n", "boom"},
      {"", ""},
      {R"({"error":42})", R"({"error":42})"},  // not a text: the body itself
      {R"({"message":"x"})", R"({"message":"x"})"},
      {"<html>Bad Gateway</html>\n", "<html>Bad Gateway</html>"},
      {QByteArray(" ") + QByteArray(600, 'x') + " ", QString(499, u'x')},
      {QByteArray::fromStdString(cut), QString(499, u'a') + QChar(0xFFFD)},
      {"\xff\xfe ok", QStringLiteral("\ufffd\ufffd ok")},
  };
  for (const auto& [body, message] : cases)
    EXPECT_EQ(DaemonClient::errorMessage(body), message) << body.toStdString();
}

TEST(DaemonClientErrors, ModeOfAnAnswer) {
  // The two results are those of decodeMode with its required flag set and unset, for the same
  // body.
  struct Case {
    QByteArray body;
    std::expected<DaemonMode, Error> required;
    std::expected<DaemonMode, Error> optional;
  };
  const auto missing = std::unexpected(Error::decode("missing \"mode\""));
  // The flag changes the outcome only where the mode is absent, null or empty. A text outside the
  // table is refused either way, and the match minds case, so "Active" is unknown.
  const Case cases[] = {
      {R"({"ok":true,"mode":"draining"})", DaemonMode::draining, DaemonMode::draining},
      {R"({"mode":"drained"})", DaemonMode::drained, DaemonMode::drained},
      {R"({"mode":"active","extra":[1]})", DaemonMode::active, DaemonMode::active},
      {R"({"ok":true})", missing, DaemonMode::active},
      {R"({"mode":null})", missing, DaemonMode::active},
      {R"({"mode":""})", missing, DaemonMode::active},
      {R"({"mode":"Active"})", std::unexpected(Error::decode("unknown mode \"Active\"")),
       std::unexpected(Error::decode("unknown mode \"Active\""))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaemonClient::decodeMode(c.body, true), c.required) << c.body.toStdString();
    EXPECT_EQ(DaemonClient::decodeMode(c.body, false), c.optional) << c.body.toStdString();
  }
  // Bodies that are no mode answer fail in the decoder's words, required or not.
  for (const QByteArray body : {"ok", "[]", R"({"mode":1})", R"({"mode":{"x":1}})"}) {
    // The wording belongs to the decoder, so the test asks only that there is some, and that the
    // required flag does not change it.
    const auto mode = DaemonClient::decodeMode(body, false);
    ASSERT_FALSE(mode) << body.toStdString();
    EXPECT_EQ(mode.error().kind, Error::Kind::decode);
    EXPECT_FALSE(mode.error().message.isEmpty());
    EXPECT_EQ(DaemonClient::decodeMode(body, true), mode);
  }
}

// The snapshot and a control reply name the mode from one table; they differ only on a text
// outside it, which the snapshot reads as active and a reply refuses.
TEST(DaemonClientErrors, SnapshotAndReplyReadOneMode) {
  struct Case {
    const char* text;
    DaemonMode snapshot;
    std::optional<DaemonMode> reply;  // none: refused
  };
  const Case cases[] = {
      {"active", DaemonMode::active, DaemonMode::active},
      {"draining", DaemonMode::draining, DaemonMode::draining},
      {"drained", DaemonMode::drained, DaemonMode::drained},
      {"Drained", DaemonMode::active, std::nullopt},
      {"paused", DaemonMode::active, std::nullopt},
  };
  for (const Case& c : cases) {
    // The text is pasted between quotes unescaped, so the cases must hold nothing that JSON would
    // need escaped.
    const QByteArray body = QByteArray(R"({"mode":")") + c.text + R"("})";
    const auto status = Status::decode(body);
    ASSERT_TRUE(status) << c.text;
    EXPECT_EQ(status->mode, c.snapshot) << c.text;
    const auto reply = DaemonClient::decodeMode(body, true);
    // The table records only whether a reply is accepted, so the error is folded to nullopt before
    // comparing.
    EXPECT_EQ(reply ? std::optional(*reply) : std::nullopt, c.reply) << c.text;
    // The fleet's actions read the snapshot's text as a reply.
    EXPECT_EQ(DaemonClient::runMode(status->modeText, true), reply) << c.text;
  }
}

TEST(DaemonClientErrors, RequestURLs) {
  // The bases differ in their ending: no slash, a slash, and a path prefix with a slash. Each must
  // give exactly one slash before the path, and the prefix must survive.
  const DaemonClient plain(QUrl("http://127.0.0.1:8825"));
  const DaemonClient slash(QUrl("http://127.0.0.1:8825/"));
  const DaemonClient prefix(QUrl("http://127.0.0.1:8825/fleet/"));
  EXPECT_EQ(plain.url("api/status"), QUrl("http://127.0.0.1:8825/api/status"));
  EXPECT_EQ(slash.url("api/status"), QUrl("http://127.0.0.1:8825/api/status"));
  EXPECT_EQ(prefix.url("api/status"), QUrl("http://127.0.0.1:8825/fleet/api/status"));
  // The path arrives already encoded, so building the URL must not encode it again: %20 has to
  // stay %20 and not become %2520.
  EXPECT_EQ(plain.url(DaemonClient::recyclePath("runner 1"), true),
            QUrl("http://127.0.0.1:8825/api/slots/runner%201/recycle?force=1"));
  // A base that is no URL gives none.
  EXPECT_EQ(DaemonClient(QUrl("http://[::1")).url("api/status"), std::nullopt);
}

TEST(DaemonClientErrors, RecyclePathEncodesWhatAPathCannotHold) {
  // The "?" and "#" of a name would otherwise start a query or a fragment, and a bare "%" would
  // read as an escape. Other characters go by their UTF-8 bytes, so ü becomes %C3%BC. A slash is
  // legal in a path and stays, so "a/b" spans two segments.
  const std::pair<QString, QString> cases[] = {
      {"build-web-1", "api/slots/build-web-1/recycle"},
      {"runner 1", "api/slots/runner%201/recycle"},
      {"50%?#", "api/slots/50%25%3F%23/recycle"},
      {"ünï", "api/slots/%C3%BCn%C3%AF/recycle"},
      {"a/b", "api/slots/a/b/recycle"},
      {"x:y@z;k=v,w!$&'()*+~._-", "api/slots/x:y@z;k=v,w!$&'()*+~._-/recycle"},
      {"[q]\"<>\\^`{|}", "api/slots/%5Bq%5D%22%3C%3E%5C%5E%60%7B%7C%7D/recycle"},
  };
  for (const auto& [slot, path] : cases)
    EXPECT_EQ(DaemonClient::recyclePath(slot), path) << slot.toStdString();
}

TEST_F(DaemonClientTest, StatusCodesBecomeCasesWithTheDaemonsMessage) {
  struct Case {
    int status;
    std::string body;
    Error error;
  };
  // 600 bytes against the limit of 500: the expected message holds the 300 a and the first 200 b.
  const std::string longText = std::string(300, 'a') + std::string(300, 'b');
  // 401 and 403 fold into one kind that does not keep the code. 302 and 304 have no kind of their
  // own and, being outside 2xx, become http errors that carry it.
  const Case cases[] = {
      {401, R"({"error":"denied"})", Error::unauthorized("denied")},
      {401, "", Error::unauthorized("")},
      {403, R"({"error":"denied"})", Error::unauthorized("denied")},
      {403, "", Error::unauthorized("")},
      {404, R"({"error":""})", Error::notFound("")},
      {404, "404 page not found\n", Error::notFound("404 page not found")},
      {409, R"({"error":"slot is running a job"})", Error::conflict("slot is running a job")},
      {409, "", Error::conflict("")},
      {500, " \tboom\n", Error::http(500, "boom")},
      {500, "", Error::http(500, "")},
      {500, R"({"error":"drain failed: disk"})", Error::http(500, "drain failed: disk")},
      {500, longText, Error::http(500, QString::fromStdString(longText.substr(0, 500)))},
      {502, "", Error::http(502, "")},
      {502, "<html><body>proxy</body></html>", Error::http(502, "<html><body>proxy</body></html>")},
      {400, R"({"error":"force must be 0/1 or true/false"})",
       Error::http(400, "force must be 0/1 or true/false")},
      {304, "", Error::http(304, "")},
      {302, "moved", Error::http(302, "moved")},
  };
  for (const Case& c : cases) {
    // The same reply goes to an operation that ignores a good body and to one that decodes it.
    // Equal errors show that the status is judged before the body in both.
    daemon.Answer({.status = c.status, .body = c.body});
    EXPECT_EQ(await(client().recycle("s-1")), std::unexpected(c.error))
        << c.status << " " << c.body;
    EXPECT_EQ(await(client().requestDrain()), std::unexpected(c.error))
        << c.status << " " << c.body;
  }
  // The error itself keeps an empty message for an empty body; the name of the status is added
  // only when the description is built.
  EXPECT_EQ(Error::http(502, "").description(), "Daemon returned HTTP 502 (Bad Gateway)");
  EXPECT_EQ(Error::http(500, "").description(), "Daemon returned HTTP 500 (Internal Server Error)");
}

// The status alone decides, so even {"ok":false} counts as done when it comes with a 2xx.
TEST_F(DaemonClientTest, RecycleSucceedsOnAny2xxWhateverItsBody) {
  for (const int status : {200, 202, 204}) {
    for (const std::string body : {"", "{}", "not json", R"({"ok":false})"}) {
      daemon.Answer({.status = status, .body = body});
      EXPECT_EQ(await(client().recycle("s-1", true)), Done()) << status << " " << body;
    }
  }
}

TEST_F(DaemonClientTest, ModeOperations) {
  // One body is put to all three operations, because they differ only in how they judge the mode:
  // drain needs one, the query does not, and resume accepts active alone.
  struct Case {
    std::string body;
    std::expected<DaemonMode, Error> drain, mode;
    Done resume;
  };
  // The error of a resume whose answer names a known mode other than active. An unknown mode fails
  // earlier, with the decoder's "unknown mode" text.
  const auto resumeSaid = [](const char* mode) {
    return std::unexpected(Error::decode(
        QStringLiteral("resume reported mode \"%1\", expected \"active\"").arg(mode)));
  };
  const Case cases[] = {
      {R"({"ok":true,"mode":"draining"})", DaemonMode::draining, DaemonMode::draining,
       resumeSaid("draining")},
      {R"({"ok":true,"mode":"drained"})", DaemonMode::drained, DaemonMode::drained,
       resumeSaid("drained")},
      {R"({"ok":true,"mode":"active"})", DaemonMode::active, DaemonMode::active, Done()},
      // No mode: the drain needs one; resume and the mode query read it as active.
      {R"({"ok":true})", std::unexpected(Error::decode("missing \"mode\"")), DaemonMode::active,
       Done()},
      {R"({"mode":"Active"})", std::unexpected(Error::decode("unknown mode \"Active\"")),
       std::unexpected(Error::decode("unknown mode \"Active\"")),
       std::unexpected(Error::decode("unknown mode \"Active\""))},
      // The mode query reads nothing but the mode, so keys of the wrong type elsewhere pass.
      {R"({"mode":"draining","slots":"many","summary":[]})", DaemonMode::draining,
       DaemonMode::draining, resumeSaid("draining")},
  };
  for (const Case& c : cases) {
    // The two POST operations are answered with 202 and the query with 200. Both are inside 2xx,
    // so any difference in outcome comes from the body.
    daemon.Answer({.status = 202, .body = c.body});
    EXPECT_EQ(await(client().requestDrain()), c.drain) << c.body;
    EXPECT_EQ(await(client().requestResume()), c.resume) << c.body;
    daemon.Answer({.status = 200, .body = c.body});
    EXPECT_EQ(await(client().fetchMode()), c.mode) << c.body;
  }

  // A body that is no JSON object fails to decode before the resume looks at the mode.
  for (const std::string body : {"accepted", "[]", R"({"mode":7})"}) {
    daemon.Answer({.status = 202, .body = body});
    const auto drained = await(client().requestDrain());
    ASSERT_FALSE(drained) << body;
    EXPECT_EQ(drained.error().kind, Error::Kind::decode) << body;
    // Decoded with required unset, as resume and the query do. Had resume judged the mode first,
    // its own "resume reported mode" text would show here instead.
    const Error expected = DaemonClient::decodeMode(QByteArray::fromStdString(body), false).error();
    EXPECT_EQ(await(client().requestResume()), std::unexpected(expected)) << body;
    EXPECT_EQ(await(client().fetchMode()), std::unexpected(expected)) << body;
  }
}

// The busy count three ways over snapshots whose summary and slots disagree: the views show the
// summary's, the Busy chip counts the busy rows, and an update waits for the larger.
TEST_F(DaemonClientTest, SnapshotOperations) {
  // shown is what busyRunners returns, chip the count under the busy filter, and gate the result
  // of fetchBusyCount.
  struct Case {
    std::string body;
    qint64 shown;
    qint64 chip;
    qint64 gate;
  };
  const std::string busySlot = R"({"name":"a","state":"busy"})";
  const std::string idleSlot = R"({"name":"b","state":"idle"})";
  // The gate is the larger of the other two: a summary of 3 with 2 busy rows gives 3, and a
  // summary of 0 with 3 busy rows gives 3 as well. With neither summary nor slots all are 0.
  const Case cases[] = {
      {R"({"version":"1.4.0","summary":{"busy":3},"slots":[)" + busySlot + "," + busySlot + "," +
           idleSlot + "]}",
       3, 2, 3},
      {R"({"version":"1.4.0","summary":{"busy":0},"slots":[)" + busySlot + "," + busySlot + "," +
           busySlot + "]}",
       0, 3, 3},
      {R"({"version":"1.4.0","summary":{"busy":1},"slots":[)" + busySlot + "," + idleSlot + "]}", 1,
       1, 1},
      {R"({"version":"1.4.0"})", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    daemon.Answer({.status = 200, .body = c.body});
    const auto status = Status::decode(QByteArray::fromStdString(c.body));
    ASSERT_TRUE(status) << status.error().description().toStdString();
    // The expected snapshot is decoded locally from the same bytes, so the request must neither
    // add to it nor lose anything.
    EXPECT_EQ(await(client().fetchStatus()), *status);
    EXPECT_EQ(busyRunners(*status), c.shown);
    const auto chips = counts(status->slots);
    // The iterator is used without a check, so counts has to list the busy filter even when no row
    // matches, as in the case without slots.
    EXPECT_EQ(std::ranges::find(chips, SlotFilter::busy, &ChipCount<SlotFilter>::filter)->count,
              c.chip);
    EXPECT_EQ(await(client().fetchBusyCount()), c.gate);
    EXPECT_EQ(await(client().fetchVersion()), "1.4.0");
  }
  daemon.Answer({.status = 200, .body = "{}"});
  // A snapshot without a version is no error; the version reads as empty text.
  EXPECT_EQ(await(client().fetchVersion()), "");

  // What the snapshot decoder refuses, the three refuse alike; the mode query does not look.
  const std::string bad = R"({"mode":"active","summary":{"busy":"three"}})";
  // The summary's busy figure is a text where a number belongs. That is enough to refuse the whole
  // snapshot, although its mode is fine.
  daemon.Answer({.status = 200, .body = bad});
  const auto refused = Status::decode(QByteArray::fromStdString(bad));
  ASSERT_FALSE(refused);
  // The client wraps the decoder's description in an error of kind decode and leaves the words
  // alone.
  const auto failure = std::unexpected(Error::decode(refused.error().description()));
  EXPECT_EQ(await(client().fetchStatus()), failure);
  EXPECT_EQ(await(client().fetchBusyCount()), failure);
  EXPECT_EQ(await(client().fetchVersion()), failure);
  EXPECT_EQ(await(client().fetchMode()), DaemonMode::active);
}

// Every request names the app, asks for JSON, sends no body and no type, and carries the token
// only when one is stored.
TEST_F(DaemonClientTest, HeadersAndPaths) {
  // This one reply satisfies the mode operations and decodes as a snapshot, so it can stay for the
  // whole loop. The results are dropped, since only the requests matter here.
  daemon.Answer({.status = 202, .body = R"({"ok":true,"mode":"active"})"});
  // run takes the client as an argument, so the same operations can be repeated with each token.
  struct Op {
    const char* method;
    const char* target;
    std::function<void(const DaemonClient&)> run;
  };
  const Op ops[] = {
      {"POST", "/fleet/api/drain", [](const DaemonClient& c) { (void)await(c.requestDrain()); }},
      {"POST", "/fleet/api/resume", [](const DaemonClient& c) { (void)await(c.requestResume()); }},
      {"GET", "/fleet/api/status", [](const DaemonClient& c) { (void)await(c.fetchMode()); }},
      {"GET", "/fleet/api/status", [](const DaemonClient& c) { (void)await(c.fetchStatus()); }},
      {"GET", "/fleet/api/status", [](const DaemonClient& c) { (void)await(c.fetchBusyCount()); }},
      {"GET", "/fleet/api/status", [](const DaemonClient& c) { (void)await(c.fetchVersion()); }},
      {"POST", "/fleet/api/slots/runner%201/recycle?force=1",
       [](const DaemonClient& c) { (void)await(c.recycle("runner 1", true)); }},
      {"POST", "/fleet/api/slots/runner%201/recycle",
       [](const DaemonClient& c) { (void)await(c.recycle("runner 1")); }},
  };
  // Headers of the HTTP stack itself, which say nothing about us.
  const std::set<std::string> transport = {
      "host", "connection", "accept-encoding", "accept-language", "user-agent", "content-length"};
  struct Token {
    std::optional<QString> stored;
    std::string sent;  // "" for no header
  };
  // An empty stored token must behave like none, both in adminToken() and on the wire.
  const Token tokens[] = {{std::nullopt, ""}, {"", ""}, {"t0ken", "Bearer t0ken"}};
  for (const Token& token : tokens) {
    const DaemonClient c(base("/fleet"), token.stored);
    EXPECT_EQ(c.adminToken(), token.sent.empty() ? std::nullopt : token.stored);
    for (const Op& op : ops) {
      // The server logs every request since it started, so the test compares the growth. Exactly
      // one more also shows that nothing was sent twice.
      const size_t before = daemon.Requests().size();
      op.run(c);
      // This is a copy of the log, so the reference r taken from it stays valid through the checks
      // below.
      const auto seen = daemon.Requests();
      ASSERT_EQ(seen.size(), before + 1) << op.target;
      const auto& r = seen.back();
      SCOPED_TRACE(std::string(op.method) + " " + op.target + " token " + token.sent);
      EXPECT_EQ(r.method, op.method);
      EXPECT_EQ(r.target, op.target);
      EXPECT_EQ(r.Header("Accept"), "application/json");
      EXPECT_EQ(r.Header("X-Skeldrin-Request"), "app");
      // Has tells an absent header from one sent empty, which the comparison of the values alone
      // would not show.
      EXPECT_EQ(r.Has("Authorization"), !token.sent.empty());
      EXPECT_EQ(r.Header("Authorization"), token.sent);
      EXPECT_FALSE(r.Has("Content-Type"));
      EXPECT_EQ(r.body, "");
      if (r.method == "POST") {
        // A POST without a body still has to state its length, as zero.
        EXPECT_EQ(r.Header("Content-Length"), "0");
      }
      // Anything outside the two lists fails, so a header added to the client must be added here
      // too. Names are compared in lower case.
      for (const auto& [name, value] : r.headers) {
        if (transport.contains(name)) continue;
        EXPECT_TRUE(name == "accept" || name == "x-skeldrin-request" || name == "authorization")
            << "unexpected header " << name << ": " << value;
      }
    }
  }
}

// A redirect is an answer: the token never reaches the host it points to.
TEST_F(DaemonClientTest, RedirectsAreNeverFollowed) {
  testsupport::http::Server elsewhere;
  ASSERT_TRUE(elsewhere.Start());
  // This reply would be a good answer to a drain. If a redirect were followed, the expected error
  // would turn into a success and the log below would not be empty.
  elsewhere.Answer({.status = 202, .body = R"({"ok":true,"mode":"drained"})"});
  // Clients commonly turn a POST into a GET on 301, 302 and 303, while 307 and 308 keep the
  // method, so both ways of following are covered.
  for (const int status : {301, 302, 303, 307, 308}) {
    daemon.Answer(
        {.status = status, .body = "", .headers = {{"Location", elsewhere.URL() + "/api/drain"}}});
    const DaemonClient c(base(), QStringLiteral("secret-admin-token"));
    EXPECT_EQ(await(c.requestDrain()), std::unexpected(Error::http(status, ""))) << status;
    EXPECT_EQ(await(c.recycle("s")), std::unexpected(Error::http(status, ""))) << status;
    // The target changes to the status path, so that a followed GET would also find a usable mode.
    daemon.Answer({.status = status, .headers = {{"Location", elsewhere.URL() + "/api/status"}}});
    EXPECT_EQ(await(c.fetchMode()), std::unexpected(Error::http(status, ""))) << status;
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  // Shows that the token was really sent to the first server; otherwise the empty log of the other
  // would prove little.
  const auto seen = daemon.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().Header("Authorization"), "Bearer secret-admin-token");
}

TEST_F(DaemonClientTest, NoAnswer) {
  // Nothing listens.
  const DaemonClient closed(
      QUrl(QStringLiteral("http://127.0.0.1:%1").arg(testsupport::process::UnusedPort())));
  EXPECT_EQ(await(closed.requestDrain()),
            std::unexpected(Error::unreachable("connection refused (is the daemon running?)")));

  // A base that forms no URL.
  const DaemonClient broken(QUrl("http://[::1"));
  // The message names the path, already encoded, and not the base that failed to parse.
  EXPECT_EQ(await(broken.recycle("runner 1")),
            std::unexpected(Error::unreachable("invalid URL for api/slots/runner%201/recycle")));
  EXPECT_EQ(await(broken.fetchStatus()),
            std::unexpected(Error::unreachable("invalid URL for api/status")));

  // An answer that is no HTTP response at all.
  testsupport::TempDir dir("skeldrin-not-http");
  // The base is a local folder, so the client's URL points to a real file that holds a valid mode.
  // The read can succeed but brings no HTTP status, and must not pass for an answer of drained.
  fs::create_directories(dir / "api");
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the request.
  std::ofstream(dir / "api" / "status") << R"({"mode":"drained"})";
  const DaemonClient files(QUrl::fromLocalFile(QString::fromStdString(dir.path().string())));
  EXPECT_EQ(await(files.fetchMode()), std::unexpected(Error::unreachable("not an HTTP response")));

  // The daemon holds the request, or answers a byte at a time for ever: the total deadline ends
  // both.
  const Reply replies[] = {{.hang = true},
                           {.status = 202, .body = R"({"ok":true,"mode":)", .trickle = 20ms}};
  // While bytes keep arriving every 20ms, a timeout that restarts on activity would not fire. Only
  // a deadline over the whole request ends the second case.
  for (const Reply& reply : replies) {
    daemon.Answer(reply);
    const DaemonClient slow(base(), std::nullopt, nullptr, 200ms);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(await(slow.requestDrain()),
              std::unexpected(Error::unreachable("request timed out after 200ms")));
    // The lower bound shows that the deadline did not fire early. The upper one lies under the
    // default of 5s, so the 200ms given here must be what ended the request.
    EXPECT_GE(clock.elapsed(), 200);
    EXPECT_LT(clock.elapsed(), 4000);
  }
}

TEST_F(DaemonClientTest, CopiesShareTheSession) {
  daemon.Answer({.status = 200, .body = R"({"mode":"draining"})"});
  const DaemonClient first = client("t");
  const DaemonClient copy = first;
  EXPECT_EQ(copy.session(), first.session());
  EXPECT_EQ(copy.deadline(), 5s);
  // A task starts running when it is created, so eight requests from two clients overlap on one
  // session before the first is awaited.
  std::vector<QCoro::Task<std::expected<DaemonMode, Error>>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(first.fetchMode());
    tasks.push_back(copy.fetchMode());
  }
  // Waiting goes in order of creation, whatever order the answers come in; a task that has already
  // ended returns at once.
  for (auto& t : tasks)
    EXPECT_EQ(await(std::move(t)), DaemonMode::draining);
  // A client that goes before its request ends leaves the request to finish.
  auto pending = DaemonClient(base()).fetchMode();
  // The temporary client was destroyed at the end of the statement above, so the running request
  // must not depend on it.
  EXPECT_EQ(await(std::move(pending)), DaemonMode::draining);
}

}  // namespace
}  // namespace skeldrin::app::daemonclient_test
