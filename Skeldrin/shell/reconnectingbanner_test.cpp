/*
 * Drives ReconnectingBannerModel from outside, through a daemon whose status reads all fail and a
 * systemctl whose answers the tests choose. Fixture joins the two: the setup monitor reads the
 * daemon's silence and a clock the tests move, the service model reads what systemctl prints, and
 * the banner follows both. A test sets the clock or the printed unit state first, then runs a
 * check or a refresh, and then reads the banner, since changing the inputs alone tells the models
 * nothing. Restarts run as coroutines on the event loop, so tests that press restart wait with
 * qWaitFor before judging the outcome.
 */
#include "Skeldrin/shell/reconnectingbanner.h"
#include "Skeldrin/shell/testing/services.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/ending.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "tests/support/server/standin.h"

namespace skeldrin::app::reconnectingbanner_test {
namespace {

using namespace std::chrono_literals;
// systemctl whose restart waits until the test lets it finish; everything else succeeds.
class HeldRunner : public ProcessRunning {
 public:
  // Picks its answer by looking for a word in the arguments; the program's name, input and timeout
  // are ignored. The body runs up to its first suspension within the caller's call, so a command
  // is already in calls when run hands back its task.
  QCoro::Task<std::expected<ProcessResult, ProcessError>> run(
      QString, QStringList arguments, std::optional<QByteArray>,
      std::optional<std::chrono::milliseconds>) override {
    // Recorded before any wait, so a held restart counts as called. The program's name is left
    // out, which is why expected entries start with "--user".
    calls << arguments.join(u' ');
    // Answered without looking at held, so the unit's state can be read even while a restart is
    // kept waiting.
    if (arguments.contains(QStringLiteral("show"))) co_return ProcessResult{0, showOutput, {}};
    if (arguments.contains(QStringLiteral("restart"))) {
      // Sleeping in a coroutine leaves the event loop free, so the test goes on running and can
      // clear held; the restart then ends at the next 5 ms tick.
      while (held) {
        auto pause = QCoro::sleepFor(5ms);
        co_await std::move(pause);
      }
      // Read after the wait, so a result set while the restart is held is the one returned.
      co_return restartResult;
    }
    co_return ProcessResult{};
  }
  QStringList calls;
  bool held = false;
  ProcessResult restartResult{};
  // What systemd says of the unit; nothing of its process by default.
  QString showOutput;
};

// The stand-in daemon, stopped answering: every status read fails, and each is counted.
struct SilentDaemon {
  SilentDaemon() { server.Script("GET", "/api/status", {503, R"({"error":"starting"})"}); }
  // A running total since the daemon was made. Tests take it before they act and compare the
  // difference.
  size_t statusReads() const { return static_cast<size_t>(server.Count("GET", "/api/status")); }
  testsupport::StandInDaemon server;
  // Declared after server because its initializer reads server; the order of the two must stay.
  bool started = server.Started();
};

// The app's setup facts of a configured computer whose daemon does not answer, on a clock the
// test moves.
struct Fixture {
  // Wires the whole chain from the runner up to the banner. The clock and update callbacks capture
  // this, so the fixture has to stay where it was built.
  explicit Fixture(std::shared_ptr<ProcessRunning> runner)
      : defaults(Preferences::InMemory{}, {"Skeldrin"}) {
    configPath = dir.filePath("config.json");
    QFile config(configPath);
    if (config.open(QIODevice::WriteOnly)) config.write(R"({"pools":[{"target":"acme/web"}]})");
    // Closing flushes the file, so the pool is on disk before a setup check can read it.
    config.close();
    defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.server.URL()));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);

