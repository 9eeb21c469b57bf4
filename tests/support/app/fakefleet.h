#pragma once

// The main window's tests: the stand-in daemon with as many slots and runs as the test says, and
// an AppServices watching it on this computer, with the setup facts the test sets
// (token, target, service) read through one setup check.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/statusobserver.h"
#include "Skeldrin/shell/testing/services.h"
#include "Skeldrin/shell/windowmanager.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "internal/fleet/fleet.h"
#include "tests/support/server/standin.h"

namespace skeldrin::app::testing_shell {

// The stand-in daemon with a fleet of as many idle slots and queued runs as the test says.
struct FakeFleetDaemon {
  FakeFleetDaemon() { set(0, 0); }
  void set(int slotCount, int runCount) {
    fleet::Status st;
    st.Host = "mini";
    st.Mode = server.Status().Mode;
    for (int i = 1; i <= slotCount; ++i) {
      st.Slots.push_back({.Name = "mini-" + std::to_string(i),
                          .Pool = "acme/web",
                          .State = fleet::SlotState::Idle});
    }
    for (int i = 1; i <= runCount; ++i)
      st.Runs.push_back({.ID = i, .Repo = "acme/web", .Status = "queued"});
    st.Pools.push_back({.Target = "acme/web"});
    server.SetStatus(std::move(st));
  }
  void setMode(const std::string& mode) { server.SetMode(*fleet::ParseMode(mode)); }
  // The requests of a method and path, in order.
  int count(const std::string& method, const std::string& path) const {
    return server.Count(method, path);
  }

  testsupport::StandInDaemon server;
  bool started = server.Started();
};

// The window opener the menu commands call: it writes down the ids and opens nothing.
class WindowRecorder : public WindowManager {
  Q_OBJECT
 public:
  WindowRecorder() : WindowManager(nullptr, {}) {}
  void open(const QString& id, QQuickItem* = nullptr) override { opened << id; }
  bool canOpen(const QString& id) const override { return !missing.contains(id); }
  QStringList missing;
  QStringList opened;
};

// An AppServices over a FleetModel that polls only when told to; without observing, a new status
// does not read the mode again (the test counts the requests).
struct ShellFixture {
  explicit ShellFixture(const std::string& daemonURL, bool observeStatus = true)
      : defaults(Preferences::InMemory{}, {"Skeldrin"}) {
    defaults.setString(pref::daemonURL.key, QString::fromStdString(daemonURL));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
    configPath = dir.path() + "/config.json";
    SetupMonitor::Parts parts;
    parts.fleet = fleet.get();
    parts.clock = [this] { return now; };
    parts.defaults = &defaults;
    parts.configPath = configPath;
    parts.readToken = [this]() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
      co_return token;
    };
    parts.serviceLoaded = [this] { return loaded; };
    parts.serviceProblem = [this] { return serviceProblem; };
    made = std::make_unique<MadeServices>(std::move(parts));
    services = &made->services;
    if (observeStatus) {
      observer = std::make_unique<StatusObserver>(
          StatusObserver::Parts{.fleet = fleet.get(), .actions = &made->actions});
    }
  }
  // A token, the target acme/web and a loaded service: the fleet once the daemon answers.
  void setUp() {
    QFile config(configPath);
    if (config.open(QIODevice::WriteOnly | QIODevice::Truncate))
      config.write(R"({"pools":[{"target":"acme/web"}]})");
    config.close();
    token = std::optional<QString>(QStringLiteral("ghp_x"));
    loaded = true;
    QCoro::waitFor(made->setup.refreshSetup());
  }

  QTemporaryDir dir;
  QString configPath;
  QDateTime now = QDateTime::currentDateTimeUtc();
  Preferences defaults;
  std::unique_ptr<FleetModel> fleet;
  std::expected<std::optional<QString>, QString> token = std::optional<QString>();
  std::optional<bool> loaded;
  // Why systemd cannot be asked about the service; none while it answers.
  std::optional<QString> serviceProblem;
  std::unique_ptr<MadeServices> made;
  AppServices* services = nullptr;
  std::unique_ptr<StatusObserver> observer;
};

}  // namespace skeldrin::app::testing_shell
