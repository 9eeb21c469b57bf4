// Starting runners from the model with the real daemon program against the fake GitHub API and
// the fake runner distribution, until the status shows this computer's runner for the target.
// systemd is played by a login item that runs the unit's command, `skeldrin serve`, itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <qcoro/qcorotask.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/ending.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "SkeldrinCore/status/statusclient.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"
#include "tests/support/runner/offer.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::setupmodel_live_test {
namespace {

namespace fs = std::filesystem;
namespace process = testsupport::process;
namespace fake = testsupport::runner;
using namespace std::chrono_literals;

constexpr const char* kToken = "ghp_setupModelLiveTestToken0123456";

// Registering runs the daemon as the unit would. Port 8825 may be in use by anything else on
// this machine, so the daemon first moves to a free loopback port of its configuration, where
// the model has to find it.
class ServingLoginItem : public LoginItemServicing {
 public:
  ServingLoginItem(fs::path config, std::vector<std::string> env)
      : config_(std::move(config)), env_(std::move(env)) {}
  ~ServingLoginItem() override { stopServing(); }

  void stopServing() {
    if (!serve_) return;
    serve_->Signal(SIGTERM);
    (void)serve_->Wait(60s);
    serve_.reset();
  }
  std::string log() const { return serve_ ? serve_->Err() : std::string(); }

  QCoro::Task<DaemonAgentState> status() const override { co_return state_; }
  QCoro::Task<std::expected<void, LoginItemError>> registerService(ServiceEnding) override {
    QFile file(QString::fromStdString(config_.string()));
    if (!file.open(QIODevice::ReadOnly))
      co_return std::unexpected(LoginItemError{LoginItemError::kFailed, file.errorString()});
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    config.insert(QStringLiteral("listen"),
                  QStringLiteral("127.0.0.1:%1").arg(process::UnusedPort()));
    // The slot starts whatever room this machine has left on its disk.
    QJsonObject capacity = config.value(QStringLiteral("capacity")).toObject();
    capacity.insert(QStringLiteral("diskPerSlotGB"), 1);
    capacity.insert(QStringLiteral("reservedDiskGB"), 0);
    config.insert(QStringLiteral("capacity"), capacity);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      co_return std::unexpected(LoginItemError{LoginItemError::kFailed, file.errorString()});
    file.write(QJsonDocument(config).toJson());
    file.close();
    serve_ = std::make_unique<process::Child>(SKELDRIN_BINARY, std::vector<std::string>{"serve"},
                                              process::Options{.env = env_});
    state_ = DaemonAgentState::enabled;
    co_return {};
  }
  QCoro::Task<std::expected<void, LoginItemError>> unregisterService(ServiceEnding) override {
    stopServing();
    state_ = DaemonAgentState::notRegistered;
    co_return {};
  }
  QCoro::Task<void> openSystemSettings() override { co_return; }

 private:
  fs::path config_;
  std::vector<std::string> env_;
  DaemonAgentState state_ = DaemonAgentState::notRegistered;
  std::unique_ptr<process::Child> serve_;
};

class LiveStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::BecomeSubreaper(); }

  void SetUp() override {
    ASSERT_TRUE(gh_.Start());
    gh_.SetAcceptedTokens({kToken});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    const auto offered = fake::OfferDownload(gh_, archives_, home_ / "archives");
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(control_.SetScript("default", "listen; await finish; exit 0"));
    api_.emplace("SKELDRIN_GITHUB_API", gh_.URL());
    systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
    item_ = std::make_shared<ServingLoginItem>(home_ / ".skeldrin/config.json", serveEnv());
  }

  void TearDown() override {
    if (item_) item_->stopServing();
    gh_.Stop();
    archives_.Stop();
    process::CollectOrphans();
  }

  testsupport::TempHome home_{"setup-model-live"};
  testsupport::FakeGitHub gh_;
  fake::ArchiveServer archives_;
  fake::Control control_{home_ / "control"};
  std::optional<process::ScopedEnv> api_;
  process::ScopedEnv isolated_{"SKELDRIN_ISOLATED_STORE", "1"};
  testing_service::FakeSystemctl systemctl_;
  std::shared_ptr<ServingLoginItem> item_;

  // The daemon program at path, its unit played by the serving login item.
  DaemonAgent servingAgent(const QString& path) const {
    auto runner = std::make_shared<SystemProcessRunner>();
    return DaemonAgent(
        DaemonServiceController(path, runner, Systemctl(runner), std::nullopt), item_,
        LegacyLaunchAgent(QString::fromStdString((home_ / "units/x.service").string()),
                          Systemctl(runner)));
  }

  // What the unit's daemon sees: the same home and data folders as the setup the model runs.
  std::vector<std::string> serveEnv() const {
    std::vector<std::string> env{"HOME=" + home_.path().string(), "SKELDRIN_ISOLATED_STORE=1",
                                 "SKELDRIN_GITHUB_API=" + gh_.URL(),
                                 "SKELDRIN_DNSSD=" + (home_ / "no-dns-sd").string(),
                                 "FAKE_RUNNER_CONTROL=" + control_.Dir().string()};
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }
};

