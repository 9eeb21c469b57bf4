/*
 * Checks the service agent's decisions by their results, the commands issued and the files left
 * behind, with QCoro::waitFor running the coroutines to their end. Plain tables cover the pure
 * functions. Three fixtures cover DaemonAgent and differ in how much is faked: Agent scripts the
 * login item, SharedPath puts the real SystemdUnitAgent over temporary folders, and MovedBundle
 * adds a bundle renamed after it was registered. A FakeSystemctl records the commands in all
 * three, so the order of calls can be compared. State lives in the fixtures' files and fakes, not
 * in the agents, which are built anew from them.
 */
#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/service/testing/ending.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"

namespace skeldrin::app::agent_test {
namespace {

using testing_service::FakeLoginItem;
using testing_service::FakeSystemctl;
using testing_service::readText;
using testing_service::writeText;
using State = DaemonAgentState;
namespace fs = std::filesystem;

// A place checkRunnable accepts as lasting, unlike the /media and /mnt paths used further down. No
// file has to lie there, because the fixtures inject a fileExists that says yes to any path.
const QString kLasting = QStringLiteral("/opt/Skeldrin.app/Contents/Resources/bin/skeldrin");
// legacyInPlace compares the file with this exact text, so another unit at the same path is not
// taken for the standalone one.
const std::string kLegacyUnit = "[Service]\nExecStart=/usr/local/bin/skeldrin serve\n";

// The agent over a scripted login item, the standalone unit as a real file in a temporary unit
// folder, and a fake systemctl that records every call, the login item's among them.
class Agent : public ::testing::Test {
 protected:
  // Each call builds a new agent over the same item_ and unit_, so what one call changes is seen
  // by the next. No HoldsToken is passed: the token counts as held, and takeOver turns on the
  // configuration alone.
  DaemonAgent agent(QString binary = kLasting, std::optional<DaemonVerifier> verifier = {}) const {
    auto runner = std::make_shared<SystemProcessRunner>();
    return DaemonAgent(
        DaemonServiceController(binary, runner, Systemctl(runner), std::move(verifier),
                                [](const QString&) { return true; }),
        item_, LegacyLaunchAgent(QString::fromStdString(unit_.string()), Systemctl(runner)));
  }
  void installLegacy() const { writeText(unit_, kLegacyUnit); }
  // symlink_status does not follow links, so a link at the unit's path does not count as the
  // standalone file, even when it leads to a regular one.
  bool legacyInPlace() const {
    return fs::is_regular_file(fs::symlink_status(unit_)) && readText(unit_) == kLegacyUnit;
  }
  // Looks at the .replaced name as well, so a copy left beside the unit makes the cases that
  // expect it gone fail.
  bool legacyAnywhere() const { return fs::exists(unit_) || fs::exists(aside_); }

