// The Fleet settings tab's models: the GitHub account rows over the fake GitHub API and a vault
// file in the test's home, the GitHub card over a scripted daemon program and systemctl (real
// child processes) and a daemon on loopback, and the tab's service, address, LAN and log rows.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "Skeldrin/settings/fleetsettingstab.h"
#include "Skeldrin/settings/githubaccountrows.h"
#include "Skeldrin/settings/githubconnectionsection.h"
#include "Skeldrin/setup/testing/scriptedservice.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/setupmonitor.h"
#include "Skeldrin/shell/testing/itemtree.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/appearance.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/ending.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/updates/idlerestart.h"
#include "SkeldrinCore/updates/servicegate.h"
#include "SkeldrinCore/updates/testing/fakes.h"
#include "SkeldrinCore/vault/testing/keychain.h"
#include "SkeldrinCore/vault/testing/vault.h"
#include "internal/config/config.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"
#include "tests/support/qt/eventually.h"
#include "tests/support/server/standin.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::fleetsettings_test {
namespace {

namespace fs = std::filesystem;
using testing_service::FakeLoginItem;
using testing_service::FakeSystemctl;
using testing_service::FakeTool;
using testing_service::writeText;
using Section = GitHubConnectionSectionModel;
using Tab = FleetSettingsTabModel;
using Rows = GitHubAccountRowsModel;
using Mode = ServiceSetupModel::TokenMode;

constexpr quint64 kGiB = quint64(1) << 30;
// Where the service's unit runs the daemon from; the runner below runs the scripted one instead.
const QString kDaemon = QStringLiteral("/opt/Skeldrin/bin/skeldrin");

using testsupport::eventually;

// One run of the daemon program: its arguments and what it was given on standard input.
struct DaemonCall {
  QStringList arguments;
  QByteArray input;
};

// The real process runner, with the unit's daemon path taken to the scripted (or the real)
// program; each of its runs is noted.
class ScriptedDaemonRunner : public ProcessRunning {
 public:
  explicit ScriptedDaemonRunner(QString program) : program_(std::move(program)) {}
  QCoro::Task<std::expected<ProcessResult, ProcessError>> run(
      QString executable, QStringList arguments, std::optional<QByteArray> input,
      std::optional<std::chrono::milliseconds> timeout) override {
    if (executable == kDaemon) calls_.push_back({arguments, input.value_or(QByteArray())});
    co_return co_await real_.run(executable == kDaemon ? program_ : executable,
                                 std::move(arguments), std::move(input), timeout);
  }
  const std::vector<DaemonCall>& calls() const { return calls_; }

 private:
  QString program_;
  SystemProcessRunner real_;
  std::vector<DaemonCall> calls_;
};

// A home with the daemon's files, the stand-in daemon with the status the test sets, the fake
// GitHub API, a scripted daemon program and systemctl, and the app's models over them.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Started());
    ASSERT_TRUE(github_.Start());
    github_.SetAcceptedTokens({"ghp_good"});
    api_.emplace("SKELDRIN_GITHUB_API", github_.URL());
    defaults_.setString(pref::daemonURL.key, serverURL());
    fleet_ = std::make_unique<FleetModel>(defaults_, nullptr, BuildFlavor::developer);
    daemon_.answer("capacity", 0, R"({"maxSlots":3,"limitedBy":"disk"})");
  }
  void TearDown() override {
    section_.reset();
    tab_.reset();
    service_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QString serverURL() const { return QString::fromStdString(server_.URL()); }
  // The card's Save & Restart with the fake's good token pasted, until it finished.
  void saveWithGoodToken(Section& card) {
    service().setTokenMode(Mode::paste);
    service().setPastedToken(QStringLiteral("ghp_good"));
    QSignalSpy finished(&card, &Section::connectFinished);
    card.connectService();
    ASSERT_TRUE(eventually([&] { return finished.count() == 1; }));
  }
  void answer(const std::string& status) { server_.SetStatusJSON(status); }
  void poll() { QCoro::waitFor(fleet_->refresh()); }
  void writeConfig(const std::string& json) const {
    writeText(home_ / ".skeldrin/config.json", json);
  }

  ServiceSetupModel& service() {
    if (service_) return *service_;
    auto runner = std::make_shared<ScriptedDaemonRunner>(program_.value_or(daemon_.path()));
    runner_ = runner;
    const QString systemctl = systemctl_.tool().path();
    Systemctl units(runner, [systemctl] { return std::optional<QString>(systemctl); });
    DaemonAgent agent(
        DaemonServiceController(kDaemon, runner, units, std::nullopt,
                                [](const QString&) { return true; }),
        item_,
        LegacyLaunchAgent(QString::fromStdString((home_ / "units/x.service").string()), units));
    ServiceSetupModel::Parts parts;
    parts.endService = gate_.endService();
    // This test's fake: the default address is read once per process.
    parts.checkToken =
        [url = QUrl(QString::fromStdString(github_.URL()))](
            QString token) -> QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>> {
      const GitHubAPI api(token, url);
      co_return co_await api.account();
    };
    parts.statusCapacity = [this]() -> std::optional<Capacity> {
      return fleet_->status() ? fleet_->status()->capacity : std::nullopt;
    };
    parts.sleep = [this](std::chrono::milliseconds) -> QCoro::Task<bool> {
      ++sleeps_;
      if (onSleep_) onSleep_();
      co_return true;
    };
    parts.physicalMemory = 16 * kGiB;
    service_ = std::make_unique<ServiceSetupModel>(std::move(agent), std::move(parts));
    return *service_;
  }
  Section& section() {
    if (section_) return *section_;
    section_ = std::make_unique<Section>();
    section_->setPhysicalMemory(16 * kGiB);  // four runners by the local estimate
    section_->setSecretsPlace(SecretsPlace::keyring);
    section_->setModel(&service());
    section_->setFleet(fleet_.get());
    section_->setSetup(&setup_);
    section_->setHasAccountRows(true);
    return *section_;
  }
  // A configured, enabled service for acme/web whose endings wait with idle, followed by the tab
  // and the card.
  void serveWithTheWait(IdleRestart& idle) {
    systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
    daemon_.answer("setup", 0, "Wrote ~/.skeldrin/config.json\n");
    writeConfig(R"({"pools":[{"target":"acme/web"}]})");
    item_->state = DaemonAgentState::enabled;
    gate_.setIdleRestart(&idle);
    Tab& t = tab();
    Section& card = section();
    service().setTargets({QStringLiteral("acme/web")});
    t.setRestart(&idle);
    card.setRestart(&idle);
    QCoro::waitFor(service().refreshLoaded());
  }

  Tab& tab() {
    if (tab_) return *tab_;
    tab_ = std::make_unique<Tab>();
    tab_->setOpener([this](const QUrl& url) {
      opened_ << url;
      return opens_;
    });
    tab_->setService(&service());
    tab_->setFleet(fleet_.get());
    return *tab_;
  }

  testsupport::TempHome home_{"fleet-settings"};
  testsupport::StandInDaemon server_;
  testsupport::FakeGitHub github_;
  std::optional<testsupport::process::ScopedEnv> api_;
  Preferences defaults_{Preferences::InMemory{}, {"Skeldrin"}};
  std::unique_ptr<FleetModel> fleet_;
  FakeSystemctl systemctl_;
  testsupport::TempDir bin_{"fleet-settings-bin"};
  FakeTool daemon_{bin_ / "skeldrin", 1};
  std::shared_ptr<FakeLoginItem> item_ = std::make_shared<FakeLoginItem>(home_ / "calls");
  SetupMonitor setup_{SetupMonitor::Parts{
      .configPath = QString::fromStdString((home_ / ".skeldrin/config.json").string())}};
  // The daemon program the service runs, when not the scripted one.
  std::optional<QString> program_;
  std::shared_ptr<ScriptedDaemonRunner> runner_;
  // The app's one gate, over a daemon that counts no job until a test says otherwise.
  std::shared_ptr<testing::FakeDaemon> jobs_ = testing::followingDaemon();
  ServiceGate gate_{{.counter = jobs_}};
  std::unique_ptr<ServiceSetupModel> service_;
  std::unique_ptr<Section> section_;
  std::unique_ptr<Tab> tab_;
  QList<QUrl> opened_;
  bool opens_ = true;
  int sleeps_ = 0;
  std::function<void()> onSleep_;
};

// ---- the GitHub account rows

class AccountRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Start());
    api_.SetAcceptedTokens({"ghp_vault"});
    catalog_ = std::make_unique<GitHubRepoPrefetcher>(
        [](QString, std::shared_ptr<GitHubHTTPCache>)
            -> QCoro::Task<GitHubRepoPrefetcher::Outcome> { co_return GitHubCatalog(); },
        std::make_shared<GitHubHTTPCache>());
    GitHubConnectionModel::Parts parts;
    const QUrl apiURL(QString::fromStdString(api_.URL()));
    parts.api = [apiURL](const QString& token) { return GitHubAPI(token, apiURL); };
    parts.locateCLI = [] { return std::optional<QString>(); };
    parts.runner = std::make_shared<SystemProcessRunner>();
    parts.vault = [this]() -> QCoro::Task<SecretVault*> { co_return vault_.get(); };
    parts.isolationReason = [] { return std::optional<QString>(); };
    github_ = std::make_unique<GitHubConnectionModel>(catalog_.get(), std::move(parts));
    rows_.setSecretsPlace(SecretsPlace::keyring);
    rows_.setGithub(github_.get());
    rows_.setSetup(&setup_);
  }

  void storeToken() {
    testing::updateOk(*vault_, [](VaultContents& c) {
      c.githubToken = QStringLiteral("ghp_vault");
      c.githubLogin = QStringLiteral("octo");
    });
  }
  // Unreadable from now on, as a vault file someone broke (the good one is left alone).
  void breakVault() {
    const QString broken = QString::fromStdString((home_ / "data/broken.json").string());
    testing::writeFileBytes(broken, "not json");
    vault_ = std::make_unique<SecretVault>(VaultStorage::fileOnly(broken),
                                           std::make_shared<SecretServiceKeychain>());
  }
  void load() {
    QSignalSpy changed(&rows_, &Rows::changed);
    QCoro::waitFor(github_->loadDaemonAccount());
  }
  void signOut() {
    QSignalSpy finished(&rows_, &Rows::signOutFinished);
    rows_.askToSignOut();
    ASSERT_TRUE(rows_.confirmSignOut());
    rows_.signOut();
    EXPECT_FALSE(rows_.confirmSignOut());
    ASSERT_TRUE(eventually([&] { return finished.count() == 1; }));
  }

  testsupport::TempHome home_{"account-rows"};
  testsupport::FakeGitHub api_;
  QString vaultFile_ = QString::fromStdString((home_ / "data/vault.json").string());
  std::unique_ptr<SecretVault> vault_ = std::make_unique<SecretVault>(
      VaultStorage::fileOnly(vaultFile_), std::make_shared<SecretServiceKeychain>());
  std::unique_ptr<GitHubRepoPrefetcher> catalog_;
  std::unique_ptr<GitHubConnectionModel> github_;
  SetupMonitor setup_{SetupMonitor::Parts{}};
  Rows rows_;
};

TEST_F(AccountRows, TheAccountLineShowsTheNameHandleAndScopes) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> scopes;  // unset: GitHub sends no scopes header
    QString title;
    QString caption;
  } cases[] = {
      {"Mona Lisa", "repo, read:org", "Mona Lisa", "read:org \u00B7 repo"},
      {"  ", "workflow,admin:org,repo", "octo", "admin:org \u00B7 repo \u00B7 workflow"},
      {std::nullopt, std::nullopt, "octo", "Fine-grained token"},
  };
  storeToken();
  for (const Case& c : cases) {
    api_.SetUser(
        testsupport::FakeGitHub::User{.login = "octo", .name = c.name, .scopes = c.scopes});
    load();
    ASSERT_EQ(rows_.line(), Rows::Line::Account) << rows_.notice().toStdString();
    EXPECT_EQ(rows_.title(), c.title);
    EXPECT_EQ(rows_.handle(), "@octo");
    EXPECT_EQ(rows_.caption(), c.caption);
    EXPECT_EQ(rows_.login(), "octo");
  }
  EXPECT_EQ(Rows::caption(GitHubAccount{{"octo"}, std::set<QString>{}}), "");
}

TEST_F(AccountRows, WithoutATokenOrWithAnUnreadableVaultANoticeTakesTheAccountsPlace) {
  api_.SetUser(testsupport::FakeGitHub::User{.login = "octo"});
  load();
  EXPECT_EQ(rows_.line(), Rows::Line::NotSignedIn);
  EXPECT_EQ(rows_.notice(), "Not signed in. Open the Skeldrin window to sign in with GitHub.");
  EXPECT_EQ(rows_.title(), "");

  breakVault();
  load();
  EXPECT_EQ(rows_.line(), Rows::Line::LookupFailed);
  EXPECT_EQ(rows_.notice(), github_->daemonAccountErrorText());
  EXPECT_FALSE(rows_.notice().isEmpty());
}

TEST_F(AccountRows, SigningOutAsksFirstAndAFailureKeepsTheAccountUntilALaterSignOutWorks) {
  api_.SetUser(testsupport::FakeGitHub::User{.login = "octo", .scopes = "repo"});
  storeToken();
  load();
  ASSERT_EQ(rows_.line(), Rows::Line::Account);
  EXPECT_EQ(rows_.confirmMessage(),
            "This removes the GitHub token from your keyring. Runners stop registering with "
            "GitHub until you sign in again.");

  // Cancelling changes nothing and calls nothing.
  QSignalSpy checks(&setup_, &SetupMonitor::setupChanged);
  rows_.askToSignOut();
  rows_.cancelSignOut();
  EXPECT_FALSE(rows_.confirmSignOut());
  EXPECT_EQ(testing::contentsOf(*vault_).githubToken, QString("ghp_vault"));

  // The token cannot be removed: the account stays, the store's message below it, no check.
  std::unique_ptr<SecretVault> good = std::move(vault_);
  breakVault();
  signOut();
  EXPECT_EQ(rows_.line(), Rows::Line::Account);
  EXPECT_TRUE(rows_.signOutError().startsWith("Couldn't remove the GitHub token: "))
      << rows_.signOutError().toStdString();
  EXPECT_EQ(checks.count(), 0);

  vault_ = std::move(good);
  signOut();
  EXPECT_EQ(rows_.signOutError(), "");
  EXPECT_EQ(rows_.line(), Rows::Line::NotSignedIn);
  EXPECT_EQ(testing::contentsOf(*vault_).githubToken, std::nullopt);
  EXPECT_EQ(checks.count(), 1) << "the setup is checked again after a sign-out";
}

// The sentences that name where the token is ask the vault once it is prepared: a keyring that
// refuses the first write has sent the secrets to the file before any token is saved.
TEST(SecretsPlaceOf, IsWhereThePreparedVaultKeepsTheSecrets) {
  const testsupport::TempDir tmp{"secrets-place"};
  const QString file = QString::fromStdString((tmp / "vault.json").string());
  for (const bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "a keyring that refuses" : "a keyring that takes the item");
    auto keychain = std::make_shared<testing::FakeKeychain>();
    keychain->denyWrite = refuses;
    SecretVault vault(VaultStorage::keychain(QStringLiteral("com.skeldrin.vault.test"), file),
                      keychain);
    EXPECT_EQ(QCoro::waitFor(secretsPlaceOf(&vault)),
              refuses ? SecretsPlace::file : SecretsPlace::keyring);
  }
  SecretVault fileOnly(VaultStorage::fileOnly(file), std::make_shared<testing::FakeKeychain>());
  EXPECT_EQ(QCoro::waitFor(secretsPlaceOf(&fileOnly)), SecretsPlace::file);
}

TEST(AccountRowsText, TheConfirmationNamesWhereTheTokenIs) {
  EXPECT_EQ(Rows::confirmMessage(SecretsPlace::file),
            "This removes the GitHub token from Skeldrin's secrets file. Runners stop registering "
            "with GitHub until you sign in again.");
}

// ---- the GitHub card