    SetupMonitor::Parts parts;
    parts.fleet = fleet.get();
    // Reads now at each call, so assigning to f.now moves the monitor's time without rebuilding
    // anything.
    parts.clock = [this] { return now; };
    parts.defaults = &defaults;
    parts.configPath = configPath;
    parts.readToken = []() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
      co_return std::optional<QString>("ghp_x");
    };
    parts.serviceLoaded = [] { return std::optional<bool>(true); };
    parts.updateInProgress = [this] { return updating; };
    made = std::make_unique<testing_shell::MadeServices>(std::move(parts));
    // Points into made, so it dangles once a test resets made.
    services = &made->services;

    // The controller, this Systemctl and the legacy agent share one runner, so its calls list
    // holds the commands of all three in order.
    const Systemctl systemctl(runner);
    DaemonAgent agent(
        DaemonServiceController(dir.filePath("Skeldrin.app/Contents/Resources/bin/skeldrin"),
                                runner, systemctl, std::nullopt),
        std::make_shared<testing_service::FakeLoginItem>(
            dir.filePath("login-item-calls").toStdString()),
        LegacyLaunchAgent(dir.filePath("units/com.skeldrin.daemon.service"), systemctl));
    ServiceSetupModel::Parts serviceParts;
    serviceParts.endService = ServiceEndingForTests::atOnce();
    service = std::make_unique<ServiceSetupModel>(std::move(agent), std::move(serviceParts));

    banner.setServices(services);
    banner.setService(service.get());
  }

  // One setup check at now.
  void check() { QCoro::waitFor(services->setup()->refreshSetup()); }

  // Restarts and waits until the banner is done with it.
  bool restartAndWait() {
    // restart() sets isRestarting before it returns, so the wait below can't mistake a restart
    // that has not begun for one that is done. The result is false if it still runs after 20
    // seconds.
    banner.restart();
    return QTest::qWaitFor([this] { return !banner.isRestarting(); }, 20000);
  }

  // Members are destroyed in reverse order: the banner goes first, then the models it follows,
  // then the preferences and the daemon they were built on. Keep a new member after whatever it
  // uses.
  SilentDaemon daemon;
  QTemporaryDir dir;
  QString configPath;
  // The launch moment from which the tests count seconds; the first test repeats the same number
  // to compute its steps.
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
  bool updating = false;
  Preferences defaults;
  std::unique_ptr<FleetModel> fleet;
  std::unique_ptr<testing_shell::MadeServices> made;
  AppServices* services = nullptr;
  std::unique_ptr<ServiceSetupModel> service;
  ReconnectingBannerModel banner;
};

// No unit state has been read here, so trouble() is empty and the offer comes from the setup
// monitor's own timing.
TEST(ReconnectingBannerTest, ARestartIsOfferedAfterAMinuteWithoutAnUpdate) {
  auto runner = std::make_shared<HeldRunner>();
  Fixture f(runner);
  ASSERT_TRUE(f.daemon.started);
  EXPECT_EQ(f.banner.message(), "Reconnecting to the Skeldrin service\u2026");
  QSignalSpy changed(&f.banner, &ReconnectingBannerModel::changed);

  struct Step {
    int secondsSinceLaunch;
    bool updating;
    bool offered;
  };
  // The minute is inclusive: 59 seconds gives no offer, 60 does. At 600 an update hides the offer,
  // and at 601 it is back at once, so an update suspends the offer without starting a new minute.
  const Step steps[] = {{0, false, false},
                        {59, false, false},
                        {60, false, true},
                        {600, true, false},
                        {601, false, true}};
  for (const Step& s : steps) {
    f.now = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC).addSecs(s.secondsSinceLaunch);
    f.updating = s.updating;
    // Cleared per step, so the count below belongs to this step's check and not to an earlier one.
    changed.clear();
    f.check();
    EXPECT_EQ(f.services->setup()->setupState().kind, SetupState::Kind::unreachable);
    EXPECT_EQ(f.banner.offersRestart(), s.offered) << s.secondsSinceLaunch;
    EXPECT_GE(changed.count(), 1) << "each setup check redraws the banner";
  }
  EXPECT_EQ(f.banner.restartTitle(), "Restart service");
  EXPECT_TRUE(runner->calls.isEmpty()) << "nothing restarts by itself";
}

