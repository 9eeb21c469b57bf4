#include "Skeldrin/tray/traycontroller.h"

#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorotask.h>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QGuiApplication>
#include <QMenu>
#include <QMutex>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>

#include "Skeldrin/tray/panelwindow.h"
#include "Skeldrin/tray/trayicon.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/host/sampler.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/qt/eventually.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

namespace skeldrin::app {

// The desktop's side of the tray: a StatusNotifierWatcher with a host, on the test's own bus.
class FakeWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const {
    QMutexLocker lock(&mutex_);
    return items_;
  }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    // A watcher that owns its name before it is ready to answer.
    if (!ready) {
      ++refused;
      sendErrorReply(QDBusError::UnknownObject, QStringLiteral("not ready"));
      return;
    }
    QMutexLocker lock(&mutex_);
    items_ << service;
  }
  void RegisterStatusNotifierHost(const QString&) {}

 public:
  void forget() {
    QMutexLocker lock(&mutex_);
    items_.clear();
  }
  std::atomic<bool> ready = true;
  std::atomic<int> refused = 0;

 private:
  mutable QMutex mutex_;
  QStringList items_;
};

namespace {

struct Desktop {
  Desktop() {
    bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher,
                       QDBusConnection::ExportAllContents);
    comeBack();
    watcher->moveToThread(&thread);
    thread.start();
  }
  ~Desktop() {
    thread.quit();
    thread.wait();
    delete watcher;
  }
  // The tray restarting: its watcher leaves the bus, and a new one that knows no items takes
  // the name.
  void leave() { bus.unregisterService(kWatcher); }
  void comeBack() {
    watcher->forget();
    bus.registerService(kWatcher);
  }

  const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  QDBusConnection bus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("watcher"));
  QThread thread;
  FakeWatcher* watcher = new FakeWatcher;
};

class TrayTest : public testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_SKIP() << "needs a display and a session bus";
    // On a connection and a thread of its own, so it answers while the app waits on it. Kept
    // for the whole run: Qt asks whether there is a tray once per process.
    static Desktop desktop;
    desktop_ = &desktop;
    watcher_ = desktop.watcher;
    installUiKit(engine_);
  }

  TrayController::Parts parts() {
    TrayController::Parts p;
    p.fleet = &fleet_;
    p.usage = &sampler_;
    p.engine = &engine_;
    p.openWindow = [this](const QString& id) { windows_ << id; };
    p.quit = [this] { ++quits_; };
    p.openUrl = [](const QUrl&) {};
    return p;
  }

  Desktop* desktop_ = nullptr;
  FakeWatcher* watcher_ = nullptr;
  QQmlEngine engine_;
  Preferences defaults_{Preferences::InMemory{}, {"Skeldrin", "-daemonURL", "http://127.0.0.1:1"}};
  FleetModel fleet_{defaults_, nullptr, BuildFlavor::developer};
  SystemUsageSampler sampler_{std::chrono::milliseconds(2000), 1 << 30};
  QStringList windows_;
  int quits_ = 0;
};

TEST_F(TrayTest, TheItemShowsTheFleetAndOpensThePanel) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  // The watcher outlives each test: the item counted is this one's.
  watcher_->forget();
  TrayController tray(parts());
  ASSERT_TRUE(tray.isActive());
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return watcher_->items().size() == 1; }))
      << watcher_->items().join(u' ').toStdString();

  EXPECT_EQ(tray.trayIcon()->toolTip(), "Skeldrin");
  const QColor tint = TrayIconPainter::panelTint();
  EXPECT_EQ(tray.trayIcon()->icon().pixmap(22).toImage(),
            TrayIconPainter::icon(true, std::nullopt, tint).pixmap(22).toImage());
  QCoro::waitFor(fleet_.refresh());
  ASSERT_TRUE(fleet_.errorMessage().has_value());
  EXPECT_EQ(tray.trayIcon()->toolTip(), *fleet_.errorMessage());

  // The panel's QML is made on its first click, not with the item: a tray alone keeps none.
  const auto panelsMade = [] {
    const QWindowList made = QGuiApplication::allWindows();
    return std::ranges::count_if(made,
                                 [](const QWindow* w) { return w->objectName() == "menuPanel"; });
  };
  EXPECT_EQ(panelsMade(), 0);
  // A click opens the panel, and with it the sampler; a second click puts both away.
  Q_EMIT tray.trayIcon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(panelsMade(), 1);
  ASSERT_NE(tray.panel()->window(), nullptr);
  EXPECT_TRUE(tray.panel()->isVisible());
  EXPECT_TRUE(sampler_.isRunning());
  Q_EMIT tray.trayIcon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(tray.panel()->isVisible());
  EXPECT_FALSE(sampler_.isRunning());
  Q_EMIT tray.trayIcon()->activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(tray.panel()->isVisible()) << "the context menu is the tray's own";
}

