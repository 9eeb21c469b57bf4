// Shows the main window over a made-up fleet (a daemon on loopback that answers with three
// runners and two runs), or the About window, for looking at them and for their screenshots.
// Not part of the app.
//   skeldrin-shell-demo -appearance light|dark [-window main|about|phone] [-page overview|runners|
//                       runs|history] [-size wide|compact]

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/mainwindow.h"
#include "Skeldrin/shell/testing/services.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/fmt.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)

namespace {

constexpr const char* status = R"({"host":"mini","mode":"active",
  "summary":{"slots":3,"idle":2,"busy":1,"unhealthy":0,"queuedRuns":1,"runningRuns":1,
             "jobsCompleted":42,"failures":0},
  "slots":[{"name":"mini-1","pool":"acme/web","state":"idle"},
           {"name":"mini-2","pool":"acme/web","state":"busy"},
           {"name":"mini-3","pool":"acme/web","state":"idle"}],
  "runs":[{"id":1,"repo":"acme/web","status":"in_progress"},
          {"id":2,"repo":"acme/web","status":"queued"}],
  "pools":[{"target":"acme/web"}],
  "dashboardURL":"http://192.168.1.20:8825/","lanURLs":["http://192.168.1.20:8825/"]})";

// 200 events of the last three days, for the History page.
skeldrin::app::Status demoHistory(const QDateTime& now) {
  struct Kind {
    const char* kind;
    const char* message;
  };
  static constexpr Kind kinds[] = {
      {"job_started", "Running job: Build and test #%1"},
      {"job_finished", "Job Build and test #%1 completed with result: Succeeded"},
      {"recycled", "Recycled after job #%1"},
      {"provisioned", "Registered runner #%1"},
      {"job_started", "Running job: Lint #%1"},
      {"job_finished", "Job Lint #%1 completed with result: Failed"},
      {"warning", "GitHub rate limit low: %1 requests left"},
      {"error", "Runner exited with code 1 during job #%1"},
  };
  skeldrin::app::Status s;
  s.startedAt = now.addDays(-3);
  for (qint64 seq = 1; seq <= 200; ++seq) {
    // Problems now and then, jobs in between.
    const qint64 i = seq % 8;
    const Kind& k = kinds[i >= 6 && seq % 3 != 0 ? i - 6 : i];
    const QString slot = QStringLiteral("mini-%1").arg(seq % 3 + 1);
    s.events.push_back(skeldrin::app::Event{seq, now.addSecs(-(200 - seq) * 1260 - 40), slot,
                                            QString::fromLatin1(k.kind),
                                            QString::fromLatin1(k.message).arg(4600 + seq)});
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace skeldrin::app;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Skeldrin"));
  QApplication::setApplicationVersion(QStringLiteral(SKELDRIN_VERSION));
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  loadFonts();
  Preferences preferences(Preferences::InMemory{}, QCoreApplication::arguments());
  ColorSchemePortal portal;
  Appearance appearance(&preferences, &portal, Theme::instance());
  const QString window = preferences.argumentValue(QStringLiteral("window")).value_or("main");
  const QString page = preferences.argumentValue(QStringLiteral("page")).value_or("overview");
  const bool compact =
      preferences.argumentValue(QStringLiteral("size")) == QLatin1String("compact");

  skeldrin::testsupport::http::Server daemon;
  if (!daemon.Start()) return 1;
  daemon.Answer({200, status});
  QTemporaryDir dir;
  const QString config = dir.filePath(QStringLiteral("config.json"));
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write(R"({"pools":[{"target":"acme/web"}]})");
  file.close();

  Preferences defaults(Preferences::InMemory{}, {QStringLiteral("Skeldrin")});
  defaults.setString(FleetModel::defaultsKey, QString::fromStdString(daemon.URL()));
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  SetupMonitor::Parts parts;
  parts.fleet = &fleet;
  parts.defaults = &defaults;
  parts.configPath = config;
  parts.readToken = []() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
    co_return std::optional<QString>(QStringLiteral("ghp_demo"));
  };
  parts.serviceLoaded = [] { return std::optional<bool>(true); };
  testing_shell::MadeServices made(std::move(parts));
  AppServices& services = made.services;
  QCoro::waitFor(made.setup.refreshSetup());
  QCoro::waitFor(fleet.refresh());
  if (const auto item = sidebarItemFrom(page)) made.sidebar.setSelection(*item);
  if (page == QLatin1String("runs")) {
    made.actions.setLastAction(
        ActionNote{QStringLiteral("Resumed: runners register again and pick up jobs."), false,
                   QDateTime::currentDateTimeUtc()});
  }
  auto history = HistoryStore::inMemory(HistoryStore::defaultMaxEvents);
  if (!history) return 1;
  if (!(*history)->ingestNow(demoHistory(QDateTime::currentDateTimeUtc()))) return 1;
  if (!(*history)->addUpdateRecordNow(QStringLiteral("1.4.0"), std::nullopt,
                                      QStringLiteral("installed"),
                                      historyDate(QDateTime::currentDateTimeUtc().addDays(-5))))
    return 1;
  AppEnvironment::install({.services = &services, .fleet = &fleet, .history = history->get()});

  QQmlApplicationEngine engine;
  installUiKit(engine);
  engine.load(QUrl(
      window == QLatin1String("about")   ? QStringLiteral("qrc:/Skeldrin/shell/AboutWindow.qml")
      : window == QLatin1String("phone") ? QStringLiteral("qrc:/Skeldrin/pages/PhoneQRWindow.qml")
                                         : QStringLiteral("qrc:/Skeldrin/shell/MainWindow.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* shown = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (shown == nullptr) return 1;
  if (window == QLatin1String("main"))
    shown->resize(compact ? QSize(800, 500) : mainWindowPreferredSize);
  shown->show();
  return QApplication::exec();
}