// A service systemd reports stopped or failed is not waited for: the bar says so, with why, and
// offers Start at once; once it runs again, the bar is back to reconnecting.
TEST(ReconnectingBannerTest, AStoppedOrFailedServiceIsSaidAndStartIsOfferedAtOnce) {
  // The clock stays at launch throughout, where the monitor offers nothing yet. An offer seen here
  // therefore comes from the trouble systemd reports.
  auto runner = std::make_shared<HeldRunner>();
  Fixture f(runner);
  ASSERT_TRUE(f.daemon.started);
  const QString loaded = QStringLiteral("LoadState=loaded\nUnitFileState=linked\n");
  struct Case {
    const char* name;
    QString show;
    QString message;
    QString detail;
    ThemeColor tone;
  };
  // The restart count separates "failed" from "keeps failing": exit code 1 without NRestarts is a
  // single failure, while NRestarts=4 makes it a repeated one. The last case shows that the count
  // outweighs Result=success while the unit is still starting.
  const Case cases[] = {
      {"stopped", loaded + "ActiveState=inactive\nSubState=dead\nResult=success\n",
       "The Skeldrin service is stopped.", "", ThemeColor::Faint},
      {"failing",
       loaded + "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
                "ExecMainStatus=1\n",
       "The Skeldrin service failed.", "exit code 1", ThemeColor::Error},
      {"keeps failing",
       loaded + "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
                "ExecMainStatus=78\nNRestarts=4\n",
       "The Skeldrin service keeps failing.", "exit code 78", ThemeColor::Error},
      {"started again after failing",
       loaded + "ActiveState=activating\nSubState=start\nResult=success\nNRestarts=4\n",
       "The Skeldrin service keeps failing.", "", ThemeColor::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner->showOutput = c.show;
    // Makes the service model read the new show output; without it the banner would still describe
    // the previous case.
    QCoro::waitFor(f.service->refreshLoaded());
    f.check();
    EXPECT_EQ(f.services->setup()->setupState().kind, SetupState::Kind::unreachable);
    EXPECT_TRUE(f.banner.isDown());
    EXPECT_EQ(f.banner.currentMessage(), c.message);
    // The failure's exit, then the daemon's last line when its log holds one, then where the
    // log is.
    if (c.tone == ThemeColor::Error) {
      EXPECT_TRUE(f.banner.detail().startsWith(c.detail)) << f.banner.detail().toStdString();
      EXPECT_TRUE(f.banner.detail().contains("skeldrin.err.log) names, then start the service."))
          << f.banner.detail().toStdString();
    } else {
      EXPECT_EQ(f.banner.detail(), "");
    }
    EXPECT_EQ(f.banner.tone(), c.tone);
    EXPECT_TRUE(f.banner.offersRestart()) << "offered at once, not after a minute";
    EXPECT_EQ(f.banner.restartTitle(), "Start service");
  }

  // Start: systemd runs it, and the bar asks systemd again before it says anything.
  runner->held = true;
  f.banner.restart();
  // The wording depends on isDown(), which stays true while the restart is held because systemd
  // has not been asked again.
  EXPECT_EQ(f.banner.restartTitle(), "Starting\u2026");
  // Set before the restart is let go. The service was down when restart was pressed, so run()
  // calls refreshLoaded() after the restart ends, and that read must find the unit active.
  runner->showOutput = loaded + "ActiveState=active\nSubState=running\nResult=success\n";
  runner->held = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.banner.isRestarting(); }, 20000));
  EXPECT_TRUE(runner->calls.contains("--user restart com.skeldrin.daemon.service"));
  EXPECT_FALSE(f.banner.isDown());
  EXPECT_EQ(f.banner.currentMessage(), "Reconnecting to the Skeldrin service\u2026");
  EXPECT_EQ(f.banner.detail(), "");
  EXPECT_FALSE(f.banner.offersRestart()) << "a running service that does not answer is waited for";
}

