#include "Skeldrin/shell/appservices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <qcoro/qcorotask.h>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

#include "Skeldrin/shell/appparts.h"
#include "Skeldrin/shell/notifier.h"
#include "Skeldrin/shell/statusobserver.h"
#include "Skeldrin/shell/testing/recordingsink.h"
#include "Skeldrin/shell/testing/services.h"
#include "SkeldrinCore/github/tokenstore.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/vault/admintokens.h"
#include "SkeldrinCore/vault/keychain.h"
#include "SkeldrinCore/vault/secretvault.h"
#include "SkeldrinCore/vault/testing/keychain.h"
#include "internal/fleet/fleet.h"
#include "tests/support/qt/eventually.h"
#include "tests/support/server/standin.h"

namespace skeldrin::app {
namespace {

// The stand-in daemon with a busy and an idle slot and one event.
struct FakeDaemon {
  FakeDaemon() {
    fleet::Status st;
    st.Host = "mini";
    st.StartedAt = base::Time::FromUnixNano(1'797'235'200'000'000'000);  // 2026-12-14T08:00:00Z
    st.Slots = {{.Name = "busy-1", .State = fleet::SlotState::Busy},
                {.Name = "idle-1", .State = fleet::SlotState::Idle}};
    st.Events = {{.Seq = 1, .Kind = fleet::EventKind::JobStarted, .Message = "m"}};
    server.SetStatus(std::move(st));
  }
  int count(const std::string& path) const {
    return server.Count("GET", path) + server.Count("POST", path);
  }

  testsupport::StandInDaemon server;
  bool started = server.Started();
};

class Tokens : public AdminTokenReader {
 public:
  QCoro::Task<Result> read(QUrl url) override {
    asked.push_back(url);
    if (failure) co_return std::unexpected(*failure);
    // A copy (GCC 12: process/pool.h).
    std::optional<QString> answer = token;
    co_return answer;
  }
  std::optional<QString> token;
  std::optional<QString> failure;
  std::vector<QUrl> asked;
};

struct Fixture {
  explicit Fixture(const std::string& url) : defaults(Preferences::InMemory{}, {"Skeldrin"}) {
    defaults.setString(pref::daemonURL.key, QString::fromStdString(url));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
    services = std::make_unique<FleetActions>(fleet.get(), tokens, [] { return noon; });
  }
  static inline const QDateTime noon = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
  Preferences defaults;
  std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
  std::unique_ptr<FleetModel> fleet;
  std::unique_ptr<FleetActions> services;
};

TEST(AppServicesActionsTest, PauseAndResumeReportOneNoteAndPollOnce) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Fixture f(daemon.server.URL());
  FleetActions& s = *f.services;
  QSignalSpy changing(&s, &FleetActions::isChangingModeChanged);

  QCoro::waitFor(s.drain());
  EXPECT_EQ(s.mode(), DaemonMode::draining);
  EXPECT_EQ(s.lastAction(),
            (ActionNote{"Pausing: busy runners finish their current job, then stop.", false,
                        Fixture::noon}));
  EXPECT_EQ(changing.count(), 2) << "true during the call, false after the poll";
  EXPECT_FALSE(s.isChangingMode());
  EXPECT_EQ(daemon.count("/api/status"), 1);

  QCoro::waitFor(s.resume());
  EXPECT_EQ(s.mode(), DaemonMode::active);
  EXPECT_EQ(s.noteText(), "Resumed: runners register again and pick up jobs.");

  daemon.server.Script("POST", "/api/resume", {202, R"({"ok":true,"mode":"drained"})"});
  QCoro::waitFor(s.resume());
  EXPECT_TRUE(s.noteIsError());
  EXPECT_TRUE(s.noteText().startsWith("Unexpected response from daemon: "))
      << s.noteText().toStdString();
  EXPECT_NE(s.mode(), DaemonMode::drained) << "a refused change's answer is not taken";