  // Members are initialised in the order declared: unit_ and aside_ are built from folder_, and
  // item_ from the calls file of systemctl_. Moving one above what it needs would read an object
  // not yet constructed.
  testsupport::TempDir folder_{"units"};
  fs::path unit_ = folder_ / "com.skeldrin.daemon.service";
  fs::path aside_ = folder_ / "com.skeldrin.daemon.service.replaced";
  FakeSystemctl systemctl_;
  // Writing to the same calls file as systemctl puts both kinds of call in one list, which is what
  // shows that a bootout came before a registration.
  std::shared_ptr<FakeLoginItem> item_ = std::make_shared<FakeLoginItem>(systemctl_.callsFile());
};

// disable --now stops the unit as well as disabling it, so a bootout is one recorded line. The two
// login item strings below are lines of the fake, not systemctl commands.
const std::string kBootout = "--user disable --now com.skeldrin.daemon.service";
const std::string kRestart = "--user restart com.skeldrin.daemon.service";
const std::string kRegister = "login item: register";
const std::string kUnregister = "login item: unregister";

// Whether the app may take over the unit install-service set up, from its facts.
TEST(TakeOverDecision, NeedsATokenAndTheAppsConfiguration) {
  const QString app = QStringLiteral("/home/u/.skeldrin/config.json");
  using K = TakeOver::Kind;
  // An empty want means allowed, since a default TakeOver has that kind and no config. The row
  // with neither a token nor the right configuration expects noToken with an empty config, because
  // decide tests the token first and does not get as far as the unit's path.
  const struct {
    const char* name;
    bool holds;
    std::optional<QString> unit;
    TakeOver want;
  } cases[] = {
      {"the app's configuration and a token", true, app, {}},
      {"the same file spelled otherwise",
       true,
       QStringLiteral("/home/u/./.skeldrin//config.json"),
       {}},
      {"no token", false, app, {K::noToken}},
      {"no token and another configuration", false, QStringLiteral("/etc/s.json"), {K::noToken}},
      {"another configuration",
       true,
       QStringLiteral("/etc/s.json"),
       {K::otherConfig, QStringLiteral("/etc/s.json")}},
      {"a unit that cannot be read", true, std::nullopt, {K::otherConfig}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TakeOver got = TakeOver::decide(c.holds, c.unit, app);
    EXPECT_EQ(got, c.want);
    // Text and refusal go together: the description is empty for an allowed takeover and has words
    // for a refused one.
    EXPECT_EQ(got.description().isEmpty(), got.allowed());
    // A foreign path that is known has to be named to the user. For the unreadable unit config is
    // empty, so there is nothing to look for.
    if (!c.want.config.isEmpty()) {
      EXPECT_TRUE(got.description().contains(c.want.config));
    }
  }
}

// Each row sets a starting state, runs one operation and compares the outcome, the calls in their
// order, the standalone unit's file and the login item's state. Rows with the same start show how
// the operations differ: with an old unit and an enabled item, start records a restart while
// migrate records no call.
TEST_F(Agent, StateTable) {
  enum class Op { start, migrate, stop };
  enum class LegacyAfter { inPlace, gone };
  struct Case {
    const char* name;
    bool legacy;
    State item;
    Op op;
    // Set when the registration is to be refused; the rows that set it expect the login item to
    // stay in its starting state.
    std::optional<LoginItemError> registerError;
    std::vector<std::string> calls;
    LegacyAfter legacyAfter;
    State itemAfter;
    // monostate stands for a start or stop without an error. A migration yields a LegacyMigration
    // in any case, its failures included.
    std::variant<std::monostate, DaemonServiceError, LegacyMigration> outcome{};
  };
  // This code is treated as the generic one: the expected error has the message without a code
  // after it, unlike code 3 in the test after this one.
  const LoginItemError other{1, QStringLiteral("Operation not permitted")};
  // The error codes pick the branches of registerService: 12 is taken as already registered, 11 as
  // denied, 8 as not found, and 1 falls through to registrationFailed. Where the old unit is
  // restored, daemon-reload and enable --now after the refused registration are the work of
  // legacy_.bootstrap. An item waiting for approval is refused without a call when there is no old
  // unit, but with one the swap is tried and registers it anew.
  const Case cases[] = {
      {"old unit, not registered: replaced without a restart",
       true,
       State::notRegistered,
       Op::start,
       std::nullopt,
       {kBootout, kRegister},
       LegacyAfter::gone,
       State::enabled},
      {"old unit, waiting for approval: replaced",
       true,
       State::requiresApproval,
       Op::start,
       std::nullopt,
       {kBootout, kRegister},
       LegacyAfter::gone,
       State::enabled},
      {"old unit, enabled: its file removed, no bootout, restarted",
       true,
       State::enabled,
       Op::start,
       std::nullopt,
       {kRestart},
       LegacyAfter::gone,
       State::enabled},
      {"old unit, enabled: migrated without a restart",
       true,
       State::enabled,
       Op::migrate,
       std::nullopt,
       {},
       LegacyAfter::gone,
       State::enabled,
       LegacyMigration{LegacyMigration::Migrated{State::enabled}}},
      {"old unit, not registered: migrated",
       true,
       State::notRegistered,
       Op::migrate,
       std::nullopt,
       {kBootout, kRegister},
       LegacyAfter::gone,
       State::enabled,
       LegacyMigration{LegacyMigration::Migrated{State::enabled}}},
      {"nothing to migrate",
       false,
       State::notRegistered,
       Op::migrate,
       std::nullopt,
       {},
       LegacyAfter::gone,
       State::notRegistered,
       LegacyMigration{LegacyMigration::NotNeeded{}}},
      {"no old unit, not registered: registered",
       false,
       State::notRegistered,
       Op::start,
       std::nullopt,
       {kRegister},
       LegacyAfter::gone,
       State::enabled},
      {"no old unit, enabled: restarted",
       false,
       State::enabled,
       Op::start,
       std::nullopt,
       {kRestart},
       LegacyAfter::gone,
       State::enabled},
      {"waiting for approval",
       false,
       State::requiresApproval,
       Op::start,
       std::nullopt,
       {},
       LegacyAfter::gone,
       State::requiresApproval,
       DaemonServiceError::requiresApproval()},
      {"missing from the bundle",
       false,
       State::notFound,
       Op::start,
       std::nullopt,
       {},
       LegacyAfter::gone,
       State::notFound,
       DaemonServiceError::agentNotFound()},
      {"missing from the bundle leaves the old unit alone",
       true,
       State::notFound,
       Op::start,
       std::nullopt,
       {},
       LegacyAfter::inPlace,
       State::notFound,
       DaemonServiceError::agentNotFound()},
      {"stop: old unit booted out and removed, item unregistered",
       true,
       State::enabled,
       Op::stop,
       std::nullopt,
       {kBootout, kUnregister},
       LegacyAfter::gone,
       State::notRegistered},
      {"stop: waiting for approval is unregistered",
       false,
       State::requiresApproval,
       Op::stop,
       std::nullopt,
       {kUnregister},
       LegacyAfter::gone,
       State::notRegistered},
      {"stop: nothing registered does nothing",
       false,
       State::notRegistered,
       Op::stop,
       std::nullopt,
       {},
       LegacyAfter::gone,
       State::notRegistered},
      {"stop: not found does nothing",
       false,
       State::notFound,
       Op::stop,
       std::nullopt,
       {},
       LegacyAfter::gone,
       State::notFound},
      {"already registered counts as done",
       false,
       State::notRegistered,
       Op::start,
       LoginItemError{12, QStringLiteral("already")},
       {kRegister},
       LegacyAfter::gone,
       State::notRegistered},
      {"denied: the old unit is removed and not restored",
       true,
       State::notRegistered,
       Op::start,
       LoginItemError{11, QStringLiteral("masked")},
       {kBootout, kRegister},
       LegacyAfter::gone,
       State::notRegistered,
       DaemonServiceError::requiresApproval()},
      {"denied while migrating still migrates",
       true,
       State::notRegistered,
       Op::migrate,
       LoginItemError{11, QStringLiteral("masked")},
       {kBootout, kRegister},
       LegacyAfter::gone,
       State::notRegistered,
       LegacyMigration{LegacyMigration::Migrated{State::requiresApproval}}},
      {"other failure: the old unit is restored",
       true,
       State::notRegistered,
       Op::start,
       other,
       {kBootout, kRegister, "--user daemon-reload",
        "--user enable --now com.skeldrin.daemon.service"},
       LegacyAfter::inPlace,
       State::notRegistered,
       DaemonServiceError::registrationFailed(QStringLiteral("Operation not permitted"))},
      {"not found by code",
       false,
       State::notRegistered,
       Op::start,
       LoginItemError{8, QStringLiteral("no unit")},
       {kRegister},
       LegacyAfter::gone,
       State::notRegistered,
       DaemonServiceError::agentNotFound()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so the files and recorded calls of the row before have to go
    // first. A unit left over would turn a row without an old unit into a takeover, and old calls
    // would be counted with the new.
    fs::remove(unit_);
    fs::remove(aside_);
    fs::remove(systemctl_.callsFile());
    if (c.legacy) installLegacy();
    item_->state = c.item;
    item_->registerError = c.registerError;
    // The state the fake takes on once a registration goes through, which the rows without
    // registerError expect to find afterwards.
    item_->afterRegister = State::enabled;

    // Stays monostate when start or stop succeeds, which equals the default outcome of a row.
    std::variant<std::monostate, DaemonServiceError, LegacyMigration> outcome;
    switch (c.op) {
      case Op::start:
        if (auto r = QCoro::waitFor(agent().start(ServiceEndingForTests::leave())); !r)
          outcome = r.error();
        break;
      case Op::stop:
        if (auto r = QCoro::waitFor(agent().stop(ServiceEndingForTests::leave())); !r)
          outcome = r.error();
        break;
      case Op::migrate:
        outcome = QCoro::waitFor(agent().migrateLegacy(ServiceEndingForTests::leave()));
        break;
    }
    // The variant is compared as a whole, so the kind of outcome has to match as well as its
    // content. EXPECT_TRUE prints no values, hence the description streamed after it.
    EXPECT_TRUE(outcome == c.outcome)
        << (std::holds_alternative<DaemonServiceError>(outcome)
                ? std::get<DaemonServiceError>(outcome).description().toStdString()
                : std::string("other outcome"));
    EXPECT_EQ(systemctl_.calls(), c.calls);
    // Compares two yes-or-no answers, so it catches a unit missing where it should have stayed as
    // well as one that stayed where it should have gone.
    EXPECT_EQ(c.legacyAfter == LegacyAfter::inPlace, legacyInPlace());
    // Not being in place is too weak for gone: a unit with other text or a copy under the
    // .replaced name would pass the check above, so neither path may exist.
    if (c.legacyAfter == LegacyAfter::gone) {
      EXPECT_FALSE(legacyAnywhere());
    }
    EXPECT_EQ(item_->state, c.itemAfter);
  }
}

// A registration refused with a platform's code names it after the message; the generic code
// is none, and a command's exit status in the message is said once.
TEST_F(Agent, ARefusedRegistrationNamesOnlyAPlatformsCode) {
  const struct {
    LoginItemError error;
    QString want;
  } cases[] = {
      {{3, QStringLiteral("Operation not permitted")},
       QStringLiteral("Operation not permitted (code 3)")},
      {{LoginItemError::kFailed,
        QStringLiteral("systemctl --user daemon-reload failed (exit 1): Failed to connect to bus")},
       QStringLiteral("systemctl --user daemon-reload failed (exit 1): Failed to connect to bus")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.toStdString());
    // Set again on each pass so that start reaches registerService; an enabled item would be
    // restarted instead and the scripted error not met.
    item_->state = State::notRegistered;
    item_->registerError = c.error;
    EXPECT_EQ(QCoro::waitFor(agent().start(ServiceEndingForTests::leave())),
              std::unexpected(DaemonServiceError::registrationFailed(c.want)));
  }
}

// The first start leaves the item notRegistered, so the second registers again. This time the
// status read after the registration is requiresApproval, which turns a registration that went
// through into an error.
TEST_F(Agent, RegisteredButStillNotRegisteredCountsAsDone) {
  item_->afterRegister = State::notRegistered;
  EXPECT_TRUE(QCoro::waitFor(agent().start(ServiceEndingForTests::leave())));
  item_->afterRegister = State::requiresApproval;
  EXPECT_EQ(QCoro::waitFor(agent().start(ServiceEndingForTests::leave())),
            std::unexpected(DaemonServiceError::requiresApproval()));
}

// Two failures in a row: the login item refuses the registration, then enable exits with 1 while
// the old service is being restored. The expected text starts with the words description() adds,
// because replaceLegacy builds the joined error from the first one's description and not from its
// bare message.
TEST_F(Agent, FailedRestoreReportsBothFailures) {
  installLegacy();
  item_->registerError = LoginItemError{1, QStringLiteral("Operation not permitted")};
  // Only enable is scripted to fail. The disable of the bootout has to go through, or start would
  // return before it tries to register.
  systemctl_.answer("enable", 1, "", "Failed to enable unit: Access denied\n");
  const auto r = QCoro::waitFor(agent().start(ServiceEndingForTests::leave()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            DaemonServiceError::registrationFailed(QStringLiteral(
                "systemd didn't register Skeldrin's background service: Operation not permitted "
                "Restoring the previous service also failed: systemctl --user enable --now "
                "com.skeldrin.daemon.service failed (exit 1): Failed to enable unit: Access "
                "denied")));
  // The file is back in place, so the next start tries again.
  EXPECT_TRUE(legacyInPlace());
}

// start hands the error back as it is, while migrateLegacy turns the same kind of refusal into
// Failed with the error's description. Since the standalone unit is installed, the empty list of
// calls and the unchanged file at the end show that checkRunnable comes before the bootout.
TEST_F(Agent, RefusesTransientMissingOrUntrustedProgramsBeforeTouchingAnything) {
  installLegacy();
  const auto transient = QCoro::waitFor(
      agent(QStringLiteral("/media/usb/Skeldrin.app/Contents/Resources/bin/skeldrin"))
          .start(ServiceEndingForTests::leave()));
  EXPECT_EQ(transient.error().kind, DaemonServiceError::Kind::notInApplications);
  EXPECT_EQ(QCoro::waitFor(agent(QStringLiteral("/mnt/x/bin/skeldrin"))
                               .migrateLegacy(ServiceEndingForTests::leave())),
            (LegacyMigration{LegacyMigration::Failed{
                DaemonServiceError::notInApplications(QStringLiteral("/mnt/x/bin/skeldrin"))
                    .description()}}));

  // Refuses whatever path it is given. kLasting passes the checks on place and existence, so the
  // verifier alone stops this start, and its unreadable error comes out as untrustedBinary.
  const DaemonVerifier refuse = [](const QString& p) -> std::expected<void, DaemonSignatureError> {
    return std::unexpected(
        DaemonSignatureError{DaemonSignatureError::Kind::unreadable, p, QStringLiteral("gone")});
  };
  EXPECT_EQ(
      QCoro::waitFor(agent(kLasting, refuse).start(ServiceEndingForTests::leave())).error().kind,
      DaemonServiceError::Kind::untrustedBinary);
  EXPECT_TRUE(systemctl_.calls().empty());
  EXPECT_TRUE(legacyInPlace());
}

// stop passes on the message and drops the code, whereas registerService can put a code after it.
TEST_F(Agent, UnregisterFailureCarriesTheMessageAlone) {
  item_->state = State::enabled;
  item_->unregisterError = LoginItemError{1, QStringLiteral("busy")};
  EXPECT_EQ(QCoro::waitFor(agent().stop(ServiceEndingForTests::leave())),
            std::unexpected(DaemonServiceError::registrationFailed(QStringLiteral("busy"))));
}

// The injected sleeps return at once and count themselves, so 600 s of waiting takes no real time
// and the number of sleeps can be checked exactly.
TEST_F(Agent, WaitForApprovalCountsRequestedSleeps) {
  int sleeps = 0;
  const Sleep counting = [&](std::chrono::milliseconds) -> QCoro::Task<bool> {
    ++sleeps;
    co_return true;
  };
  using namespace std::chrono_literals;

  // The first look at the status already finds enabled, so the loop is not entered.
  item_->state = State::enabled;
  EXPECT_EQ(QCoro::waitFor(agent().waitForApproval(2s, 600s, counting)), State::enabled);
  EXPECT_EQ(sleeps, 0);

  item_->state = State::requiresApproval;
  EXPECT_EQ(QCoro::waitFor(agent().waitForApproval(2s, 600s, counting)), State::requiresApproval);
  // elapsed grows by 2 s with each sleep and reaches 600 s after the 300th, which ends the loop
  // although the state is unchanged.
  EXPECT_EQ(sleeps, 300);

  sleeps = 0;
  // With a zero timeout 0 < 0 is false, so the state is reported without a sleep even though
  // approval is pending.
  EXPECT_EQ(QCoro::waitFor(agent().waitForApproval(2s, 0s, counting)), State::requiresApproval);
  EXPECT_EQ(sleeps, 0);

  // The fake reports the upcoming states before state itself: two looks find requiresApproval and
  // lead to a sleep each, the third finds enabled. The count was reset before the zero timeout,
  // which added none, so it ends at 2.
  item_->upcoming = {State::requiresApproval, State::requiresApproval};
  item_->state = State::enabled;
  EXPECT_EQ(QCoro::waitFor(agent().waitForApproval(2s, 600s, counting)), State::enabled);
  EXPECT_EQ(sleeps, 2);

  item_->state = State::requiresApproval;
  const Sleep cancelled = [&](std::chrono::milliseconds) -> QCoro::Task<bool> {
    ++sleeps;
    co_return false;
  };
  sleeps = 0;
  EXPECT_EQ(QCoro::waitFor(agent().waitForApproval(2s, 600s, cancelled)), State::requiresApproval);
  // The first false ends the wait, though the timeout would have allowed 300 sleeps.
  EXPECT_EQ(sleeps, 1);
}

// The first rows set facts against each other to pin the order of the checks: a pending approval
// wins over a failed process, a missing unit over a running one, and an absent loaded over a
// running process. The row with an unknown activity shows that a loaded unit is then called
// loaded, whatever the agent's state says about registration.
TEST(BackgroundServiceStatus, Resolve) {
  using A = ServiceUnitState::Activity;
  struct Case {
    std::optional<State> agent;
    std::optional<bool> loaded;
    A activity;
    BackgroundServiceStatus want;
  };
  const Case cases[] = {
      {State::requiresApproval, true, A::failed, BackgroundServiceStatus::needsApproval},
      {State::notFound, true, A::running, BackgroundServiceStatus::missingFromApp},
      {State::enabled, std::nullopt, A::running, BackgroundServiceStatus::unknown},
      {std::nullopt, false, A::stopped, BackgroundServiceStatus::stopped},
      {State::notRegistered, true, A::unknown, BackgroundServiceStatus::loaded},
      // A loaded unit is said by what its process does.
      {State::enabled, true, A::running, BackgroundServiceStatus::running},
      {State::enabled, true, A::starting, BackgroundServiceStatus::starting},
      {State::enabled, true, A::stopping, BackgroundServiceStatus::stopping},
      {State::enabled, true, A::stopped, BackgroundServiceStatus::inactive},
      {State::enabled, true, A::failed, BackgroundServiceStatus::failed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveBackgroundServiceStatus(c.agent, c.loaded, c.activity), c.want);
  // The title for inactive is checked here because it reads "Stopped", which is easily mistaken
  // for the enumerator stopped.
  EXPECT_EQ(title(BackgroundServiceStatus::running), "Running");
  EXPECT_EQ(title(BackgroundServiceStatus::loaded), "Loaded");
  EXPECT_EQ(title(BackgroundServiceStatus::inactive), "Stopped");
  EXPECT_EQ(title(BackgroundServiceStatus::failed), "Failed");
  EXPECT_EQ(title(BackgroundServiceStatus::needsApproval), "Waiting for approval in systemd");
}

}  // namespace
}  // namespace skeldrin::app::agent_test

namespace skeldrin::app::agent_test {
namespace {

// The app's unit link and the standalone unit share one path: the real unit agent takes the
// place of the standalone unit's file, or gives it back when systemd refuses.
class SharedPath : public ::testing::Test {
 protected:
  // Gives the bundle a unit whose text differs from kLegacyUnit, so a read of the shared path
  // tells which of the two lies there.
  SharedPath() { writeText(bundleUnit_, "[Service]\nExecStart=/opt/x serve --log-files\n"); }

  // Wired like the Agent fixture but for the login item: the SystemdUnitAgent works in folder_,
  // where unit_ lies, so the registration and the bootout of the standalone unit meet at one path.
  DaemonAgent agent() const {
    auto runner = std::make_shared<SystemProcessRunner>();
    return DaemonAgent(
        DaemonServiceController(kLasting, runner, Systemctl(runner), std::nullopt,
                                [](const QString&) { return true; }),
        std::make_shared<SystemdUnitAgent>(QString::fromStdString(bundleUnit_.string()),
                                           QString::fromStdString(folder_.path().string()),
                                           Systemctl(runner)),
        LegacyLaunchAgent(QString::fromStdString(unit_.string()), Systemctl(runner)));
  }

  testsupport::TempDir bundle_{"Skeldrin.app"};
  fs::path bundleUnit_ = bundle_ / "Contents/Library/systemd/com.skeldrin.daemon.service";
  testsupport::TempDir folder_{"units"};
  fs::path unit_ = folder_ / "com.skeldrin.daemon.service";
  FakeSystemctl systemctl_;
};

TEST_F(SharedPath, StartReplacesTheStandaloneUnitByTheLink) {
  writeText(unit_, kLegacyUnit);
  // is-enabled says enabled from the start, yet a standalone file at the path does not count as
  // the app's own registration: the bootout among the expected calls shows that replaceLegacy took
  // the long way.
  systemctl_.answer("is-enabled", 0, "enabled\n");
  ASSERT_TRUE(QCoro::waitFor(agent().start(ServiceEndingForTests::leave())));
  EXPECT_EQ(fs::read_symlink(unit_), bundleUnit_);
  // The whole listing of the folder is compared, so a .replaced copy left beside the link would
  // fail here.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder_.path()), {}),
            std::vector<fs::path>{unit_});
  // The first is-enabled is replaceLegacy's look at the status, the last one the look
  // registerService takes after registering. daemon-reload comes before enable so that systemd
  // knows the link's unit when it is started.
  EXPECT_EQ(systemctl_.calls(),
            (std::vector<std::string>{"--user is-enabled com.skeldrin.daemon.service", kBootout,
                                      "--user daemon-reload",
                                      "--user enable --now com.skeldrin.daemon.service",
                                      "--user is-enabled com.skeldrin.daemon.service"}));
}

// Without systemd's user manager registering fails at its first command, which the error names
// with its exit status once; a platform's code is added only where there is one.
TEST_F(SharedPath, ARegistrationFailureSaysTheExitStatusOnce) {
  // No standalone unit is written in this test, so start goes straight to registerService and no
  // failed restore is added to the text.
  systemctl_.answer("daemon-reload", 1, "", "Failed to connect to bus: No medium found\n");
  const auto r = QCoro::waitFor(agent().start(ServiceEndingForTests::leave()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(),
            "systemd didn't register Skeldrin's background service: systemctl --user "
            "daemon-reload failed (exit 1): Failed to connect to bus: No medium found");
}

// The marker file carries the memory from one call to the next: each systemctl call is a process
// of its own and could not count otherwise. The first enable finds no marker and fails, the second
// finds it and goes through.
TEST_F(SharedPath, RefusedRegistrationPutsTheStandaloneUnitBack) {
  writeText(unit_, kLegacyUnit);
  // The first enable (the link) is refused; the second (the standalone unit) goes through.
  systemctl_.onCall("enable",
                    "if [ ! -f \"$d/refused\" ]; then touch \"$d/refused\"; "
                    "echo 'Failed to enable unit: Access denied' >&2; exit 1; fi");
  const auto r = QCoro::waitFor(agent().start(ServiceEndingForTests::leave()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DaemonServiceError::Kind::registrationFailed);
  EXPECT_TRUE(r.error().description().contains("Access denied"))
      << r.error().description().toStdString();
  // Reading through a link would show its target's text, so that the path is a plain file again is
  // checked apart from its content.
  EXPECT_FALSE(fs::is_symlink(unit_));
  EXPECT_EQ(readText(unit_), kLegacyUnit);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder_.path()), {}),
            std::vector<fs::path>{unit_});
  // Ending on enable --now shows that the old service was started again and not merely its file
  // put back.
  EXPECT_EQ(systemctl_.calls().back(), "--user enable --now com.skeldrin.daemon.service");
}

// The app registered at one place, then moved to a folder with a blank in its name: the
// launch's move, or a start of runners, leaves the unit naming the daemon where the bundle now
// is, and the service runs that daemon.
class MovedBundle : public ::testing::Test {
 protected:
  // Both paths are relative to the bundle, so the same constants serve for the first place and for
  // moved_.
  static constexpr const char* kUnitInBundle =
      "Contents/Library/systemd/com.skeldrin.daemon.service";
  static constexpr const char* kDaemonInBundle = "Contents/Resources/bin/skeldrin";

  // Builds what a move leaves behind: unit and link are made for the first place, then the bundle
  // is renamed. The link now leads nowhere, and ExecStart in the moved unit still names the old
  // place; the takeover has to set both right.
  MovedBundle() {
    const fs::path first = places_ / "first" / "Skeldrin.app";
    // The daemon is a shell script that writes its own path and arguments to the file ran, which
    // later tells which copy was started and how.
    writeText(first / kDaemonInBundle,
              "#!/bin/sh\necho \"$0 $*\" > '" + (places_ / "ran").string() + "'\n");
    fs::permissions(first / kDaemonInBundle, fs::perms::owner_all);
    writeText(first / kUnitInBundle, "[Unit]\nDescription=daemon\n\n[Service]\nExecStart=" +
                                         (first / kDaemonInBundle).string() +
                                         " serve --log-files\nRestart=always\n");
    fs::create_directories(folder_.path());
    fs::create_symlink(first / kUnitInBundle, unit_);
    fs::create_directories(moved_.parent_path());
    fs::rename(first, moved_);
    // systemd: the unit is enabled; enable --now and the restarts run the linked unit's
    // ExecStart, read as systemd reads a quoted word.
    systemctl_.answer("is-enabled", 0, "enabled\n");
    // The unit is read through the link at the moment of the call, so the fake runs whatever the
    // link leads to by then. eval applies the shell's quoting: a quoted path stays one word, while
    // an unquoted "second place" would split in two.
    const std::string run =
        "line=$(sed -n 's/^ExecStart=//p' '" + unit_.string() + "'); eval \"set -- $line\"; \"$@\"";
    for (const char* verb : {"enable", "restart", "try-restart"})
      systemctl_.onCall(verb, run);
  }

  // The controller checks kLasting, while the unit registered is the one inside moved_. The
  // temporary folder therefore plays no part in checkRunnable's test for a lasting place.
  DaemonAgent agent() const {
    auto runner = std::make_shared<SystemProcessRunner>();
    return DaemonAgent(
        DaemonServiceController(kLasting, runner, Systemctl(runner), std::nullopt,
                                [](const QString&) { return true; }),
        std::make_shared<SystemdUnitAgent>(
            QString::fromStdString((moved_ / kUnitInBundle).string()),
            QString::fromStdString(folder_.path().string()), Systemctl(runner)),
        LegacyLaunchAgent(QString::fromStdString(unit_.string()), Systemctl(runner)));
  }

  testsupport::TempDir places_{"places"};
  fs::path moved_ = places_ / "second place" / "Skeldrin.app";
  testsupport::TempDir folder_{"units"};
  fs::path unit_ = folder_ / "com.skeldrin.daemon.service";
  FakeSystemctl systemctl_;
};

// Reaches the takeover by a launch, by a start and by a launch that had to wait, then applies the
// same checks to the link, the unit's text, the daemon that ran and the commands.
TEST_F(MovedBundle, TheUnitFollowsTheBundleAndRunsItsDaemon) {
  struct Case {
    const char* name;
    std::function<void(const DaemonAgent&)> act;
  };
  const Case cases[] = {
      {"the launch",
       [](const DaemonAgent& a) {
         // With atOnce the takeover is complete when the call returns: no note comes back, and the
         // checks after act find the new link.
         ServiceSetupModel::Parts parts;
         parts.endService = ServiceEndingForTests::atOnce();
         ServiceSetupModel model(a, std::move(parts));
         EXPECT_EQ(QCoro::waitFor(model.migrateLegacyService()), std::nullopt)
             << "taken over without a note";
       }},
      {"a start",
       [](const DaemonAgent& a) {
         // ASSERT_TRUE returns from this lambda only, so after a failure here the checks in the
         // loop still run.
         ASSERT_TRUE(QCoro::waitFor(a.start(ServiceEndingForTests::leave())));
       }},
      // The other place's daemon runs a job: the launch leaves it running and takes the service
      // over once the job is done.
      {"the launch during a job",
       [this](const DaemonAgent& a) {
         // whenIdle leaves the postponed work in held, and calling it stands for the jobs having
         // finished. Before that call the daemon must not have run and the link must be the old
         // one; after it the common checks of the loop apply.
         auto held = std::make_shared<std::function<QCoro::Task<std::optional<QString>>()>>();
         ServiceSetupModel::Parts parts;
         parts.endService = ServiceEndingForTests::whenIdle(held);
         ServiceSetupModel model(a, std::move(parts));
         EXPECT_EQ(QCoro::waitFor(model.migrateLegacyService()),
                   std::optional(std::pair(QStringLiteral("This copy of Skeldrin takes the "
                                                          "background service over once its "
                                                          "running jobs finish."),
                                           false)));
         EXPECT_FALSE(fs::exists(places_ / "ran")) << "the job's daemon was restarted";
         // read_symlink gives the stored target without following it, so it works although nothing
         // lies at the old place any more.
         EXPECT_NE(fs::read_symlink(unit_), moved_ / kUnitInBundle);
         ASSERT_TRUE(*held);
         EXPECT_EQ(QCoro::waitFor((*held)()), std::nullopt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DaemonAgent a = agent();
    c.act(a);
    EXPECT_EQ(fs::read_symlink(unit_), moved_ / kUnitInBundle);
    const std::string daemon = (moved_ / kDaemonInBundle).string();
    // The unit inside the bundle has been rewritten: ExecStart names the daemon's new place, in
    // quotes because of the blank, while its arguments and the Restart line after it are kept.
    EXPECT_NE(readText(moved_ / kUnitInBundle)
                  .find("\nExecStart=\"" + daemon + "\" serve --log-files\nRestart=always\n"),
              std::string::npos)
        << readText(moved_ / kUnitInBundle);
    // The script saw its path without the quotes and in one piece, so the blank in the folder's
    // name did not split the command.
    EXPECT_EQ(readText(places_ / "ran"), daemon + " serve --log-files\n");
    const auto calls = systemctl_.calls();
    // try-restart acts only on a unit that is running, so a daemon still up from the other place
    // is swapped for this copy's.
    EXPECT_NE(
        std::find(calls.begin(), calls.end(), "--user try-restart com.skeldrin.daemon.service"),
        calls.end())
        << "the other place's daemon does not keep running";
    // Taken over once: the next launch has nothing to move.
    EXPECT_FALSE(QCoro::waitFor(a.followBundle(ServiceEndingForTests::leave())));

    // Back as it was for the next case.
    fs::remove(places_ / "ran");
    fs::remove(unit_);
    // Old calls would let the next row find a try-restart it did not cause, just as a ran file
    // left over would fail the row that expects the daemon not to have run yet.
    fs::remove(systemctl_.callsFile());
    const fs::path first = places_ / "first" / "Skeldrin.app";
    // The bundle has to be back at the first place before its unit is rewritten with that place's
    // path. The rename at the end then leaves the link leading nowhere again, as the constructor
    // did.
    fs::rename(moved_, first);
    writeText(first / kUnitInBundle, "[Unit]\nDescription=daemon\n\n[Service]\nExecStart=" +
                                         (first / kDaemonInBundle).string() +
                                         " serve --log-files\nRestart=always\n");
    fs::create_symlink(first / kUnitInBundle, unit_);
    fs::rename(first, moved_);
  }
}

}  // namespace
}  // namespace skeldrin::app::agent_test