TEST(GitHubCardText, CapacityLineTokenChoicesButtonAndFooter) {
  EXPECT_EQ(Section::capacityLine(RunnerCapacity(6, QStringLiteral("memory"), false)),
            "This computer can run up to 6 runners, limited by memory.");
  EXPECT_EQ(Section::capacityLine(RunnerCapacity(1, std::nullopt, false)),
            "This computer can run up to 1 runner.");

  EXPECT_EQ(Section::tokenModes(false), (std::vector<Mode>{Mode::githubCLI, Mode::paste}));
  EXPECT_EQ(Section::tokenModes(true),
            (std::vector<Mode>{Mode::githubCLI, Mode::paste, Mode::existing}));

  const struct {
    Mode mode;
    SecretsPlace place;
    QString title;
    QString help;
  } helps[] = {
      {Mode::githubCLI, SecretsPlace::keyring, "Use GitHub CLI login",
       "The GitHub CLI login (gh auth login)."},
      {Mode::paste, SecretsPlace::file, "Paste a token",
       "Needs admin access to the repository or org runners."},
      {Mode::existing, SecretsPlace::keyring, "Keep saved token",
       "The token already in your keyring."},
      {Mode::existing, SecretsPlace::file, "Keep saved token",
       "The token already in Skeldrin's secrets file."},
  };
  for (const auto& h : helps) {
    EXPECT_EQ(Section::tokenTitle(h.mode), h.title);
    EXPECT_EQ(Section::tokenHelp(h.mode, h.place), h.help);
  }

  EXPECT_EQ(Section::buttonTitle(true, true), "Setting Up\u2026");
  EXPECT_EQ(Section::buttonTitle(false, true), "Save & Restart");
  EXPECT_EQ(Section::buttonTitle(false, false), "Connect & Start");

  const QString kept = "Runners register using this account's token, kept in your keyring.";
  const QString blocker = "Pick a repository or organization to continue";
  EXPECT_EQ(Section::footer(false, std::nullopt, SecretsPlace::keyring), kept);
  EXPECT_EQ(Section::footer(false, blocker, SecretsPlace::keyring), kept + "\n" + blocker + ".");
  EXPECT_EQ(Section::footer(true, QStringLiteral("Setting up\u2026"), SecretsPlace::keyring), kept);
  EXPECT_EQ(Section::footer(false, std::nullopt, SecretsPlace::file),
            "Runners register using this account's token, kept in Skeldrin's secrets file.");
}

TEST_F(Fleet, TheCardFillsEmptyTargetsFromTheConfigurationAndOffersTheThirdTokenChoice) {
  Section& card = section();
  EXPECT_EQ(card.targetsSummary(), "None");
  EXPECT_FALSE(card.hasTargets());
  EXPECT_EQ(card.targetsTooltip(), "");
  EXPECT_EQ(card.tokenModeRows().size(), 2u);
  EXPECT_EQ(card.buttonTitle(), "Connect & Start");
  EXPECT_FALSE(card.canConnect());
  EXPECT_EQ(card.buttonTooltip(), "Pick a repository or organization to continue");
  EXPECT_EQ(card.footer(),
            "Runners register using this account's token, kept in your keyring.\nPick a "
            "repository or organization to continue.");

  writeConfig(R"({"pools":[{"targets":["acme/web","org:acme"]}]})");
  QCoro::waitFor(setup_.refreshSetup());
  card.appear();
  EXPECT_EQ(card.targetsSummary(), "acme/web, org:acme");
  EXPECT_EQ(card.targetsTooltip(), "acme/web\norg:acme");
  EXPECT_EQ(card.buttonTitle(), "Save & Restart");
  ASSERT_EQ(card.tokenModeRows().size(), 3u);
  EXPECT_EQ(card.tokenModeRows()[2].title, "Keep saved token");
  EXPECT_TRUE(card.canConnect());
  EXPECT_EQ(card.buttonTooltip(), "Save the configuration and (re)start the daemon");

  // Targets the user already has stay.
  service().setTargets({QStringLiteral("acme/api")});
  card.appear();
  EXPECT_EQ(card.targetsSummary(), "acme/api");
}

TEST_F(Fleet, TheCountIsLoweredToTheCapacityButNeverRaised) {
  Section& card = section();
  // Nothing measured yet: the estimate for 16 GiB.
  EXPECT_EQ(card.maxSlots(), 3);
  EXPECT_EQ(card.capacityLine(), "This computer can run up to 3 runners, limited by memory.");

  service().setSize(4);
  answer(R"({"capacity":{"maxSlots":2,"limitedBy":"memory"}})");
  poll();
  EXPECT_EQ(service().size(), 4) << "only a shown card holds the count";
  card.appear();
  EXPECT_EQ(service().size(), 2);
  // The plan measured here comes in, but the running daemon's report wins.
  ASSERT_TRUE(eventually([&] { return service().plannedCapacity().has_value(); }));
  EXPECT_EQ(card.maxSlots(), 2);

  answer(R"({"capacity":{"maxSlots":6,"limitedBy":"memory"}})");
  poll();
  EXPECT_EQ(card.maxSlots(), 6);
  EXPECT_EQ(card.capacityLine(), "This computer can run up to 6 runners, limited by memory.");
  EXPECT_EQ(service().size(), 2);

  answer(R"({"capacity":{"maxSlots":1}})");
  poll();
  EXPECT_EQ(service().size(), 1);
  EXPECT_EQ(card.capacityLine(), "This computer can run up to 1 runner.");

  // Without the daemon's report the plan measured by the daemon program counts.
  answer("{}");
  poll();
  EXPECT_EQ(card.capacityLine(), "This computer can run up to 3 runners, limited by disk.");
}

TEST_F(Fleet, ConnectingWritesTheConfigurationAndStartsTheService) {
  systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
  daemon_.answer("setup", 0, "Wrote ~/.skeldrin/config.json\n");
  Section& card = section();
  service().setTargets({QStringLiteral("acme/web")});
  QSignalSpy finished(&card, &Section::connectFinished);
  card.connectService();
  EXPECT_TRUE(card.isWorking());
  EXPECT_EQ(card.buttonTitle(), "Setting Up\u2026");
  EXPECT_FALSE(card.canConnect());
  ASSERT_TRUE(eventually([&] { return finished.count() == 1; }));
  EXPECT_TRUE(card.succeeded());
  EXPECT_TRUE(card.showsSuccess()) << service().errorText().toStdString();
  EXPECT_FALSE(card.isWorking());
  const auto calls = daemon_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find("setup --target acme/web"), std::string::npos) << calls.back();
  EXPECT_EQ(calls.back().find("--force"), std::string::npos) << "no configuration to replace";

  // With a configuration the run replaces it; the notice hides while it runs.
  writeConfig(R"({"pools":[{"target":"acme/web"}]})");
  card.connectService();
  EXPECT_FALSE(card.showsSuccess());
  ASSERT_TRUE(eventually([&] { return finished.count() == 2; }));
  EXPECT_NE(daemon_.calls().back().find("--force"), std::string::npos);
  EXPECT_TRUE(card.showsSuccess());
}

