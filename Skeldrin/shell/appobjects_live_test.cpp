// The app's objects made as the app makes them, against the real daemon on loopback with the
// fake GitHub API, in a HOME of the test's own holding the daemon's config.json; the vault is a
// file of the test's, systemd a fake systemctl first on PATH.
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <memory>

#include "Skeldrin/shell/appobjects.h"
#include "Skeldrin/shell/appparts.h"
#include "Skeldrin/shell/mainwindow.h"
#include "Skeldrin/shell/notifier.h"
#include "Skeldrin/shell/testing/recordingsink.h"
#include "Skeldrin/tray/menupanel.h"
#include "SkeldrinCore/diagnostics/bugreportmodel.h"
#include "SkeldrinCore/diagnostics/system.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/tokenstore.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/statusclient.h"
#include "SkeldrinCore/status/testing/livedaemon.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/vault/keychain.h"
#include "SkeldrinCore/vault/secretvault.h"
#include "internal/config/config.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"

namespace skeldrin::app {
namespace {

namespace process = testsupport::process;
using namespace std::chrono_literals;

constexpr char kToken[] = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
const QString kLoaded = QStringLiteral("LoadState=loaded\nUnitFileState=linked\n");

class AppObjectsLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::BecomeSubreaper(); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(daemon_.PrepareWritten("listen", config("acme/web")));
    daemon_.Start();
    systemctl_.answer("show", 0, kLoaded.toStdString());

    defaults_.setString(pref::daemonURL.key, daemon_.BaseURL().toString());
    defaults_.setBool(pref::daemonURLUserSet.key, true);
  }

  void TearDown() override {
    answerLate();
    objects_.reset();
    for (int i = 0; i < 5; ++i)
      QCoreApplication::processEvents();
    daemon_.Stop();
    process::CollectOrphans();
  }

  // The daemon's file: one pool of one runner for target; the app reads the same file.
  static config::Config config(const std::string& target) {
    config::Config c;
    c.NamePrefix = "ci";
    c.Pools = {config::Pool{.Targets = {target}, .Size = 1}};
    c.LANDashboard = false;
    c.Bonjour = false;
    c.Capacity = config::Capacity{.Overcommit = true};
    return c;
  }
  void writeConfig(const std::string& target) { daemon_.WriteConfig(config(target)); }

  AppObjects& make(SecretVault* vault = nullptr, bool start = true) {
    objects_ = std::make_unique<AppObjects>(AppObjects::Options{
        .defaults = &defaults_,
        .vault = vault != nullptr ? vault : &vault_,
        .daemonBinary = QStringLiteral(SKELDRIN_BINARY),
        .notifications = sink_,
    });
    if (start) objects_->start();
    return *objects_;
  }

  // A vault over the same file whose storage is decided only when answerLate() says so, as the
  // shared vault's is when the Secret Service is slow to answer.
  SecretVault& lateVault() {
    std::shared_future<void> answered = answer_.get_future().share();
    lateVault_ = std::make_unique<SecretVault>(
        [answered, file = vaultDir_.filePath("vault.json")] {
          answered.wait();
          return VaultStorage::fileOnly(file);
        },
        std::make_shared<SecretServiceKeychain>());
    return *lateVault_;
  }
  void answerLate() {
    if (!answered_) answer_.set_value();
    answered_ = true;
  }

  // Runs the event loop until cond holds.
  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    return QTest::qWaitFor(cond, static_cast<int>(limit.count()));
  }

  // In the test's HOME, where the app reads the daemon's file.
  testing_status::LiveDaemon daemon_{
      testing_status::LiveDaemon::Options{.home = QDir::homePath().toStdString()}};
  testing_service::FakeSystemctl systemctl_;
  QTemporaryDir vaultDir_;
  SecretVault vault_{VaultStorage::fileOnly(vaultDir_.filePath("vault.json")),
                     std::make_shared<SecretServiceKeychain>()};
  Preferences defaults_{Preferences::InMemory{}, {"Skeldrin"}};
  std::shared_ptr<testing_shell::RecordingSink> sink_ =
      std::make_shared<testing_shell::RecordingSink>();
  std::promise<void> answer_;
  bool answered_ = false;
  std::unique_ptr<SecretVault> lateVault_;
  std::unique_ptr<AppObjects> objects_;
};

