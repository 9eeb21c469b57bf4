#include "Skeldrin/shell/windowmanager.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>

#include "Skeldrin/shell/enginehost.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/ui/kit.h"
#include "tests/support/qt/categorylog.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

// QML files in a folder of their own, registered under their base names.
class WindowFiles {
 public:
  void add(const QString& id, const QByteArray& qml) {
    const QString path = dir_.filePath(id + ".qml");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(qml);
    registry_[id] = QUrl::fromLocalFile(path);
  }
  const WindowManager::Registry& registry() const { return registry_; }

 private:
  QTemporaryDir dir_;
  WindowManager::Registry registry_;
};

int windowsNamed(const QString& objectName) {
  int n = 0;
  for (QWindow* w : QGuiApplication::topLevelWindows())
    n += w->objectName() == objectName;
  return n;
}

const QByteArray hiddenWindow = R"(
import QtQuick
Window { objectName: "first"; title: "First"; width: 320; height: 200 }
)";
// A file that shows its window itself, as the main window's does.
const QByteArray shownWindow = R"(
import QtQuick
Window { objectName: "second"; title: "Second"; width: 300; height: 180; visible: true }
)";

TEST(WindowManagerTest, OneWindowPerIdBroughtForwardOnEveryOpen) {
  WindowFiles files;
  files.add("first", hiddenWindow);
  files.add("second", shownWindow);
  QQmlEngine engine;
  WindowManager windows(&engine, files.registry());
  EXPECT_EQ(windows.window("first"), nullptr) << "nothing is made before it is asked for";

  windows.open("first");
  QQuickWindow* first = windows.window("first");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->size(), QSize(320, 200));
  ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == first; }, 20000));

  windows.open("second");
  QQuickWindow* second = windows.window("second");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == second; }, 20000));

  // Asking again for the window behind brings the same one to the front.
  windows.open("first");
  windows.open("first");
  EXPECT_EQ(windows.window("first"), first);
  EXPECT_EQ(windowsNamed("first"), 1);
  EXPECT_EQ(windowsNamed("second"), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == first; }, 20000))
      << "the window asked for again is activated";
}

// A closed window goes with all it made, and the next open makes it anew from its file; a
// window that says it is kept while closed is only hidden, and comes back as the user left it.
TEST(WindowManagerTest, AClosedWindowGoesUnlessItIsKept) {
  struct Case {
    const char* name;
    QByteArray qml;
    bool kept;
  };
  const Case cases[] = {
      {"made anew", hiddenWindow, false},
      {"kept", R"(
import QtQuick
Window {
    objectName: "first"; title: "First"; width: 320; height: 200
    readonly property bool keptWhileClosed: true
}
)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFiles files;
    files.add("first", c.qml);
    QQmlEngine engine;
    WindowManager windows(&engine, files.registry());
    windows.open("first");
    QPointer<QQuickWindow> first = windows.window("first");
    ASSERT_NE(first, nullptr);
    first->setTitle("changed while open");
    auto* child = new QObject(first);
    const QPointer<QObject> made(child);

    ASSERT_TRUE(first->close());
    EXPECT_FALSE(first->isVisible());
    // What the close left to do, then the deletions that asked for.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(first == nullptr, !c.kept);
    EXPECT_EQ(made == nullptr, !c.kept) << "what the window made goes with it";
    EXPECT_EQ(windows.window("first"), first.data());

    windows.open("first");
    QQuickWindow* again = windows.window("first");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isVisible());
    EXPECT_EQ(again->title(), c.kept ? "changed while open" : "First");
    EXPECT_EQ(windowsNamed("first"), 1);
  }
}

