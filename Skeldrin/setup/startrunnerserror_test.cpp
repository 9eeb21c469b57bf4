// The start-runners error view's model: the buttons of each case, what each button does (the
// file manager over a fake FileManager1 on the test's own session bus, the sign-in, the service's
// approval, the retry), and the approval wait while the view is shown.

#include "Skeldrin/setup/startrunnerserror.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <vector>

#include "Skeldrin/setup/filemanager.h"
#include "Skeldrin/setup/testing/scriptedservice.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using Kind = StartRunnersError::Kind;

struct ShownButton {
  QString title;
  bool primary;
  QString toolTip;
  friend bool operator==(const ShownButton&, const ShownButton&) = default;
};

void PrintTo(const ShownButton& b, std::ostream* os) {
  *os << "{" << b.title.toStdString() << (b.primary ? ", primary" : "") << ", "
      << b.toolTip.toStdString() << "}";
}

std::vector<ShownButton> shown(const StartRunnersErrorModel& model) {
  std::vector<ShownButton> out;
  for (const StartRunnersRecoveryRow& row : model.buttonList())
    out.push_back({row.title, row.primary, row.toolTip});
  return out;
}

TEST(StartRunnersErrorModelTest, EachCaseShowsItsMessageAndItsButtons) {
  const ShownButton retry{"Retry", false, {}};
  const ShownButton allow{"Allow Skeldrin", true,
                          "Unmask Skeldrin's systemd user service (systemctl --user unmask "
                          "com.skeldrin.daemon.service)"};
  struct Case {
    StartRunnersError error;
    std::vector<ShownButton> buttons;
  };
  const std::vector<Case> cases{
      {{Kind::notInApplications, "/tmp/Skeldrin.app"},
       {{"Show Skeldrin in File Manager", false, {}}, retry}},
      {{Kind::tokenRejected, "Bad credentials"}, {{"Sign in again", false, {}}}},
      {{Kind::setupFailed, "skeldrin setup: exit status 1"}, {retry}},
      {{Kind::targetMissing, "acme/web"}, {retry}},
      {{Kind::noRunnerRegistered, "acme/web", "HTTP 403"}, {retry}},
      {{Kind::needsLoginItemApproval}, {allow, retry}},
      {{Kind::daemonNotAnswering}, {retry}},
      {{Kind::cancelled}, {retry}},
      // Nothing in the app brings systemd's user manager: the message says the ways out.
      {{Kind::noUserManager, "Failed to connect to bus: No medium found"}, {}},
      {{Kind::waitingForJobs}, {retry}},
  };
  StartRunnersErrorModel model;
  EXPECT_FALSE(model.hasError());
  EXPECT_TRUE(model.buttonList().empty());
  for (const Case& c : cases) {
    model.setError(c.error);
    EXPECT_EQ(model.message(), c.error.description());
    EXPECT_EQ(shown(model), c.buttons) << c.error.description().toStdString();
  }
  model.setError(std::nullopt);
  EXPECT_TRUE(model.buttonList().empty());
  EXPECT_EQ(model.message(), "");
}

TEST(StartRunnersErrorModelTest, SignInAgainHandsOverTheWholeSentence) {
  QStringList reasons;
  FirstRunNavigation firstRun(
      {.githubTokenRejected = [&](const QString& reason) { reasons << reason; }});
  StartRunnersErrorModel model;
  model.setFirstRun(&firstRun);
  QSignalSpy retries(&model, &StartRunnersErrorModel::retryRequested);
  model.setError(StartRunnersError{Kind::tokenRejected, "HTTP 401: Bad credentials"});
  model.trigger("signInAgain");
  EXPECT_EQ(reasons, QStringList{"GitHub rejected the token: HTTP 401: Bad credentials"});
  model.trigger("retry");
  EXPECT_EQ(retries.count(), 1);
  // A name no button has does nothing.
  model.trigger("openLoginItems");
  EXPECT_EQ(reasons.size(), 1);
  EXPECT_EQ(retries.count(), 1);
}