  s.dismissNote();
  EXPECT_FALSE(s.hasNote());
}

// A pause's or a resume's note goes once the daemon reports the mode it announced and the note
// has been up long enough to read; a note that announces no mode stays until dismissed.
TEST(AppServicesActionsTest, AModesNoteGoesOnceTheModeIsReached) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.server.URL()));
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  enum class Action { drain, resume, recycle };
  const struct {
    Action action;
    const char* reported;
    qint64 secondsLater;
    bool stays;
  } cases[] = {
      {Action::drain, "draining", 600, true},  // busy runners are still finishing
      {Action::drain, "drained", 2, true},     // reached, but just now
      {Action::drain, "drained", 10, false},
      {Action::resume, "active", 2, true},
      {Action::resume, "active", 10, false},
      {Action::resume, "drained", 600, true},  // not the mode it announced
      {Action::recycle, "active", 600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reported) + " " + std::to_string(c.secondsLater) + "s later");
    QDateTime now = Fixture::noon;
    FleetActions actions(&fleet, nullptr, [&now] { return now; });
    switch (c.action) {
      case Action::drain:
        QCoro::waitFor(actions.drain());
        break;
      case Action::resume:
        QCoro::waitFor(actions.resume());
        break;
      case Action::recycle:
        EXPECT_EQ(QCoro::waitFor(actions.recycle("idle-1", false)), std::nullopt);
        break;
    }
    ASSERT_TRUE(actions.hasNote());
    ASSERT_FALSE(actions.noteIsError()) << actions.noteText().toStdString();
    now = now.addSecs(c.secondsLater);
    Status status;
    status.modeText = QString::fromLatin1(c.reported);
    actions.takeMode(status);
    EXPECT_EQ(actions.hasNote(), c.stays);
  }
}

TEST(AppServicesActionsTest, AStoppedDaemon) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Fixture f(daemon.server.URL());
  FleetActions& s = *f.services;
  QCoro::waitFor(s.refreshMode());
  EXPECT_EQ(s.mode(), DaemonMode::active);
  daemon.server.Stop();

  QCoro::waitFor(s.drain());
  EXPECT_TRUE(s.noteIsError());
  EXPECT_TRUE(s.noteText().startsWith("Daemon unreachable: ")) << s.noteText().toStdString();
  EXPECT_EQ(s.mode(), DaemonMode::active);
  EXPECT_FALSE(s.isChangingMode());

  QCoro::waitFor(s.refreshMode());
  EXPECT_TRUE(s.modeErrorText().startsWith("Daemon unreachable: "));
  EXPECT_EQ(s.mode(), DaemonMode::active);
}

TEST(AppServicesActionsTest, Recycle) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Fixture f(daemon.server.URL());
  FleetActions& s = *f.services;

  EXPECT_EQ(QCoro::waitFor(s.recycle("busy-1", false)),
            QString("recycle busy-1 (job \"\"): slot is running a job; retry with force=1 to kill "
                    "it anyway"));
  EXPECT_FALSE(s.hasNote()) << "the page asks before forcing";
  EXPECT_EQ(daemon.count("/api/status"), 0);

  EXPECT_EQ(QCoro::waitFor(s.recycle("busy-1", true)), std::nullopt);
  EXPECT_EQ(s.noteText(), "Recycling busy-1: it registers a fresh runner in a few seconds.");
  EXPECT_FALSE(s.noteIsError());
  EXPECT_EQ(daemon.count("/api/status"), 1);

  EXPECT_EQ(QCoro::waitFor(s.recycle("gone-7", false)), std::nullopt);
  EXPECT_TRUE(s.noteIsError());
  EXPECT_TRUE(s.noteText().startsWith("Recycle gone-7: Not found: ")) << s.noteText().toStdString();
}

TEST(AppServicesActionsTest, TheClientFollowsTheAddressAndItsAdminToken) {
  FakeDaemon first, second;
  ASSERT_TRUE(first.started && second.started);
  second.server.JudgeAsFromAnotherComputer("s3cret");
  Fixture f(first.server.URL());
  FleetActions& s = *f.services;

  QCoro::waitFor(s.drain());
  EXPECT_EQ(s.mode(), DaemonMode::draining);
  ASSERT_EQ(f.tokens->asked.size(), 1u);
  s.client();
  EXPECT_EQ(f.tokens->asked.size(), 1u) << "the client is kept while the address stays";

  ASSERT_TRUE(f.fleet->setBaseURL(QString::fromStdString(second.server.URL())));
  QCoro::waitFor(s.drain());
  EXPECT_TRUE(s.noteText().startsWith("Not allowed: ")) << s.noteText().toStdString();
  f.tokens->token = "s3cret";
  QCoro::waitFor(s.drain());
  EXPECT_TRUE(s.noteText().startsWith("Not allowed: ")) << "the cached client still has none";
  s.clearClient();
  QCoro::waitFor(s.drain());
  EXPECT_EQ(s.noteText(), "Pausing: busy runners finish their current job, then stop.");

  f.tokens->failure = "Couldn't read the admin token: the keyring is locked";
  s.clearClient();
  s.client();
  EXPECT_EQ(s.noteText(), "Admin token for " + QString::fromStdString(second.server.URL()) +
                              ": Couldn't read the admin token: the keyring is locked");
  EXPECT_TRUE(s.noteIsError());
}

