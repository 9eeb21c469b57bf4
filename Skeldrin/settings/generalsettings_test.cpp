// The General tab's rules: the autostart entry on disk, the tray and taskbar switches of which
// one stays on, notifications turned on only when the session bus has a notification service,
// and the tab's texts as a Linux desktop user reads them.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "Skeldrin/settings/generalsettingsmodel.h"
#include "Skeldrin/settings/loginitem.h"
#include "Skeldrin/shell/notifier.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

constexpr int backstopMs = 20000;

QString readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

bool writeFile(const QString& path, const QString& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0;
}

class LoginItemTest : public ::testing::Test {
 protected:
  LoginItemModel::Options options() const {
    return {
        .folder = folder, .appId = "com.skeldrin.app", .executable = "/opt/Skeldrin.app/Skeldrin"};
  }

  testsupport::TempDir dir{"skeldrin-autostart"};
  QString folder = QString::fromStdString((dir / "config/autostart").string());
  QString entry = folder + "/com.skeldrin.app.desktop";
};

TEST_F(LoginItemTest, TurningOnWritesTheEntryAndOffRemovesIt) {
  LoginItemModel item(options());
  EXPECT_FALSE(item.enabled()) << "no entry yet";
  QSignalSpy changed(&item, &LoginItemModel::changed);

  item.set(true);
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(item.errorText(), "");
  EXPECT_EQ(changed.count(), 1);
  const QString text = readFile(entry);
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("\nExec=/opt/Skeldrin.app/Skeldrin\n")) << text.toStdString();

  item.set(false);
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(QFile::exists(entry));
  item.set(false);
  EXPECT_EQ(item.errorText(), "") << "off twice is still off";
}

TEST_F(LoginItemTest, TheEntryOnDiskIsTheTruth) {
  struct Case {
    const char* name;
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"an entry of the user's own", "[Desktop Entry]\nExec=skeldrin\n", true},
      {"hidden, which counts as deleted", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"turned off in the desktop's settings",
       "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"the keys of another group do not count",
       "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
  };
  LoginItemModel item(options());
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(entry, c.text));
    item.refresh();
    EXPECT_EQ(item.enabled(), c.enabled) << c.name;
  }
  // Turning on again over a hidden entry makes it start.
  item.set(true);
  EXPECT_TRUE(item.enabled());
}

TEST_F(LoginItemTest, FailuresAreKeptUntilAChangeWorks) {
  // The autostart folder's place is taken by a file: nothing can be written.
  ASSERT_TRUE(writeFile(folder, "not a folder"));
  LoginItemModel item(options());
  item.set(true);
  EXPECT_FALSE(item.enabled());
  EXPECT_TRUE(item.errorText().startsWith("Could not turn on launch at login: "))
      << item.errorText().toStdString();
  item.refresh();
  EXPECT_NE(item.errorText(), "") << "reading again keeps the failure";

  ASSERT_TRUE(QFile::remove(folder));
  item.set(true);
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(item.errorText(), "");

  // The entry's place is taken by a folder with something in it: it cannot be removed.
  ASSERT_TRUE(QFile::remove(entry));
  ASSERT_TRUE(writeFile(entry + "/inside", "x"));
  item.set(false);
  EXPECT_TRUE(item.errorText().startsWith("Could not turn off launch at login: "))
      << item.errorText().toStdString();
}

TEST(LoginItemExec, PathsAsAnEntrysExecArgument) {
  struct Case {
    QString path;
    std::optional<QString> exec;
  };
  const Case cases[] = {
      {"/opt/Skeldrin.app/Contents/MacOS/Skeldrin", "/opt/Skeldrin.app/Contents/MacOS/Skeldrin"},
      {"/home/al ice/Apps/Skeldrin", R"("/home/al ice/Apps/Skeldrin")"},
      {R"(/a"b/$HOME/`x`)", R"("/a\\"b/\\$HOME/\\`x\\`")"},
      {R"(/back\slash)", R"("/back\\\\slash")"},
      {"/100%/Skeldrin", "/100%%/Skeldrin"},
      {"/a;b/c&d", R"("/a;b/c&d")"},
      // A line break would end the value and start a key of its own.
      {"/a\nHidden=true", std::nullopt},
      {"/a\tb", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LoginItemModel::execArgument(c.path), c.exec) << c.path.toStdString();

  const auto refused = LoginItemModel::entryText("/a\nb");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().contains("cannot start at login"));
}

TEST(LoginItemStandard, TheFolderFollowsXdgConfigHome) {
  testsupport::TempDir config{"skeldrin-xdg"};
  testsupport::process::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  EXPECT_EQ(LoginItemModel::Options::standard().folder,
            QString::fromStdString(config.path().string()) + "/autostart");
}

// The tab's model over preferences in memory and the notifier on the test's own session bus.
class GeneralSettingsTest : public ::testing::Test {
 protected:
  GeneralSettingsTest() {
    model.setPreferences(&defaults);
    model.setNotifier(&notifier);
  }

