// The settings window as the app opens it: on the tab kept in the preferences, switched by the
// strip and by Ctrl+1 to Ctrl+4; General's switches flipped by click and by keyboard, with the
// desktop's autostart entry made and removed under XDG_CONFIG_HOME.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "Skeldrin/settings/settingswindowmodel.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/notifier.h"
#include "Skeldrin/shell/testing/itemtree.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/bundle.h"
#include "tests/support/process/openbox.h"
#include "tests/support/process/process.h"

namespace skeldrin::app {
namespace {

using testing_shell::click;

constexpr int backstopMs = 20000;

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { QFile::remove(autostartEntry()); }
  void TearDown() override {
    windows.reset();
    AppEnvironment::install({});
    QFile::remove(autostartEntry());
  }

  static QString autostartEntry() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/" + kAppID + ".desktop";
  }

  void open() {
    if (!windows) {
      installUiKit(engine);
      windows = std::make_unique<WindowManager>(&engine, WindowManager::appWindows());
      AppEnvironment::install({.windows = windows.get(),
                               .preferences = &defaults,
                               .appearance = &appearance,
                               .notifier = &notifier});
    }
    windows->open("settings");
    window = windows->window("settings");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, backstopMs));
  }

  QQuickItem* item(const QString& name) const {
    QQuickItem* found = testing_shell::findItem(window->contentItem(), name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  QString pageShown() const { return item("page")->property("source").toUrl().fileName(); }
  // The window's title, page and stored tab agree on one tab.
  void expectTab(const QString& title, const QString& page, const QString& stored) {
    EXPECT_EQ(window->title(), title);
    EXPECT_EQ(pageShown(), page);
    EXPECT_EQ(defaults.value(pref::settingsTab), stored);
    EXPECT_TRUE(item("tab-" + stored)->property("selected").toBool()) << stored.toStdString();
  }

  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  Appearance appearance{&defaults, nullptr, Theme::instance()};
  FleetNotifier notifier{std::make_shared<DBusNotificationSink>()};
  QQmlEngine engine;
  std::unique_ptr<WindowManager> windows;
  QQuickWindow* window = nullptr;
};

TEST(SettingsTabs, TilesInOrderWithTheirKeys) {
  SettingsWindowModel model;
  const QVariantList tabs = model.tabs();
  ASSERT_EQ(tabs.size(), 4);
  const char* const expected[][4] = {
      {"general", "General", "gearshape", "General (Ctrl+1)"},
      {"fleet", "Fleet", "square.grid.2x2", "Fleet (Ctrl+2)"},
      {"updates", "Updates", "arrow.down.circle", "Updates (Ctrl+3)"},
      {"advanced", "Advanced", "slider.horizontal.3", "Advanced (Ctrl+4)"},
  };
  for (int i = 0; i < 4; ++i) {
    const QVariantMap tile = tabs[i].toMap();
    EXPECT_EQ(tile["raw"], expected[i][0]);
    EXPECT_EQ(tile["title"], expected[i][1]);
    EXPECT_EQ(tile["symbol"], expected[i][2]);
    EXPECT_EQ(tile["toolTip"], expected[i][3]);
    EXPECT_EQ(tile["shortcut"], QStringLiteral("Ctrl+%1").arg(i + 1));
  }
  // Without preferences it shows General and keeps nothing.
  model.select(3);
  EXPECT_EQ(model.title(), "Advanced");
  model.select(7);
  EXPECT_EQ(model.title(), "Advanced") << "no such place";
}

TEST_F(SettingsWindowTest, OpensOnTheStoredTab) {
  struct Case {
    std::optional<QString> stored;
    QString title;
    QString page;
  };
  const Case cases[] = {
      {std::nullopt, "General", "GeneralSettingsTab.qml"},
      {"fleet", "Fleet", "FleetSettingsTab.qml"},
      {"no-such-tab", "General", "GeneralSettingsTab.qml"},
      {"updates", "Updates", "UpdatesSettingsTab.qml"},
  };
  for (const Case& c : cases) {
    // Chosen while the window is closed, as the tray or another window would.
    if (window) window->close();
    if (c.stored)
      defaults.set(pref::settingsTab, *c.stored);
    else
      defaults.remove(pref::settingsTab.key);
    open();
    EXPECT_EQ(window->title(), c.title) << c.stored.value_or("nothing").toStdString();
    EXPECT_EQ(pageShown(), c.page);
    EXPECT_EQ(window->size(), QSize(640, 680));
  }
}

// Assistive technology hears a list of page tabs, the chosen one selected.
TEST_F(SettingsWindowTest, TheTabsArePageTabsToAssistiveTechnology) {
  defaults.set(pref::settingsTab, QStringLiteral("updates"));
  open();
  struct Active {
    Active() { QAccessible::setActive(true); }
    ~Active() { QAccessible::setActive(false); }
  } active;
  QAccessibleInterface* strip =
      QAccessible::queryAccessibleInterface(item("tab-general"))->parent();
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->role(), QAccessible::PageTabList);
  for (const auto& [raw, title] : {std::pair{"general", "General"},
                                   {"fleet", "Fleet"},
                                   {"updates", "Updates"},
                                   {"advanced", "Advanced"}}) {
    QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(item(QString("tab-") + raw));
    ASSERT_NE(tab, nullptr) << raw;
    EXPECT_EQ(tab->role(), QAccessible::PageTab) << raw;
    EXPECT_EQ(tab->text(QAccessible::Name), title);
    EXPECT_EQ(tab->state().selected, raw == std::string("updates")) << raw;
  }
}

