/*
 * Drives the model through its public calls against a test HTTP server and checks the preview, the
 * diagnostics text and the JSON that the server receives. GatedStatus plays the daemon, so a test
 * can look at the model while a collection is still waiting and then let it go on. Work started
 * without a task to await is followed by running the event loop until a property of the model
 * changes. The status and the server are created before the model and so destroyed after it, which
 * matters because the provider keeps a pointer to the status.
 */
#include "SkeldrinCore/diagnostics/bugreportmodel.h"

#include <gtest/gtest.h>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QTest>

#include "SkeldrinCore/diagnostics/sanitizer.h"
#include "SkeldrinCore/diagnostics/testing/seededsecrets.h"
#include "tests/support/http/server.h"

namespace skeldrin::app::bugreportmodel_test {
namespace {

namespace http = testsupport::http;

// The longest a wait may take, in milliseconds. The waits end as soon as their condition holds, so
// only a failing test takes this long.
constexpr int backstopMs = 20000;

// The daemon's status, handed over only when the test opens the gate.
struct GatedStatus {
  // Started at once, so a call made before open() has a running future to wait for.
  GatedStatus() { gate.start(); }
  // The coroutine reads its captured pointer again after the gate opens, so whoever calls the
  // provider must keep the function alive until the task ends. collectDiagnostics does so with its
  // own copy.
  BugReportModel::Provider provider() {
    return [this]() -> QCoro::Task<std::optional<QString>> {
      // Counted before the gate, so calls still held there are included.
      ++calls;
      if (!opened) co_await gate.future();
      // A copy (GCC 12: process/pool.h).
      std::optional<QString> answer = status;
      co_return answer;
    };
  }
  // The flag lets later calls straight through, while finishing the promise wakes those already
  // waiting.
  void open() {
    opened = true;
    gate.finish();
  }
  // Holds the next requests again.
  void close() {
    // A finished promise can't be started again, so a new one takes its place for the calls that
    // follow.
    opened = false;
    gate = QPromise<void>();
    gate.start();
  }
  QPromise<void> gate;
  bool opened = false;
  int calls = 0;
  std::optional<QString> status = QStringLiteral(R"({"version":"0.4.1","host":"alices-mini"})");
};

// Without a server URL the client isn't configured, and an empty provider leaves the daemon status
// out. heldSecrets stays empty unless a test sets it.
BugReportModel::Parts parts(std::optional<QUrl> server, BugReportModel::Provider provider) {
  return {SupportClient(std::move(server), makeEphemeralSession()), "1.4.0 (140)",
          "Debian GNU/Linux 12 (bookworm), kernel 6.1.0", "x86_64", std::move(provider)};
}

// A body that isn't a JSON object gives an empty object here, so a check for an expected value
// fails instead of crashing.
QJsonObject sentReport(const http::Server& server, size_t index) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(server.Requests().at(index).body))
      .object();
}

// The provider is called twice here: once when the switch goes on, and once by the submission,
// which finds no text yet. Both calls wait at the gate.
TEST(BugReportModel, SubmitCollectsFirstThenShowsTheIssue) {
  http::Server server;
  ASSERT_TRUE(server.Start());
  server.Answer({201, R"({"issueUrl":"https://example.com/issues/9"})"});
  GatedStatus status;
  BugReportModel m(parts(QUrl(QString::fromStdString(server.URL())), status.provider()));
  m.setTitle("  Runners stop  ");
  m.setDetails("\nThey stop.\n");
  m.setIncludeDiagnostics(true);
  EXPECT_TRUE(m.previewText().endsWith("diagnostics:\n(collecting…)"))
      << m.previewText().toStdString();

  m.submit();
  // No event loop has run since submit(), so this shows that the state changes before the first
  // wait.
  EXPECT_TRUE(m.submitting());
  EXPECT_FALSE(m.canSubmit()) << "one submission at a time";
  status.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !m.submitting(); }, backstopMs));

  EXPECT_EQ(m.issueURL(), QUrl("https://example.com/issues/9"));
  EXPECT_EQ(m.error(), std::nullopt);
  EXPECT_EQ(m.title(), "");
  EXPECT_EQ(m.details(), "");
  EXPECT_TRUE(m.includeDiagnostics());
  const QJsonObject sent = sentReport(server, 0);
  // The title loses its outer spaces, while the description keeps its line breaks.
  EXPECT_EQ(sent["title"].toString(), "Runners stop");
  EXPECT_EQ(sent["body"].toString(), "\nThey stop.\n");
  const QString diagnostics = sent["diagnostics"].toString();
  EXPECT_TRUE(
      diagnostics.startsWith("App version: 1.4.0 (140)\nOS: Debian GNU/Linux 12 "
                             "(bookworm), kernel 6.1.0\nArchitecture: x86_64\n"
                             "Last daemon status (sanitized):\n```json\n"))
      << diagnostics.toStdString();
  EXPECT_TRUE(diagnostics.endsWith("\n```"));
  // The host name was in the daemon's status, so its absence shows that the sanitizer ran.
  EXPECT_FALSE(diagnostics.contains("alices-mini"));
  EXPECT_EQ(m.diagnostics(), diagnostics) << "kept for the preview";
}