// The windows share one engine, made when the first needs it. It goes once no window has been
// made for the grace, with all that was made in it, and the next open makes a new one; a window
// opened again within the grace, or one kept while closed, keeps it.
TEST(WindowManagerTest, TheEngineGoesAGraceAfterTheLastWindowAndComesBackOnOpen) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool firstKept;
    bool gone;
  };
  const Case cases[] = {
      {"past the grace", 0ms, false, true},
      {"within the grace", 1h, false, false},
      {"a window kept while closed", 0ms, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFiles files;
    files.add("first", c.firstKept ? R"(
import QtQuick
Window {
    objectName: "first"; title: "First"; width: 320; height: 200
    readonly property bool keptWhileClosed: true
}
)"
                                   : hiddenWindow);
    files.add("second", hiddenWindow);
    int made = 0;
    EngineHost engines(
        [&made] {
          ++made;
          return std::make_unique<QQmlEngine>();
        },
        {.grace = c.grace});
    QSignalSpy released(&engines, &EngineHost::released);
    WindowManager windows(engines, files.registry());
    EXPECT_EQ(engines.current(), nullptr) << "no engine before a window needs one";

    windows.open("first");
    windows.open("second");
    const QPointer<QQmlEngine> engine = engines.current();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(made, 1) << "the windows share one engine";
    const QPointer<QQuickWindow> first = windows.window("first");
    ASSERT_NE(first, nullptr);
    auto* child = new QObject(first);
    const QPointer<QObject> madeInFirst(child);

    // One window still open keeps the engine, whatever the grace.
    ASSERT_TRUE(windows.window("second")->close());
    ASSERT_TRUE(
        skeldrin::testsupport::eventually([&] { return windows.window("second") == nullptr; }));
    QTest::qWait(50);
    EXPECT_EQ(engine, engines.current());

    ASSERT_TRUE(first->close());
    if (c.gone) {
      ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return engine == nullptr; }))
          << "the engine stayed after its last window";
      EXPECT_EQ(engines.current(), nullptr);
      EXPECT_EQ(madeInFirst, nullptr) << "what the window made went before its engine";
      EXPECT_EQ(released.count(), 1);
    } else {
      QTest::qWait(50);
      EXPECT_NE(engine, nullptr);
      EXPECT_EQ(released.count(), 0);
    }

    windows.open("first");
    QQuickWindow* again = windows.window("first");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isVisible());
    EXPECT_EQ(windowsNamed("first"), 1);
    EXPECT_EQ(made, c.gone ? 2 : 1);
    ASSERT_NE(engines.current(), nullptr);
    EXPECT_EQ(qmlEngine(again), engines.current()) << "the window is made in the engine there is";
  }
}

// A window that went away some other way is made again.
TEST(WindowManagerTest, AWindowDeletedElsewhereIsMadeAgain) {
  WindowFiles files;
  files.add("first", hiddenWindow);
  QQmlEngine engine;
  WindowManager windows(&engine, files.registry());
  windows.open("first");
  delete windows.window("first");
  windows.open("first");
  ASSERT_NE(windows.window("first"), nullptr);
  EXPECT_TRUE(windows.window("first")->isVisible());
  EXPECT_EQ(windowsNamed("first"), 1);
}

// A modal sheet opened from an item of a window stays over that window and hands the keyboard
// back to it on closing; a window that is not modal is nobody's transient.
TEST(WindowManagerTest, AModalWindowBelongsToItsOpener) {
  WindowFiles files;
  files.add("first", R"(
import QtQuick
Window { objectName: "first"; width: 320; height: 200; Item { objectName: "button" } }
)");
  files.add("second", hiddenWindow);
  files.add("sheet", R"(
import QtQuick
Window { objectName: "sheet"; width: 200; height: 120; modality: Qt.ApplicationModal; flags: Qt.Dialog }
)");
  QQmlEngine engine;
  WindowManager windows(&engine, files.registry());
  const auto active = [](QWindow* w) {
    return QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == w; }, 20000);
  };
  windows.open("first");
  QQuickWindow* first = windows.window("first");
  ASSERT_NE(first, nullptr);
  auto* button = first->findChild<QQuickItem*>("button");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(active(first));

  windows.open("sheet", button);
  QQuickWindow* sheet = windows.window("sheet");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->transientParent(), first);
  ASSERT_TRUE(active(sheet));
  ASSERT_TRUE(sheet->close());
  EXPECT_TRUE(active(first)) << "the opener has the keyboard again";

  windows.open("second", button);
  EXPECT_EQ(windows.window("second")->transientParent(), nullptr);
}