// A copy of the daemon program outside the temporary folders: the agent refuses to install a
// service from a place that may vanish (/tmp among them), wherever the tree was checked out.
class LastingCopy {
 public:
  LastingCopy() {
    char dir[] = "/var/tmp/skeldrin-program-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp /var/tmp");
    dir_ = dir;
    path_ = dir_ / "skeldrin";
    std::filesystem::copy_file(SKELDRIN_BINARY, path_);
  }
  ~LastingCopy() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  QString path() const { return QString::fromStdString(path_.string()); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(LiveStart, StartRunnersWaitsForThisComputersRunner) {
  const LastingCopy program;
  DaemonAgent agent = servingAgent(program.path());
  ServiceSetupModel::Parts parts;
  parts.endService = ServiceEndingForTests::atOnce();
  // Downloading and unpacking the runner takes longer under the sanitizers.
  parts.startTimeout = 180s;
  parts.physicalMemory = quint64(1) << 30;
  std::vector<QUrl> polled;
  parts.statusClient = [&polled](QUrl url) {
    polled.push_back(url);
    return ServiceSetupModel::defaultStatusClient()(url);
  };
  ServiceSetupModel model(std::move(agent), std::move(parts));
  model.setTargets({QStringLiteral("acme/web")});

  const auto failure =
      QCoro::waitFor(model.startRunners(TokenSource::paste(QString::fromUtf8(kToken))));
  ASSERT_EQ(failure, std::nullopt) << failure->description().toStdString() << "\n" << item_->log();

  // The model watched the daemon where its configuration has it listen, and that daemon now
  // shows our runner for the target.
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].host(), QStringLiteral("127.0.0.1"));
  EXPECT_NE(polled[0].port(), 8825);
  const auto status = QCoro::waitFor(StatusClient(polled[0]).fetchStatus());
  ASSERT_TRUE(status) << status.error().description().toStdString();
  EXPECT_TRUE(hasRunner(*status, QStringLiteral("ACME/web")));
  EXPECT_FALSE(model.isWorking());
  EXPECT_EQ(model.isLoaded(), true);
  EXPECT_EQ(model.agentState(), DaemonAgentState::enabled);
  EXPECT_TRUE(model.hasConfig());
}

// Without systemd's user manager "Start runners" stops before the daemon's setup: the
// configuration is not written, and the error is the sentence the first steps show, with the
// ways out.
TEST_F(LiveStart, WithoutTheUserManagerNothingIsSetUp) {
  systemctl_.answer("show", 1, "", "Failed to connect to bus: No medium found\n");
  const LastingCopy program;
  DaemonAgent agent = servingAgent(program.path());
  ServiceSetupModel model(std::move(agent));
  model.setTargets({QStringLiteral("acme/web")});

  const auto failure =
      QCoro::waitFor(model.startRunners(TokenSource::paste(QString::fromUtf8(kToken))));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, StartRunnersError::Kind::noUserManager);
  EXPECT_EQ(failure->text, "Failed to connect to bus: No medium found");
  EXPECT_EQ(model.serviceProblem(), failure->description());
  EXPECT_FALSE(model.hasConfig());
  EXPECT_EQ(item_->log(), "") << "nothing was started";
}

