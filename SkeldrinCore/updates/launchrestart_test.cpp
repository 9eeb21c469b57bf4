// At launch the app meets a daemon of another version than the one it carries. Against the
// stand-in daemon, the app's own systemd facts (a fake systemctl, the unit folder,
// the bundle) and /proc: only the daemon the app's own service runs is drained and restarted,
// and a fleet drained for a restart that fails is given back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <filesystem>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/service/loginitem.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/updates/adapters.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/servicegate.h"
#include "SkeldrinCore/updates/testing/fake_updater.h"
#include "SkeldrinCore/updates/testing/fakes.h"
#include "internal/fleet/fleet.h"
#include "tests/support/server/standin.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_service::FakeSystemctl;
using testing_service::FakeTool;
using testing_service::readText;
using testing_service::writeText;

QString pathText(const fs::path& p) {
  return QString::fromStdString(p.string());
}

// The stand-in daemon whose version comes from a file, so a restart (the fake systemctl's
// try-restart) can change it.
class StandInDaemon {
 public:
  explicit StandInDaemon(fs::path versionFile) {
    fleet::Status st;
    st.Host = "ci";
    st.Summary = {.Slots = 1, .Idle = 1};
    daemon_.SetStatus(std::move(st));
    daemon_.Follow([versionFile = std::move(versionFile)](fleet::Status& st) {
      std::string version = readText(versionFile);
      while (!version.empty() && version.back() == '\n')
        version.pop_back();
      st.Version = version;
    });
  }
  bool Start() { return daemon_.Started(); }
  int Port() const { return daemon_.Port(); }
  std::string mode() const { return std::string(fleet::ToString(daemon_.Status().Mode)); }
  int count(const std::string& method, const std::string& path) const {
    return daemon_.Count(method, path);
  }

 private:
  testsupport::StandInDaemon daemon_;
};

// Who runs the daemon that answers.
enum class Runner {
  // A serve in a terminal; the app's service was never installed.
  terminal,
  // A serve in a terminal while the app's service is installed but stopped.
  terminalBesideStoppedService,
  // The unit skeldrin install-service wrote, serving another configuration.
  otherConfigUnit,
  // The app's own service.
  ownService,
};

struct Case {
  const char* name;
  Runner runner;
  bool updateDrained;  // the resume flag an update left set
  int restartCode;     // try-restart's exit status
  bool comesBackNew;   // a restart brings up the bundle's version
  bool drains;
  bool restarts;
  bool resumes;
  const char* said;  // in the updates page's message; empty: no message
};