// The daemon that answers is not the one systemd runs as the unit (its process does not hold
// the address): the bar says so with the way out, and offers no restart, which would only fail on
// the taken address; once the unit's process is the one that answers, the bar says nothing of it.
TEST(ReconnectingBannerTest, AnotherDaemonThatAnswersIsSaidWithoutARestart) {
  // The sleep process supplies a real, living process id that holds no network address, which is
  // what makes the answering daemon count as a different one.
  auto runner = std::make_shared<HeldRunner>();
  Fixture f(runner);
  ASSERT_TRUE(f.daemon.started);
  QProcess other;
  other.start(QStringLiteral("sleep"), {QStringLiteral("60")});
  ASSERT_TRUE(other.waitForStarted());
  const QString running = QStringLiteral(
      "LoadState=loaded\nUnitFileState=linked\nActiveState=active\nSubState=running\n"
      "Result=success\nMainPID=%1\n");
  const QUrl address(QString::fromStdString(f.daemon.server.URL()));

  runner->showOutput = running.arg(other.processId());
  QCoro::waitFor(f.service->refreshLoaded());
  // The first argument says whether a daemon answers at the address; the same call with false
  // below withdraws the claim.
  QCoro::waitFor(f.service->judgeService(true, address));
  EXPECT_TRUE(f.banner.isDown());
  EXPECT_EQ(f.banner.currentMessage(), "Another daemon answers on this computer.");
  EXPECT_TRUE(f.banner.detail().startsWith("The daemon at " + address.toString() +
                                           " is not the one Skeldrin's service runs"))
      << f.banner.detail().toStdString();
  EXPECT_TRUE(f.banner.detail().contains("stop that daemon, then choose Start in Settings"));
  EXPECT_EQ(f.banner.tone(), ThemeColor::Error);
  // The service is in trouble, yet no start is offered: otherDaemon is the one kind of trouble
  // that offersRestart() turns down.
  EXPECT_FALSE(f.banner.offersRestart());
  EXPECT_EQ(f.service->serviceStatus(), BackgroundServiceStatus::otherDaemon);

  // Nothing answers: nothing to say of another daemon.
  QCoro::waitFor(f.service->judgeService(false, address));
  EXPECT_FALSE(f.banner.isDown());

  // No process named by systemd: nothing can be told, so nothing is said.
  runner->showOutput = running.arg(0);
  QCoro::waitFor(f.service->judgeService(true, address));
  EXPECT_FALSE(f.banner.isDown());

  // The child is ended and waited for before its QProcess goes out of scope, as destroying a
  // QProcess whose child still runs kills it with a warning.
  other.kill();
  other.waitForFinished();
}

// The banner follows whichever services it is given, and none once they are gone.
TEST(ReconnectingBannerTest, ItFollowsOnlyItsCurrentServices) {
  auto runner = std::make_shared<HeldRunner>();
  Fixture f(runner);
  QSignalSpy changed(&f.banner, &ReconnectingBannerModel::changed);
  QSignalSpy swapped(&f.banner, &ReconnectingBannerModel::servicesChanged);

  SetupMonitor::Parts parts;
  parts.fleet = f.fleet.get();
  testing_shell::MadeServices other(std::move(parts));
  // Swapping must drop the connection to the old setup monitor as well as make the new one. The
  // two checks below test one side each.
  f.banner.setServices(&other.services);
  EXPECT_EQ(swapped.count(), 1);
  changed.clear();
  f.check();
  EXPECT_EQ(changed.count(), 0) << "the services it left still reach it";
  QCoro::waitFor(other.setup.refreshSetup());
  EXPECT_GE(changed.count(), 1);

  f.banner.setServices(f.services);
  swapped.clear();
  // Destroys the services while the banner still follows them. From here f.services dangles, so
  // the test reads the banner's own pointer, which must have become null.
  f.made.reset();
  EXPECT_EQ(f.banner.services(), nullptr);
  EXPECT_EQ(swapped.count(), 1) << "the services' end is told as a swap";
  // With no services and no trouble, offersRestart() has to stop at its null test instead of
  // reaching for a setup monitor.
  EXPECT_FALSE(f.banner.offersRestart());
}

