// The diagnostics export against a daemon on loopback: where the file goes, what a cancelled
// dialog and a failed write leave, and one export at a time.

#include "Skeldrin/settings/diagnosticsexport.h"

#include <gtest/gtest.h>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <QFile>
#include <QPromise>
#include <QTest>

#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/prefetcher.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/http/server.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::diagnosticsexport_test {
namespace {

namespace http = testsupport::http;

QString readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("(no file)");
  return QString::fromUtf8(file.readAll());
}

class DiagnosticsExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Start());
    daemon.Answer({200, R"({"host":"alices-mini","slots":[{"name":"mini-1","pool":"acme/web",
                            "lastError":"Authorization: Bearer ghp_abcdefghijklmnopqrstuvwxyz0123456789"}]})"});
    defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.URL()));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
    model = std::make_unique<DiagnosticsExportModel>();
    model->setFleet(fleet.get());
  }

  // Answers the dialog with path (none: cancelled), noting what it was asked.
  void answerWith(std::optional<QString> path) {
    model->setFileChooser([this, path](const QString& suggested) {
      asked << suggested;
      exportingWhileAsked = model->exporting();
      return path;
    });
  }

  http::Server daemon;
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  std::unique_ptr<FleetModel> fleet;
  std::unique_ptr<DiagnosticsExportModel> model;
  testsupport::TempDir dir{"diagnostics-export"};
  QStringList asked;
  bool exportingWhileAsked = true;
};

TEST_F(DiagnosticsExportTest, WritesTheRedactedReportWhereTheUserChose) {
  const QString path = QString::fromStdString((dir / "out.txt").string());
  QFile old(path);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("an older export, longer than anything the new one needs to be replaced with");
  old.close();
  answerWith(path);
  QCoro::waitFor(model->exportAndWait());

  EXPECT_EQ(asked, QStringList{"skeldrin-diagnostics.txt"});
  EXPECT_FALSE(exportingWhileAsked) << "the button stays off while the dialog is open";
  EXPECT_EQ(model->message(), "Diagnostics exported.");
  EXPECT_FALSE(model->failed());
  const QString written = readAll(path);
  EXPECT_TRUE(written.startsWith("Skeldrin diagnostics\nGenerated: ")) << written.toStdString();
  EXPECT_TRUE(written.contains("\nDaemon URL: " + fleet->baseURL().toString() + "\n"));
  EXPECT_TRUE(written.contains("\"pool\":\"acme/web\"")) << written.toStdString();
  EXPECT_TRUE(written.contains("[REDACTED]")) << written.toStdString();
  EXPECT_FALSE(written.contains("ghp_abcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_FALSE(written.contains("an older export"));
}

// After an export that worked, the next one's outcome replaces its message.
// A token pasted and checked but not saved anywhere yet has no shape the redactor knows; the
// file still never carries it.
TEST_F(DiagnosticsExportTest, ATokenHeldOnlyInMemoryNeverReachesTheFile) {
  const std::string token = "zq8MemoryOnlyToken0123456789abcd";
  testsupport::FakeGitHub api;
  ASSERT_TRUE(api.Start());
  api.SetAcceptedTokens({token});
  api.SetUser(testsupport::FakeGitHub::User{.login = "octo", .scopes = "repo"});
  GitHubRepoPrefetcher catalog(
      [](QString, std::shared_ptr<GitHubHTTPCache>) -> QCoro::Task<GitHubRepoPrefetcher::Outcome> {
        co_return GitHubCatalog{};
      },
      std::make_shared<GitHubHTTPCache>());
  GitHubConnectionModel::Parts parts;
  const QUrl apiURL(QString::fromStdString(api.URL()));
  parts.api = [apiURL](const QString& t) { return GitHubAPI(t, apiURL); };
  parts.runner = std::make_shared<SystemProcessRunner>();
  GitHubConnectionModel github(&catalog, std::move(parts));
  ASSERT_TRUE(QCoro::waitFor(github.connectPasted(QString::fromStdString(token))));
  daemon.Answer({200, R"({"host":"alices-mini","slots":[{"name":"mini-1","pool":"acme/web",
                          "lastError":"runner said )" +
                          token + R"("}]})"});
  model->setGitHub(&github);

  const QString path = QString::fromStdString((dir / "out.txt").string());
  answerWith(path);
  QCoro::waitFor(model->exportAndWait());
  ASSERT_EQ(model->message(), "Diagnostics exported.");
  const QString written = readAll(path);
  EXPECT_TRUE(written.contains("runner said [REDACTED]")) << written.toStdString();
  EXPECT_FALSE(written.contains(QString::fromStdString(token))) << written.toStdString();
}

TEST_F(DiagnosticsExportTest, ACancelledDialogOrAFailedWriteReplacesTheLastMessage) {
  struct Row {
    const char* name;
    std::optional<QString> path;
    std::optional<QString> messageStart;
    bool failed;
  };
  const Row rows[] = {
      {"cancelled: nothing written, nothing said", std::nullopt, std::nullopt, false},
      {"a folder that is not there", QString::fromStdString((dir / "missing" / "d.txt").string()),
       QStringLiteral("Export failed: "), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answerWith(QString::fromStdString((dir / "first.txt").string()));
    QCoro::waitFor(model->exportAndWait());
    ASSERT_EQ(model->message(), "Diagnostics exported.");
    answerWith(row.path);
    QCoro::waitFor(model->exportAndWait());
    EXPECT_EQ(model->message().has_value(), row.messageStart.has_value());
    if (row.messageStart) {
      EXPECT_TRUE(model->messageText().startsWith(*row.messageStart))
          << model->messageText().toStdString();
      EXPECT_GT(model->messageText().size(), row.messageStart->size());
    }
    EXPECT_EQ(model->failed(), row.failed);
    EXPECT_FALSE(model->exporting());
  }
}

TEST_F(DiagnosticsExportTest, ADaemonThatDoesNotAnswerIsExplainedInTheFile) {
  daemon.Stop();
  const QString path = QString::fromStdString((dir / "out.txt").string());
  answerWith(path);
  QCoro::waitFor(model->exportAndWait());
  EXPECT_EQ(model->message(), "Diagnostics exported.");
  const QString written = readAll(path);
  EXPECT_TRUE(written.contains("--- GET /api/status ---\ndaemon status unavailable: "))
      << written.toStdString();
}

TEST_F(DiagnosticsExportTest, OneExportAtATime) {
  QPromise<void> gate;
  gate.start();
  int fetches = 0;
  model->setStatusFetch([&](QUrl) -> QCoro::Task<QString> {
    ++fetches;
    QFuture<void> opened = gate.future();
    co_await opened;
    co_return QStringLiteral("{}");
  });
  answerWith(QString::fromStdString((dir / "out.txt").string()));
  model->exportDiagnostics();
  EXPECT_TRUE(model->exporting());
  model->exportDiagnostics();
  QCoro::waitFor(model->exportAndWait());
  gate.finish();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model->exporting() && model->message(); }, 20000));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(asked.size(), 1);
}

}  // namespace
}  // namespace skeldrin::app::diagnosticsexport_test