TEST(WindowManagerTest, WhatOpensNothing) {
  WindowFiles files;
  files.add("item", "import QtQuick\nItem { objectName: \"item\" }\n");
  files.add("broken", "import QtQuick\nWindow { width: }\n");
  WindowManager::Registry registry = files.registry();
  registry["missing"] = QUrl::fromLocalFile("/nonexistent/Missing.qml");
  QQmlEngine engine;
  WindowManager windows(&engine, registry);
  const int before = QGuiApplication::topLevelWindows().size();
  testsupport::qt::CategoryLog log("com.skeldrin.app.windows");

  windows.open("nowhere");
  windows.open("nowhere");
  windows.open("elsewhere");
  const QStringList unknown = log.take();
  ASSERT_EQ(unknown.size(), 2) << unknown.join('\n').toStdString();
  EXPECT_TRUE(unknown[0].startsWith("warning ") && unknown[0].contains("nowhere"))
      << unknown[0].toStdString();
  EXPECT_TRUE(unknown[1].contains("elsewhere"));

  for (const QString id : {"item", "broken", "missing"}) {
    windows.open(id);
    EXPECT_EQ(windows.window(id), nullptr) << id.toStdString();
    const QStringList lines = log.take();
    ASSERT_EQ(lines.size(), 1) << id.toStdString();
    EXPECT_TRUE(lines[0].startsWith("warning ") && lines[0].contains(id)) << lines[0].toStdString();
  }
  EXPECT_EQ(QGuiApplication::topLevelWindows().size(), before);
}

TEST(WindowManagerTest, TheViewsOpenWindowsThroughApp) {
  WindowFiles files;
  files.add("first", hiddenWindow);
  QQmlEngine engine;
  installUiKit(engine);
  WindowManager windows(&engine, files.registry());
  AppEnvironment::install({.windows = &windows});
  QQmlComponent view(&engine);
  view.setData(R"(
import QtQuick
import Skeldrin
QtObject { Component.onCompleted: { App.windows.open("first"); App.windows.open("first") } }
)",
               QUrl());
  const std::unique_ptr<QObject> object(view.create());
  AppEnvironment::install({});
  ASSERT_NE(object, nullptr) << view.errorString().toStdString();
  ASSERT_NE(windows.window("first"), nullptr);
  EXPECT_TRUE(windows.window("first")->isVisible());
  EXPECT_EQ(windowsNamed("first"), 1);
}

// Every window the app registers loads from the app's module.
TEST(WindowManagerTest, TheAppsWindowsAreInTheModule) {
  const WindowManager::Registry registry = WindowManager::appWindows();
  ASSERT_TRUE(registry.contains("main"));
  for (const auto& [id, url] : registry) {
    ASSERT_EQ(url.scheme(), "qrc") << id.toStdString();
    EXPECT_TRUE(QFile::exists(":" + url.path()))
        << id.toStdString() << " " << url.toString().toStdString();
  }
}

// Escape and Ctrl+W close a secondary window where no item in it takes the key; the main window
// keeps both for its own.
TEST(WindowManagerTest, CloseKeysCloseEverySecondaryWindowButNotTheMainOne) {
  WindowFiles files;
  files.add("main", R"(
import QtQuick
Window { objectName: "main"; width: 320; height: 200; visible: true }
)");
  files.add("first", R"(
import QtQuick
Window {
    objectName: "first"; width: 320; height: 200
    TextInput { objectName: "field"; width: 100; height: 20; focus: true }
}
)");
  QQmlEngine engine;
  WindowManager windows(&engine, files.registry());
  const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {{Qt::Key_Escape, Qt::NoModifier},
                                                            {Qt::Key_W, Qt::ControlModifier}};
  for (const auto& [key, modifiers] : keys) {
    windows.open("first");
    QPointer<QQuickWindow> first = windows.window("first");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(first, 20000));
    ASSERT_TRUE(first->findChild<QQuickItem*>("field")->hasActiveFocus());
    testing_shell::press(first, key, modifiers);
    EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return first == nullptr; }))
        << key << " closed it as its button does";

    windows.open("main");
    QQuickWindow* main = windows.window("main");
    ASSERT_TRUE(QTest::qWaitForWindowActive(main, 20000));
    testing_shell::press(main, key, modifiers);
    EXPECT_TRUE(main->isVisible()) << key;
  }
}

// About is one of the app's windows: asked for twice, one window shows.
TEST(WindowManagerTest, AboutIsOneWindowOfTheApp) {
  QQmlEngine engine;
  installUiKit(engine);
  WindowManager windows(&engine, WindowManager::appWindows());
  windows.open("about");
  windows.open("about");
  QQuickWindow* about = windows.window("about");
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->isVisible());
  EXPECT_EQ(about->title(), "About Skeldrin");
  EXPECT_EQ(windowsNamed("about"), 1);
}

}  // namespace
}  // namespace skeldrin::app
