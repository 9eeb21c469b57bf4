#pragma once

// The main window as the app loads it, over a test's services and window recorder, drawn by the
// software scene graph (the tests run under Xvfb without a GPU).

#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QTest>

#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/ui/kit.h"
#include "tests/support/app/fakefleet.h"

namespace skeldrin::app::testing_shell {

class MainWindowScene {
 public:
  // The App singleton answers with the fixture's parts (and the history store, when given) from
  // here on, before anything is loaded.
  MainWindowScene(ShellFixture& fixture, WindowRecorder& windows, HistoryStore* history = nullptr) {
    useSoftwareRenderer();
    AppEnvironment::install({.services = fixture.services,
                             .fleet = fixture.fleet.get(),
                             .history = history,
                             .windows = &windows});
  }
  ~MainWindowScene() { AppEnvironment::install({}); }
  MainWindowScene(const MainWindowScene&) = delete;
  MainWindowScene& operator=(const MainWindowScene&) = delete;

  // Loads the window (at size, when given) and waits until it is active.
  ::testing::AssertionResult load(QSize size = {}) {
    installUiKit(engine);
    engine.load(QUrl(QStringLiteral("qrc:/Skeldrin/shell/MainWindow.qml")));
    if (engine.rootObjects().size() != 1)
      return ::testing::AssertionFailure() << "MainWindow.qml did not load";
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) return ::testing::AssertionFailure() << "the root is no window";
    if (size.isValid()) window->resize(size);
    window->requestActivate();
    if (!QTest::qWaitForWindowActive(window))
      return ::testing::AssertionFailure() << "the window never became active";
    return ::testing::AssertionSuccess();
  }

  QQuickItem* item(const char* name) const {
    return window->findChild<QQuickItem*>(QString::fromLatin1(name));
  }

  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
};

}  // namespace skeldrin::app::testing_shell