// The file manager's D-Bus service, on a connection of its own to the test's session bus.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QStringList shown;
  QString startupId;

 public Q_SLOTS:
  void ShowItems(const QStringList& uris, const QString& startup) {
    shown << uris;
    startupId = startup;
  }
};

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()); }
  void TearDown() override {
    serviceBus.unregisterService(FileManager::service);
    serviceBus.unregisterObject(FileManager::path);
    QDBusConnection::disconnectFromBus("fake-file-manager");
  }
  void serve() {
    ASSERT_TRUE(
        serviceBus.registerObject(FileManager::path, &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(FileManager::service));
  }

  QDBusConnection serviceBus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-file-manager");
  FakeFileManager fake;
};

TEST_F(FileManagerTest, TheButtonShowsTheAppSelectedAndChangesNothingElse) {
  serve();
  StartRunnersErrorModel model;
  QSignalSpy retries(&model, &StartRunnersErrorModel::retryRequested);
  model.setError(StartRunnersError{Kind::notInApplications, "/tmp/Skeldrin.app"});
  model.trigger("showInFileManager");
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !fake.shown.isEmpty(); }));
  EXPECT_EQ(fake.shown,
            QStringList{QUrl::fromLocalFile(StartRunnersErrorModel::appLocation()).toString()});
  EXPECT_EQ(fake.startupId, "");
  EXPECT_EQ(retries.count(), 0);
  EXPECT_EQ(model.error()->kind, Kind::notInApplications);
}

TEST(FileManagerFallbackTest, WithoutAFileManagerServiceTheFolderOpens) {
  std::vector<QUrl> opened;
  FileManager::Parts parts;
  parts.openUrl = [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  QCoro::waitFor(FileManager::show("/opt/apps/Skeldrin.app", parts));
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile("/opt/apps")});

  // No session bus at all: the same.
  opened.clear();
  parts.bus = QDBusConnection("not connected");
  QCoro::waitFor(FileManager::show("/opt/apps/Skeldrin.app", parts));
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile("/opt/apps")});
}

class ApprovalWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model.setService(service.model.get());
    model.setError(StartRunnersError{Kind::needsLoginItemApproval});
  }

  testing_setup::ScriptedService service;
  StartRunnersErrorModel model;
  QSignalSpy retries{&model, &StartRunnersErrorModel::retryRequested};
};

TEST_F(ApprovalWaitTest, TheApprovalRetriesOnceWithoutAClickAndRetryKeepsTheWait) {
  EXPECT_FALSE(model.isWaiting()) << "not before the view is shown";
  model.setShown(true);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.pollsStarted == 1; }));
  EXPECT_TRUE(model.isWaiting());

  // "Retry" during the wait asks for a retry and leaves the wait running.
  model.trigger("retry");
  EXPECT_EQ(retries.count(), 1);
  EXPECT_TRUE(model.isWaiting());

  // "Allow Skeldrin" asks the login item for the approval; the wait sees it.
  model.trigger("allowService");
  ASSERT_TRUE(skeldrin::testsupport::eventually(
      [&] { return service.itemCalls().find("open settings") != std::string::npos; }));
  service.item->state = DaemonAgentState::enabled;
  service.held = false;
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return retries.count() == 2; }));
  EXPECT_FALSE(model.isWaiting());
  QCoreApplication::processEvents();
  EXPECT_EQ(retries.count(), 2);
  EXPECT_EQ(service.pollsStarted, 1);
}

TEST_F(ApprovalWaitTest, AViewHiddenBeforeTheApprovalNeverRetries) {
  model.setShown(true);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.pollsStarted == 1; }));
  model.setShown(false);
  EXPECT_FALSE(model.isWaiting());

  // The approval arrives during the wait that was stopped: no retry, and no further poll.
  service.item->state = DaemonAgentState::enabled;
  service.held = false;
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.pollsEnded == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(retries.count(), 0);
  EXPECT_EQ(service.pollsStarted, 1);

  // Shown again over an approved service: the wait ends at once with a retry.
  model.setShown(true);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return retries.count() == 1; }));
  EXPECT_EQ(service.pollsStarted, 1);
}

TEST_F(ApprovalWaitTest, OnlyTheApprovalCaseWaits) {
  model.setShown(true);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.pollsStarted == 1; }));
  // Another error while shown stops the wait; its approval then retries nothing.
  model.setError(StartRunnersError{Kind::daemonNotAnswering});
  EXPECT_FALSE(model.isWaiting());
  service.item->state = DaemonAgentState::enabled;
  service.held = false;
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.pollsEnded == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(retries.count(), 0);
}

}  // namespace
}  // namespace skeldrin::app

#include "startrunnerserror_test.moc"
