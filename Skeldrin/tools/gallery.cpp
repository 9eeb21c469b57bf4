// Shows the UI kit's gallery in a window of its own, in the appearance given by `-appearance
// light|dark|system`: for looking at the kit and for its screenshots. Not part of the app.
// `-panel fleet|setup` shows the tray's panel over sample facts instead; `-picker
// search|selection|problems` the repository picker over a catalogue of 300 repositories;
// `-section setupform` the setup form's small views.

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QQuickWindow>

#include "Skeldrin/setup/repopickermodel.h"
#include "Skeldrin/setup/startrunnerserror.h"
#include "Skeldrin/setup/testing/catalogfixture.h"
#include "Skeldrin/tray/menupanel.h"
#include "Skeldrin/tray/panelwindow.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/capacity.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

namespace {

using namespace skeldrin::app;

// A busy fleet on this computer with one thing to look at, or a first run still connecting.
PanelFacts samplePanel(bool fleet) {
  PanelFacts facts;
  facts.baseURL = QUrl(QStringLiteral("http://127.0.0.1:8825"));
  facts.fleetMode = fleet;
  if (fleet) {
    const Status status = Status::decode(R"({"host":"build-box","summary":{"slots":6,"busy":4,
        "queuedRuns":3,"jobsCompleted":128},"capacity":{"maxSlots":6,"effectiveSlots":6}})")
                              .value_or(Status{});
    facts.takeStatus(status);
    facts.health = FleetHealth::degraded;
    facts.attention = {FleetAttention::pollItem(
        QStringLiteral("acme/infrastructure-deployments"),
        QStringLiteral("HTTP 403: Resource not accessible by integration"))};
  }
  SystemUsage usage;
  usage.cpu = fleet ? 0.37 : std::optional<double>();
  usage.memoryUsedBytes = 11'811'160'064;
  usage.memoryTotalBytes = 17'179'869'184;
  usage.diskFreeBytes = 146'000'000'000;
  usage.diskTotalBytes = 500'000'000'000;
  facts.usage = usage;
  return facts;
}

// The picker in one of its looks: a search with a row checked, a few checked targets, or the cap
// reached with a public repository and a target with a problem among them.
int showPicker(const QString& look) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  GitHubRepoPrefetcher prefetcher(
      [](QString, std::shared_ptr<GitHubHTTPCache>) -> QCoro::Task<GitHubRepoPrefetcher::Outcome> {
        co_return GitHubCatalog();
      },
      std::make_shared<GitHubHTTPCache>());
  prefetcher.seed(testing_setup::fixtureCatalog(300, now));
  TargetChoice choice;
  RepoPickerModel model;
  model.setPrefetcher(&prefetcher);
  model.setChoice(&choice);
  if (look == QLatin1String("search")) {
    model.setQuery(QStringLiteral("api"));
    model.pressKey(Qt::Key_Down);
    model.pressKey(Qt::Key_Down);
    model.pressKey(Qt::Key_Space);
  } else if (look == QLatin1String("selection")) {
    for (int k : {1, 2, 4})
      model.pressNumber(k);
    model.pressKey(Qt::Key_End);
    model.pressKey(Qt::Key_Space);
    model.pressKey(Qt::Key_Home);
  } else {
    model.pressNumber(4);  // a public repository
    model.selectAll();
    model.pressKey(Qt::Key_Down);
    model.setProblems({{model.selection().items().front().key(), QStringLiteral("Listed twice.")}});
  }
  QQuickView view;
  installUiKit(*view.engine());
  view.setColor(Theme::instance()->background());
  view.setTitle(QStringLiteral("Skeldrin repository picker"));
  view.setResizeMode(QQuickView::SizeViewToRootObject);
  view.setInitialProperties(
      {{QStringLiteral("model"), QVariant::fromValue(&model)}, {QStringLiteral("width"), 520}});
  view.setSource(QUrl(QStringLiteral("qrc:/Skeldrin/setup/RepoPicker.qml")));
  if (view.status() != QQuickView::Ready) return 1;
  view.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace skeldrin::app;
  QApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  loadFonts();
  Preferences preferences(Preferences::InMemory{}, QCoreApplication::arguments());
  ColorSchemePortal portal;
  Appearance appearance(&preferences, &portal, Theme::instance());

  if (const auto panel = preferences.argumentValue(QStringLiteral("panel"))) {
    QQmlEngine engine;
    installUiKit(engine);
    MenuPanelModel model({});
    model.setFacts(samplePanel(*panel != QLatin1String("setup")));
    PanelWindow window(&engine, &model);
    if (window.window() == nullptr) return 1;
    window.window()->setTitle(QStringLiteral("Skeldrin panel"));
    window.showAt(std::nullopt, QPoint(200, 120));
    return QApplication::exec();
  }

  if (const auto picker = preferences.argumentValue(QStringLiteral("picker")))
    return showPicker(*picker);

  // -page [wide|compact]: the demo page at a wide or a short window's size. -section shell: the
  // shell's small views.
  const std::optional<QString> page = preferences.argumentValue(QStringLiteral("page"));
  const std::optional<QString> section = preferences.argumentValue(QStringLiteral("section"));
  QQuickView view;
  installUiKit(*view.engine());
  view.setColor(Theme::instance()->background());
  if (page) {
    view.setTitle(QStringLiteral("Skeldrin page demo"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1040, *page == QLatin1String("compact") ? 560 : 720);
    view.setSource(QUrl(QStringLiteral("qrc:/Skeldrin/ui/PageDemo.qml")));
  } else if (section == QLatin1String("setupform")) {
    view.setTitle(QStringLiteral("Skeldrin setup form views"));
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    using Kind = StartRunnersError::Kind;
    const std::array<std::pair<const char*, StartRunnersError>, 4> errors{{
        {"moveError", {Kind::notInApplications, QStringLiteral("/tmp/Skeldrin.app")}},
        {"tokenError", {Kind::tokenRejected, QStringLiteral("HTTP 401: Bad credentials")}},
        {"approvalError", {Kind::needsLoginItemApproval}},
        {"runnerError", {Kind::noRunnerRegistered, QStringLiteral("acme/web")}},
    }};
    QVariantMap properties;
    for (const auto& [name, error] : errors) {
      auto* model = new StartRunnersErrorModel(&view);
      model->setError(error);
      properties.insert(QString::fromLatin1(name), QVariant::fromValue(model));
    }
    const std::array<std::pair<const char*, qint64>, 3> capacities{{
        {"fiveRunners", 5},
        {"eightRunners", 8},
        {"fourRunners", 4},
    }};
    for (const auto& [name, most] : capacities) {
      properties.insert(QString::fromLatin1(name),
                        QVariant::fromValue(RunnerCapacity(most, std::nullopt, false)));
    }
    view.setInitialProperties(properties);
    view.setSource(QUrl(QStringLiteral("qrc:/Skeldrin/setup/SetupFormGallery.qml")));
  } else if (section == QLatin1String("shell")) {
    view.setTitle(QStringLiteral("Skeldrin shell views"));
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setSource(QUrl(QStringLiteral("qrc:/Skeldrin/shell/ShellGallery.qml")));
  } else {
    view.setTitle(QStringLiteral("Skeldrin UI kit"));
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setInitialProperties({{QStringLiteral("appearance"), QVariant::fromValue(&appearance)}});
    view.setSource(QUrl(QStringLiteral("qrc:/Skeldrin/ui/Gallery.qml")));
  }
  if (view.status() != QQuickView::Ready) return 1;
  view.show();
  return QApplication::exec();
}
