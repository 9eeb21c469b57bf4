// The General tab's rules: the autostart entry on disk, the tray and taskbar switches of which
// one stays on, notifications turned on only when the session bus has a notification service,
// and the tab's texts as a Linux desktop user reads them.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <utility>
#include <vector>

#include "Skeldrin/settings/generalsettingsmodel.h"
#include "Skeldrin/settings/loginitem.h"
#include "Skeldrin/shell/notifier.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/bundle.h"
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

// The model over an autostart folder of the test's own; the entry's format and file rules are
// the core's (service/autostart_test.cpp).
class LoginItemTest : public ::testing::Test {
 protected:
  AutostartEntry::Options options() const {
    return {.folder = folder, .appID = kAppID, .executable = "/opt/Skeldrin.app/Skeldrin"};
  }

  testsupport::TempDir dir{"skeldrin-autostart"};
  QString folder = QString::fromStdString((dir / "config/autostart").string());
  QString entry = folder + "/" + kAppID + ".desktop";
};

TEST_F(LoginItemTest, TurningOnWritesTheEntryAndOffRemovesIt) {
  LoginItemModel item(options());
  ASSERT_TRUE(QTest::qWaitFor([&] { return item.known(); }, backstopMs));
  EXPECT_FALSE(item.enabled()) << "no entry yet";
  QSignalSpy changed(&item, &LoginItemModel::changed);

  QCoro::waitFor(item.setAndWait(true));
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(item.errorText(), "");
  EXPECT_EQ(changed.count(), 1);
  const QString text = readFile(entry);
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("\nExec=/opt/Skeldrin.app/Skeldrin\n")) << text.toStdString();

  QCoro::waitFor(item.setAndWait(false));
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(QFile::exists(entry));
  QCoro::waitFor(item.setAndWait(false));
  EXPECT_EQ(item.errorText(), "") << "off twice is still off";
}

TEST_F(LoginItemTest, TheEntryOnDiskIsTheTruth) {
  // Made, then hidden, elsewhere (the desktop's startup settings): each reading shows it.
  LoginItemModel item(options());
  ASSERT_TRUE(writeFile(entry, "[Desktop Entry]\nExec=skeldrin\n"));
  QCoro::waitFor(item.refreshAndWait());
  EXPECT_TRUE(item.enabled());
  ASSERT_TRUE(writeFile(entry, "[Desktop Entry]\nExec=x\nHidden=true\n"));
  QCoro::waitFor(item.refreshAndWait());
  EXPECT_FALSE(item.enabled());
  // Turning on again over a hidden entry makes it start.
  QCoro::waitFor(item.setAndWait(true));
  EXPECT_TRUE(item.enabled());
}

TEST_F(LoginItemTest, FailuresAreKeptUntilAChangeWorks) {
  // The autostart folder's place is taken by a file: nothing can be written.
  ASSERT_TRUE(writeFile(folder, "not a folder"));
  LoginItemModel item(options());
  QCoro::waitFor(item.setAndWait(true));
  EXPECT_FALSE(item.enabled());
  EXPECT_EQ(item.errorText(),
            "Could not turn on launch at login: could not make the folder " + folder);
  QCoro::waitFor(item.refreshAndWait());
  EXPECT_NE(item.errorText(), "") << "reading again keeps the failure";

  ASSERT_TRUE(QFile::remove(folder));
  QCoro::waitFor(item.setAndWait(true));
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(item.errorText(), "");

  // The entry's place is taken by a folder with something in it: it cannot be removed.
  ASSERT_TRUE(QFile::remove(entry));
  ASSERT_TRUE(writeFile(entry + "/inside", "x"));
  QCoro::waitFor(item.setAndWait(false));
  EXPECT_TRUE(item.errorText().startsWith("Could not turn off launch at login: "))
      << item.errorText().toStdString();
}

// The constructor and every change leave the file to the model's pool: with the pool held, the
// GUI thread goes on, and what the switch shows waits for the file's answer.
TEST_F(LoginItemTest, TheFileIsNeverTouchedOnTheCallersThread) {
  ASSERT_TRUE(writeFile(entry, "[Desktop Entry]\nExec=skeldrin\n"));
  LoginItemModel item(options());
  QSignalSpy known(&item, &LoginItemModel::knownChanged);
  EXPECT_FALSE(item.known()) << "the constructor does not read";
  EXPECT_FALSE(item.enabled());
  ASSERT_TRUE(known.wait(backstopMs));
  EXPECT_TRUE(item.known());
  EXPECT_TRUE(item.enabled()) << "known and right at once";

  QSemaphore gate;
  item.pool().start([&gate] { gate.acquire(); });
  item.set(false);
  item.refresh();
  QTest::qWait(0);
  EXPECT_TRUE(QFile::exists(entry)) << "nothing is removed while the pool is held";
  EXPECT_TRUE(item.enabled());
  gate.release();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !item.enabled(); }, backstopMs));
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_EQ(known.count(), 1) << "known once, for good";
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
                              .appID = kAppID,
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

  // What the switch shows while the bus is asked (the answer may come before the call returns).
  std::vector<std::pair<bool, bool>> seen;  // requesting, notify
  QObject::connect(&model, &GeneralSettingsModel::changed, &model,
                   [&] { seen.emplace_back(model.requestingNotifications(), model.notify()); });
  model.setNotifications(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !model.requestingNotifications(); }, backstopMs));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), std::pair(true, false)) << "asking, the switch keeps its old value";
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
