// The real app on the test's X server, started as an installed update relaunches it: the old app
// still owns com.skeldrin.app while it tears down, takes the new start's call without answering it,
// and then leaves the bus. The new start must end up running, not give up on the old one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QTest>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "Skeldrin/shell/singleinstance.h"
#include "tests/support/process/process.h"

extern char** environ;

namespace skeldrin::app {
namespace {

namespace process = testsupport::process;
using namespace std::chrono_literals;

// Takes every call and answers none, as an app past the end of its event loop does.
class QuittingApp : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    if (message.member() == QLatin1String("Activate")) ++calls;
    return true;
  }
  std::atomic<int> calls{0};
};

// This test's environment (its HOME, XDG folders, session bus and display) for the app.
std::vector<std::string> appEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!entry.starts_with("QT_QPA_PLATFORM=")) out.push_back(entry);
  }
  out.emplace_back("QT_QPA_PLATFORM=xcb");
  return out;
}

// The app's main window is on the X server: the app is up.
bool showsItsWindow(pid_t pid) {
  const process::Outcome found = process::Run(
      "/usr/bin/xdotool",
      {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Skeldrin$"},
      {.env = {"DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString()}});
  return found.code == 0 && !found.out.empty();
}

qint64 nameOwnerPID() {
  const QDBusReply<uint> pid =
      QDBusConnection::sessionBus().interface()->servicePid(SingleInstance::serviceName);
  return pid.isValid() ? pid.value() : -1;
}

TEST(Relaunch, TheNewAppRunsOnceTheOldOneLetsGoOfItsName) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus";
  const QString oldName = QStringLiteral("old-app");
  QuittingApp old;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, oldName);
    ASSERT_TRUE(bus.registerVirtualObject(SingleInstance::objectPath, &old));
    ASSERT_TRUE(bus.registerService(SingleInstance::serviceName));
  }

  process::Child app(SKELDRIN_APP, {}, {.env = appEnvironment()});
  ASSERT_TRUE(QTest::qWaitFor([&] { return old.calls > 0 || app.Wait(0ms).has_value(); }, 60000))
      << app.Err();
  ASSERT_EQ(old.calls, 1) << app.Err();

  // The old app's process ends: its connection closes with the call unanswered.
  QDBusConnection::disconnectFromBus(oldName);
  std::optional<int> ended;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        ended = app.Wait(0ms);
        return ended.has_value() || nameOwnerPID() == app.PID();
      },
      60000));
  ASSERT_EQ(ended, std::nullopt) << "the new app gave up: " << app.Err();
  EXPECT_EQ(nameOwnerPID(), app.PID());
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsItsWindow(app.PID()); }, 60000)) << app.Err();

  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(60s), 0) << app.Err();
}

}  // namespace
}  // namespace skeldrin::app
