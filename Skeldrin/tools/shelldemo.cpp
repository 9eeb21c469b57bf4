// Shows the main window over a made-up fleet (a daemon on loopback that answers with 32 runners
// in every state, 200 events and nine workflow runs), or one of the other windows (the bug report
// window filled in, with its diagnostics and preview; the target picker sheet over 300
// repositories with a public one selected; the onboarding's choose-target or done step), for
// looking at them and for their screenshots. The daemon program and systemctl are stand-ins that
// answer as on a computer whose service runs, and the settings window's account is signed in
// (its token in a vault in memory, its user on a GitHub API on loopback). Not part of the app.
//   skeldrin-shell-demo -appearance light|dark
//                       [-window main|about|phone|bugreport|changelog|settings|targetpicker]
//                       [-page overview|runners|runs|history] [-size wide|compact]
//                       [-updates available|current]
//                       [-onboarding welcome|checking|connect|connect-token|target|done]
//                       [-service running|stopped|failed|other]

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQuickStyle>

#include "Skeldrin/tools/demoscene.h"
#include "Skeldrin/ui/accessibility.h"
#include "Skeldrin/ui/kit.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

int main(int argc, char** argv) {
  using namespace skeldrin::app;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Skeldrin"));
  QApplication::setApplicationVersion(QStringLiteral(SKELDRIN_VERSION));
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  loadFonts();
  installAccessibleButtons();
  return showDemoScene(QCoreApplication::arguments(),
                       [](QQuickWindow&) { return QApplication::exec(); });
}
