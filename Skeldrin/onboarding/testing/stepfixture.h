#pragma once

// The onboarding steps' tests: a fleet daemon on loopback with the app's services watching it, a
// catalogue prefetcher whose loads the test gives, and a step put on screen in a window of its
// own with the environment installed.

#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <memory>
#include <string>

#include "Skeldrin/setup/testing/catalogfixture.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/ui/kit.h"
#include "tests/support/app/fakefleet.h"

namespace skeldrin::app::testing_onboarding {

struct StepSources {
  explicit StepSources(GitHubRepoPrefetcher::Clock now = {})
      : prefetcher(loads.fetch(), std::make_shared<GitHubHTTPCache>(), std::move(now)) {}

  testing_shell::FakeFleetDaemon daemon;
  testing_shell::ShellFixture shell{"http://127.0.0.1:" + std::to_string(daemon.server.Port())};
  testing_setup::ManualLoads loads;
  GitHubRepoPrefetcher prefetcher;
};

// A window of width by height showing the step of QML type step; the environment is installed
// for as long as the scene lives.
class StepScene {
 public:
  explicit StepScene(const AppEnvironment::Objects& objects) {
    testing_shell::useSoftwareRenderer();
    AppEnvironment::install(objects);
    installUiKit(engine);
  }
  ~StepScene() {
    window.reset();
    AppEnvironment::install({});
  }
  StepScene(const StepScene&) = delete;
  StepScene& operator=(const StepScene&) = delete;

  ::testing::AssertionResult show(const QString& step, int width, int height) {
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick\nimport Skeldrin\nWindow {\n"
                                     "    width: %1; height: %2; visible: true\n"
                                     "    color: Theme.background\n"
                                     "    %3 { anchors.fill: parent }\n}\n")
                          .arg(width)
                          .arg(height)
                          .arg(step)
                          .toUtf8(),
                      QUrl(QStringLiteral("qrc:/%1-test.qml").arg(step)));
    if (!component.isReady())
      return ::testing::AssertionFailure() << component.errorString().toStdString();
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    if (window == nullptr)
      return ::testing::AssertionFailure() << component.errorString().toStdString();
    return ::testing::AssertionSuccess();
  }

  QQmlApplicationEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace skeldrin::app::testing_onboarding
