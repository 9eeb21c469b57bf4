// The desktop app's entry: the application objects, the QML engine's host and the main window. A
// second start only brings the running app's main window forward.

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>

#include "Skeldrin/shell/appobjects.h"
#include "Skeldrin/shell/enginehost.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/singleinstance.h"
#include "Skeldrin/shell/softwarerenderer.h"
#include "Skeldrin/shell/unixsignals.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/tray/traycontroller.h"
#include "Skeldrin/ui/accessibility.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/brand.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/host/sampler.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/idlerestart.h"
#include "SkeldrinCore/updates/servicegate.h"
#include "SkeldrinCore/vault/secretvault.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

namespace {

// For scripts/bench: "name=" and the monotonic clock, on standard error.
void reportMoment(const char* name) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "%s=%lld\n", name,
               static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  std::fflush(stderr);
}

// For scripts/bench: the main window's first frame. Taken on the thread that swaps (the render
// thread, where there is one).
void reportFirstFrame(QQuickWindow* window) {
  auto reported = std::make_shared<std::atomic_bool>(false);
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [reported] {
        if (!reported->exchange(true)) reportMoment("first_frame_monotonic_ns");
      },
      Qt::DirectConnection);
}

// Every quit passes the gate while an ending of the service waits for jobs: the menu's and the
// tray's Quit, and the last window closed without a tray icon, which Qt turns into a quit of its
// own. The quit is held and the gate asks; it goes ahead once the user agrees.
class QuitGuard : public QObject {
 public:
  explicit QuitGuard(skeldrin::app::ServiceGate* gate) : gate_(gate) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance() || !gate_ ||
        !gate_->holdsQuit())
      return false;
    event->ignore();
    gate_->requestQuit([] { QCoreApplication::quit(); });
    return true;
  }

 private:
  QPointer<skeldrin::app::ServiceGate> gate_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace skeldrin::app;
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Skeldrin"));
  QApplication::setOrganizationName(QStringLiteral("Skeldrin"));
  QApplication::setDesktopFileName(kAppID);
  // About's version outside an installed bundle, whose Info.plist names it otherwise.
  QApplication::setApplicationVersion(QStringLiteral(SKELDRIN_VERSION));
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  preferSoftwareRendererWithoutGPU();

  // Before anything loads: one app per session.
  SingleInstance instance;
  const auto role = instance.claim();
  if (!role) {
    std::fprintf(stderr, "%s\n", qPrintable(role.error()));
    return 1;
  }
  if (*role == SingleInstance::Role::activatedRunning) {
    if (const auto& owner = instance.answeredBy())
      std::fprintf(stderr, "%s\n", qPrintable(owner->description()));
    return 0;
  }
  // Connected before anything else: an installed update relaunches the app from its own
  // aboutToQuit, and the new start must find the name free.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::release);

  // A session ending or `kill` quits through the event loop, so everything is torn down in order.
  // It cannot ask: an ending that waits for jobs is left for the next run, once there is a gate.
  UnixSignals signals({SIGTERM, SIGINT, SIGHUP});
  ServiceGate* signalledGate = nullptr;
  IdleRestart* signalledWait = nullptr;
  QObject::connect(&signals, &UnixSignals::received, &app, [&signalledGate, &signalledWait] {
    if (signalledWait != nullptr) signalledWait->keepForNextRun();
    if (signalledGate != nullptr) signalledGate->allowQuit();
    QCoreApplication::quit();
  });

  // Only the app that runs paints its icon: a second start hands over without it.
  QApplication::setWindowIcon(BrandAssets::appIcon());
  installAccessibleButtons();
  loadFonts();
  ColorSchemePortal portal;
  Appearance appearance(&Preferences::standard(), &portal, Theme::instance());

  // The vault's Secret Service probe runs on the vault's own thread, ahead of every call that
  // reads a secret; the window does not wait for it.
  SecretVault* vault = SecretVault::sharedAtOnce();
  AppObjects objects({
      .defaults = &Preferences::standard(),
      .vault = vault,
      .bundle = MainBundle::current(),
      .openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); },
      .copyText = [](const QString& text) { return Kit::copyText(text); },
      .quit = [] { QCoreApplication::quit(); },
  });

  // The engine is made for the first window (or the tray's panel) and let go a while after the
  // last one closed: the app spends most of its life in the tray.
  EngineHost engines(
      [] {
        auto engine = std::make_unique<QQmlApplicationEngine>();
        installUiKit(*engine);
        return std::unique_ptr<QQmlEngine>(std::move(engine));
      },
      {});
  WindowManager windows(engines, WindowManager::appWindows());
  AppEnvironment::install({
      .services = &objects.services(),
      .fleet = &objects.fleet(),
      .history = &objects.history(),
      .updates = &objects.updates(),
      .service = &objects.service(),
      .serviceGate = &objects.serviceGate(),
      .github = &objects.github(),
      .usage = &objects.usage(),
      .bugReport = &objects.bugReport(),
      .windows = &windows,
      .preferences = &Preferences::standard(),
      .appearance = &appearance,
      .notifier = &objects.notifier(),
  });
  // The gate's question is a window of its own: an ending may come from the launch while the app
  // sits in the tray.
  ServiceGate* gate = &objects.serviceGate();
  signalledGate = gate;
  signalledWait = objects.updates().serviceRestart();
  QuitGuard quitGuard(gate);
  app.installEventFilter(&quitGuard);
  QObject::connect(gate, &ServiceGate::questionShown, &windows,
                   [&windows] { windows.open(QStringLiteral("service-question")); });
  if (gate->asking()) windows.open(QStringLiteral("service-question"));
  const bool benchFrames = qEnvironmentVariableIsSet("SKELDRIN_BENCH_FIRST_FRAME");
  if (benchFrames) {
    QObject::connect(&engines, &EngineHost::released, &app,
                     [] { reportMoment("engine_released_monotonic_ns"); });
  }
  QObject::connect(&instance, &SingleInstance::activated, &windows, [&windows, benchFrames] {
    const bool closed = windows.window(QStringLiteral("main")) == nullptr;
    windows.open(QStringLiteral("main"));
    // A main window made again (the app was in the tray) tells its first frame too.
    QQuickWindow* main = windows.window(QStringLiteral("main"));
    if (benchFrames && closed && main) reportFirstFrame(main);
  });

  Preferences& defaults = Preferences::standard();
  FleetModel* fleet = &objects.fleet();
  std::unique_ptr<TrayController> tray;
  // The late start's timer and frame signal die with this, before tray does: an app quit within
  // its first second (whose objects still wait for their runs) makes no tray from a dead scope.
  QObject lateTiming;
  const auto makeTray = [&] {
    if (tray) return;
    tray = std::make_unique<TrayController>(TrayController::Parts{
        .services = &objects.services(),
        .fleet = fleet,
        .usage = &objects.usage(),
        .appearance = &appearance,
        .engines = &engines,
        .openWindow = [&windows](const QString& id) { windows.open(id); },
        .canOpen = [&windows](const QString& id) { return windows.canOpen(id); },
        .quit = [gate] { gate->requestQuit([] { QCoreApplication::quit(); }); },
        .defaults = &defaults,
    });
  };
  // "Show in taskbar" off starts the app in the tray alone; with no tray to reach it from, the
  // window always opens.
  if (!defaults.showDockIcon()) makeTray();
  if (!tray || !tray->iconShows()) {
    windows.open(QStringLiteral("main"));
    QQuickWindow* main = windows.window(QStringLiteral("main"));
    if (!main) return 1;
    if (benchFrames) reportFirstFrame(main);
    // The fleet's polls, the setup checks and the tray's icon begin once the window has drawn:
    // the first frame does not share the processor with their children, threads and replies.
    // The timer covers a window that draws nothing yet.
    const auto startLate = [&] {
      objects.start();
      makeTray();
    };
    QObject::connect(
        main, &QQuickWindow::frameSwapped, &lateTiming, startLate,
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    QTimer::singleShot(std::chrono::seconds(1), &lateTiming, startLate);
  } else {
    objects.start();
  }
  const int code = QApplication::exec();
  // The objects go before the signals' watch does.
  signalledGate = nullptr;
  signalledWait = nullptr;
  return code;
}