TEST_F(AppObjectsLive, SetupFollowsTheDaemonTheVaultAndTheService) {
  AppObjects& app = make();
  AppServices& s = app.services();
  EXPECT_EQ(app.fleet().baseURL(), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(daemon_.Port())));
  EXPECT_TRUE(app.fleet().isPolling());

  // The first check runs once the launch moves are over: it reads the daemon's file and asks
  // systemd; the vault holds no token yet and nobody is signed in.
  ASSERT_TRUE(waitFor([&] { return s.setup()->hasDaemonToken().has_value(); }));
  EXPECT_EQ(s.setup()->hasDaemonToken(), false);
  EXPECT_EQ(s.setup()->configuredTargets(), QStringList{QStringLiteral("acme/web")});
  EXPECT_EQ(s.setup()->setupState(),
            SetupState::needsGitHub(u"Skeldrin isn't signed in to GitHub."_qs));
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::connectGitHub);
  EXPECT_EQ(s.setup()->setupNotice(), std::nullopt) << "no notice before onboarding is complete";

  // Each status reaches the history and the mode is read again.
  ASSERT_TRUE(waitFor([&] {
    const auto& status = app.fleet().status();
    return status && !status->slots.empty() && s.actions()->mode().has_value();
  })) << daemon_.Log();
  EXPECT_EQ(s.actions()->mode(), DaemonMode::active);
  ASSERT_TRUE(waitFor([&] {
    auto count = app.history().countNow(HistoryQuery{});
    return count && *count > 0;
  }));

  // The daemon's token lands in the vault: the next check sees it and the fleet is ready.
  const GitHubTokenStore store(&vault_);
  ASSERT_TRUE(QCoro::waitFor(store.write(QString::fromLatin1(kToken), u"octocat"_qs)));
  QCoro::waitFor(s.setup()->refreshSetup());
  EXPECT_EQ(s.setup()->hasDaemonToken(), true);
  EXPECT_EQ(s.setup()->setupState(), SetupState::ready());
  s.firstRun()->completeSetup();
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::main);
  EXPECT_EQ(s.setup()->setupNotice(), std::nullopt);

  // A vault that can no longer be read leaves the known answer.
  ASSERT_TRUE(QFile::remove(vaultDir_.filePath("vault.json")));
  ASSERT_TRUE(QDir(vaultDir_.path()).mkdir(u"vault.json"_qs));
  QCoro::waitFor(s.setup()->refreshSetup());
  EXPECT_EQ(s.setup()->hasDaemonToken(), true);

  // The file names a target the daemon does not run, then systemd no longer has the unit.
  writeConfig("acme/other");
  QCoro::waitFor(s.setup()->refreshSetup());
  EXPECT_EQ(s.setup()->configuredTarget(), u"acme/other"_qs);
  EXPECT_EQ(s.setup()->setupNotice(),
            (SetupNotice{u"The service isn't running acme/other."_qs, SetupNotice::Kind::problem}));
  systemctl_.answer("show", 0, "LoadState=not-found\nUnitFileState=\n");
  QCoro::waitFor(s.setup()->refreshSetup());
  EXPECT_EQ(s.setup()->setupState(),
            SetupState::needsRunners(u"The background service isn't installed."_qs));
  EXPECT_EQ(s.setup()->setupNotice(), (SetupNotice{u"The background service isn't installed."_qs,
                                                   SetupNotice::Kind::problem}));
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::connectGitHub);

  // Set up again: the redo reason holds whatever the facts say, until runners start.
  writeConfig("acme/web");
  systemctl_.answer("show", 0, kLoaded.toStdString());
  QCoro::waitFor(s.setup()->refreshSetup());
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::main);
  s.firstRun()->resetOnboarding();
  EXPECT_TRUE(s.firstRun()->isRedoingSetup());
  EXPECT_FALSE(defaults_.onboardingCompleted());
  EXPECT_EQ(s.setup()->setupState(), SetupState::needsRunners(SetupGate::redoReason));
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::connectGitHub);
  s.firstRun()->advance();
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::chooseTarget);
  EXPECT_TRUE(s.firstRun()->canGoBack());

  // GitHub refused the token while choosing: back to connecting GitHub, with the reason shown.
  s.firstRun()->reconnectGitHub(u"GitHub rejected the service's token. Sign in again."_qs);
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::connectGitHub);
  EXPECT_EQ(app.github().validationError(),
            u"GitHub rejected the service's token. Sign in again."_qs);
  s.firstRun()->advance();
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::chooseTarget);

  // Runners started: the daemon serves the target again, the done screen, then the fleet.
  QCoro::waitFor(s.firstRun()->runnersStarted());
  EXPECT_FALSE(s.firstRun()->isRedoingSetup());
  EXPECT_EQ(s.setup()->setupState(), SetupState::ready());
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::done);
  s.firstRun()->completeSetup();
  EXPECT_EQ(s.firstRun()->screen(), FirstRunScreen::main);
  EXPECT_TRUE(defaults_.onboardingCompleted());
}

