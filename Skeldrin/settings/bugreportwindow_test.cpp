// The bug report window as the app opens it: typed into, previewed with the daemon's status
// sanitized, submitted to a support server on loopback that files the report and then fails;
// and in a build without a support server, the diagnostics file offered instead.

#include <gtest/gtest.h>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPromise>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "Skeldrin/shell/daemonstatus.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/diagnostics/bugreportmodel.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::bugreportwindow_test {
namespace {

using testing_shell::click;

namespace http = testsupport::http;

constexpr int backstopMs = 20000;

const std::string statusJSON = R"({"version":"0.4.1","host":"alices-mini","mode":"active",
  "slots":[{"name":"mini-1","pool":"acme/secret-repo","state":"busy"}],
  "summary":{"slots":1,"idle":0,"busy":1,"unhealthy":0}})";

// The support server: each request waits until the test hands it its answer, so the window can
// be seen while a submission is under way.
class SupportServer {
 public:
  SupportServer() {
    started = server_.Start();
    server_.Handle([this](const http::Request&) {
      std::unique_lock lock(mu_);
      ++arrived_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !answers_.empty() || stopping_; });
      if (answers_.empty()) return http::Reply{503, R"({"error":"stopping"})"};
      http::Reply reply = answers_.front();
      answers_.pop_front();
      return reply;
    });
  }
  ~SupportServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.Stop();
  }

  QUrl url() const { return QUrl(QString::fromStdString(server_.URL())); }
  void answer(http::Reply reply) {
    {
      std::lock_guard lock(mu_);
      answers_.push_back(std::move(reply));
    }
    changed_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  std::vector<http::Request> requests() const { return server_.Requests(); }

  bool started = false;

 private:
  http::Server server_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<http::Reply> answers_;
  int arrived_ = 0;
  bool stopping_ = false;
};

// Where the window sends a click on the issue's link.
class OpenedLinks : public QObject {
  Q_OBJECT
 public:
  OpenedLinks() { QDesktopServices::setUrlHandler("https", this, "open"); }
  ~OpenedLinks() override { QDesktopServices::unsetUrlHandler("https"); }
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened << url; }
};

// The window opened through the app's window manager over a report model; the daemon's status
// is fetched from a daemon on loopback once the test opens the gate.
class BugReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Start());
    daemon.Answer({200, statusJSON});
    gate.start();
    defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.URL()));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
  }
  void TearDown() override {
    if (!gate.future().isFinished()) gate.finish();
    AppEnvironment::install({});
  }

  BugReportModel::Provider provider() {
    return [this]() -> QCoro::Task<std::optional<QString>> {
      QFuture<void> opened = gate.future();
      co_await opened;
      auto status = daemonStatusJSON(QUrl(QString::fromStdString(daemon.URL())));
      co_return co_await std::move(status);
    };
  }

  void open(std::optional<QUrl> supportURL) {
    model = std::make_unique<BugReportModel>(BugReportModel::Parts{
        SupportClient(std::move(supportURL), makeEphemeralSession()), "1.4.0 (140)",
        "Debian GNU/Linux 12 (bookworm), kernel 6.1.0", "x86_64", provider()});
    installUiKit(engine);
    windows = std::make_unique<WindowManager>(&engine, WindowManager::appWindows());
    AppEnvironment::install(
        {.fleet = fleet.get(), .bugReport = model.get(), .windows = windows.get()});
    windows->open("bug-report");
    window = windows->window("bug-report");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, backstopMs));
  }

  QQuickItem* item(const char* name) const {
    QQuickItem* found = window->findChild<QQuickItem*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QString textOf(const char* name) const { return item(name)->property("text").toString(); }
  bool shows(const char* name) const { return item(name)->isVisible(); }
  QQuickItem* input(const char* field) const {
    return item(field)->property("input").value<QQuickItem*>();
  }

  // Types into a field as the keyboard does, after the text already there.
  void typeInto(const char* field, const char* text) {
    click(input(field));
    ASSERT_TRUE(input(field)->hasActiveFocus()) << field;
    QTest::keyClick(window, Qt::Key_End, Qt::ControlModifier);
    for (const char* c = text; *c != '\0'; ++c) {
      if (*c == '\n') {
        QTest::keyClick(window, Qt::Key_Return);
      } else {
        QTest::keyClick(window, *c);
      }
    }
  }
  bool submitEnabled() const { return item("submitButton")->isEnabled(); }

  http::Server daemon;
  QPromise<void> gate;
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  std::unique_ptr<FleetModel> fleet;
  std::unique_ptr<BugReportModel> model;
  // The engine outlives the windows it made; the model and the fleet outlive both.
  QQmlEngine engine;
  std::unique_ptr<WindowManager> windows;
  QQuickWindow* window = nullptr;
};

