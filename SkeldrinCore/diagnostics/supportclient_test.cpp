/*
 * Runs the support client against an HTTP server started inside the test and checks both
 * directions: the request that goes out, and the URL or error made from the reply. The server
 * tests script a reply with Answer, file the shared report through a blocking helper and then look
 * at the result. Failures are told apart by their kind, and by their text where the wording
 * matters to the user. The last test needs no server and checks how the bundle's keys become a
 * version string.
 */
#include "SkeldrinCore/diagnostics/supportclient.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/support/http/server.h"

namespace skeldrin::app::supportclient_test {
namespace {

namespace http = testsupport::http;
using namespace std::chrono_literals;
using Kind = SupportClientError::Kind;

// The line breaks at both ends of the body are there on purpose: the expected request below holds
// them unchanged, so trimming the text anywhere on the way would fail the first test.
const BugReport report{"Runners stop", "\n\nSteps:\n1. start\n\n", "1.4.0 (140)",
                       "Debian GNU/Linux 12 (bookworm), kernel 6.1.0", std::nullopt};

// A constructor cannot hold a fatal gtest assertion, so the result of Start is kept in started and
// each test asserts it before it uses the server.
struct SupportServer {
  SupportServer() { started = server.Start(); }
  SupportClient client(std::chrono::milliseconds timeout = 20s) const {
    // The base URL has a path of its own, so the request must arrive at /support/v1/bugs and not
    // at /v1/bugs.
    return SupportClient(QUrl(QString::fromStdString(server.URL() + "/support/")),
                         makeEphemeralSession(), timeout);
  }
  http::Server server;
  bool started = false;
};

// waitFor turns the event loop until the coroutine ends, so the tests can treat filing as a plain
// call.
std::expected<QUrl, SupportClientError> file(const SupportClient& client, const BugReport& r) {
  return QCoro::waitFor(client.fileBug(r));
}

TEST(SupportClient, FilesTheReportAndAnswersTheIssue) {
  SupportServer s;
  ASSERT_TRUE(s.started);
  s.server.Answer({201, R"({"issueUrl":"https://github.com/skeldrin/feedback/issues/7","n":1})"});
  EXPECT_EQ(file(s.client(), report), QUrl("https://github.com/skeldrin/feedback/issues/7"));

  const auto requests = s.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const http::Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/support/v1/bugs");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  // Comparing the raw text rather than parsed JSON pins the order of the members, the compact form
  // and the missing "diagnostics" member.
  EXPECT_EQ(
      r.body,
      R"j({"title":"Runners stop","body":"\n\nSteps:\n1. start\n\n","appVersion":"1.4.0 (140)",)j"
      R"j("osVersion":"Debian GNU/Linux 12 (bookworm), kernel 6.1.0"})j");

  BugReport withDiagnostics = report;
  withDiagnostics.diagnostics = "App version: 1.4.0 (140)";
  // This reply differs from the first in two ways that must not matter: 200 instead of 201, and a
  // scheme in capitals, which QUrl lowers when it parses.
  s.server.Answer({200, R"({"issueUrl":"HTTPS://example.com/i/8"})"});
  EXPECT_EQ(file(s.client(), withDiagnostics), QUrl("https://example.com/i/8"));
  // The server keeps its requests across calls, so index 1 is the second report.
  const QJsonObject sent =
      QJsonDocument::fromJson(QByteArray::fromStdString(s.server.Requests()[1].body)).object();
  EXPECT_EQ(sent["diagnostics"].toString(), "App version: 1.4.0 (140)");
}

TEST(SupportClient, Failures) {
  SupportServer s;
  ASSERT_TRUE(s.started);
  struct Case {
    const char* name;
    http::Reply reply;
    Kind kind;
    QString description;
  };
  const Case cases[] = {
      {"200 without issueUrl",
       {200, R"({"url":"https://example.com/1"})"},
       Kind::response,
       "Unexpected answer from the support server: v1/bugs: the reply has no issueUrl text"},
      {"not JSON", {201, "<html>"}, Kind::response, ""},
      {"an ftp address",
       {201, R"({"issueUrl":"ftp://example.com/1"})"},
       Kind::response,
       "Unexpected answer from the support server: invalid URL in response"},
      {"no address at all",
       {201, R"({"issueUrl":"not a url"})"},
       Kind::response,
       "Unexpected answer from the support server: invalid URL in response"},
      {"a refusal with a reason",
       {429, R"({"error":"too many reports"})"},
       Kind::status,
       "The support server answered HTTP 429 (Too Many Requests): too many reports"},
      {"a server error",
       {502, "bad gateway"},
       Kind::status,
       "The support server answered HTTP 502 (Bad Gateway)"},
  };
  for (const auto& c : cases) {
    s.server.Answer(c.reply);
    const auto result = file(s.client(), report);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    // A case may leave the exact wording open; the check of the first words below still applies to
    // it.
    if (!c.description.isEmpty()) {
      EXPECT_EQ(result.error().description(), c.description) << c.name;
    }
    EXPECT_TRUE(result.error().description().startsWith(
        c.kind == Kind::status ? "The support server answered" : "Unexpected answer"))
        << c.name;
  }
}

TEST(SupportClient, AServerThatNeverAnswersTimesOut) {
  SupportServer s;
  ASSERT_TRUE(s.started);
  // The short timeout of 300 ms replaces the default of 20 s, so the test ends quickly. Running
  // out of time counts as a network failure, not as a kind of its own.
  s.server.Answer({.hang = true});
  const auto result = file(s.client(300ms), report);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::network);
  EXPECT_TRUE(result.error().description().startsWith("Couldn't reach the support server: "))
      << result.error().description().toStdString();
}

TEST(SupportClient, NoServerRefusesConnection) {
  QUrl closed;
  {
    // The inner scope ends the server before the report is filed, so closed names a port that was
    // in use a moment ago and no longer has a listener.
    SupportServer gone;
    ASSERT_TRUE(gone.started);
    closed = QUrl(QString::fromStdString(gone.server.URL()));
  }
  const auto result = file(SupportClient(closed, makeEphemeralSession()), report);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::network);
}

TEST(SupportClient, ABuildWithoutASupportServerSaysSo) {
  const SupportClient none(std::nullopt, makeEphemeralSession());
  EXPECT_FALSE(none.isConfigured());
  const auto result = file(none, report);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::notConfigured);
  EXPECT_TRUE(
      result.error().description().startsWith("This build of Skeldrin has no support server."));
}

TEST(SupportClient, TheEnvironmentNamesTheServerInTests) {
  // The variable belongs to the whole process, so it is removed again at the end. EXPECT rather
  // than ASSERT lets that line run even when the comparison fails.
  qputenv("SKELDRIN_SUPPORT_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(SupportClient::configuredBaseURL(), QUrl("http://127.0.0.1:9/"));
  qunsetenv("SKELDRIN_SUPPORT_URL");
}

TEST(BugReport, AppVersion) {
  struct Case {
    QMap<QString, QString> info;
    QString want;
  };
  // The two keys fall back separately: a build number without a short version still shows, as "dev
  // (140)".
  const Case cases[] = {
      {{{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", "140"}}, "1.4.0 (140)"},
      {{{"CFBundleShortVersionString", "1.4.0"}}, "1.4.0"},
      {{{"CFBundleVersion", "140"}}, "dev (140)"},
      {{}, "dev"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BugReport::appVersionOf(MainBundle{std::nullopt, c.info}), c.want);
}

}  // namespace
}  // namespace skeldrin::app::supportclient_test