TEST(AppServicesActionsTest, AStoredAdminTokenReachesTheNextRequest) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  daemon.server.JudgeAsFromAnotherComputer("s3cret-admin");
  QTemporaryDir dir;
  SecretVault vault(VaultStorage::fileOnly(dir.filePath("vault.json")),
                    std::make_shared<SecretServiceKeychain>());
  const AdminTokenStore store(&vault);
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.server.URL()));
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  FleetActions actions(&fleet, std::make_shared<VaultAdminTokens>(store));

  QCoro::waitFor(actions.drain());
  EXPECT_TRUE(actions.noteText().startsWith("Not allowed: ")) << actions.noteText().toStdString();
  ASSERT_TRUE(QCoro::waitFor(storeAdminToken(store, &actions, " s3cret-admin\n", fleet.baseURL())));
  QCoro::waitFor(actions.drain());
  EXPECT_EQ(actions.noteText(), "Pausing: busy runners finish their current job, then stop.");

  // A wrong token replaces the right one for the next request too.
  ASSERT_TRUE(QCoro::waitFor(storeAdminToken(store, &actions, "wrong", fleet.baseURL())));
  QCoro::waitFor(actions.resume());
  EXPECT_TRUE(actions.noteText().startsWith("Not allowed: ")) << actions.noteText().toStdString();
}

// The admin token comes from the keyring on the vault's thread: the window never waits for the
// Secret Service, and the token still reaches the request.
TEST(AppServicesActionsTest, TheAdminTokenIsReadOffTheGUIThread) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  daemon.server.JudgeAsFromAnotherComputer("s3cret-admin");
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  defaults.setString(pref::daemonURL.key, QString::fromStdString(daemon.server.URL()));
  FleetModel fleet(defaults, nullptr, BuildFlavor::developer);
  auto keychain = std::make_shared<testing::FakeKeychain>();
  VaultContents stored;
  stored.adminTokens[AdminTokenStore::keyOf(fleet.baseURL())] = "s3cret-admin";
  keychain->set(stored.encoded());
  QTemporaryDir dir;
  SecretVault vault(
      VaultStorage::keychain(QStringLiteral("com.skeldrin.vault.test"), dir.filePath("vault.json")),
      keychain);
  FleetActions actions(&fleet, std::make_shared<VaultAdminTokens>(AdminTokenStore(&vault)));

  QCoro::waitFor(actions.drain());
  EXPECT_EQ(actions.noteText(), "Pausing: busy runners finish their current job, then stop.");
  EXPECT_GT(keychain->reads, 0);
  EXPECT_FALSE(keychain->calledOnMainThread());
}