QJsonObject sentReport(const http::Request& request) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
}

TEST_F(BugReportWindowTest, PreviewSubmitFiledThenFailed) {
  SupportServer support;
  ASSERT_TRUE(support.started);
  OpenedLinks links;
  open(support.url());
  EXPECT_EQ(window->title(), "Report a Bug");
  EXPECT_FALSE(submitEnabled());
  EXPECT_FALSE(shows("exportButton"));

  // A title of blanks and a description of line breaks (Return starts a new line there) keep
  // Submit off; Return in the title does nothing then.
  typeInto("titleField", "   ");
  typeInto("descriptionEditor", "\n\n");
  EXPECT_EQ(model->details(), "\n\n");
  EXPECT_FALSE(submitEnabled());
  click(input("titleField"));
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_FALSE(model->submitting());

  typeInto("titleField", "Runners stop  ");
  typeInto("descriptionEditor", "After an update.\nEvery time.\n");
  EXPECT_EQ(model->title(), "   Runners stop  ");
  EXPECT_EQ(model->details(), "\n\nAfter an update.\nEvery time.\n");
  EXPECT_TRUE(submitEnabled());
  EXPECT_FALSE(model->submitting()) << "Return in the description submitted";

  // The preview, folded away at first, ends after the description while the switch is off.
  EXPECT_FALSE(shows("previewArea"));
  click(item("previewToggle"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows("previewArea"); }, backstopMs));
  EXPECT_EQ(textOf("previewText"),
            "title: Runners stop\nappVersion: 1.4.0 (140)\n"
            "osVersion: Debian GNU/Linux 12 (bookworm), kernel 6.1.0\n"
            "body:\n\n\nAfter an update.\nEvery time.\n\n");
  EXPECT_EQ(textOf("diagnosticsCaption"),
            "Only your title, description, and the app and OS versions are sent.");

  // Switched on, the diagnostics are being collected until the daemon answers; then they show
  // sanitized.
  click(item("diagnosticsSwitch"));
  ASSERT_TRUE(model->includeDiagnostics());
  EXPECT_TRUE(textOf("diagnosticsCaption").startsWith("Adds fleet counts, slot states"));
  EXPECT_TRUE(textOf("previewText").endsWith("Every time.\n\ndiagnostics:\n(collecting…)"))
      << textOf("previewText").toStdString();
  gate.finish();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf("previewText").contains("Last daemon status (sanitized):"); },
      backstopMs));
  const QString preview = textOf("previewText");
  EXPECT_TRUE(preview.contains("App version: 1.4.0 (140)\nOS: Debian")) << preview.toStdString();
  EXPECT_FALSE(preview.contains("acme/secret-repo")) << preview.toStdString();
  EXPECT_FALSE(preview.contains("alices-mini")) << preview.toStdString();

  // Return submits; while the server holds the request, the spinner shows and neither the
  // button nor Return sends a second report.
  click(input("titleField"));
  QTest::keyClick(window, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return support.arrived() == 1; }, backstopMs));
  EXPECT_TRUE(shows("submitSpinner"));
  EXPECT_FALSE(submitEnabled());
  click(item("submitButton"));
  QTest::keyClick(window, Qt::Key_Return);
  support.answer({201, R"({"issueUrl":"https://github.com/acme/skeldrin/issues/7"})"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows("filedNotice"); }, backstopMs));
  ASSERT_EQ(support.requests().size(), 1u);
  const QJsonObject sent = sentReport(support.requests().front());
  EXPECT_EQ(sent["title"].toString(), "Runners stop");
  EXPECT_EQ(sent["body"].toString(), "\n\nAfter an update.\nEvery time.\n");
  EXPECT_EQ(sent["appVersion"].toString(), "1.4.0 (140)");
  EXPECT_EQ(sent["diagnostics"].toString(), model->diagnostics().value_or("none"));

  // Filed: the fields are empty, the switch and the preview stay, the link opens the issue.
  EXPECT_FALSE(shows("submitSpinner"));
  EXPECT_FALSE(shows("errorNotice"));
  EXPECT_EQ(input("titleField")->property("text").toString(), "");
  EXPECT_EQ(input("descriptionEditor")->property("text").toString(), "");
  EXPECT_FALSE(submitEnabled());
  EXPECT_TRUE(item("diagnosticsSwitch")->property("checked").toBool());
  EXPECT_TRUE(shows("previewArea"));
  EXPECT_EQ(textOf("issueLink"), "https://github.com/acme/skeldrin/issues/7");
  click(item("issueLink"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !links.opened.isEmpty(); }, backstopMs));
  EXPECT_EQ(links.opened, QList<QUrl>{QUrl("https://github.com/acme/skeldrin/issues/7")});

  // A failure shows under the fields, which keep their text; the thanks are gone.
  typeInto("titleField", "Tray icon missing");
  typeInto("descriptionEditor", "No icon.");
  click(item("submitButton"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return support.arrived() == 2; }, backstopMs));
  EXPECT_FALSE(shows("filedNotice"));
  support.answer({500, R"({"error":"database down"})"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows("errorNotice"); }, backstopMs));
  EXPECT_EQ(textOf("errorNotice"),
            "Couldn't file the bug report: The support server answered HTTP 500 (Internal Server "
            "Error): database down");
  EXPECT_FALSE(shows("filedNotice"));
  EXPECT_EQ(input("titleField")->property("text").toString(), "Tray icon missing");
  EXPECT_EQ(input("descriptionEditor")->property("text").toString(), "No icon.");
  EXPECT_TRUE(submitEnabled());

  // Sent again: the notice goes as the new attempt starts.
  click(item("submitButton"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return support.arrived() == 3; }, backstopMs));
  EXPECT_FALSE(shows("errorNotice"));
  support.answer({201, R"({"issueUrl":"https://github.com/acme/skeldrin/issues/8"})"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows("filedNotice"); }, backstopMs));
  EXPECT_EQ(textOf("issueLink"), "https://github.com/acme/skeldrin/issues/8");
  EXPECT_EQ(sentReport(support.requests().back())["title"].toString(), "Tray icon missing");
}

// Closed with the switch on and opened again later, the window previews the status of now, not
// the one collected when it was first shown.
TEST_F(BugReportWindowTest, OpenedAgainItCollectsTheStatusAfresh) {
  open(std::nullopt);
  gate.finish();
  click(item("diagnosticsSwitch"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf("previewText").contains(R"("version": "0.4.1")"); }, backstopMs));
  const QPointer<QQuickWindow> closed(window);
  window->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed == nullptr; }, backstopMs));

  daemon.Answer({200, R"({"version":"0.5.0","host":"alices-mini","mode":"draining"})"});
  windows->open("bug-report");
  window = windows->window("bug-report");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, backstopMs));
  EXPECT_TRUE(item("diagnosticsSwitch")->property("checked").toBool());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return textOf("previewText").contains(R"("version": "0.5.0")"); }, backstopMs))
      << textOf("previewText").toStdString();
  EXPECT_TRUE(textOf("previewText").contains(R"("mode": "draining")"));
}