// A daemon set up by hand with install-service keeps its token in the command line's vault,
// which the app's daemon does not read. The app's launch leaves that service running until the
// app holds a token of its own, and says so; with one, it takes the service over.
TEST_F(LiveStart, AServiceSetUpByHandKeepsServingUntilTheAppHoldsAToken) {
  const LastingCopy program;
  testing_service::writeText(home_ / ".skeldrin/config.json",
                             R"({"pools": [{"targets": ["acme/web"], "size": 1}]})");
  const process::Outcome installed =
      process::Run(program.path().toStdString(), {"install-service"}, {.env = serveEnv()});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;

  // The app finds the unit where install-service put it.
  const QString unit = LegacyLaunchAgent::defaultUnitPath(processEnvironment());
  ASSERT_TRUE(QFile::exists(unit)) << installed.out;
  auto runner = std::make_shared<SystemProcessRunner>();
  auto login = std::make_shared<testing_service::FakeLoginItem>(home_ / "login-calls");
  bool holds = false;
  ServiceSetupModel::Parts parts;
  parts.endService = ServiceEndingForTests::atOnce();
  ServiceSetupModel model(
      DaemonAgent(DaemonServiceController(program.path(), runner, Systemctl(runner), std::nullopt),
                  login, LegacyLaunchAgent(unit, Systemctl(runner)),
                  [&holds]() -> QCoro::Task<bool> { co_return holds; }),
      std::move(parts));
  const auto before = systemctl_.calls();

  const auto kept = QCoro::waitFor(model.migrateLegacyService());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::pair(QStringLiteral("Your runners keep running under the service "
                                            "skeldrin install-service set up: its GitHub token "
                                            "is in the command line's vault, not Skeldrin's, so "
                                            "Skeldrin takes the service over once you sign in "
                                            "and start runners here."),
                             false));
  EXPECT_TRUE(QFile::exists(unit));
  EXPECT_EQ(login->state, DaemonAgentState::notRegistered);
  const std::vector<std::string> keptCalls = systemctl_.calls();
  for (size_t i = before.size(); i < keptCalls.size(); ++i)
    EXPECT_EQ(keptCalls[i].find("disable"), std::string::npos) << keptCalls[i];

  holds = true;
  const auto moved = QCoro::waitFor(model.migrateLegacyService());
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->second) << moved->first.toStdString();
  EXPECT_FALSE(QFile::exists(unit));
  EXPECT_EQ(login->state, DaemonAgentState::enabled);
  const std::vector<std::string> after = systemctl_.calls();
  EXPECT_NE(std::find(after.begin() + static_cast<std::ptrdiff_t>(keptCalls.size()), after.end(),
                      "--user disable --now com.skeldrin.daemon.service"),
            after.end());
}

