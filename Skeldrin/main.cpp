// The desktop app's entry: the application objects, the QML engine and the main window.

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <csignal>

#include "Skeldrin/shell/unixsignals.h"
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

  // A session ending or `kill` quits through the event loop, so everything is torn down in order.
  UnixSignals signals({SIGTERM, SIGINT, SIGHUP});
  QObject::connect(&signals, &UnixSignals::received, &app, &QCoreApplication::quit);

  loadFonts();
  ColorSchemePortal portal;
  Appearance appearance(&Preferences::standard(), &portal, Theme::instance());

  QQmlApplicationEngine engine;
  installUiKit(engine);
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
      [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
  engine.load(QUrl(QStringLiteral("qrc:/Skeldrin/shell/Main.qml")));
  return QApplication::exec();
}
