// An update from end to end on loopback: a signed feed and archive from a server of the test's
// own, the real daemon with two busy jobs on the fake GitHub API, the coordinator's gate over the
// daemon's real address, the updater installing into a temporary prefix and relaunching a stub,
// and the next launch giving the fleet back. A tampered archive is refused.

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <atomic>
#include <memory>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/loginitem.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/status/testing/livedaemon.h"
#include "SkeldrinCore/updates/adapters.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/testing/fakes.h"
#include "SkeldrinCore/updates/testing/release.h"
#include "SkeldrinCore/updates/updater.h"
#include "internal/config/config.h"
#include "tests/support/http/server.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::update_live_test {
namespace {

namespace process = testsupport::process;
using namespace std::chrono_literals;

using testing::makeApp;
using testing::packApp;
using testing::qpath;
using testing::readAll;
using testing::SigningKey;
using testing_status::LiveDaemon;

// Runs the event loop until cond holds; false after limit.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoro::waitFor(waitUnlessCancelled(100ms, {}));
  }
  return true;
}

class UpdateLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::BecomeSubreaper(); }

  void SetUp() override {
    ASSERT_TRUE(key_.key);
    // The installed app, version 1.0, and the release 2.0 as a signed archive.
    if (!loopbackHTTPAllowed()) GTEST_SKIP() << "this build takes no http feed on loopback";
    ASSERT_TRUE(makeApp(home_ / "prefix/Skeldrin.app", "1.0", "10"));
    ASSERT_TRUE(makeApp(home_ / "release/Skeldrin.app", "2.0", "20"));
    archive_ = packApp(home_ / "release", home_ / "release.tar.gz");
    ASSERT_FALSE(archive_.isEmpty());
    ASSERT_TRUE(feedServer_.Start());
  }

  void TearDown() override {
    coordinator_.reset();
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
    daemon_.Stop();
    process::CollectOrphans();
  }

  // Serves the feed naming 2.0 with the signature of signedBytes, and servedBytes as its archive.
  void serve(const QByteArray& signedBytes, const QByteArray& servedBytes) {
    const std::string feed =
        R"({"items":[{"version":"2.0","build":"20","url":"Skeldrin-2.0.tar.gz","length":)" +
        std::to_string(servedBytes.size()) + R"(,"signature":")" +
        key_.sign(signedBytes).toBase64().toStdString() +
        R"(","notes":"**Faster** drains","notesFormat":"markdown"}]})";
    const std::string archive = servedBytes.toStdString();
    feedServer_.Handle([feed, archive](const testsupport::http::Request& r) {
      if (r.path == "/appcast.json") return testsupport::http::Reply{200, feed};
      if (r.path == "/Skeldrin-2.0.tar.gz")
        return testsupport::http::Reply{200, archive, "application/gzip"};
      return testsupport::http::Reply{404, "{}"};
    });
  }

  void startDaemon() {
    config::Config config;
    config.NamePrefix = "ci";
    config.Pools = {config::Pool{.Targets = {"acme/web"}, .Size = 2}};
    config.LANDashboard = true;
    config.Bonjour = false;
    // Two slots whatever room this machine has left.
    config.Capacity = config::Capacity{.Overcommit = true};
    // Each runner takes a job and keeps it until the test lets it finish.
    ASSERT_NO_FATAL_FAILURE(
        daemon_.PrepareWritten("listen; job build; await finish-%s; done build", config));
    daemon_.Start();
  }

  // Serves the release, starts the daemon and waits until both its runners run a job.
  void startBusyDaemon(std::shared_ptr<DaemonClientControl>& daemon) {
    serve(archive_, archive_);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    daemonURL_ = DaemonConfig::read(qpath(daemon_.ConfigPath()))->localURL();
    daemon = std::make_shared<DaemonClientControl>(DaemonClient(daemonURL_));
    ASSERT_TRUE(waitUntil(
        [&] {
          auto n = QCoro::waitFor(daemon->runningJobCount());
          return n && *n == 2;
        },
        90s))
        << daemon_.Log();
  }

  // The daemon program of this build: the one that runs. No service of the app's is installed.
  std::shared_ptr<DaemonRestarting> realRestarter() const {
    auto runner = std::make_shared<SystemProcessRunner>();
    const Systemctl systemctl(runner);
    DaemonAgent agent(
        DaemonServiceController(QStringLiteral(SKELDRIN_BINARY), runner, systemctl, std::nullopt),
        std::make_shared<SystemdUnitAgent>(qpath(home_ / "no-bundle/unit.service"),
                                           qpath(home_ / "units"), systemctl),
        LegacyLaunchAgent(qpath(home_ / "units/unit.service"), systemctl));
    return std::make_shared<ServiceRestarter>(std::move(agent), qpath(daemon_.ConfigPath()));
  }

  Updater* makeCoordinator(std::shared_ptr<DaemonControlling> daemon,
                           std::shared_ptr<DaemonRestarting> restarter) {
    defaults_.setBool(pref::updateAutomaticChecks.key, false);
    Updater::Options o;
    o.feedURL = QUrl(QString::fromStdString(feedServer_.URL() + "/appcast.json"));
    o.appPath = qpath(home_ / "prefix/Skeldrin.app");
    o.currentVersion = u"1.0"_qs;
    o.currentBuild = u"10"_qs;
    o.publicKeys = {key_.publicKey()};
    o.cacheFolder = qpath(home_ / "cache");
    o.relaunch = [this](const QString& program) {
      relaunched_ = program;
      return QProcess::execute(program, {}) == 0;
    };
    o.quit = [this] { quitAsked_ = true; };
    auto updater = std::make_unique<Updater>(o, defaults_);
    Updater* raw = updater.get();
    UpdateCoordinator::Parts c;
    c.daemon = std::move(daemon);
    c.restarter = std::move(restarter);
    c.history = history_;
    const QUrl url = daemonURL_;
    c.quitDaemon = [url](std::chrono::milliseconds deadline) {
      return std::unique_ptr<DaemonControlling>(
          new DaemonClientControl(DaemonClient(url, std::nullopt, nullptr, deadline)));
    };
    coordinator_.reset();
    coordinator_ = std::make_unique<UpdateCoordinator>(
        c, defaults_, UpdateCoordinator::Bundle{u"1.0"_qs, u"10"_qs, o.feedURL.toString()},
        std::move(updater));
    return raw;
  }

  testsupport::TempDir home_{"skeldrin-update-live"};
  process::ScopedEnv marker_{"UPDATE_MARKER", (home_ / "relaunched").string()};
  SigningKey key_;
  QByteArray archive_;
  testsupport::http::Server feedServer_;
  LiveDaemon daemon_{LiveDaemon::Options{.host = "0.0.0.0"}};
  QUrl daemonURL_;
  Preferences defaults_{Preferences::InMemory{}};
  std::shared_ptr<testing::RecordingSink> history_ = std::make_shared<testing::RecordingSink>();
  std::unique_ptr<UpdateCoordinator> coordinator_;
  std::optional<QString> relaunched_;
  bool quitAsked_ = false;
};

