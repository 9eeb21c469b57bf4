// The GUI thread's share of one poll on the Overview and Runners pages of the main window, over
// a fleet of 32 slots and 200 events: the status fetched from a daemon on loopback (its serving
// runs on another thread), decoded, handed to the page's model, and the page's rows and cards
// brought up to date; then the same with the frame drawn (Qt Quick's software renderer on the
// offscreen platform, 1040 x 720). Each poll changes two slots and adds an event.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <memory>

#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/services.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"

namespace {

using namespace skeldrin::app;

// The fleet after `poll` polls: slots 2 and 17 take turns at a job, one more event each time.
std::string fleetAt(int poll) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QJsonArray slots;
  for (int i = 1; i <= 32; ++i) {
    const bool busy = i % 3 == 0 || ((i == 2 || i == 17) && poll % 2 == 1);
    QJsonObject slot{{"name", QStringLiteral("mini-%1").arg(i)},
                     {"pool", i % 2 ? "acme/web" : "acme/api"},
                     {"runnerName", QStringLiteral("mini-%1-%2").arg(i).arg(poll / 2)},
                     {"state", busy ? "busy" : "idle"},
                     {"stateSince", now.addSecs(-60 * i).toString(Qt::ISODate)},
                     {"jobsCompleted", i + poll / 2}};
    if (busy) slot.insert("currentJob", QStringLiteral("build #%1").arg(poll));
    slots.append(slot);
  }
  QJsonArray events;
  for (int seq = 200 + poll; seq > poll; --seq) {
    events.append(QJsonObject{{"seq", seq},
                              {"time", now.addSecs(seq - 200 - poll).toString(Qt::ISODate)},
                              {"slot", QStringLiteral("mini-%1").arg(seq % 32 + 1)},
                              {"kind", "job_finished"},
                              {"message", QStringLiteral("Job %1 completed").arg(seq)}});
  }
  const QJsonObject status{
      {"host", "mini"},
      {"mode", "active"},
      {"summary", QJsonObject{{"slots", 32}, {"busy", 11}, {"queuedRuns", 2}}},
      {"slots", slots},
      {"events", events},
      {"targets", QJsonArray{QJsonObject{{"target", "acme/web"}, {"busy", 5}},
                             QJsonObject{{"target", "acme/api"}, {"busy", 6}}}},
      {"pools", QJsonArray{QJsonObject{{"target", "acme/web"}}}}};
  return QJsonDocument(status).toJson(QJsonDocument::Compact).toStdString();
}

// The main window on a page, watching a daemon whose status the benchmark sets.
struct Scene {
  explicit Scene(SidebarItem page) {
    if (!daemon.Start()) qFatal("no loopback server");
    daemon.Answer({200, fleetAt(0)});
    QFile file(dir.filePath(QStringLiteral("config.json")));
    if (!file.open(QIODevice::WriteOnly)) qFatal("no config file");
    file.write(R"({"pools":[{"target":"acme/web"}]})");
    file.close();
    defaults.setString(FleetModel::defaultsKey, QString::fromStdString(daemon.URL()));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
    SetupMonitor::Parts parts;
    parts.fleet = fleet.get();
    parts.defaults = &defaults;
    parts.configPath = dir.filePath(QStringLiteral("config.json"));
    parts.readToken = []() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
      co_return std::optional<QString>(QStringLiteral("ghp_bench"));
    };
    parts.serviceLoaded = [] { return std::optional<bool>(true); };
    made = std::make_unique<testing_shell::MadeServices>(std::move(parts));
    QCoro::waitFor(made->setup.refreshSetup());
    QCoro::waitFor(fleet->refresh());
    made->sidebar.setSelection(page);
    AppEnvironment::install({.services = &made->services, .fleet = fleet.get()});
    installUiKit(engine);
    engine.load(QUrl(QStringLiteral("qrc:/Skeldrin/shell/MainWindow.qml")));
    if (engine.rootObjects().isEmpty()) qFatal("the main window did not load");
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    window->resize(1040, 720);
    window->show();
    (void)window->grabWindow();
  }
  ~Scene() { AppEnvironment::install({}); }

  // The next status, served from now on.
  void serveNext() { daemon.Answer({200, fleetAt(++polls)}); }
  // One poll: the status fetched, applied, and the page brought up to date.
  void poll() {
    QCoro::waitFor(fleet->refresh());
    QCoreApplication::processEvents();
  }

  skeldrin::testsupport::http::Server daemon;
  QTemporaryDir dir;
  Preferences defaults{Preferences::InMemory{}, {QStringLiteral("Skeldrin")}};
  std::unique_ptr<FleetModel> fleet;
  std::unique_ptr<testing_shell::MadeServices> made;
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
  int polls = 0;
};

SidebarItem pageOf(const benchmark::State& state) {
  return state.range(0) == 0 ? SidebarItem::overview : SidebarItem::runners;
}

// Arguments: the page (0 Overview, 1 Runners), and whether the frame is drawn too.
void BM_Poll(benchmark::State& state) {
  Scene scene(pageOf(state));
  const bool drawn = state.range(1) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    scene.serveNext();
    state.ResumeTiming();
    scene.poll();
    if (drawn) (void)scene.window->grabWindow();
  }
}
BENCHMARK(BM_Poll)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
