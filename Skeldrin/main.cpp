// The desktop app's entry: the application objects, the QML engine and the main window. A
// second start only brings the running app's main window forward.

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <csignal>
#include <cstdio>

#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/singleinstance.h"
#include "Skeldrin/shell/unixsignals.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/prefs/preferences.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

int main(int argc, char** argv) {
  using namespace skeldrin::app;
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Skeldrin"));
  QApplication::setOrganizationName(QStringLiteral("Skeldrin"));
  QApplication::setDesktopFileName(QStringLiteral("com.skeldrin.app"));
  QQuickStyle::setStyle(QStringLiteral("Basic"));

  // Before anything loads: one app per session.
  SingleInstance instance;
  const auto role = instance.claim();
  if (!role) {
    std::fprintf(stderr, "%s\n", qPrintable(role.error()));
    return 1;
  }
  if (*role == SingleInstance::Role::activatedRunning) return 0;

  // A session ending or `kill` quits through the event loop, so everything is torn down in order.
  UnixSignals signals({SIGTERM, SIGINT, SIGHUP});
  QObject::connect(&signals, &UnixSignals::received, &app, &QCoreApplication::quit);

  loadFonts();
  ColorSchemePortal portal;
  Appearance appearance(&Preferences::standard(), &portal, Theme::instance());

  QQmlApplicationEngine engine;
  installUiKit(engine);
  WindowManager windows(&engine, WindowManager::appWindows());
  // The models are not made here yet; App's other members stay null.
  AppEnvironment::install({.windows = &windows});
  QObject::connect(&instance, &SingleInstance::activated, &windows,
                   [&windows] { windows.open(QStringLiteral("main")); });
  windows.open(QStringLiteral("main"));
  if (!windows.window(QStringLiteral("main"))) return 1;
  return QApplication::exec();
}