// The setup side: checks, token stickiness, targets, status observation, first run.
class SetupFixture {
 public:
  explicit SetupFixture(const std::string& daemonURL, QString configText = {})
      : defaults(Preferences::InMemory{}, {"Skeldrin"}) {
    defaults.setString(pref::daemonURL.key, QString::fromStdString(daemonURL));
    fleet = std::make_unique<FleetModel>(defaults, nullptr, BuildFlavor::developer);
    history = *HistoryStore::inMemory(100);
    configPath = dir.path() + "/config.json";
    if (!configText.isNull()) writeConfig(configText);
  }
  void writeConfig(const QString& text) {
    QFile f(configPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
  }
  testing_shell::MadeServices& make() {
    SetupMonitor::Parts parts;
    parts.fleet = fleet.get();
    parts.clock = [this] { return now; };
    parts.defaults = &defaults;
    parts.configPath = configPath;
    parts.readToken = [this]() -> QCoro::Task<std::expected<std::optional<QString>, QString>> {
      ++tokenReads;
      // A copy (GCC 12: process/pool.h).
      auto answer = token;
      co_return answer;
    };
    parts.hasSessionToken = [this] { return sessionToken; };
    parts.serviceLoaded = [this] { return loaded; };
    parts.refreshServiceLoaded = []() -> QCoro::Task<> { co_return; };
    parts.detectGitHub = [this](bool preferDaemon) -> QCoro::Task<> {
      detections.push_back(preferDaemon);
      co_return;
    };
    services = std::make_unique<testing_shell::MadeServices>(
        std::move(parts), nullptr, [this](const QString& reason) { rejections << reason; });
    observer =
        std::make_unique<StatusObserver>(StatusObserver::Parts{.fleet = fleet.get(),
                                                               .notifier = &notifier,
                                                               .defaults = &defaults,
                                                               .history = history.get(),
                                                               .actions = &services->actions});
    return *services;
  }

  QTemporaryDir dir;
  QString configPath;
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
  Preferences defaults;
  std::unique_ptr<FleetModel> fleet;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<testing_shell::RecordingSink> sink =
      std::make_shared<testing_shell::RecordingSink>();
  FleetNotifier notifier{sink};
  std::expected<std::optional<QString>, QString> token = std::unexpected(QString("locked"));
  bool sessionToken = false;
  std::optional<bool> loaded;
  int tokenReads = 0;
  std::vector<bool> detections;
  QStringList rejections;
  std::unique_ptr<testing_shell::MadeServices> services;
  std::unique_ptr<StatusObserver> observer;
};

TEST(AppServicesSetupTest, ChecksReadTokenTargetsAndTheClock) {
  SetupFixture f("http://127.0.0.1:1",
                 R"({"pools":[{"target":" acme/web "},{"target":"org:acme"}]})");
  testing_shell::MadeServices& s = f.make();
  EXPECT_EQ(s.setup.hasDaemonToken(), std::nullopt);
  EXPECT_EQ(s.setup.setupState().kind, SetupState::Kind::checking);

  // An unreadable vault at first: no token. Still unreadable: still none.
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_EQ(s.setup.hasDaemonToken(), false);
  EXPECT_EQ(s.setup.configuredTargets(), (QStringList{"acme/web", "org:acme"}));
  EXPECT_EQ(s.setup.configuredTarget(), QString("acme/web"));
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_EQ(s.setup.hasDaemonToken(), false);

  // Found once, a later failure keeps it.
  f.token = std::optional<QString>("ghp_x");
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_EQ(s.setup.hasDaemonToken(), true);
  f.token = std::unexpected(QString("locked"));
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_EQ(s.setup.hasDaemonToken(), true);
  f.token = std::optional<QString>();
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_EQ(s.setup.hasDaemonToken(), false);

  // No target in the file, then no file.
  f.writeConfig(R"({"pools":[]})");
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_TRUE(s.setup.configuredTargets().isEmpty());
  EXPECT_EQ(s.setup.configuredTarget(), std::nullopt);
  QFile::remove(f.configPath);
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_TRUE(s.setup.configuredTargets().isEmpty());
  // A named pipe in its place holds neither the check nor the GUI thread up.
  ASSERT_EQ(::mkfifo(QFile::encodeName(f.configPath).constData(), 0600), 0);
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_TRUE(s.setup.configuredTargets().isEmpty());
  QFile::remove(f.configPath);

  // The facts' time moves only when a check finishes.
  f.now = f.now.addSecs(30);
  EXPECT_EQ(s.setup.setupFacts().now, f.now.addSecs(-30));
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_EQ(s.setup.setupFacts().now, f.now);
}

TEST(AppServicesSetupTest, LaunchMovesComeFirstAndLeaveTheirNotes) {
  SetupFixture f("http://127.0.0.1:1");
  std::vector<QString> order;
  SetupMonitor::Parts parts;
  parts.clock = [&] { return f.now; };
  parts.migrateSecrets = [&]() -> QCoro::Task<std::optional<QString>> {
    order.push_back("secrets");
    co_return QString(
        "Some old keyring items were left in place and will be retried next "
        "launch: a/y, b/x.");
  };
  parts.migrateLegacyService = [&]() -> QCoro::Task<std::optional<std::pair<QString, bool>>> {
    order.push_back("service");
    co_return std::nullopt;
  };
  parts.followAutostart = [&]() -> QCoro::Task<> {
    order.push_back("autostart");
    co_return;
  };
  parts.reloadVault = [&]() -> QCoro::Task<> {
    order.push_back("check");
    co_return;
  };
  parts.prepareVault = []() -> QCoro::Task<std::optional<QString>> {
    co_return QString("Keyring read failed: the collection is locked");
  };
  testing_shell::MadeServices s(std::move(parts));
  QSignalSpy checked(&s.setup, &SetupMonitor::setupChanged);
  s.setup.startSetupChecks();
  ASSERT_TRUE(checked.count() > 0 || checked.wait(20000));
  EXPECT_EQ(order, (std::vector<QString>{"secrets", "service", "autostart", "check"}));
  EXPECT_TRUE(s.actions.noteIsError());
  EXPECT_EQ(s.actions.noteText(),
            "Some old keyring items were left in place and will be retried next launch: a/y, b/x.");

  EXPECT_EQ(QCoro::waitFor(s.setup.prepareVault()),
            QString("Keyring read failed: the collection is locked"));
  EXPECT_EQ(s.actions.noteText(), "Keyring read failed: the collection is locked");
  EXPECT_TRUE(s.actions.noteIsError());
}

TEST(AppServicesSetupTest, ChecksRepeatUntilTheObjectGoes) {
  int checks = 0;
  SetupMonitor::Parts parts;
  parts.checkInterval = std::chrono::milliseconds(20);
  parts.reloadVault = [&]() -> QCoro::Task<> {
    ++checks;
    co_return;
  };
  auto s = std::make_unique<SetupMonitor>(std::move(parts));
  s->startSetupChecks();
  s->startSetupChecks();
  EXPECT_TRUE(QTest::qWaitFor([&] { return checks >= 3; }, 20000));
  // Nothing waits on a check once the object is gone.
  s.reset();
  const int seen = checks;
  QTest::qWait(100);
  EXPECT_EQ(checks, seen);
}

TEST(AppServicesSetupTest, TheRealVaultBoundIn) {
  QTemporaryDir dir;
  SecretVault vault(VaultStorage::fileOnly(dir.filePath("vault.json")),
                    std::make_shared<SecretServiceKeychain>());
  Preferences defaults(Preferences::InMemory{}, {"Skeldrin"});
  AppModels models;
  models.defaults = &defaults;
  models.vault = &vault;
  SetupMonitor::Parts parts = setupParts(models);
  EXPECT_FALSE(parts.hasSessionToken) << "no connection model given: that duty is left undone";
  EXPECT_FALSE(parts.refreshServiceLoaded);
  testing_shell::MadeServices s(std::move(parts));

  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_EQ(s.setup.hasDaemonToken(), false);
  // The daemon writes a token into the same vault; the next check sees it.
  const GitHubTokenStore store(&vault);
  ASSERT_TRUE(QCoro::waitFor(store.write("ghp_0123456789abcdefghijABCDEFGHIJ012345", "octocat")));
  QCoro::waitFor(s.setup.refreshSetup());
  EXPECT_EQ(s.setup.hasDaemonToken(), true);
  EXPECT_EQ(QCoro::waitFor(s.setup.prepareVault()), std::nullopt);
  EXPECT_FALSE(s.actions.hasNote());
}

TEST(AppServicesSetupTest, OnboardingDetectionRunsUnlessDoneAndConfigured) {
  struct Case {
    bool completed;
    bool config;
    std::vector<bool> detections;
  };
  for (const Case& c : {Case{false, false, {false}}, Case{true, false, {true}},
                        Case{false, true, {false}}, Case{true, true, {}}}) {
    SetupFixture f("http://127.0.0.1:1", c.config ? QString("{}") : QString());
    f.defaults.setOnboardingCompleted(c.completed);
    testing_shell::MadeServices& s = f.make();
    s.setup.startSetupChecks();
    s.setup.startSetupChecks();
    EXPECT_EQ(f.detections, c.detections) << c.completed << c.config;
  }
}

TEST(AppServicesSetupTest, EachStatusIsNotifiedArchivedAndGivesTheMode) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.started);
  SetupFixture f(daemon.server.URL());
  f.defaults.setNotifyFleetProblems(true);
  testing_shell::MadeServices& s = f.make();
  QSignalSpy modes(&s.actions, &FleetActions::modeChanged);

  QCoro::waitFor(f.fleet->refresh());
  fleet::Status st = daemon.server.Status();
  st.Mode = fleet::Mode::Draining;
  st.Summary.Failures = 2;
  st.Events.push_back({.Seq = 2, .Kind = fleet::EventKind::JobStarted, .Message = "m"});
  daemon.server.SetStatus(st);
  QCoro::waitFor(f.fleet->refresh());
  // Both changes are handled, in order, after the event loop turns.
  EXPECT_TRUE(skeldrin::testsupport::eventually(
      [&] { return f.history->eventCountNow().value_or(0) >= 2; }));
  EXPECT_EQ(f.history->eventCountNow(), 2);
  EXPECT_EQ(f.sink->titles, (QStringList{"2 jobs failed on mini"}));
  ASSERT_TRUE(modes.count() > 0 || modes.wait(20000));
  EXPECT_TRUE(
      skeldrin::testsupport::eventually([&] { return s.actions.mode() == DaemonMode::draining; }));
  EXPECT_EQ(s.actions.mode(), DaemonMode::draining);

  // A mode the app does not know is the same error a mode request meets.
  daemon.server.Script("GET", "/api/status", {200, R"({"host":"mini","mode":"sleeping"})"});
  QCoro::waitFor(f.fleet->refresh());
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return s.actions.modeError().has_value(); }));
  EXPECT_EQ(s.actions.modeError(),
            DaemonClient::decodeMode(R"({"mode":"sleeping"})", false).error().description());
  // The mode came with each status: one request a poll.
  QTest::qWait(50);
  EXPECT_EQ(daemon.count("/api/status"), 3);
}