// A daemon configured beyond what the card shows. The card starts from its count and labels,
// and "Save & Restart" to change a label (the real daemon program's setup) keeps the count and
// every setting the card does not show.
TEST_F(Fleet, SaveAndRestartChangesOnlyWhatTheCardChanged) {
  const testsupport::process::ScopedEnv isolated("SKELDRIN_ISOLATED_STORE", "1");
  program_ = QStringLiteral(SKELDRIN_BINARY);
  github_.SetUser(testsupport::FakeGitHub::User{.login = "octo"});
  github_.SetRepo("acme/api", {.isPrivate = true});
  github_.SetRepo("acme/web", {.isPrivate = true});
  systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
  // Small slots, so this computer takes the two whatever it is.
  writeConfig(
      R"({"listen":"127.0.0.1:18825","dataDir":")" + (home_ / "runner-data").string() +
      R"(","namePrefix":"buildbox","adminToken":")" + std::string(43, 'k') +
      R"(","pollIntervalSeconds":30,"offlineGraceSeconds":300,)"
      R"("pools":[{"targets":["acme/api","acme/web"],"size":2,"labels":["gpu"]}],)"
      R"("lanDashboard":false,"bonjour":false,"capacity":{"memoryPerSlotGB":0.25,)"
      R"("reservedMemoryGB":0,"diskPerSlotGB":0.5,"reservedDiskGB":0,"perfCoresPerSlot":1}})");
  const fs::path path = home_ / ".skeldrin/config.json";
  auto before = config::Decode(testing_service::readText(path), path);
  ASSERT_TRUE(before) << before.error().Text();
  QCoro::waitFor(setup_.refreshSetup());

  Section& card = section();
  card.appear();
  EXPECT_EQ(service().targets(), (QStringList{"acme/api", "acme/web"}));
  EXPECT_EQ(service().size(), 2) << "the estimate here is " << card.maxSlots();
  EXPECT_EQ(service().labels(), "gpu");
  ASSERT_TRUE(eventually([&] { return service().plannedCapacity().has_value(); }));
  EXPECT_EQ(service().size(), 2);

  service().setLabels(QStringLiteral("gpu,big"));
  ASSERT_NO_FATAL_FAILURE(saveWithGoodToken(card));
  ASSERT_TRUE(card.succeeded()) << service().errorText().toStdString();

  auto after = config::Decode(testing_service::readText(path), path);
  ASSERT_TRUE(after) << after.error().Text();
  struct Setting {
    const char* name;
    std::function<std::string(const config::Config&)> value;
  };
  auto tri = [](const std::optional<bool>& v) -> std::string {
    return v ? (*v ? "true" : "false") : "absent";
  };
  const Setting settings[] = {
      {"listen", [](const config::Config& c) { return c.Listen; }},
      {"dataDir", [](const config::Config& c) { return c.DataDir; }},
      {"namePrefix", [](const config::Config& c) { return c.NamePrefix; }},
      {"adminToken", [](const config::Config& c) { return c.AdminToken; }},
      {"pollIntervalSeconds",
       [](const config::Config& c) { return std::to_string(c.PollSeconds); }},
      {"offlineGraceSeconds",
       [](const config::Config& c) { return std::to_string(c.OfflineGrace); }},
      {"lanDashboard", [&](const config::Config& c) { return tri(c.LANDashboard); }},
      {"bonjour", [&](const config::Config& c) { return tri(c.Bonjour); }},
      {"capacity",
       [](const config::Config& c) { return std::string(c.Capacity ? "kept" : "dropped"); }},
      {"targets",
       [](const config::Config& c) {
         std::string out;
         for (const auto& t : c.Pools.at(0).Targets)
           out += t + " ";
         return out;
       }},
      {"size", [](const config::Config& c) { return std::to_string(c.Pools.at(0).Size); }},
  };
  ASSERT_EQ(after->Pools.size(), 1u);
  for (const Setting& s : settings)
    EXPECT_EQ(s.value(*after), s.value(*before)) << s.name;
  EXPECT_EQ(after->Capacity, before->Capacity);
  EXPECT_EQ(static_cast<const std::vector<std::string>&>(after->Pools[0].Labels),
            (std::vector<std::string>{"gpu", "big"}));
}

// What the card shows saved is what the file holds: labels cleared in the card become the
// default label, and a count that needs no overcommit turns an earlier overcommit off.
TEST_F(Fleet, SaveAndRestartClearsWhatTheCardCleared) {
  const testsupport::process::ScopedEnv isolated("SKELDRIN_ISOLATED_STORE", "1");
  program_ = QStringLiteral(SKELDRIN_BINARY);
  github_.SetUser(testsupport::FakeGitHub::User{.login = "octo"});
  github_.SetRepo("acme/api", {.isPrivate = true});
  systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
  writeConfig(R"({"pools":[{"targets":["acme/api"],"size":2,"labels":["fast","gpu"]}],)"
              R"("capacity":{"memoryPerSlotGB":0.25,"reservedMemoryGB":0,"diskPerSlotGB":0.5,)"
              R"("reservedDiskGB":0,"perfCoresPerSlot":1,"overcommit":true}})");
  QCoro::waitFor(setup_.refreshSetup());

  Section& card = section();
  card.appear();
  EXPECT_EQ(service().labels(), "fast,gpu");
  ASSERT_TRUE(eventually([&] { return service().plannedCapacity().has_value(); }));
  EXPECT_EQ(service().size(), 2);
  EXPECT_FALSE(service().needsOvercommit());

  service().setLabels(QStringLiteral(" "));
  ASSERT_NO_FATAL_FAILURE(saveWithGoodToken(card));
  ASSERT_TRUE(card.succeeded()) << service().errorText().toStdString();

  const fs::path path = home_ / ".skeldrin/config.json";
  auto after = config::Load(path);
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_EQ(after->Pools.size(), 1u);
  EXPECT_EQ(static_cast<const std::vector<std::string>&>(after->Pools[0].Labels),
            (std::vector<std::string>{"skeldrin"}));
  EXPECT_FALSE(after->Overcommit());
  EXPECT_EQ(after->Capacity->MemoryPerSlotGB, 0.25) << "the rest of the budget stays";
}

// setup's advice for a token without the permissions is for its command line; in the app the
// way to a new token is signing in again.
TEST_F(Fleet, ASetupErrorAdvisesTheAppsWayToANewToken) {
  const testsupport::process::ScopedEnv isolated("SKELDRIN_ISOLATED_STORE", "1");
  program_ = QStringLiteral(SKELDRIN_BINARY);
  github_.SetUser(testsupport::FakeGitHub::User{.login = "octo"});
  github_.SetRepo("acme/api", {.isPrivate = true});
  github_.ScriptAlways(testsupport::FakeGitHub::Route::ListRunners,
                       testsupport::FakeGitHub::Reply::Error(403, "Resource not accessible"),
                       "acme/api");
  Section& card = section();
  service().setTargets({QStringLiteral("acme/api")});
  service().setSize(1);
  ASSERT_NO_FATAL_FAILURE(saveWithGoodToken(card));
  EXPECT_FALSE(card.succeeded());
  const QString error = service().errorText();
  EXPECT_TRUE(error.contains("HTTP 403")) << error.toStdString();
  EXPECT_TRUE(
      error.contains("\nSign in to GitHub again with a token that has these permissions.\n"))
      << error.toStdString();
  // What setup kept comes last: nothing of a failed setup is written.
  EXPECT_TRUE(
      error.endsWith("No config was written; the token given was not stored, and any "
                     "stored before is kept."))
      << error.toStdString();
  EXPECT_FALSE(error.contains("--token-stdin")) << error.toStdString();
}

TEST_F(Fleet, ARefusedPastedTokenStopsBeforeSetupAndAFailedSetupMarksItsTarget) {
  github_.SetUser(testsupport::FakeGitHub::User{.login = "octo"});
  Section& card = section();
  card.setHasAccountRows(false);
  service().setTargets({QStringLiteral("acme/web"), QStringLiteral("acme/api")});
  service().setTokenMode(Mode::paste);
  EXPECT_TRUE(card.showsTokenChoice());
  EXPECT_TRUE(card.showsPastedToken());
  EXPECT_EQ(card.tokenHelp(), "Needs admin access to the repository or org runners.");
  EXPECT_EQ(card.buttonTooltip(), "Paste a GitHub token to continue");

  QSignalSpy finished(&card, &Section::connectFinished);
  service().setPastedToken(QStringLiteral("ghp_bad"));
  card.connectService();
  ASSERT_TRUE(eventually([&] { return finished.count() == 1; }));
  EXPECT_FALSE(card.succeeded());
  EXPECT_FALSE(card.showsSuccess());
  EXPECT_TRUE(card.showsResult());
  EXPECT_EQ(service().errorText(),
            "GitHub didn't accept this token. Check that it's complete and not expired.");
  for (const std::string& call : daemon_.calls())
    EXPECT_EQ(call.find("setup"), std::string::npos) << "setup ran with a refused token";

  daemon_.answer("setup", 1, "", "skeldrin: target acme/web: registration token: HTTP 404\n");
  service().setPastedToken(QStringLiteral("ghp_good"));
  card.connectService();
  ASSERT_TRUE(eventually([&] { return finished.count() == 2; }));
  EXPECT_FALSE(card.showsSuccess());
  ASSERT_EQ(card.problemRows().size(), 1u) << service().errorText().toStdString();
  EXPECT_EQ(card.problemRows()[0].target, "acme/web");
  // The line names its target, so it stands alone.
  EXPECT_TRUE(card.problemRows()[0].text.endsWith(
      "skeldrin: target acme/web: registration token: HTTP 404"))
      << card.problemRows()[0].text.toStdString();

  // A repeated target blocks the button; its own problem stands in place of the setup's error,
  // which names the same target in another case.
  service().setTargets({QStringLiteral("acme/web"), QStringLiteral("Acme/Web")});
  ASSERT_EQ(card.problemRows().size(), 1u);
  EXPECT_EQ(card.problemRows()[0].text, "Acme/Web: Listed twice.");
  EXPECT_FALSE(card.canConnect());
}

// ---- the tab's other sections