TEST_F(UpdateLive, DrainsWaitsForIdleInstallsRelaunchesAndResumes) {
  std::shared_ptr<DaemonClientControl> daemon;
  ASSERT_NO_FATAL_FAILURE(startBusyDaemon(daemon));
  // The coordinator reaches the daemon at its configured port.
  ASSERT_EQ(daemonURL_, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(daemon_.Port())));

  auto restarter = realRestarter();
  Updater* updater = makeCoordinator(daemon, restarter);
  QCoro::waitFor(updater->runCheck(true));

  // Held: the daemon drains, the jobs keep running, nothing is installed yet.
  EXPECT_EQ(coordinator_->pendingVersion(), u"2.0"_qs);
  EXPECT_TRUE(coordinator_->isGating());
  EXPECT_TRUE(waitUntil(
      [&] { return coordinator_->gateStatus() == u"Waiting for 2 running jobs"_qs; }, 10s))
      << coordinator_->gateStatus().value_or(u"none"_qs).toStdString();
  EXPECT_TRUE(coordinator_->resumeFlagSet());
  EXPECT_EQ(QCoro::waitFor(daemon->currentMode()), DaemonMode::draining);
  EXPECT_EQ(readAll(home_ / "prefix/Skeldrin.app/Contents/MacOS/Skeldrin").contains("1.0"), true);
  EXPECT_FALSE(quitAsked_);

  // The jobs end; the gate sees the fleet idle and lets the install go.
  ASSERT_TRUE(daemon_.Control().Cue("finish-ci-web-1"));
  ASSERT_TRUE(daemon_.Control().Cue("finish-ci-web-2"));
  ASSERT_TRUE(waitUntil([&] { return quitAsked_; }, 60s))
      << coordinator_->gateStatus().value_or(u"none"_qs).toStdString() << " / "
      << coordinator_->lastError().value_or(u"none"_qs).toStdString();
  EXPECT_TRUE(readAll(home_ / "prefix/Skeldrin.app/Contents/MacOS/Skeldrin").contains("2.0"));
  ASSERT_FALSE(history_->records.empty());
  EXPECT_EQ(history_->records.back().version, u"2.0"_qs);
  EXPECT_TRUE(history_->records.back().outcome.startsWith(u"installed"_qs));
  EXPECT_EQ(history_->records.back().notes, u"**Faster** drains"_qs);
  EXPECT_TRUE(coordinator_->resumeFlagSet());
  // Nothing is left beside the install but the app itself.
  EXPECT_EQ(QDir(qpath(home_ / "prefix"))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{u"Skeldrin.app"_qs});

  // The quit of the relaunch gives nothing back, and starts the new program.
  coordinator_->applicationWillTerminate();
  updater->installOnQuit();
  EXPECT_EQ(relaunched_, qpath(home_ / "prefix/Skeldrin.app/Contents/MacOS/Skeldrin"));
  EXPECT_EQ(readAll(home_ / "relaunched").trimmed(), "2.0");
  EXPECT_NE(QCoro::waitFor(daemon->currentMode()), DaemonMode::active);

  // The next launch: the daemon's version is the bundled one, so the fleet is only resumed.
  makeCoordinator(daemon, restarter);
  ASSERT_TRUE(waitUntil([&] { return !coordinator_->isFinishing(); }, 30s));
  EXPECT_EQ(coordinator_->lastError(), std::nullopt);
  EXPECT_FALSE(coordinator_->resumeFlagSet());
  EXPECT_EQ(QCoro::waitFor(daemon->currentMode()), DaemonMode::active);
}