// Closes the save dialog the moment it shows, choosing path (or cancelling when empty).
class DialogAnswer : public QObject {
 public:
  explicit DialogAnswer(QString path) : path_(std::move(path)) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      title = dialog->windowTitle();
      suggested = dialog->selectedFiles().value(0);
      if (path_.isEmpty()) {
        dialog->reject();
      } else {
        dialog->selectFile(path_);
        static_cast<QDialog*>(dialog)->accept();  // public there, and QFileDialog's own runs
      }
      ++answered;
    });
    timer_.start();
  }
  QString title;
  QString suggested;
  int answered = 0;

 private:
  QString path_;
  QTimer timer_;
};

TEST_F(BugReportWindowTest, WithoutASupportServerTheDiagnosticsFileIsOffered) {
  open(std::nullopt);
  ASSERT_TRUE(shows("exportButton"));
  typeInto("titleField", "Runners stop");
  typeInto("descriptionEditor", "After an update.");
  gate.finish();
  click(item("submitButton"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows("errorNotice"); }, backstopMs));
  EXPECT_EQ(textOf("errorNotice"),
            "Couldn't file the bug report: This build of Skeldrin has no support server. Export "
            "the diagnostics and attach them to your report instead.");
  EXPECT_EQ(model->title(), "Runners stop");

  // The export asks where with the modal save dialog and writes the whole status there, names
  // and all.
  testsupport::TempDir dir("bug-report-export");
  const QString path = QString::fromStdString((dir / "diagnostics.txt").string());
  DialogAnswer dialog(path);
  click(item("exportButton"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shows("exportMessage"); }, backstopMs));
  EXPECT_EQ(textOf("exportMessage"), "Diagnostics exported.");
  EXPECT_EQ(dialog.answered, 1);
  EXPECT_EQ(dialog.title, "Export Diagnostics");
  EXPECT_TRUE(dialog.suggested.endsWith("/skeldrin-diagnostics.txt"))
      << dialog.suggested.toStdString();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString written = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(written.startsWith("Skeldrin diagnostics\n")) << written.toStdString();
  EXPECT_TRUE(written.contains("Daemon URL: " + QString::fromStdString(daemon.URL())))
      << written.toStdString();
  EXPECT_TRUE(written.contains("acme/secret-repo")) << written.toStdString();
}

}  // namespace
}  // namespace skeldrin::app::bugreportwindow_test

#include "bugreportwindow_test.moc"