// Every control of the tab that ends the service (Restart, Save & Restart, Stop & Uninstall)
// passes the gate: with jobs running the gate asks, naming them; Cancel ends nothing, ending them
// now acts at once, waiting acts once the daemon counts none and gives the fleet back. With no
// job running each acts unasked.
TEST_F(Fleet, EveryEndingOfTheServiceWithJobsRunningAsksFirst) {
  auto clock = std::make_shared<testing::FakeClock>(QDateTime::currentDateTimeUtc());
  IdleRestart idle(
      {.daemon = jobs_, .restarter = std::make_shared<testing::FakeRestarter>(), .clock = clock});
  serveWithTheWait(idle);
  Tab& t = tab();
  Section& card = section();
  struct Press {
    const char* name;
    std::function<void()> press;
    // What the ending leaves in the systemctl calls or the login item.
    std::function<int()> count;
    const char* nowTitle;
    const char* whenIdleTitle;
  };
  const auto restarts = [&] {
    const auto calls = systemctl_.calls();
    return int(
        std::count(calls.begin(), calls.end(), "--user restart com.skeldrin.daemon.service"));
  };
  const auto stops = [&] {
    std::ifstream in(home_ / "calls");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      n += line == "login item: unregister";
    return n;
  };
  const Press presses[] = {
      {"Restart", [&] { t.install(); }, restarts, "End 2 Jobs & Restart Now", "Restart When Idle"},
      {"Save & Restart",
       [&] {
         service().setTokenMode(Mode::existing);
         card.connectService();
       },
       restarts, "End 2 Jobs & Restart Now", "Restart When Idle"},
      {"Stop & Uninstall",
       [&] {
         item_->state = DaemonAgentState::enabled;
         t.uninstall();
       },
       stops, "End 2 Jobs & Stop Now", "Stop When Idle"},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(p.name);
    const int before = p.count();
    jobs_->counts.answers = {2};
    p.press();
    ASSERT_TRUE(eventually([&] { return gate_.asking(); }));
    EXPECT_EQ(gate_.title(), "2 jobs are running");
    EXPECT_EQ(gate_.nowTitle(), p.nowTitle);
    EXPECT_EQ(gate_.whenIdleTitle(), p.whenIdleTitle);
    gate_.cancel();
    ASSERT_TRUE(eventually([&] { return !service().isWorking(); }));
    EXPECT_EQ(p.count(), before) << "cancelled, yet ended";

    p.press();
    ASSERT_TRUE(eventually([&] { return gate_.asking(); }));
    gate_.endNow();
    ASSERT_TRUE(eventually([&] { return p.count() == before + 1 && !service().isWorking(); }));
    EXPECT_FALSE(jobs_->calls.contains(u"drain"_qs));

    // The gate's count, then the wait's: two, two, none.
    item_->state = DaemonAgentState::enabled;
    jobs_->counts.answers = {2, 2, 2, 0};
    p.press();
    ASSERT_TRUE(eventually([&] { return gate_.asking(); }));
    gate_.waitUntilIdle();
    ASSERT_TRUE(eventually([&] { return p.count() == before + 2 && !service().isWorking(); }));
    EXPECT_TRUE(
        eventually([&] { return !idle.isWaiting() && jobs_->calls.contains(u"resume"_qs); }));
    EXPECT_EQ(jobs_->calls.mid(jobs_->calls.indexOf(u"drain"_qs)),
              (QStringList{"drain", "mode", "count", "mode", "count", "mode", "count", "resume"}));
    jobs_->calls.clear();

    // Idle: at once, unasked.
    item_->state = DaemonAgentState::enabled;
    jobs_->counts.answers = {0};
    p.press();
    ASSERT_TRUE(eventually([&] { return p.count() == before + 3 && !service().isWorking(); }));
    EXPECT_FALSE(gate_.asking());
    EXPECT_FALSE(jobs_->calls.contains(u"drain"_qs));
    jobs_->calls.clear();
  }
}

// Settings saved while the restart waits for the jobs are said once: by the wait's own notice
// while it waits, and as not applied by the card that saved them once the wait is cancelled with
// the service unrestarted, with no success and nothing saying a restart comes.
TEST_F(Fleet, UnappliedSettingsAreSaidOnceWhetherARestartWaitsOrNot) {
  // The wait polls on the real clock: it stays waiting while the test looks.
  IdleRestart idle({.daemon = jobs_,
                    .restarter = std::make_shared<testing::FakeRestarter>(),
                    .clock = std::make_shared<SystemGateClock>()});
  serveWithTheWait(idle);
  Section& card = section();
  EXPECT_EQ(card.unappliedNotice(), "");

  jobs_->counts.answers = {2};
  service().setTokenMode(Mode::existing);
  card.connectService();
  ASSERT_TRUE(eventually([&] { return gate_.asking(); }));
  gate_.waitUntilIdle();
  ASSERT_TRUE(eventually([&] { return idle.isWaiting() && service().settingsUnapplied(); }));
  EXPECT_EQ(card.unappliedNotice(), "") << "the waiting restart's notice says it";
  EXPECT_FALSE(card.showsSuccess());

  idle.cancel();
  ASSERT_TRUE(eventually([&] { return !idle.isWaiting(); }));
  const QString unapplied =
      "Saved settings are not applied yet: the background service runs with the ones it "
      "started with until it restarts.";
  EXPECT_EQ(card.unappliedNotice(), unapplied);
  EXPECT_FALSE(card.showsSuccess()) << "the service was not restarted with the settings";
  EXPECT_FALSE(service().outputText().contains("restarts once"))
      << service().outputText().toStdString();
}

TEST(FleetTabText, StatusTableAddressesAndInstallLabel) {
  const struct {
    BackgroundServiceStatus status;
    QString text;
    ThemeColor tone;
  } statuses[] = {
      {BackgroundServiceStatus::running, "Running", ThemeColor::Idle},
      {BackgroundServiceStatus::loaded, "Loaded", ThemeColor::Idle},
      {BackgroundServiceStatus::inactive, "Stopped", ThemeColor::Faint},
      {BackgroundServiceStatus::failed, "Failed", ThemeColor::Error},
      {BackgroundServiceStatus::stopped, "Not installed", ThemeColor::Faint},
      {BackgroundServiceStatus::needsApproval, "Waiting for approval in systemd",
       ThemeColor::Warning},
      {BackgroundServiceStatus::missingFromApp, "Missing from this copy of Skeldrin",
       ThemeColor::Error},
      {BackgroundServiceStatus::unknown, "Unknown", ThemeColor::Warning},
  };
  for (const auto& s : statuses) {
    EXPECT_EQ(Tab::statusText(s.status), s.text);
    EXPECT_EQ(Tab::statusTone(s.status), s.tone);
  }

  const struct {
    std::vector<QString> lanURLs;
    std::optional<QString> other;
  } addresses[] = {
      {{}, std::nullopt},
      {{"http://mini.local:8825/"}, std::nullopt},
      {{"http://mini.local:8825/", "http://192.168.1.20:8825/"}, "Also 192.168.1.20:8825/"},
      {{"http://mini.local:8825/", "http://10.0.0.2:8825/", "https://mini.example:8825/"},
       "Also 10.0.0.2:8825/ \u00B7 https://mini.example:8825/"},
  };
  for (const auto& a : addresses)
    EXPECT_EQ(Tab::otherAddresses(a.lanURLs), a.other);
  EXPECT_EQ(Tab::otherAddresses({"http://mini.local:8825/"}, QUrl("http://127.0.0.1:8825")),
            "On this computer: http://127.0.0.1:8825");

  EXPECT_EQ(Tab::installTitle(std::nullopt), "Install & Start");
  EXPECT_EQ(Tab::installTitle(false), "Install & Start");
  EXPECT_EQ(Tab::installTitle(true), "Restart");

  EXPECT_EQ(Tab::abbreviatingHome("/home/ann/Skeldrin/bin/skeldrin", "/home/ann"),
            "~/Skeldrin/bin/skeldrin");
  EXPECT_EQ(Tab::abbreviatingHome("/home/annie/skeldrin", "/home/ann"), "/home/annie/skeldrin");
  EXPECT_EQ(Tab::abbreviatingHome("/opt/skeldrin", "/home/ann"), "/opt/skeldrin");
}