// Every path that starts the app's daemon asks the one takeover decision about the unit
// install-service set up: without a token in the app's vault, or serving another configuration
// than the app's, the unit keeps running untouched and nothing is written; otherwise the app's
// daemon takes its place.
TEST_F(LiveStart, EveryPathTakesOverAServiceSetUpByHandByOneDecision) {
  enum class Path { launch, restart, saveKeepingToken, saveWithPastedToken, startRunners };
  const struct Case {
    const char* name;
    bool otherConfig;
    bool holds;
    Path path;
    std::optional<TakeOver::Kind> kept;  // none: taken over
  } cases[] = {
      {"launch without a token", false, false, Path::launch, TakeOver::Kind::noToken},
      {"launch with another config", true, true, Path::launch, TakeOver::Kind::otherConfig},
      {"launch with a token", false, true, Path::launch, std::nullopt},
      {"Restart without a token", false, false, Path::restart, TakeOver::Kind::noToken},
      {"Restart with another config", true, true, Path::restart, TakeOver::Kind::otherConfig},
      {"Restart with a token", false, true, Path::restart, std::nullopt},
      {"Save & Restart keeping a token the vault lacks", false, false, Path::saveKeepingToken,
       TakeOver::Kind::noToken},
      {"Save & Restart with another config", true, true, Path::saveWithPastedToken,
       TakeOver::Kind::otherConfig},
      {"Start runners with another config", true, false, Path::startRunners,
       TakeOver::Kind::otherConfig},
      {"Start runners stores the token it starts with", false, false, Path::startRunners,
       std::nullopt},
  };
  const LastingCopy program;
  const fs::path appConfig = home_ / ".skeldrin/config.json";
  const fs::path handConfig = home_ / "by hand/$HOME 100%.json";
  const std::string written = R"({"pools": [{"targets": ["acme/web"], "size": 1}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".skeldrin");
    fs::remove_all(home_ / "by hand");
    const fs::path served = c.otherConfig ? handConfig : appConfig;
    testing_service::writeText(served, written);
    std::vector<std::string> args{"install-service"};
    if (c.otherConfig) args.insert(args.end(), {"--config", served.string()});
    const process::Outcome installed =
        process::Run(program.path().toStdString(), args, {.env = serveEnv()});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    const QString unit = LegacyLaunchAgent::defaultUnitPath(processEnvironment());
    ASSERT_TRUE(QFile::exists(unit)) << installed.out;
    const std::string unitText = testing_service::readText(unit.toStdString());

    auto runner = std::make_shared<SystemProcessRunner>();
    auto login = std::make_shared<testing_service::FakeLoginItem>(home_ / "login-calls");
    ServiceSetupModel::Parts parts;
    parts.endService = ServiceEndingForTests::atOnce();
    // One runner, which any machine running the test has room for.
    parts.physicalMemory = quint64(1) << 30;
    // Start runners ends once the service is started: its runners are not what is tested.
    parts.sleep = [](std::chrono::milliseconds) -> QCoro::Task<bool> { co_return false; };
    parts.checkToken = [](QString) -> QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>> {
      co_return GitHubAccount{};
    };
    const bool holds = c.holds;
    ServiceSetupModel model(DaemonAgent(DaemonServiceController(program.path(), runner,
                                                                Systemctl(runner), std::nullopt),
                                        login, LegacyLaunchAgent(unit, Systemctl(runner)),
                                        [holds]() -> QCoro::Task<bool> { co_return holds; }),
                            std::move(parts));
    model.setTargets({QStringLiteral("acme/web")});
    const size_t before = systemctl_.calls().size();

    QString told;
    switch (c.path) {
      case Path::launch: {
        const auto note = QCoro::waitFor(model.migrateLegacyService());
        if (note) told = note->first;
        break;
      }
      case Path::restart:
        QCoro::waitFor(model.install());
        told = model.errorText();
        break;
      case Path::saveKeepingToken:
      case Path::saveWithPastedToken:
        model.setOverwrite(true);
        if (c.path == Path::saveWithPastedToken) {
          model.setTokenMode(ServiceSetupModel::TokenMode::paste);
          model.setPastedToken(QString::fromUtf8(kToken));
        } else {
          model.setTokenMode(ServiceSetupModel::TokenMode::existing);
        }
        QCoro::waitFor(model.setupAndStart());
        told = model.errorText();
        break;
      case Path::startRunners: {
        const auto failure =
            QCoro::waitFor(model.startRunners(TokenSource::paste(QString::fromUtf8(kToken))));
        if (failure) told = failure->description();
        break;
      }
    }

    std::vector<std::string> calls = systemctl_.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    const bool bootedOut =
        std::ranges::find(calls, "--user disable --now com.skeldrin.daemon.service") != calls.end();
    if (c.kept) {
      const QString why =
          TakeOver{*c.kept, c.otherConfig ? QString::fromStdString(served.string()) : QString()}
              .description();
      EXPECT_TRUE(told.contains(why)) << told.toStdString() << "\n" << why.toStdString();
      EXPECT_EQ(testing_service::readText(unit.toStdString()), unitText);
      EXPECT_FALSE(bootedOut);
      EXPECT_EQ(login->state, DaemonAgentState::notRegistered);
      // Nothing was written for the app's daemon.
      EXPECT_EQ(testing_service::readText(served), written);
      if (c.otherConfig) {
        EXPECT_FALSE(fs::exists(appConfig));
      }
    } else {
      EXPECT_FALSE(QFile::exists(unit)) << told.toStdString();
      EXPECT_TRUE(bootedOut);
      EXPECT_EQ(login->state, DaemonAgentState::enabled);
    }
  }
}

}  // namespace
}  // namespace skeldrin::app::setupmodel_live_test