TEST(LaunchRestartTable, OnlyTheAppsOwnServiceIsDrainedAndADrainedFleetIsGivenBack) {
  const Case cases[] = {
      {"a serve in a terminal", Runner::terminal, false, 0, true, false, false, false,
       "It is not the daemon Skeldrin's background service runs"},
      {"a serve in a terminal beside the stopped service", Runner::terminalBesideStoppedService,
       false, 0, true, false, false, false,
       "It is not the daemon Skeldrin's background service runs"},
      {"a unit serving another configuration", Runner::otherConfigUnit, false, 0, true, false,
       false, false, "it serves the configuration /srv/other/config.json"},
      {"after an update, a serve in a terminal: the update's drain is given back", Runner::terminal,
       true, 0, true, false, false, true, "The fleet was resumed."},
      {"the own service, whose restart fails", Runner::ownService, false, 1, false, true, true,
       true, "Could not restart the daemon after the update"},
      {"the own service, restarted into the old version", Runner::ownService, false, 0, false, true,
       true, true, "did not come back as version 1.0.0"},
      {"the own service, restarted", Runner::ownService, false, 0, true, true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home("skeldrin-launch-restart");
    FakeSystemctl systemctl;
    const fs::path versionFile = home / "running-version";
    writeText(versionFile, "0.2.9\n");
    StandInDaemon daemon(versionFile);
    ASSERT_TRUE(daemon.Start());
    const QString config = DaemonConfig::path();
    writeText(config.toStdString(),
              R"({"listen":"127.0.0.1:)" + std::to_string(daemon.Port()) + R"("})");

    // The bundle: its daemon program says its version, its unit file is what the app links.
    const fs::path bundle = home / "Applications/Skeldrin.app";
    const FakeTool program(bundle / "Contents/Resources/bin/skeldrin", 1);
    program.answer("version", 0, "skeldrin 1.0.0\n");
    const QString unitFile = SystemdUnitAgent::bundledUnitFile(pathText(bundle));
    writeText(unitFile.toStdString(),
              "[Service]\nExecStart=" + program.path().toStdString() + " serve --log-files\n");
    const fs::path units = home / ".config/systemd/user";
    const fs::path unitPath = units / kDaemonUnit.toStdString();
    fs::create_directories(units);

    std::string mainPID = "0";
    switch (c.runner) {
      case Runner::terminal:
        break;
      case Runner::terminalBesideStoppedService:
        fs::create_symlink(unitFile.toStdString(), unitPath);
        break;
      case Runner::otherConfigUnit:
        writeText(unitPath,
                  "[Service]\nExecStart=/usr/bin/skeldrin serve --config /srv/other/config.json\n");
        mainPID = std::to_string(::getpid());
        break;
      case Runner::ownService:
        fs::create_symlink(unitFile.toStdString(), unitPath);
        // The stand-in listens in this process.
        mainPID = std::to_string(::getpid());
        break;
    }
    systemctl.answer("is-enabled", 0, "enabled\n");
    systemctl.answer("show", 0, "MainPID=" + mainPID + "\n");
    systemctl.answer("try-restart", c.restartCode, "",
                     c.restartCode ? "Job for com.skeldrin.daemon.service failed.\n" : "");
    if (c.comesBackNew)
      systemctl.onCall("try-restart", "echo 1.0.0 > '" + versionFile.string() + "'");

    auto runner = std::make_shared<SystemProcessRunner>();
    const Systemctl ctl(runner);
    DaemonAgent agent(DaemonServiceController(program.path(), runner, ctl, std::nullopt),
                      std::make_shared<SystemdUnitAgent>(unitFile, pathText(units), ctl),
                      LegacyLaunchAgent(pathText(unitPath), ctl));
    Preferences defaults{Preferences::InMemory{}};
    if (c.updateDrained) {
      UserDefaultsResumeFlag(defaults).set(true);
      ASSERT_TRUE(QCoro::waitFor(LocalDaemonControl(config).drain()));
    }
    const int drainsBefore = daemon.count("POST", "/api/drain");

    UpdateCoordinator::Parts parts;
    parts.daemon = std::make_shared<LocalDaemonControl>(config);
    // The app's wiring: the restart after the update takes the gate's leave.
    ServiceGate gate({.counter = std::make_shared<LocalDaemonControl>(config)});
    parts.restarter = std::make_shared<ServiceRestarter>(
        agent, config, [&gate] { return gate.ifIdle(ServiceEndingKind::restart); });
    parts.clock = std::make_shared<testing::FakeClock>(QDateTime::currentDateTimeUtc());
    auto coordinator = std::make_unique<UpdateCoordinator>(
        parts, defaults, UpdateCoordinator::Bundle{u"1.0"_qs, u"10"_qs, std::nullopt},
        std::make_unique<testing::FakeUpdater>());
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (coordinator->isFinishing() && std::chrono::steady_clock::now() < end)
      QCoro::waitFor(waitUnlessCancelled(20ms, {}));
    ASSERT_FALSE(coordinator->isFinishing());

    bool restarted = false;
    for (const std::string& call : systemctl.calls())
      restarted = restarted || call.starts_with("--user try-restart");
    EXPECT_EQ(daemon.count("POST", "/api/drain") > drainsBefore, c.drains);
    EXPECT_EQ(restarted, c.restarts);
    EXPECT_EQ(daemon.count("POST", "/api/resume") > 0, c.resumes);
    // Whatever happened, the fleet serves as it did before the app came.
    EXPECT_EQ(daemon.mode(), "active");
    EXPECT_FALSE(coordinator->resumeFlagSet());
    const QString said = coordinator->lastError().value_or(QString());
    if (*c.said == '\0')
      EXPECT_EQ(said, QString());
    else
      EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.toStdString();
    // A daemon the app leaves alone is named with both versions.
    if (!c.restarts) {
      EXPECT_TRUE(said.contains(u"runs version 0.2.9 while Skeldrin carries 1.0.0"_qs))
          << said.toStdString();
    }
    coordinator.reset();
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
  }
}

}  // namespace
}  // namespace skeldrin::app