TEST_F(Fleet, TheLANRowFollowsTheDaemon) {
  Tab& t = tab();
  EXPECT_EQ(t.lanAddress(), "Skeldrin isn't reachable");
  EXPECT_EQ(t.otherAddresses(), "");
  EXPECT_EQ(t.dashboardURL(), serverURL());
  // Before any daemon answers neither the dashboard nor its QR code can open, and the tab says
  // why.
  EXPECT_FALSE(t.canOpenDashboard());
  EXPECT_EQ(t.dashboardProblem(), "Waiting for the daemon at " + serverURL() + "\u2026");
  t.openDashboard();
  EXPECT_TRUE(opened_.isEmpty());

  answer(R"({"dashboardURL":"http://mini.local:8825/","lanURLs":["http://mini.local:8825/",)"
         R"("http://192.168.1.20:8825/"]})");
  poll();
  EXPECT_EQ(t.lanAddress(), "http://mini.local:8825/");
  // The name may need an mDNS resolver: the address the app polls opens here.
  EXPECT_EQ(t.otherAddresses(), "Also 192.168.1.20:8825/ \u00B7 On this computer: " + serverURL());
  EXPECT_TRUE(t.canOpenDashboard());
  EXPECT_EQ(t.dashboardProblem(), "");

  t.openDashboard();
  EXPECT_EQ(opened_, QList<QUrl>{QUrl(serverURL())});
}

// The port another computer uses is the one the daemon's config serves on, read as the tab
// comes up.
TEST_F(Fleet, TheWatchFooterNamesThePortTheConfigServes) {
  const struct {
    const char* config;  // nullptr: no file
    const char* port;
  } cases[] = {
      {nullptr, ":8825."},
      {R"({"listen": "0.0.0.0:9001"})", ":9001."},
      {R"({"listen": "[::]:9002", "lanDashboard": false})", ":9002."},
      {R"({"listen": "nonsense"})", ":8825."},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(home_ / ".skeldrin/config.json", ec);
    if (c.config) writeConfig(c.config);
    tab_.reset();
    Tab& t = tab();
    t.appear();
    EXPECT_TRUE(eventually([&] { return t.watchFooter().contains(QString::fromUtf8(c.port)); }))
        << (c.config ? c.config : "(none)") << ": " << t.watchFooter().toStdString();
  }
}

TEST_F(Fleet, OpeningTheLogsTellsWhyNot) {
  Tab& t = tab();
  EXPECT_EQ(Tab::logsPath(), QDir::homePath() + "/.skeldrin/logs");
  EXPECT_EQ(Tab::logsDetail(), "~/.skeldrin/logs");
  t.openLogs();
  EXPECT_EQ(t.openError(), "No logs yet. They appear once the background service has started.");
  EXPECT_TRUE(opened_.isEmpty());

  fs::create_directories(home_ / ".skeldrin/logs");
  opens_ = false;
  t.openLogs();
  EXPECT_EQ(t.openError(), "The file manager could not open " + Tab::logsPath() + ".");
  opens_ = true;
  t.openLogs();
  EXPECT_EQ(t.openError(), "");
  EXPECT_EQ(opened_.last(), QUrl::fromLocalFile(Tab::logsPath()));
}

TEST_F(Fleet, TheDaemonAddressIsSavedTrimmedAndABadOneKeepsTheOldAddress) {
  Tab& t = tab();
  t.appear();
  EXPECT_EQ(t.draft(), fleet_->baseURL().toString());

  t.setDraft(QStringLiteral("127.0.0.1:9999"));
  t.save();
  EXPECT_EQ(t.urlError(), "Invalid daemon URL: 127.0.0.1:9999");
  EXPECT_EQ(fleet_->baseURL(), QUrl(serverURL()));

  t.setDraft("  http://127.0.0.1:9998  ");
  t.save();
  EXPECT_EQ(t.urlError(), "");
  EXPECT_EQ(fleet_->baseURL(), QUrl("http://127.0.0.1:9998"));
  EXPECT_TRUE(defaults_.value(pref::daemonURLUserSet));

  t.resetToDefault();
  EXPECT_EQ(t.draft(), "http://127.0.0.1:8825");
  EXPECT_EQ(fleet_->baseURL(), QUrl("http://127.0.0.1:8825"));
  EXPECT_EQ(defaults_.find(pref::daemonURL), QString("http://127.0.0.1:8825"));
}

TEST_F(Fleet, TheServiceRowsFollowTheUnitAndWaitForItsApproval) {
  systemctl_.answer("show", 0, "LoadState=not-found\nUnitFileState=\n");
  item_->state = DaemonAgentState::requiresApproval;
  // The user approves while the tab waits between its second and third look.
  onSleep_ = [this] {
    if (sleeps_ != 2) return;
    item_->state = DaemonAgentState::enabled;
    systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
  };
  Tab& t = tab();
  EXPECT_EQ(t.binaryPath(), kDaemon);
  EXPECT_EQ(t.installTitle(), "Install & Start");
  QStringList seen;
  QObject::connect(&t, &Tab::changed, [&] { seen << t.statusText(); });
  t.appear();
  ASSERT_TRUE(eventually([&] { return t.statusText() == "Loaded"; }))
      << seen.join(", ").toStdString();
  EXPECT_TRUE(seen.contains("Waiting for approval in systemd"));
  EXPECT_EQ(sleeps_, 2);
  EXPECT_FALSE(t.showsApproval());
  EXPECT_EQ(t.statusTone(), ThemeColor::Idle);
  EXPECT_EQ(t.installTitle(), "Restart");

  t.uninstall();
  EXPECT_TRUE(t.isWorking());
  ASSERT_TRUE(eventually([&] { return !t.isWorking(); }));
  EXPECT_TRUE(t.showsResult());
  EXPECT_FALSE(service().outputText().isEmpty());
}

// An installed service that does not run is said to be stopped or failed, with why, and Start
// is offered: it asks systemd to run the unit again.
TEST_F(Fleet, AStoppedOrFailedServiceIsSaidWithWhyAndStartRunsItAgain) {
  item_->state = DaemonAgentState::enabled;
  const std::string loaded = "LoadState=loaded\nUnitFileState=linked\n";
  writeText(home_ / ".skeldrin/logs/skeldrin.err.log",
            "skeldrin: listen tcp 127.0.0.1:8825: bind: address already in use\n");
  systemctl_.answer("show", 0, loaded + "ActiveState=inactive\nSubState=dead\nResult=success\n");
  Tab& t = tab();
  t.appear();
  ASSERT_TRUE(eventually([&] { return t.statusText() == "Stopped"; }))
      << t.statusText().toStdString();
  EXPECT_EQ(t.statusTone(), ThemeColor::Faint);
  EXPECT_EQ(t.installTitle(), "Start");
  EXPECT_EQ(t.stateNotice(),
            "The background service is stopped, so no runner takes jobs. Start runs it again.");
  EXPECT_FALSE(t.stateNoticeIsError());

  // Between the starts of a daemon that keeps failing: failed, with its exit and last line.
  systemctl_.answer("show", 0,
                    loaded +
                        "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
                        "ExecMainStatus=1\n");
  t.refresh();
  ASSERT_TRUE(eventually([&] { return t.statusText() == "Failed"; }))
      << t.statusText().toStdString();
  EXPECT_EQ(t.statusTone(), ThemeColor::Error);
  EXPECT_EQ(t.installTitle(), "Start");
  EXPECT_TRUE(t.stateNoticeIsError());
  EXPECT_EQ(t.stateNotice(),
            "The background service failed (exit code 1: skeldrin: listen tcp 127.0.0.1:8825: "
            "bind: address already in use), so no runner takes jobs. Start runs it again once "
            "the cause is mended.");

  // Start: systemd runs the unit again, and the tab says it runs.
  systemctl_.onCall("restart", "printf '" + loaded +
                                   "ActiveState=active\\nSubState=running\\nResult=success\\n' "
                                   "> \"$d/show.out\"");
  t.install();
  ASSERT_TRUE(eventually([&] { return !t.isWorking() && t.statusText() == "Running"; }))
      << t.statusText().toStdString();
  const auto calls = systemctl_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "--user restart com.skeldrin.daemon.service"),
            calls.end());
  EXPECT_EQ(t.stateNotice(), "");
  EXPECT_EQ(t.installTitle(), "Restart");
  EXPECT_EQ(t.statusTone(), ThemeColor::Idle);
}

