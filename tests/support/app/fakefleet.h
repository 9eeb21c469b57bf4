#pragma once

// The main window's tests: a daemon on loopback whose status lists as many slots and runs as the
// test says, and an AppServices watching it on this computer, with the setup facts the test sets
// (token, target, service) read through one setup check.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <string>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/statusobserver.h"
#include "Skeldrin/shell/testing/services.h"
#include "Skeldrin/shell/windowmanager.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/http/server.h"

namespace skeldrin::app::testing_shell {

struct FakeFleetDaemon {
  FakeFleetDaemon() {
    started = server.Start();
    server.Handle([this](const testsupport::http::Request& r) -> testsupport::http::Reply {
      std::lock_guard lock(mutex);
      if (r.path == "/api/status") {
        std::string slotList, runList;
        for (int i = 1; i <= slots; ++i) {
          slotList += (i > 1 ? "," : "") + std::string(R"({"name":"mini-)") + std::to_string(i) +
                      R"(","pool":"acme/web","state":"idle"})";
        }
        for (int i = 1; i <= runs; ++i) {
          runList += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                     R"(,"repo":"acme/web","status":"queued"})";
        }
        return {200, R"({"host":"mini","mode":")" + mode + R"(","slots":[)" + slotList +
                         R"(],"runs":[)" + runList + R"(],"pools":[{"target":"acme/web"}]})"};
      }
      if (r.path == "/api/drain" && r.method == "POST") {
        mode = "draining";
        return {200, R"({"mode":"draining"})"};
      }
      if (r.path == "/api/resume" && r.method == "POST") {
        mode = "active";
        return {200, R"({"mode":"active"})"};
      }
      return {404, R"({"error":"no such thing"})"};
    });
  }
  void set(int slotCount, int runCount) {
    std::lock_guard lock(mutex);
    slots = slotCount;
    runs = runCount;
  }
  void setMode(std::string value) {
    std::lock_guard lock(mutex);
    mode = std::move(value);
  }
  // The requests of a method and path, in order.
  int count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const auto& r : server.Requests())
      n += r.method == method && r.path == path;
    return n;
  }

  // The handler runs on the server's threads and reads the members: they stop first.
  ~FakeFleetDaemon() { server.Stop(); }

  testsupport::http::Server server;
  bool started = false;
  std::mutex mutex;
  int slots = 0;
  int runs = 0;
  std::string mode = "active";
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