  testsupport::TempDir dir{"skeldrin-general"};
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  FleetNotifier notifier{std::make_shared<DBusNotificationSink>()};
  GeneralSettingsModel model{{.folder = QString::fromStdString((dir / "autostart").string()),
                              .appId = "com.skeldrin.app",
                              .executable = "/opt/Skeldrin"}};
};

TEST_F(GeneralSettingsTest, AtLeastOneOfTrayAndTaskbarStaysOn) {
  struct Case {
    const char* name;
    std::optional<bool> tray;
    std::optional<bool> taskbar;
    bool trayEnabled;
    bool taskbarEnabled;
  };
  const Case cases[] = {
      {"nothing stored: both on, both switches free", {}, {}, true, true},
      {"the tray alone on: its switch is held", true, false, false, true},
      {"the taskbar alone on: its switch is held", false, true, true, false},
      {"both off (edited elsewhere): either can come on", false, false, true, true},
  };
  for (const Case& c : cases) {
    for (const auto& [key, value] :
         {std::pair{&pref::showMenuBarExtra, c.tray}, std::pair{&pref::showDockIcon, c.taskbar}}) {
      if (value)
        defaults.set(*key, *value);
      else
        defaults.remove(key->key);
    }
    EXPECT_EQ(model.traySwitchEnabled(), c.trayEnabled) << c.name;
    EXPECT_EQ(model.taskbarSwitchEnabled(), c.taskbarEnabled) << c.name;
  }

  defaults.remove(pref::showMenuBarExtra.key);
  defaults.remove(pref::showDockIcon.key);
  QSignalSpy changed(&model, &GeneralSettingsModel::changed);
  model.setShowInTaskbar(false);
  EXPECT_FALSE(defaults.value(pref::showDockIcon));
  EXPECT_FALSE(model.traySwitchEnabled());
  EXPECT_GE(changed.count(), 1);
  model.setShowInTray(false);
  EXPECT_TRUE(defaults.value(pref::showMenuBarExtra)) << "the last one on stays on";
  model.setShowInTaskbar(true);
  EXPECT_TRUE(model.traySwitchEnabled()) << "the taskbar back on frees the tray's switch";
  model.setShowInTray(false);
  EXPECT_FALSE(defaults.value(pref::showMenuBarExtra));
}

TEST_F(GeneralSettingsTest, NotificationsComeOnOnlyWithANotificationService) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  bus.unregisterService(DBusNotificationSink::service);

  model.setNotifications(true);
  EXPECT_TRUE(model.requestingNotifications()) << "the bus is asked";
  EXPECT_FALSE(model.notify()) << "the switch keeps its old value meanwhile";
  model.setNotifications(true);  // ignored while asking
  EXPECT_TRUE(QTest::qWaitFor([&] { return !model.requestingNotifications(); }, backstopMs));
  EXPECT_FALSE(model.notify());
  EXPECT_EQ(model.notificationError(),
            "Notifications are turned off for Skeldrin. Allow them in your desktop's "
            "notification settings.");

  // A notification service on the bus.
  ASSERT_TRUE(bus.registerService(DBusNotificationSink::service));
  QCoro::waitFor(model.setNotificationsAndWait(true));
  EXPECT_TRUE(model.notify());
  EXPECT_EQ(model.notificationError(), "");

  // Off asks nothing, even when the service has gone.
  bus.unregisterService(DBusNotificationSink::service);
  model.setNotifications(false);
  EXPECT_FALSE(model.requestingNotifications());
  EXPECT_FALSE(model.notify());
  EXPECT_EQ(model.notificationError(), "");
}

TEST_F(GeneralSettingsTest, NothingStoredReadsAsTheDefaults) {
  EXPECT_TRUE(model.showInTray());
  EXPECT_TRUE(model.showInTaskbar());
  EXPECT_FALSE(model.notify());
  EXPECT_FALSE(model.loginItem()->enabled());
  // A value that is no Bool counts as absent.
  defaults.setString(pref::showDockIcon.key, "yes");
  EXPECT_TRUE(model.showInTaskbar());
}

TEST_F(GeneralSettingsTest, TheTabsTextsSayWhatIsTrueOnLinux) {
  const std::pair<const char*, const char*> texts[] = {
      {"startupTitle", "Startup"},
      {"launchLabel", "Launch at login"},
      {"launchDetail", "Keeps the tray status and auto-updates running."},
      {"presenceTitle", "Presence"},
      {"presenceFooter", "At least one stays on so you can always reach Skeldrin."},
      {"trayLabel", "Show in tray"},
      {"trayDetail", "Busy/total runners at a glance."},
      {"taskbarLabel", "Show in taskbar"},
      {"appearanceTitle", "Appearance"},
      {"themeLabel", "Theme"},
      {"notificationsTitle", "Notifications"},
      {"notifyLabel", "Notify me about problems"},
      {"notifyDetail", "A failed job or a runner slot backing off."},
  };
  for (const auto& [property, text] : texts)
    EXPECT_EQ(model.property(property).toString(), QString::fromUtf8(text)) << property;
}

}  // namespace
}  // namespace skeldrin::app