// Made, the objects start nothing the first frame would share the processor with: the fleet
// polls and the setup checks from start() on.
TEST_F(AppObjectsLive, NothingPollsOrChecksBeforeStart) {
  AppObjects& app = make(nullptr, false);
  EXPECT_FALSE(app.fleet().isPolling());
  QCoreApplication::processEvents();
  EXPECT_EQ(app.services().setup()->hasDaemonToken(), std::nullopt);

  app.start();
  EXPECT_TRUE(app.fleet().isPolling());
  ASSERT_TRUE(waitFor([&] { return app.services().setup()->hasDaemonToken().has_value(); }));
  ASSERT_TRUE(waitFor([&] { return app.fleet().status().has_value(); })) << daemon_.Log();
}

// The app's objects (and so the window) do not wait for the vault to know where the secrets
// are: they are made at once, the fleet is watched meanwhile, and the setup reads the token only
// once the vault answers, from the storage it names.
TEST_F(AppObjectsLive, AVaultThatAnswersLateIsStillUsed) {
  const GitHubTokenStore store(&vault_);
  ASSERT_TRUE(QCoro::waitFor(store.write(QString::fromLatin1(kToken), u"octocat"_qs)));
  SecretVault& late = lateVault();
  AppObjects& app = make(&late);
  AppServices& s = app.services();
  EXPECT_EQ(s.vault(), &late);
  ASSERT_TRUE(waitFor([&] { return app.fleet().status().has_value(); })) << daemon_.Log();
  EXPECT_FALSE(late.isReady());
  EXPECT_EQ(s.setup()->hasDaemonToken(), std::nullopt) << "read before the vault answered";

  answerLate();
  ASSERT_TRUE(waitFor([&] { return s.setup()->hasDaemonToken().has_value(); }));
  EXPECT_EQ(s.setup()->hasDaemonToken(), true);
}

TEST_F(AppObjectsLive, FleetActionsReachTheRealDaemon) {
  AppObjects& app = make();
  AppServices& s = app.services();
  ASSERT_TRUE(waitFor([&] { return s.actions()->mode().has_value(); })) << daemon_.Log();

  QCoro::waitFor(s.actions()->drain());
  EXPECT_EQ(s.actions()->noteText(),
            u"Pausing: busy runners finish their current job, then stop."_qs);
  EXPECT_FALSE(s.actions()->noteIsError());
  EXPECT_NE(s.actions()->mode(), DaemonMode::active);
  QCoro::waitFor(s.actions()->resume());
  EXPECT_EQ(s.actions()->noteText(), u"Resumed: runners register again and pick up jobs."_qs);
  EXPECT_EQ(s.actions()->mode(), DaemonMode::active);

  // The daemon stops: the next action says so.
  daemon_.Stop();
  QCoro::waitFor(s.actions()->drain());
  EXPECT_TRUE(s.actions()->noteIsError());
  EXPECT_TRUE(s.actions()->noteText().startsWith(u"Daemon unreachable: "_qs))
      << s.actions()->noteText().toStdString();
  // Problems are notified only when the user asked for it.
  EXPECT_TRUE(sink_->titles.isEmpty());
}

