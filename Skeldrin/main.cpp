// The desktop app's entry: the application objects, the QML engine and the main window.

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <csignal>

#include "Skeldrin/shell/unixsignals.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Skeldrin"));
  QApplication::setOrganizationName(QStringLiteral("Skeldrin"));
  QApplication::setDesktopFileName(QStringLiteral("com.skeldrin.app"));
  QQuickStyle::setStyle(QStringLiteral("Basic"));

  // A session ending or `kill` quits through the event loop, so everything is torn down in order.
  skeldrin::app::UnixSignals signals({SIGTERM, SIGINT, SIGHUP});
  QObject::connect(&signals, &skeldrin::app::UnixSignals::received, &app, &QCoreApplication::quit);

  QQmlApplicationEngine engine;
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
      [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
  engine.load(QUrl(QStringLiteral("qrc:/Skeldrin/shell/Main.qml")));
  return QApplication::exec();
}