// Without systemd's user manager the card shows the ways out the first steps show, not
// systemctl's failure, and its buttons are off: they would change nothing.
TEST_F(Fleet, WithoutTheUserManagerTheServiceCardSaysTheWaysOutAndOffersNothing) {
  systemctl_.answer("show", 1, "", "Failed to connect to bus: No medium found\n");
  Tab& t = tab();
  t.appear();
  ASSERT_TRUE(eventually([&] { return t.serviceProblem() != ""; }));
  const QString ways =
      DaemonServiceError::noUserManager(QStringLiteral("Failed to connect to bus: No medium found"))
          .description();
  EXPECT_EQ(t.serviceProblem(), ways);
  EXPECT_FALSE(t.canChangeService());
  EXPECT_TRUE(t.showsResult());
  EXPECT_EQ(service().errorText(), ways);
  EXPECT_FALSE(service().errorText().contains("systemctl"));

  const auto before = systemctl_.calls().size();
  t.install();
  t.uninstall();
  EXPECT_FALSE(t.isWorking());
  EXPECT_EQ(systemctl_.calls().size(), before);
  EXPECT_FALSE(fs::exists(home_ / "calls")) << "the login item was not asked";

  // Once systemd answers, the buttons are back.
  systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
  t.refresh();
  ASSERT_TRUE(eventually([&] { return t.canChangeService(); }));
  EXPECT_EQ(t.serviceProblem(), "");
}

// Without systemd's user manager the GitHub card's Save & Restart is off too, with the whole
// reason under it once; pressing it (or Return) runs nothing and adds no second copy.
TEST_F(Fleet, WithoutTheUserManagerSaveAndRestartIsOffAndSaysWhyOnce) {
  systemctl_.answer("show", 1, "", "Failed to connect to bus: No medium found\n");
  writeConfig(R"({"pools":[{"target":"acme/web"}]})");
  QCoro::waitFor(service().refreshLoaded());
  Section& card = section();
  service().setTargets({QStringLiteral("acme/web")});
  service().setTokenMode(Mode::paste);
  service().setPastedToken(QStringLiteral("ghp_good"));
  const QString ways =
      DaemonServiceError::noUserManager(QStringLiteral("Failed to connect to bus: No medium found"))
          .description();
  EXPECT_FALSE(card.canConnect());
  EXPECT_EQ(card.buttonTooltip(), ways);
  EXPECT_EQ(card.footer(),
            "Runners register using this account's token, kept in your keyring.\n" + ways);

  const auto before = daemon_.calls().size();
  for (int i = 0; i < 2; ++i)
    card.connectService();
  QCoreApplication::processEvents();
  EXPECT_FALSE(card.isWorking());
  EXPECT_EQ(daemon_.calls().size(), before) << "nothing was run";
  EXPECT_EQ(service().errorText(), ways);
  EXPECT_EQ(card.footer().count(ways), 1);
}

// The wait polls the login item until the user approves; a tab that is hidden or gone must not
// keep it polling.
TEST(FleetTabApproval, HidingOrDestroyingTheTabStopsItsApprovalWait) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "hidden");
    testing_setup::ScriptedService service;
    auto tab = std::make_unique<Tab>();
    tab->setService(service.model.get());
    EXPECT_FALSE(tab->isWaitingForApproval());
    tab->appear();
    ASSERT_TRUE(eventually([&] { return service.pollsStarted == 1; }));
    EXPECT_TRUE(tab->showsApproval());
    EXPECT_TRUE(tab->isWaitingForApproval());

    if (destroy) {
      tab.reset();
    } else {
      tab->disappear();
      EXPECT_FALSE(tab->isWaitingForApproval());
    }
    // The poll in progress ends without an approval: a wait still running would poll again at
    // once.
    service.held = false;
    ASSERT_TRUE(eventually([&] { return service.pollsEnded == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(service.pollsStarted, 1);
    if (destroy) continue;

    // Shown again, it waits again; and the approval ends the wait.
    service.held = true;
    tab->appear();
    ASSERT_TRUE(eventually([&] { return service.pollsStarted == 2; }));
    EXPECT_TRUE(tab->isWaitingForApproval());
    service.item->state = DaemonAgentState::enabled;
    service.held = false;
    ASSERT_TRUE(eventually([&] { return !tab->isWaitingForApproval(); }));
    EXPECT_FALSE(tab->showsApproval());
    EXPECT_EQ(tab->statusText(), "Loaded");
  }
}

// ---- the tab on screen, by the keyboard alone

// The settings window opened on the Fleet tab as the app opens it, over the fixture's models and
// a GitHub sign-in whose token the vault in the test's home holds.
class FleetTabWindow : public Fleet {
 protected:
  void SetUp() override {
    Fleet::SetUp();
    github_.SetUser(testsupport::FakeGitHub::User{.login = "octo", .scopes = "repo"});
    testing::updateOk(vault_, [](VaultContents& c) {
      c.githubToken = QStringLiteral("ghp_good");
      c.githubLogin = QStringLiteral("octo");
    });
    GitHubConnectionModel::Parts parts;
    const QUrl apiURL(QString::fromStdString(github_.URL()));
    parts.api = [apiURL](const QString& token) { return GitHubAPI(token, apiURL); };
    parts.locateCLI = [] { return std::optional<QString>(); };
    parts.runner = std::make_shared<SystemProcessRunner>();
    parts.vault = [this]() -> QCoro::Task<SecretVault*> { co_return &vault_; };
    parts.isolationReason = [] { return std::optional<QString>(); };
    signIn_ = std::make_unique<GitHubConnectionModel>(&catalog_, std::move(parts));
    // Once per process: the scene graph keeps its first choice.
    static const bool software = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)software;
  }
  void TearDown() override {
    windows_.reset();
    AppEnvironment::install({});
    signIn_.reset();
    Fleet::TearDown();
  }

  void open() {
    installUiKit(engine_);
    windows_ = std::make_unique<WindowManager>(&engine_, WindowManager::appWindows());
    AppEnvironment::install({.fleet = fleet_.get(),
                             .service = &service(),
                             .github = signIn_.get(),
                             .windows = windows_.get(),
                             .preferences = &defaults_,
                             .appearance = &appearance_});
    defaults_.set(pref::settingsTab, QStringLiteral("fleet"));
    windows_->open("settings");
    window_ = windows_->window("settings");
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_, 20000));
  }

  QQuickItem* item(const QString& name) const {
    QQuickItem* found = testing_shell::findItem(window_->contentItem(), name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
  bool shows(const QString& name) const {
    QQuickItem* found = testing_shell::findItem(window_->contentItem(), name);
    return found != nullptr && found->isVisible();
  }
  // How many items of the name are on screen.
  static int countShown(QQuickItem* at, const QString& name) {
    if (!at->isVisible()) return 0;
    int count = at->objectName() == name ? 1 : 0;
    for (QQuickItem* child : at->childItems())
      count += countShown(child, name);
    return count;
  }
  // The named control that has the keyboard (a field's input is named by its frame).
  QString focused() const {
    for (QQuickItem* at = window_->activeFocusItem(); at != nullptr; at = at->parentItem())
      if (!at->objectName().isEmpty()) return at->objectName();
    return {};
  }
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    testing_shell::press(window_, key, modifiers);
  }
  // Tab until the control has the keyboard, and not further than once around the page.
  ::testing::AssertionResult tabTo(const QString& name) {
    QStringList passed;
    for (int i = 0; i < 40; ++i) {
      if (focused() == name) return ::testing::AssertionSuccess();
      press(Qt::Key_Tab);
      passed << focused();
    }
    return ::testing::AssertionFailure()
           << "Tab never reached " << name.toStdString() << ": " << passed.join(", ").toStdString();
  }
  // The item lies whole within the window.
  bool inSight(QQuickItem* at) const {
    const QRectF box = at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
    return box.top() >= 0 && box.bottom() <= window_->height();
  }

  SecretVault vault_{
      VaultStorage::fileOnly(QString::fromStdString((home_ / "data/vault.json").string())),
      std::make_shared<SecretServiceKeychain>()};
  GitHubRepoPrefetcher catalog_{
      [](QString, std::shared_ptr<GitHubHTTPCache>) -> QCoro::Task<GitHubRepoPrefetcher::Outcome> {
        co_return GitHubCatalog();
      },
      std::make_shared<GitHubHTTPCache>()};
  std::unique_ptr<GitHubConnectionModel> signIn_;
  Appearance appearance_{&defaults_, nullptr, Theme::instance()};
  QQmlApplicationEngine engine_;
  std::unique_ptr<WindowManager> windows_;
  QQuickWindow* window_ = nullptr;
};