TEST(ReconnectingBannerTest, RestartingLastsUntilTheFleetAndModeWereAskedAgain) {
  auto runner = std::make_shared<HeldRunner>();
  runner->held = true;
  Fixture f(runner);
  ASSERT_TRUE(f.daemon.started);
  // Taken before the press, so reads made while the fixture was set up don't count.
  const size_t readsBefore = f.daemon.statusReads();

  f.banner.restart();
  EXPECT_TRUE(f.banner.isRestarting());
  EXPECT_EQ(f.banner.restartTitle(), "Restarting\u2026");
  f.banner.restart();
  // The list can be checked without waiting because the first press reaches systemctl before
  // restart() returns. The second press ends at the isRestarting_ test and adds no entry.
  EXPECT_EQ(runner->calls, QStringList{"--user restart com.skeldrin.daemon.service"})
      << "a second press while one runs does nothing";
  // Gives the event loop about ten of the runner's 5 ms pauses, time in which a refresh that did
  // not wait for the restart would show up as a status read.
  QTest::qWait(50);
  EXPECT_TRUE(f.banner.isRestarting());
  EXPECT_EQ(f.daemon.statusReads(), readsBefore) << "the daemon is asked after the restart";

  QSignalSpy changed(&f.banner, &ReconnectingBannerModel::changed);
  runner->held = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.banner.isRestarting(); }, 20000));
  // One poll of the fleet and one read of the mode, both done by now.
  EXPECT_EQ(f.daemon.statusReads(), readsBefore + 2);
  // Both reads got a 503, so the fleet and the mode hold errors of their own, yet restartError
  // stays empty: it tells of the systemctl command alone.
  EXPECT_TRUE(f.fleet->errorMessage());
  EXPECT_FALSE(f.services->actions()->modeError().value_or(QString()).isEmpty());
  EXPECT_EQ(f.banner.restartError(), std::nullopt);
  EXPECT_EQ(f.banner.restartTitle(), "Restart service");
  EXPECT_GE(changed.count(), 1);
}

TEST(ReconnectingBannerTest, AFailedRestartShowsWhyUntilOneSucceeds) {
  auto runner = std::make_shared<HeldRunner>();
  runner->restartResult = {1, {}, QStringLiteral("Failed to restart: access denied\n")};
  Fixture f(runner);
  ASSERT_TRUE(f.daemon.started);
  // The baseline for a restart that fails: run() stores the failure and carries on, so the same
  // two status reads follow as after a success.
  const size_t readsBefore = f.daemon.statusReads();

  ASSERT_TRUE(f.restartAndWait());
  // Builds the command's label with the same helper and arguments, so the expected text follows
  // any change in how commands are worded.
  const QString label = Systemctl::label({"restart", "com.skeldrin.daemon.service"});
  EXPECT_EQ(f.banner.restartError(),
            DaemonServiceError::commandFailed(label, 1, "Failed to restart: access denied\n")
                .description());
  EXPECT_EQ(f.daemon.statusReads(), readsBefore + 2) << "the refreshes run after a failure too";

  // An empty result means exit code 0. The next run() overwrites the stored failure with none,
  // which is what clears the message.
  runner->restartResult = {};
  ASSERT_TRUE(f.restartAndWait());
  EXPECT_EQ(f.banner.restartError(), std::nullopt);
  // One command per press and no "show" between them: the service was not down, so run() skips
  // asking systemd again.
  EXPECT_EQ(runner->calls.size(), 2);
}

// The real child process: systemctl found on the search path, as the app finds it.
TEST(ReconnectingBannerTest, RestartsThroughSystemctlOnThePath) {
  // Made before the fixture, so it is in place before the real runner looks for systemctl, and it
  // outlives the models that may call it.
  testing_service::FakeSystemctl systemctl;
  Fixture f(std::make_shared<SystemProcessRunner>());
  ASSERT_TRUE(f.daemon.started);

  systemctl.answer("restart", 5, "", "Unit com.skeldrin.daemon.service not found.\n");
  ASSERT_TRUE(f.restartAndWait());
  ASSERT_TRUE(f.banner.restartError());
  // The prefix carries the full command and the exit code, 5, as they came back from a real child
  // process; its error output is looked for separately.
  EXPECT_TRUE(f.banner.restartError()->startsWith(
      "systemctl --user restart com.skeldrin.daemon.service failed (exit 5): "))
      << f.banner.restartError()->toStdString();
  EXPECT_TRUE(f.banner.restartError()->contains("not found"))
      << f.banner.restartError()->toStdString();

  systemctl.answer("restart", 0);
  ASSERT_TRUE(f.restartAndWait());
  EXPECT_EQ(f.banner.restartError(), std::nullopt);
  // The fake's own record, compared whole: two presses gave two restarts and no other systemctl
  // command.
  EXPECT_EQ(systemctl.calls(),
            (std::vector<std::string>{"--user restart com.skeldrin.daemon.service",
                                      "--user restart com.skeldrin.daemon.service"}));
}

}  // namespace
}  // namespace skeldrin::app::reconnectingbanner_test