TEST_F(UpdateLive, QuitDuringTheGateResumesTheDaemonFromItsOwnThread) {
  std::shared_ptr<DaemonClientControl> daemon;
  ASSERT_NO_FATAL_FAILURE(startBusyDaemon(daemon));
  Updater* updater = makeCoordinator(daemon, realRestarter());
  QCoro::waitFor(updater->runCheck(true));
  ASSERT_TRUE(waitUntil([&] { return coordinator_->resumeFlagSet(); }, 10s));
  ASSERT_TRUE(waitUntil(
      [&] { return QCoro::waitFor(daemon->currentMode()) == DaemonMode::draining; }, 10s));

  // The quit blocks this thread; the resume goes out on a thread and connection of its own.
  coordinator_->applicationWillTerminate();
  EXPECT_FALSE(coordinator_->resumeFlagSet());
  EXPECT_EQ(QCoro::waitFor(daemon->currentMode()), DaemonMode::active);
  updater->installOnQuit();
  EXPECT_TRUE(readAll(home_ / "prefix/Skeldrin.app/Contents/MacOS/Skeldrin").contains("1.0"));
  ASSERT_TRUE(daemon_.Control().Cue("finish-ci-web-1"));
  ASSERT_TRUE(daemon_.Control().Cue("finish-ci-web-2"));
}

TEST_F(UpdateLive, TamperedArchiveIsRefusedAndNothingInstalled) {
  QByteArray tampered = archive_;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  serve(archive_, tampered);
  auto daemon = std::make_shared<testing::FakeDaemon>();
  Updater* updater = makeCoordinator(daemon, std::make_shared<testing::FakeRestarter>());
  QCoro::waitFor(updater->runCheck(true));

  EXPECT_FALSE(coordinator_->isGating());
  EXPECT_FALSE(daemon->calls.contains(u"drain"_qs));
  ASSERT_TRUE(coordinator_->lastError());
  EXPECT_TRUE(coordinator_->lastError()->startsWith(
      u"Update failed: The update's signature is not valid"_qs))
      << coordinator_->lastError()->toStdString();
  EXPECT_TRUE(history_->records.back().outcome.startsWith(u"failed: The update's signature"_qs));
  EXPECT_TRUE(readAll(home_ / "prefix/Skeldrin.app/Contents/MacOS/Skeldrin").contains("1.0"));
  EXPECT_EQ(QDir(qpath(home_ / "prefix"))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{u"Skeldrin.app"_qs});
  updater->installOnQuit();
  EXPECT_EQ(relaunched_, std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(qpath(home_ / "relaunched")));
}

TEST_F(UpdateLive, AHeldUpdateIsNeverInstalledAtQuit) {
  serve(archive_, archive_);
  auto daemon = std::make_shared<testing::FakeDaemon>();
  daemon->counts.answers = {3};  // busy for as long as the test runs
  Updater* updater = makeCoordinator(daemon, std::make_shared<testing::FakeRestarter>());
  QCoro::waitFor(updater->runCheck(true));
  ASSERT_TRUE(coordinator_->isGating());
  EXPECT_TRUE(daemon->calls.contains(u"drain"_qs));

  coordinator_->applicationWillTerminate();
  updater->installOnQuit();
  EXPECT_TRUE(readAll(home_ / "prefix/Skeldrin.app/Contents/MacOS/Skeldrin").contains("1.0"));
  EXPECT_EQ(relaunched_, std::nullopt);
  EXPECT_FALSE(quitAsked_);
  EXPECT_EQ(QDir(qpath(home_ / "prefix"))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{u"Skeldrin.app"_qs});
}

}  // namespace
}  // namespace skeldrin::app::update_live_test