TEST(BugReportModel, AFailureKeepsTheFieldsAndANewAttemptClearsIt) {
  http::Server server;
  ASSERT_TRUE(server.Start());
  server.Answer({500, R"({"error":"database down"})"});
  BugReportModel m(parts(QUrl(QString::fromStdString(server.URL())), {}));
  m.setTitle("Crash");
  m.setDetails("On start");
  QCoro::waitFor(m.submitAndWait());
  EXPECT_EQ(m.errorText(),
            "Couldn't file the bug report: The support server answered HTTP 500 (Internal Server "
            "Error): database down");
  EXPECT_EQ(m.title(), "Crash");
  EXPECT_EQ(m.details(), "On start");
  // With the switch off the key is left out altogether, not sent as null.
  EXPECT_FALSE(sentReport(server, 0).contains("diagnostics"));

  // The server never answers this attempt, so the state in the middle of it can be checked. The
  // model is then destroyed with the request still open.
  server.Answer({.hang = true});
  m.submit();
  EXPECT_EQ(m.error(), std::nullopt) << "cleared before the new attempt";
  EXPECT_TRUE(m.submitting());
}

// The submission runs as usual and ends in an error, so the typed text is kept.
TEST(BugReportModel, WithoutASupportServerItSaysSo) {
  BugReportModel m(parts(std::nullopt, {}));
  EXPECT_FALSE(m.hasSupportServer());
  m.setTitle("Crash");
  m.setDetails("On start");
  QCoro::waitFor(m.submitAndWait());
  EXPECT_TRUE(m.errorText().startsWith(
      "Couldn't file the bug report: This build of Skeldrin has no support server."))
      << m.errorText().toStdString();
  EXPECT_EQ(m.title(), "Crash");
}

TEST(BugReportModel, SubmitNeedsATitleAndADescription) {
  struct Case {
    QString title;
    QString details;
    bool can;
  };
  // Spaces or line breaks alone don't count: "   " and "\n\n" both trim to nothing, and either one
  // is enough to block the submission.
  const Case cases[] = {{"Crash", "On start", true},
                        {"   ", "On start", false},
                        {"Crash", "\n\n", false},
                        {"", "", false}};
  for (const auto& c : cases) {
    BugReportModel m(parts(std::nullopt, {}));
    m.setTitle(c.title);
    m.setDetails(c.details);
    EXPECT_EQ(m.canSubmit(), c.can) << c.title.toStdString() << "|" << c.details.toStdString();
  }
}

// Covers three cases: no provider gives three lines and no status, a provider without an answer
// gives "unavailable", and an answer is sanitized and fenced.
TEST(BugReportModel, DiagnosticsText) {
  BugReportModel without(parts(std::nullopt, {}));
  EXPECT_EQ(QCoro::waitFor(without.collectDiagnostics()),
            "App version: 1.4.0 (140)\nOS: Debian GNU/Linux 12 (bookworm), kernel "
            "6.1.0\nArchitecture: x86_64");

  GatedStatus none;
  none.status.reset();
  none.open();
  BugReportModel unavailable(parts(std::nullopt, none.provider()));
  EXPECT_TRUE(QCoro::waitFor(unavailable.collectDiagnostics())
                  .endsWith("\nArchitecture: x86_64\nLast daemon status: unavailable"));

  GatedStatus text;
  // This text isn't JSON, yet it takes the same path. The expected value comes from the sanitizer
  // itself, so only the framing around it is tested here.
  text.status = "daemon status unavailable: HTTP 502";
  text.open();
  BugReportModel sanitized(parts(std::nullopt, text.provider()));
  EXPECT_TRUE(QCoro::waitFor(sanitized.collectDiagnostics())
                  .endsWith("```json\n" +
                            DiagnosticsSanitizer::sanitize("daemon status unavailable: HTTP 502") +
                            "\n```"));
}

