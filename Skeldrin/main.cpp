// The desktop app's entry: the application objects, the QML engine and the main window.

#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorotask.h>
#include <QApplication>
#include <QDesktopServices>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>
#include <csignal>

#include "Skeldrin/shell/appobjects.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/unixsignals.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/host/sampler.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/vault/secretvault.h"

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

  // The vault's Secret Service probe runs before anything reads a secret.
  SecretVault* vault = QCoro::waitFor(SecretVault::shared());
  AppObjects objects({
      .defaults = &Preferences::standard(),
      .vault = vault,
      .bundle = MainBundle::current(),
      .openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); },
      .copyText = [](const QString& text) { return Kit::copyText(text); },
      .quit = [] { QCoreApplication::quit(); },
  });
  AppEnvironment::install({
      .services = &objects.services(),
      .fleet = &objects.fleet(),
      .history = &objects.history(),
      .updates = &objects.updates(),
      .service = &objects.service(),
      .github = &objects.github(),
      .usage = &objects.usage(),
  });

  QQmlApplicationEngine engine;
  installUiKit(engine);
  QObject::connect(
      &engine, &QQmlApplicationEngine::objectCreationFailed, &app,
      [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
  engine.load(QUrl(QStringLiteral("qrc:/Skeldrin/shell/Main.qml")));
  return QApplication::exec();
}