TEST_F(FleetTabWindow, TheTabIsDrivenByTheKeyboardAlone) {
  systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
  daemon_.answer("setup", 0, "Wrote ~/.skeldrin/config.json\n");
  // A daemon answers, so the dashboard's buttons can run.
  poll();
  open();
  EXPECT_EQ(window_->title(), "Fleet");
  ASSERT_TRUE(eventually([&] { return shows("accountRow"); }))
      << item("accountNotice")->property("text").toString().toStdString();
  ASSERT_TRUE(eventually([&] { return service().plannedCapacity().has_value(); }));

  // Tab visits the page's controls top to bottom, each scrolled into sight; the button that
  // cannot run yet (no targets) is passed over.
  const QStringList stops{"signOutButton",  "editTargets",      "runnerCount",    "labels",
                          "refreshService", "uninstallService", "installService", "daemonURL",
                          "saveURL",        "resetURL",         "showQR",         "openLogs",
                          "openDashboard"};
  for (const QString& stop : stops) {
    ASSERT_TRUE(tabTo(stop));
    EXPECT_TRUE(inSight(window_->activeFocusItem())) << stop.toStdString();
  }
  EXPECT_FALSE(item("connect")->isEnabled());

  // Space on "Edit…" opens the target sheet; the keyboard picks a target and presses Done.
  ASSERT_TRUE(tabTo("editTargets"));
  press(Qt::Key_Space);
  QPointer<QQuickWindow> sheet = windows_->window("target-picker");
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 20000));
  EXPECT_EQ(sheet->transientParent(), window_);
  auto* search = sheet->findChild<QQuickItem*>("repoSearch");
  ASSERT_TRUE(eventually([&] { return search != nullptr && search->hasActiveFocus(); }));
  auto* manual =
      sheet->findChild<QQuickItem*>("manualTarget")->property("input").value<QQuickItem*>();
  for (int i = 0; i < 6 && !manual->hasActiveFocus(); ++i)
    testing_shell::press(sheet, Qt::Key_Tab);
  ASSERT_TRUE(manual->hasActiveFocus());
  testing_shell::typeText(sheet, "acme/web");
  testing_shell::press(sheet, Qt::Key_Return);
  auto* done = sheet->findChild<QQuickItem*>("done");
  for (int i = 0; i < 4 && !done->hasActiveFocus(); ++i)
    testing_shell::press(sheet, Qt::Key_Tab);
  ASSERT_TRUE(done->hasActiveFocus());
  testing_shell::press(sheet, Qt::Key_Space);
  ASSERT_TRUE(eventually([&] { return sheet == nullptr; }));
  EXPECT_EQ(service().targets(), QStringList{"acme/web"});
  EXPECT_EQ(item("targetsSummary")->property("text").toString(), "acme/web");
  // The sheet hands the keyboard back to the window it was opened from.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_, 20000));

  // The runner count from its menu: Space opens it on the current count, Down and Return choose.
  const qint64 before = service().size();
  ASSERT_LT(before, 3);
  ASSERT_TRUE(tabTo("runnerCount"));
  press(Qt::Key_Space);
  auto* menu = item("runnerCount")->property("menu").value<QObject*>();
  ASSERT_TRUE(eventually([&] { return menu->property("opened").toBool(); }));
  press(Qt::Key_Down);
  press(Qt::Key_Return);
  ASSERT_TRUE(eventually([&] { return !menu->property("visible").toBool(); }));
  EXPECT_EQ(service().size(), before + 1);
  EXPECT_EQ(focused(), "runnerCount") << "the keyboard stays on the picker";

  // Typed labels land in the form; the button, now able to run, sets up with Space. The prompt
  // gives labels a Linux runner may carry.
  ASSERT_TRUE(tabTo("labels"));
  EXPECT_EQ(item("labels")->property("prompt").toString(), "e.g. gpu, arm64");
  testing_shell::typeText(window_, "gpu");
  EXPECT_EQ(service().labels(), "gpu");
  ASSERT_TRUE(tabTo("connect"));
  press(Qt::Key_Space);
  ASSERT_TRUE(eventually([&] { return shows("connected"); }))
      << service().errorText().toStdString();
  EXPECT_NE(daemon_.calls().back().find("--labels gpu"), std::string::npos)
      << daemon_.calls().back();

  // Return in the address field saves it; a bad one says why under the field.
  ASSERT_TRUE(tabTo("daemonURL"));
  press(Qt::Key_A, Qt::ControlModifier);
  testing_shell::typeText(window_, "localhost");
  press(Qt::Key_Return);
  EXPECT_TRUE(shows("urlError"));
  EXPECT_EQ(item("urlError")->property("text").toString(), "Invalid daemon URL: localhost");
  EXPECT_EQ(fleet_->baseURL(), QUrl(serverURL()));

  // "Open in File Manager" before the service ever ran.
  ASSERT_TRUE(tabTo("openLogs"));
  press(Qt::Key_Space);
  EXPECT_TRUE(shows("openError"));
  EXPECT_EQ(item("openError")->property("text").toString(),
            "No logs yet. They appear once the background service has started.");
}

// Signed in with a pasted token, the rows show its account and hide the token choice, which
// still says the GitHub CLI: "Save & Restart" sets up with the account's own token, handed on
// the program's standard input, and the configuration then holds the targets chosen in the tab.
// A failed run says so once, in the card that ran it.
TEST_F(FleetTabWindow, SaveAndRestartSetsUpWithTheShownAccountsOwnToken) {
  const std::string pasted = "ghp_pastedForTheFleetTab42";
  const testsupport::process::ScopedEnv isolated("SKELDRIN_ISOLATED_STORE", "1");
  program_ = QStringLiteral(SKELDRIN_BINARY);
  github_.SetAcceptedTokens({"ghp_good", pasted});
  github_.SetRepo("acme/web", {.isPrivate = true});
  github_.SetRepo("acme/api", {.isPrivate = true});
  systemctl_.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
  writeConfig(R"({"pools":[{"target":"acme/web"}]})");
  ASSERT_TRUE(QCoro::waitFor(signIn_->connectPasted(QString::fromStdString(pasted))));
  ASSERT_EQ(service().tokenMode(), Mode::githubCLI);
  open();
  ASSERT_TRUE(eventually([&] { return item("connect")->property("text") == "Save & Restart"; }));
  EXPECT_FALSE(shows("tokenModes"));

  // A target GitHub does not know fails the run; its error shows in one place.
  service().setSize(1);
  service().setTargets({QStringLiteral("acme/web"), QStringLiteral("acme/gone")});
  ASSERT_TRUE(tabTo("connect"));
  press(Qt::Key_Space);
  ASSERT_TRUE(eventually([&] { return !service().isWorking() && service().error(); }));
  EXPECT_TRUE(eventually([&] { return shows("serviceResultError"); }));
  EXPECT_EQ(countShown(window_->contentItem(), "serviceResultError"), 1)
      << service().errorText().toStdString();

  service().setTargets({QStringLiteral("acme/web"), QStringLiteral("acme/api")});
  ASSERT_TRUE(tabTo("connect"));
  press(Qt::Key_Space);
  ASSERT_TRUE(eventually([&] { return shows("connected"); }))
      << service().errorText().toStdString();
  EXPECT_EQ(countShown(window_->contentItem(), "serviceResultError"), 0);
  std::vector<DaemonCall> setups;
  for (const DaemonCall& call : runner_->calls())
    if (call.arguments.value(0) == "setup") setups.push_back(call);
  ASSERT_EQ(setups.size(), 2u);
  for (const DaemonCall& call : setups) {
    EXPECT_TRUE(call.arguments.contains("--token-stdin")) << call.arguments.join(' ').toStdString();
    EXPECT_FALSE(call.arguments.contains("--token-from-gh"));
    EXPECT_EQ(call.input.trimmed().toStdString(), pasted);
  }
  const std::string config = testing_service::readText(home_ / ".skeldrin/config.json");
  EXPECT_NE(config.find("acme/api"), std::string::npos) << config;
  EXPECT_NE(config.find("acme/web"), std::string::npos) << config;
  EXPECT_EQ(config.find("acme/gone"), std::string::npos) << config;
}

}  // namespace
}  // namespace skeldrin::app::fleetsettings_test