TEST(BugReportModel, PreviewFollowsTheSwitch) {
  GatedStatus status;
  status.open();
  BugReportModel m(parts(std::nullopt, status.provider()));
  m.setTitle(" Crash ");
  m.setDetails("On start");
  const QString off =
      "title: Crash\nappVersion: 1.4.0 (140)\nosVersion: Debian GNU/Linux 12 (bookworm), kernel "
      "6.1.0\nbody:\nOn start\n";
  EXPECT_EQ(m.previewText(), off);

  m.setIncludeDiagnostics(true);
  // Even with the gate open the text arrives later, because the sanitizer runs on a pool thread.
  ASSERT_TRUE(QTest::qWaitFor([&] { return m.diagnostics().has_value(); }, backstopMs));
  EXPECT_EQ(m.previewText(), off + "diagnostics:\n" + *m.diagnostics());
  m.setIncludeDiagnostics(false);
  EXPECT_EQ(m.previewText(), off);
  EXPECT_EQ(m.diagnostics(), std::nullopt);
  // Switching off drops the text without asking the daemon again.
  EXPECT_EQ(status.calls, 1);
}

// Shown again with the switch on, the form collects the status as it is now.
TEST(BugReportModel, ShownAgainItCollectsAfresh) {
  GatedStatus status;
  status.open();
  BugReportModel m(parts(std::nullopt, status.provider()));
  m.setIncludeDiagnostics(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return m.diagnostics().has_value(); }, backstopMs));
  // The space after the colon isn't in the status given above: the sanitizer writes the JSON out
  // anew.
  EXPECT_TRUE(m.diagnostics()->contains(R"("version": "0.4.1")"));

  status.status = QStringLiteral(R"({"version":"0.5.0","host":"alices-mini"})");
  // The first collection has finished by now, so only the one that refresh() starts is held.
  status.close();
  m.refresh();
  EXPECT_TRUE(m.previewText().endsWith("diagnostics:\n(collecting…)"))
      << "nothing older than the form is shown";
  status.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return m.diagnostics().has_value(); }, backstopMs));
  EXPECT_TRUE(m.diagnostics()->contains(R"("version": "0.5.0")")) << m.diagnostics()->toStdString();
  EXPECT_EQ(status.calls, 2);

  m.setIncludeDiagnostics(false);
  m.refresh();
  EXPECT_EQ(status.calls, 2) << "nothing is collected with the switch off";
}

// The seeded status as the diagnostics, the held secrets typed into the title and description:
// the request that leaves holds no piece of any secret, nor does the preview.
TEST(BugReportModel, NoSecretOfAnyShapeReachesThePayload) {
  http::Server server;
  ASSERT_TRUE(server.Start());
  server.Answer({201, R"({"issueUrl":"https://example.com/issues/9"})"});
  GatedStatus status;
  status.status = testing::seededStatus();
  status.open();
  BugReportModel::Parts p = parts(QUrl(QString::fromStdString(server.URL())), status.provider());
  p.heldSecrets = []() -> QCoro::Task<QList<QString>> { co_return testing::heldSecrets; };
  BugReportModel m(std::move(p));
  // Reads the held secrets so that the preview can remove them before any submission. The switch
  // is still off, so no diagnostics are collected yet.
  m.refresh();
  m.setTitle("Runners stop after pasting " + testing::heldSecrets[0]);
  // The admin token as a wrapped line carries it.
  m.setDetails("My token is " + testing::heldSecrets[1] + ".\nThey stop. Admin token " +
               testing::heldSecrets[0].left(20) + "\n  " + testing::heldSecrets[0].mid(20));
  m.setIncludeDiagnostics(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return m.diagnostics().has_value(); }, backstopMs));
  EXPECT_EQ(testing::leakedSecret(m.previewText().toUtf8()), std::nullopt)
      << m.previewText().toStdString();

  QCoro::waitFor(m.submitAndWait());
  // Asserted rather than expected, because front() on an empty list would be undefined.
  ASSERT_EQ(server.Requests().size(), 1u);
  const QByteArray sent = QByteArray::fromStdString(server.Requests().front().body);
  EXPECT_EQ(testing::leakedSecret(sent), std::nullopt) << sent.toStdString();
  const QJsonObject report = QJsonDocument::fromJson(sent).object();
  EXPECT_EQ(report["title"].toString(), "Runners stop after pasting [REDACTED]");
  // The wrapped token was split after 20 characters, and each piece is replaced on its own, with
  // the line break and indent between them kept.
  EXPECT_EQ(report["body"].toString(),
            "My token is [REDACTED].\nThey stop. Admin token [REDACTED]\n  [REDACTED]");
  const QString diagnostics = report["diagnostics"].toString();
  // Harmless details must survive, so a sanitizer that simply removed everything would fail here.
  for (const char* kept : {"runner 2.319.1", "refused after 1.5s", "\"slot\": \"slot-2\""})
    EXPECT_TRUE(diagnostics.contains(QString::fromUtf8(kept))) << kept;
}

}  // namespace
}  // namespace skeldrin::app::bugreportmodel_test