// The bug report's diagnostics read the status of the daemon the fleet watches, sanitized; a
// daemon that is gone is said so.
TEST_F(AppObjectsLive, BugReportDiagnosticsCarryTheWatchedDaemonsStatus) {
  AppObjects& app = make();
  ASSERT_TRUE(waitFor([&] { return app.fleet().status().has_value(); })) << daemon_.Log();
  const QString diagnostics = QCoro::waitFor(app.bugReport().collectDiagnostics());
  EXPECT_TRUE(diagnostics.startsWith(u"App version: "_qs)) << diagnostics.toStdString();
  EXPECT_TRUE(diagnostics.contains("\nArchitecture: " + SystemFacts::architecture() +
                                   "\nLast daemon status (sanitized):\n```json\n{"))
      << diagnostics.toStdString();
  EXPECT_FALSE(diagnostics.contains(u"acme/web"_qs)) << diagnostics.toStdString();

  daemon_.Stop();
  const QString without = QCoro::waitFor(app.bugReport().collectDiagnostics());
  EXPECT_TRUE(without.contains(u"```json\ndaemon status not parseable ("_qs))
      << without.toStdString();
}

TEST_F(AppObjectsLive, WithoutASystemdUserSessionTheFirstRunSaysWhatIsMissing) {
  systemctl_.answer("show", 1, "", "Failed to connect to bus: No medium found\n");
  const GitHubTokenStore store(&vault_);
  ASSERT_TRUE(QCoro::waitFor(store.write(QString::fromLatin1(kToken), u"octocat"_qs)));
  AppObjects& app = make();
  AppServices& s = app.services();
  QCoro::waitFor(s.setup()->refreshSetup());
  // Not "checking" for ever: the first failed answer settles it.
  EXPECT_EQ(s.setup()->setupState(),
            SetupState::needsRunners(u"The background service isn't installed."_qs));
  const QString problem = QString::fromUtf8(
      "Skeldrin runs its daemon as a systemd user service, but systemd's user manager "
      "doesn't answer here (Failed to connect to bus: No medium found). Open Skeldrin in a "
      "desktop session, where systemd starts it for you; on a server, run loginctl "
      "enable-linger once and log in again; or run the daemon alone, without the app, as the "
      "README's \"The daemon alone\" says.");
  EXPECT_EQ(s.setup()->serviceProblem(), problem);

  // The first-run view and the tray panel say it.
  MainWindowModel window;
  window.setServices(&s);
  EXPECT_FALSE(window.showsFleet());
  EXPECT_EQ(window.firstRunProblem(), problem);
  MenuPanelModel panel(PanelActions{});
  panel.bind(&s, &app.fleet(), &app.usage(), {});
  EXPECT_FALSE(panel.fleetMode());
  EXPECT_EQ(panel.setupCaption(), problem);

  // systemd answers again: nothing is missing any more.
  systemctl_.answer("show", 0, kLoaded.toStdString());
  QCoro::waitFor(s.setup()->refreshSetup());
  EXPECT_EQ(window.firstRunProblem(), QString());
  EXPECT_EQ(panel.setupCaption(), MenuPanelModel::tr("Connect GitHub, then start the runners."));
  // The launch's look at a pending update ends before the objects go.
  EXPECT_TRUE(waitFor([&] { return !app.updates().isFinishing(); }));
}

TEST_F(AppObjectsLive, TheFleetFollowsTheBuildsFlavour) {
  // A loopback address on another port that the user did not set in Settings: a developer
  // build watches it, a release build keeps to the default address.
  defaults_.setBool(pref::daemonURLUserSet.key, false);
  const QUrl saved(QStringLiteral("http://127.0.0.1:%1").arg(daemon_.Port()));
  AppObjects& app = make();
  const QUrl expected =
      currentBuildFlavor() == BuildFlavor::developer ? saved : QUrl(StatusClient::defaultBaseURL);
  EXPECT_EQ(app.fleet().baseURL(), expected);
  EXPECT_TRUE(waitFor([&] { return !app.updates().isFinishing(); }));
}

