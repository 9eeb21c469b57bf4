// Qt Quick Test runner for the app's QML components: every tst_*.qml file of the folder the
// program was built for runs against the app's own QML module, linked in statically.

#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QQmlEngine>
#include <csignal>

#include "Skeldrin/ui/kit.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

namespace {

class Setup : public QObject {
  Q_OBJECT
 public:
  Setup() {
    std::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  }

 public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine) { skeldrin::app::installUiKit(*engine); }
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(skeldrin, Setup)

#include "quicktest_main.moc"