TEST(AppServicesSetupTest, FirstRunNavigation) {
  // A daemon elsewhere: the fleet shows whatever the flow holds; a replay shows the welcome.
  {
    SetupFixture f("http://192.0.2.7:8825");
    testing_shell::MadeServices& s = f.make();
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::main);
    s.sidebar.setSelection(SidebarItem::history);
    s.firstRun.replayIntro();
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::welcome);
    EXPECT_EQ(s.sidebar.selection(), SidebarItem::overview);
    EXPECT_FALSE(s.firstRun.canGoBack());
    s.firstRun.advance();
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::main);
  }
  // On this computer without any token: connect GitHub; the user moves on once signed in.
  {
    SetupFixture f("http://127.0.0.1:1");
    testing_shell::MadeServices& s = f.make();
    f.token = std::optional<QString>();
    QCoro::waitFor(s.setup.refreshSetup());
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::connectGitHub);
    EXPECT_FALSE(s.firstRun.canGoBack());
    s.firstRun.advance();
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::connectGitHub) << "still no sign-in";
    f.sessionToken = true;
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::chooseTarget);
    EXPECT_TRUE(s.firstRun.canGoBack());
    s.firstRun.goBack();
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::connectGitHub);
    s.firstRun.advance();
    s.firstRun.reconnectGitHub("GitHub rejected the token (HTTP 401).");
    EXPECT_EQ(f.rejections, (QStringList{"GitHub rejected the token (HTTP 401)."}));
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::connectGitHub);
  }
  // Redoing the setup on a working computer, through to done and complete.
  {
    SetupFixture f("http://192.0.2.7:8825");
    f.defaults.setOnboardingCompleted(true);
    testing_shell::MadeServices& s = f.make();
    s.firstRun.resetOnboarding();
    EXPECT_TRUE(s.firstRun.isRedoingSetup());
    EXPECT_FALSE(f.defaults.onboardingCompleted());
    EXPECT_EQ(s.setup.setupState(), SetupState::needsRunners("Set up this computer again."));
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::connectGitHub);
    EXPECT_EQ(s.setup.setupNotice(), std::nullopt) << "no notices until onboarding is complete";
    QCoro::waitFor(s.firstRun.runnersStarted());
    EXPECT_FALSE(s.firstRun.isRedoingSetup());
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::done);
    s.firstRun.completeSetup();
    EXPECT_TRUE(f.defaults.onboardingCompleted());
    EXPECT_EQ(s.firstRun.screen(), FirstRunScreen::main);
  }
}

}  // namespace
}  // namespace skeldrin::app