TEST_F(TrayTest, TheContextMenuHoldsThePanelsEntries) {
  TrayController tray(parts());
  ASSERT_TRUE(tray.isActive());
  QMenu* menu = tray.contextMenu();
  ASSERT_EQ(tray.trayIcon()->contextMenu(), menu);
  QStringList texts;
  for (QAction* a : menu->actions())
    texts << (a->isSeparator()
                  ? "-"
                  : a->text() +
                        (a->shortcut().isEmpty() ? QString() : " " + a->shortcut().toString()));
  EXPECT_EQ(texts, (QStringList{"Open Skeldrin", "-", "Open Dashboard", "Show QR Code…",
                                "Settings… Ctrl+,", "-", "Quit Skeldrin Ctrl+Q"}));

  // No daemon answers: the dashboard's entries are off and their tooltips say why.
  for (const char* id : {"dashboard", "phone-qr"}) {
    QAction* a = menu->findChild<QAction*>(id);
    ASSERT_NE(a, nullptr) << id;
    EXPECT_FALSE(a->isEnabled()) << id;
    EXPECT_EQ(a->toolTip(), "Waiting for the daemon at " + fleet_.baseURL().toString() + "\u2026");
  }
  EXPECT_TRUE(menu->toolTipsVisible());
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) a->trigger();
  EXPECT_EQ(windows_, (QStringList{"main", "settings"}));
  EXPECT_EQ(quits_, 1);
}

// While no icon shows the app cannot be reached without a window, so closing the last one quits
// it: with the icon off, and while the tray restarts. The new watcher is told about the item.
TEST_F(TrayTest, WithoutAnIconTheLastWindowQuitsAndANewWatcherIsToldAgain) {
  watcher_->forget();
  TrayController::Parts p = parts();
  p.defaults = &defaults_;
  TrayController tray(p);
  ASSERT_TRUE(tray.isActive());
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return watcher_->items().size() == 1; }));
  EXPECT_TRUE(tray.iconShows());
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());

  QSignalSpy shows(&tray, &TrayController::iconShowsChanged);
  defaults_.setShowMenuBarExtra(false);
  EXPECT_FALSE(tray.iconShows());
  EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
  defaults_.setShowMenuBarExtra(true);
  EXPECT_TRUE(tray.iconShows());
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  EXPECT_EQ(shows.count(), 2);

  desktop_->leave();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !tray.iconShows(); }));
  EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
  // The new watcher refuses the first registration: it is not ready yet.
  watcher_->ready = false;
  desktop_->comeBack();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return watcher_->refused > 0; }));
  watcher_->ready = true;
  // Told once, under the name the item has on the bus now.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return watcher_->items().size() == 1; }));
  EXPECT_TRUE(
      QDBusConnection::sessionBus().interface()->isServiceRegistered(watcher_->items().front()))
      << watcher_->items().front().toStdString();
  EXPECT_TRUE(tray.iconShows());
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  EXPECT_EQ(shows.count(), 4);
}

}  // namespace
}  // namespace skeldrin::app

#include "traycontroller_test.moc"