// systemctl that answers "show" with what the test says and every other verb with success.
class ShowingSystemctl : public ProcessRunning {
 public:
  QCoro::Task<std::expected<ProcessResult, ProcessError>> run(
      QString, QStringList arguments, std::optional<QByteArray>,
      std::optional<std::chrono::milliseconds>) override {
    if (arguments.contains(QStringLiteral("show"))) co_return ProcessResult{0, show, {}};
    co_return ProcessResult{};
  }
  QString show = QStringLiteral("LoadState=not-found\nUnitFileState=\n");
};

// The setup follows the GitHub connection and the service's load state as they change, not at
// the next check: the first-run screen moves on with them.
TEST(AppPartsLive, TheSetupFollowsASignInAndTheServiceWithoutACheck) {
  testsupport::FakeGitHub gh;
  ASSERT_TRUE(gh.Start());
  gh.SetAcceptedTokens({kToken});
  gh.SetUser(testsupport::FakeGitHub::User{.login = "octocat", .scopes = "repo, read:org"});
  QTemporaryDir dir;
  Preferences defaults{Preferences::InMemory{}, {"Skeldrin"}};
  // A daemon on this computer that is never polled: only the models below move the facts.
  defaults.setString(pref::daemonURL.key, u"http://127.0.0.1:1"_qs);
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);

  GitHubConnectionModel::Parts services;
  const QUrl api(QString::fromStdString(gh.URL()));
  services.api = [api](const QString& token) { return GitHubAPI(token, api); };
  GitHubConnectionModel github(nullptr, std::move(services));

  auto systemctl = std::make_shared<ShowingSystemctl>();
  const Systemctl tool(systemctl);
  ServiceSetupModel service(DaemonAgent(
      DaemonServiceController(dir.filePath("Skeldrin.app/Contents/Resources/bin/skeldrin"),
                              systemctl, tool, std::nullopt),
      std::make_shared<testing_service::FakeLoginItem>(dir.filePath("login-item").toStdString()),
      LegacyLaunchAgent(dir.filePath("units/com.skeldrin.daemon.service"), tool)));

  SetupMonitor::Parts parts =
      setupParts({.fleet = &fleet, .defaults = &defaults, .github = &github, .service = &service});
  std::optional<QString> daemonToken;
  parts.readToken = [&]() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
    co_return daemonToken;
  };
  parts.configPath = dir.filePath("config.json");
  SetupMonitor setup(std::move(parts));
  SidebarNavigation sidebar;
  FirstRunNavigation firstRun({.setup = &setup, .sidebar = &sidebar, .defaults = &defaults});
  // What each emission shows.
  std::vector<FirstRunScreen> screens;
  std::vector<SetupState> states;
  QObject::connect(&setup, &SetupMonitor::setupChanged, [&] {
    screens.push_back(firstRun.screen());
    states.push_back(setup.setupState());
  });

  QCoro::waitFor(setup.refreshSetup());
  // "Continue" before signing in stays where it is.
  firstRun.advance();
  ASSERT_EQ(firstRun.screen(), FirstRunScreen::connectGitHub);
  screens.clear();

  // Signed in with a token GitHub takes: the choice of targets, told at once.
  ASSERT_TRUE(QCoro::waitFor(github.connectPasted(QString::fromLatin1(kToken))));
  ASSERT_FALSE(screens.empty()) << "no emission after the sign-in";
  EXPECT_EQ(screens.back(), FirstRunScreen::chooseTarget);

  // The daemon holds a token for a configured target; the service is not installed, then it is.
  daemonToken = u"ghp_daemon"_qs;
  QFile config(dir.filePath("config.json"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(R"({"pools":[{"target":"acme/web"}]})");
  config.close();
  QCoro::waitFor(setup.refreshSetup());
  ASSERT_EQ(setup.setupState(),
            SetupState::needsRunners(u"The background service isn't installed."_qs));
  states.clear();
  systemctl->show = kLoaded;
  QCoro::waitFor(service.refreshLoaded());
  ASSERT_FALSE(states.empty()) << "no emission after the service loaded";
  EXPECT_NE(states.back().kind, SetupState::Kind::needsRunners);
  // An edit of the setup form changes no fact and stays quiet.
  states.clear();
  service.setLabels(u"gpu"_qs);
  EXPECT_TRUE(states.empty());
}

}  // namespace
}  // namespace skeldrin::app