// Under a window manager (openbox, as on a plain desktop) the repositories sheet opened from the
// Fleet tab is the settings window's transient, and closing it gives that window the keyboard.
TEST_F(SettingsWindowTest, TheRepositoriesSheetBelongsToTheSettingsWindow) {
  namespace process = testsupport::process;
  using namespace std::chrono_literals;
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the X server isolated gives";
  std::vector<std::string> env;
  for (const char* name :
       {"DISPLAY", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  process::Openbox openbox(env);
  ASSERT_TRUE(openbox.WaitReady(60s)) << "openbox did not take the screen: " << openbox.Err();

  defaults.set(pref::settingsTab, QStringLiteral("fleet"));
  open();
  click(item("editTargets"));
  QPointer<QQuickWindow> sheet = windows->window("target-picker");
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(sheet, backstopMs));
  // What the window manager reads.
  const auto transient = process::Run(
      "/usr/bin/xprop", {"-id", std::to_string(sheet->winId()), "WM_TRANSIENT_FOR"}, {.env = env});
  EXPECT_NE(
      transient.out.find(QString::asprintf("0x%llx", qulonglong(window->winId())).toStdString()),
      std::string::npos)
      << transient.out << transient.err;

  // Escape reaches the sheet's shortcut while the sheet has the focus; on a busy machine the
  // window manager may still be handing the focus over, so the key is pressed again until then.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (sheet && QGuiApplication::focusWindow() == sheet)
          testing_shell::press(sheet, Qt::Key_Escape);
        return sheet == nullptr;
      },
      backstopMs))
      << "focus on " << (QGuiApplication::focusWindow() ? "another window" : "no window");
  EXPECT_TRUE(QTest::qWaitForWindowActive(window, backstopMs));
  EXPECT_TRUE(openbox.Quit(20s)) << "openbox did not quit";
}

TEST_F(SettingsWindowTest, TheStripAndCtrlDigitsChooseTheTab) {
  open();
  expectTab("General", "GeneralSettingsTab.qml", "general");
  testing_shell::press(window, Qt::Key_3, Qt::ControlModifier);
  expectTab("Updates", "UpdatesSettingsTab.qml", "updates");
  testing_shell::press(window, Qt::Key_4, Qt::ControlModifier);
  expectTab("Advanced", "AdvancedSettingsTab.qml", "advanced");
  testing_shell::press(window, Qt::Key_2, Qt::ControlModifier);
  expectTab("Fleet", "FleetSettingsTab.qml", "fleet");
  testing_shell::press(window, Qt::Key_1, Qt::ControlModifier);
  expectTab("General", "GeneralSettingsTab.qml", "general");
  click(item("tab-advanced"));
  expectTab("Advanced", "AdvancedSettingsTab.qml", "advanced");
  EXPECT_FALSE(item("tab-general")->property("selected").toBool());

  // Closed and opened again: where the user left it.
  window->close();
  open();
  expectTab("Advanced", "AdvancedSettingsTab.qml", "advanced");
}

TEST_F(SettingsWindowTest, LaunchAtLoginMakesAndRemovesTheAutostartEntry) {
  defaults.set(pref::settingsTab, QStringLiteral("general"));
  open();
  QQuickItem* launch = item("launchAtLogin");
  // The entry is read off the GUI thread; until then the switch is there but not drawn.
  ASSERT_TRUE(QTest::qWaitFor([&] { return launch->opacity() == 1; }, backstopMs));
  EXPECT_FALSE(launch->property("checked").toBool());
  EXPECT_FALSE(QFile::exists(autostartEntry()));
  const auto shows = [&](bool on) {
    return QTest::qWaitFor(
        [&] {
          return QFile::exists(autostartEntry()) == on &&
                 launch->property("checked").toBool() == on;
        },
        backstopMs);
  };

  click(launch);
  EXPECT_TRUE(shows(true));
  click(launch);
  EXPECT_TRUE(shows(false));

  // By keyboard: the first stop of Tab, then Space.
  launch->setFocus(false);
  testing_shell::press(window, Qt::Key_Tab);
  ASSERT_TRUE(launch->hasActiveFocus());
  testing_shell::press(window, Qt::Key_Space);
  EXPECT_TRUE(shows(true));
  testing_shell::press(window, Qt::Key_Space);
  EXPECT_TRUE(shows(false));

  // Made elsewhere (the desktop's startup settings) while the window was away.
  window->close();
  QDir().mkpath(QFileInfo(autostartEntry()).path());
  QFile made(autostartEntry());
  ASSERT_TRUE(made.open(QIODevice::WriteOnly));
  made.write("[Desktop Entry]\nExec=skeldrin\n");
  made.close();
  open();
  launch = item("launchAtLogin");
  EXPECT_TRUE(QTest::qWaitFor([&] { return launch->property("checked").toBool(); }, backstopMs));
}

TEST_F(SettingsWindowTest, TheLastOfTrayAndTaskbarCannotBeTurnedOff) {
  open();
  QQuickItem* tray = item("showInTray");
  QQuickItem* taskbar = item("showInTaskbar");
  click(taskbar);
  EXPECT_FALSE(defaults.value(pref::showDockIcon));
  EXPECT_FALSE(tray->isEnabled());
  click(tray);
  EXPECT_TRUE(defaults.value(pref::showMenuBarExtra));
  EXPECT_TRUE(tray->property("checked").toBool());
  click(taskbar);
  EXPECT_TRUE(defaults.value(pref::showDockIcon));
  EXPECT_TRUE(tray->isEnabled());
}

}  // namespace
}  // namespace skeldrin::app
