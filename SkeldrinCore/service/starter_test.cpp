/*
 * Tests the whole start of runners without a real daemon, systemd or waiting. A scripted process
 * runner answers the setup and systemctl, a fake login item stands for the service, and statuses
 * come from a list while sleeps are only counted. Tests set the script, the login item's state or
 * the gate, run one start to its end, then compare the result with the recorded calls and the
 * numbers of reads and sleeps. Smaller tables cover hasRunner, the bad token rule and the
 * translation of service errors.
 */
#include "SkeldrinCore/service/starter.h"
#include "SkeldrinCore/service/testing/ending.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <deque>

#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"

namespace skeldrin::app::starter_test {
namespace {

using testing_service::FakeLoginItem;
using Out = StartRunnersError::Kind;
using namespace std::chrono_literals;

// ScriptedRunner tells the daemon from systemctl by this exact path, so the controller under test
// must be given the same one.
const QString kDaemon = QStringLiteral("/opt/Skeldrin.app/Contents/Resources/bin/skeldrin");

// Answers the daemon's setup and systemctl's show with scripted results, and the rest of
// systemctl with success.
class ScriptedRunner : public ProcessRunning {
 public:
  // Exit code, standard output and standard error, in that order; tests replace it to make the
  // setup fail.
  ProcessResult setup{0, QStringLiteral("configured\n"), {}};
  // What the readiness check reads before the setup; a failing result here stands for a user
  // manager that does not answer.
  ProcessResult show{0, QStringLiteral("LoadState=loaded\nUnitFileState=enabled\n"), {}};
  std::vector<QStringList> calls;

  QCoro::Task<std::expected<ProcessResult, ProcessError>> run(
      QString executable, QStringList arguments, std::optional<QByteArray>,
      std::optional<std::chrono::milliseconds>) override {
    // Recorded before any answer is chosen, with the executable first, so calls shows the exact
    // order of steps even when one of them fails.
    calls.push_back(QStringList{executable} + arguments);
    if (executable == kDaemon) co_return setup;
    // The first argument is --user, so the verb is the second. value(1) gives an empty string for
    // shorter lists and does not go out of range.
    if (arguments.value(1) == QStringLiteral("show")) co_return show;
    co_return ProcessResult{};
  }
};

// The id and name are the same for each runner made here; hasRunner looks only at ours.
RemoteRunner runner(bool ours) {
  RemoteRunner r;
  r.id = 7;
  r.name = QStringLiteral("r");
  r.ours = ours;
  return r;
}

// The fixed name does not matter to the code under test, which finds slots by their pool and
// state.
Slot slot(const char* pool, SlotState state, std::optional<QString> lastError = std::nullopt) {
  Slot s;
  s.name = QStringLiteral("slot-1");
  s.pool = QString::fromUtf8(pool);
  s.state = state;
  s.lastError = std::move(lastError);
  return s;
}

// Without runners or a poll error this is a pool the daemon knows but has registered nothing for,
// the usual state while a start is still waiting.
PoolStatus pool(const char* target, std::vector<RemoteRunner> runners = {},
                std::optional<QString> pollError = std::nullopt) {
  PoolStatus p;
  p.target = QString::fromUtf8(target);
  p.runners = std::move(runners);
  p.pollError = std::move(pollError);
  return p;
}

TargetStatus targetCounts(const char* target, qint64 idle, qint64 busy) {
  TargetStatus t;
  t.target = QString::fromUtf8(target);
  t.idle = idle;
  t.busy = busy;
  return t;
}

// Each case asks for acme/api. Several write the name in other letter case, so they also prove
// that case is ignored.
TEST(HasRunner, CountsOnlyRunnersOfThisComputer) {
  struct Case {
    const char* name;
    Status status;
    bool want;
  };
  // By default targets is absent, not an empty list, so the pool and slot cases get past the
  // counts without touching them.
  auto with = [](std::vector<PoolStatus> pools, std::vector<Slot> slots = {},
                 std::optional<std::vector<TargetStatus>> targets = std::nullopt) {
    Status s;
    s.pools = std::move(pools);
    s.slots = std::move(slots);
    s.targets = std::move(targets);
    return s;
  };
  // The cases with counts have no pools, so the counts alone decide. In the one with two entries
  // the first gives 0 + 0, the search stops there and the missing pool makes it false, although
  // the second entry has an idle runner.
  const Case cases[] = {
      {"nothing", {}, false},
      {"an idle runner counted for the target", with({}, {}, {{targetCounts("ACME/api", 1, 0)}}),
       true},
      {"a busy one", with({}, {}, {{targetCounts("acme/api", 0, 1)}}), true},
      {"counts of nothing", with({}, {}, {{targetCounts("acme/api", 0, 0)}}), false},
      {"only the first entry of the target counts",
       with({}, {}, {{targetCounts("acme/api", 0, 0), targetCounts("acme/api", 1, 0)}}), false},
      {"our registration", with({pool("Acme/API", {runner(true)})}), true},
      {"someone else's registration", with({pool("acme/api", {runner(false), runner(false)})}),
       false},
      {"an idle slot of the pool", with({pool("acme/api")}, {slot("ACME/api", SlotState::idle)}),
       true},
      {"a busy slot", with({pool("acme/api")}, {slot("acme/api", SlotState::busy)}), true},
      {"a slot still provisioning",
       with({pool("acme/api")}, {slot("acme/api", SlotState::provisioning)}), false},
      {"a slot recycling", with({pool("acme/api")}, {slot("acme/api", SlotState::recycling)}),
       false},
      {"an idle slot without a pool", with({}, {slot("acme/api", SlotState::idle)}), false},
      {"another target's runner", with({pool("acme/web", {runner(true)})}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hasRunner(c.status, QStringLiteral("acme/api")), c.want) << c.name;
}

// The texts probe the edges of the rule. An error after a semicolon or on a new line counts by
// itself and letter case does not matter, while "HTTP 4011" and "build401" merely contain the
// digits.
TEST(BadToken, NamesTheRefusalNotAnyNumber) {
  for (const char* bad :
       {"list runners: github GET /repos/a/b/actions/runners: HTTP 401: Bad credentials",
        "http 401", "BAD CREDENTIALS", "HTTP 401: Requires authentication",
        "HTTP 404: Not Found; HTTP 401: Bad credentials", "HTTP 403: No\nHTTP 401: No"})
    EXPECT_TRUE(looksLikeBadToken(QString::fromUtf8(bad))) << bad;
  // The daemon writes a refusal with the status GitHub answered: words alone, a code in GitHub's
  // message after another status, or a rate limit are not one.
  for (const char* fine :
       {"check acme/build401: HTTP 404: Not Found", "HTTP 4011", "401",
        "HTTP 403: Must have admin rights", "", "Token rejected by GitHub", "invalid token",
        "Requires authentication", "HTTP 404: HTTP 401", "HTTP 401: API rate limit exceeded"})
    EXPECT_FALSE(looksLikeBadToken(QString::fromUtf8(fine))) << fine;
}

TEST(StartRunnersMap, TranslatesServiceErrors) {
  // The label opens the sentence of a failed command, as in "skeldrin setup failed (exit 1)", but
  // must not show up in a refused token's text.
  const QString setupLabel = QStringLiteral("skeldrin setup");
  struct Case {
    DaemonServiceError in;
    StartRunnersError want;
  };
  // The first case loses its leading spaces and line feed, the second keeps one line of four. A
  // repository named build401 with a 404 stays setupFailed, and the missing binary goes through
  // map's default branch.
  const Case cases[] = {
      {DaemonServiceError::commandFailed(setupLabel, 1,
                                         QStringLiteral("  HTTP 401: Bad credentials\n")),
       {Out::tokenRejected, QStringLiteral("HTTP 401: Bad credentials")}},
      // The daemon's error line; its help below it stays out of the app's text.
      {DaemonServiceError::commandFailed(
           setupLabel, 1,
           QStringLiteral("\nskeldrin: verify token: acme/web: HTTP 401: Bad credentials\n"
                          "Required permissions for repo targets:\n"
                          "  - classic PAT / gh token: `repo` scope\n")),
       {Out::tokenRejected,
        QStringLiteral("skeldrin: verify token: acme/web: HTTP 401: Bad credentials")}},
      {DaemonServiceError::commandFailed(setupLabel, 1,
                                         QStringLiteral("acme/build401: HTTP 404: Not Found\n")),
       {Out::setupFailed,
        QStringLiteral("skeldrin setup failed (exit 1): acme/build401: HTTP 404: Not Found")}},
      {DaemonServiceError::notInApplications(QStringLiteral("/media/x")),
       {Out::notInApplications, QStringLiteral("/media/x")}},
      {DaemonServiceError::requiresApproval(), {Out::needsLoginItemApproval}},
      {DaemonServiceError::binaryMissing(QStringLiteral("/opt/x")),
       {Out::setupFailed,
        QStringLiteral("The skeldrin daemon was not found at /opt/x. Reinstall Skeldrin.")}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RunnerStarter::map(c.in), c.want) << c.in.description().toStdString();
  // The words before the error are added only by description(); the stored text stays the daemon's
  // own line.
  EXPECT_EQ(StartRunnersError({Out::tokenRejected, QStringLiteral("HTTP 401: Bad credentials")})
                .description(),
            "GitHub rejected the token: HTTP 401: Bad credentials");
}

// The starter over a scripted daemon and login item, reading statuses from a list (an absent
// entry is a failed read) and counting the sleeps it asks for.
class Starter : public ::testing::Test {
 protected:
  // Built anew for each start, so it picks up the gate and timeout the test has set by then. Its
  // callbacks use the fixture's members through this and must not outlive the fixture.
  RunnerStarter starter(std::chrono::milliseconds timeout = RunnerStarter::defaultTimeout) {
    // The daemon and systemctl share one scripted runner, which puts their calls into a single
    // ordered list. No verifier is passed, so the made-up daemon path needs no signature.
    DaemonAgent agent(
        DaemonServiceController(kDaemon, runner_,
                                Systemctl(runner_, [] { return QStringLiteral("/bin/systemctl"); }),
                                std::nullopt, [](const QString&) { return true; }),
        item_,
        LegacyLaunchAgent(QString::fromStdString((units_ / "x.service").string()),
                          Systemctl(runner_)));
    return RunnerStarter(
        std::move(agent), endService_,
        [this]() -> QCoro::Task<std::optional<Status>> {
          // Counted before the list is looked at, so failed reads count too.
          ++reads_;
          if (statuses_.empty()) co_return std::nullopt;
          std::optional<Status> next = statuses_.front();
          // The last entry stays and is given again, so a short list can feed all 30 reads:
          // entries A and B are read as A, B, B and so on. An empty list makes every read fail.
          if (statuses_.size() > 1) statuses_.pop_front();
          co_return next;
        },
        [this](std::chrono::milliseconds d) -> QCoro::Task<bool> {
          ++sleeps_;
          EXPECT_EQ(d, 2s);
          // Returns at once, so a 60 s timeout costs no real time. With cancelAfter_ at 2 the
          // first two sleeps succeed and the third reports a cancel.
          co_return !cancelAfter_ || sleeps_ <= *cancelAfter_;
        },
        timeout);
  }

  // Blocks until the start has ended, so the counters and recorded calls can be compared right
  // after it returns.
  std::expected<Status, StartRunnersError> start(
      QStringList targets, std::chrono::milliseconds timeout = RunnerStarter::defaultTimeout) {
    return QCoro::waitFor(starter(timeout).start(
        {targets, 1, {}, TokenSource::paste(QStringLiteral("ghp_x")), false}));
  }

  // Declared before item_, which takes a path inside it when it is built.
  testsupport::TempDir units_{"units"};
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  // Given the file named calls; tests take that file's absence as proof that the service was not
  // started.
  std::shared_ptr<FakeLoginItem> item_ = std::make_shared<FakeLoginItem>(units_ / "calls");
  // Carries out the setup and the restart without delay; the test about waiting jobs replaces it
  // before calling start.
  EndService endService_ = ServiceEndingForTests::atOnce();
  std::deque<std::optional<Status>> statuses_;
  int reads_ = 0;
  int sleeps_ = 0;
  // The number of sleeps that succeed before one is cancelled; absent means none is.
  std::optional<int> cancelAfter_;
};

// Leaves targets absent, so hasRunner has to decide by the pools and slots.
Status withPools(std::vector<PoolStatus> pools, std::vector<Slot> slots = {}) {
  Status s;
  s.pools = std::move(pools);
  s.slots = std::move(slots);
  return s;
}

// The loop has to survive a failed read, pass over a slot that is only provisioning, and stop at
// an idle slot of the second target, not the first.
TEST_F(Starter, ReturnsTheFirstStatusThatShowsARunnerOfAnyTarget) {
  // For an enabled service the start becomes a systemctl restart, which is the third call expected
  // below.
  item_->state = DaemonAgentState::enabled;
  const Status firstOnly =
      withPools({pool("acme/api")}, {slot("acme/api", SlotState::provisioning)});
  const Status second =
      withPools({pool("acme/api"), pool("acme/web")},
                {slot("acme/api", SlotState::provisioning), slot("acme/web", SlotState::idle)});
  // Fetched in order: a failed read, then firstOnly, then second.
  statuses_ = {std::nullopt, firstOnly, second};
  // The spaces around the first name check that targets are trimmed.
  const auto r = start({QStringLiteral(" acme/api "), QStringLiteral("acme/web")});
  ASSERT_TRUE(r) << r.error().description().toStdString();
  EXPECT_EQ(*r, second);
  EXPECT_EQ(reads_, 3);
  // As many sleeps as reads, because each read follows a sleep, the first one included.
  EXPECT_EQ(sleeps_, 3);
  // systemd was asked, setup ran, then the enabled service was restarted.
  ASSERT_EQ(runner_->calls.size(), 3u);
  EXPECT_EQ(runner_->calls[0].mid(0, 3),
            (QStringList{QStringLiteral("/bin/systemctl"), QStringLiteral("--user"),
                         QStringLiteral("show")}));
  // The setup has to come before the restart, or the service would come up with its old
  // configuration.
  EXPECT_EQ(runner_->calls[1].mid(0, 2), (QStringList{kDaemon, QStringLiteral("setup")}));
  EXPECT_EQ(runner_->calls[2], (QStringList{QStringLiteral("/bin/systemctl"),
                                            QStringLiteral("--user"), QStringLiteral("restart"),
                                            QStringLiteral("com.skeldrin.daemon.service")}));
}

// Runs the loop to its end and checks which failure the last status leads to. A full 60 s at 2 s a
// round gives the 30 reads expected in the table.
TEST_F(Starter, TimeOutOutcomes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::deque<std::optional<Status>> statuses;
    QStringList targets;
    StartRunnersError want;
    int reads;
  };
  const QStringList one{QStringLiteral("acme/api")};
  const QStringList two{QStringLiteral("acme/api"), QStringLiteral("acme/web")};
  // In "answered once" 29 of the 30 reads fail, yet the first status is remembered, so the result
  // is noRunnerRegistered and not daemonNotAnswering. With two targets, one the daemon does not
  // serve is named itself; if both are served, the first is named.
  const Case cases[] = {
      {"no time at all", 0s, {withPools({})}, one, {Out::daemonNotAnswering}, 0},
      {"never answers", 60s, {}, one, {Out::daemonNotAnswering}, 30},
      {"answered once",
       60s,
       {withPools({pool("ACME/API")}), std::nullopt},
       one,
       {Out::noRunnerRegistered, QStringLiteral("acme/api")},
       30},
      {"second target unknown",
       60s,
       {withPools({pool("ACME/api")})},
       two,
       {Out::targetMissing, QStringLiteral("acme/web")},
       30},
      {"only someone else's registrations",
       60s,
       {withPools({pool("acme/api", {runner(false)}), pool("acme/web", {runner(false)})})},
       two,
       {Out::noRunnerRegistered, QStringLiteral("acme/api")},
       30},
      {"poll error wins over a slot's error",
       60s,
       {withPools({pool("acme/api", {}, QStringLiteral("HTTP 403: Must have admin rights"))},
                  {slot("acme/api", SlotState::backoff, QStringLiteral("runner exited"))})},
       one,
       {Out::noRunnerRegistered, QStringLiteral("acme/api"),
        QStringLiteral("HTTP 403: Must have admin rights")},
       30},
      {"a slot's error",
       60s,
       {withPools({pool("acme/api")},
                  {slot("acme/api", SlotState::backoff, QStringLiteral("runner exited"))})},
       one,
       {Out::noRunnerRegistered, QStringLiteral("acme/api"), QStringLiteral("runner exited")},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads take entries off the list and the counters keep adding up, so both are set afresh for
    // each case.
    statuses_ = c.statuses;
    reads_ = sleeps_ = 0;
    EXPECT_EQ(start(c.targets, c.timeout), std::unexpected(c.want));
    EXPECT_EQ(reads_, c.reads);
    EXPECT_EQ(sleeps_, c.reads);
  }
  // The advice about the account's rights appears only when there is no detail; with one, the
  // detail takes its place.
  EXPECT_EQ(StartRunnersError({Out::noRunnerRegistered, QStringLiteral("acme/api")}).description(),
            "No runner for acme/api registered with GitHub within a minute. Check that the "
            "account can administer it, then try again.");
  EXPECT_EQ(StartRunnersError(
                {Out::noRunnerRegistered, QStringLiteral("acme/api"), QStringLiteral("boom")})
                .description(),
            "No runner for acme/api registered with GitHub within a minute: boom");
  EXPECT_EQ(StartRunnersError({Out::targetMissing, QStringLiteral("acme/web")}).description(),
            "The service started, but isn't running acme/web. Try again.");
}

// Walks through failures one stage after another on the same fixture. The counters are not reset
// in between, so the zeros at the end hold for all four starts.
TEST_F(Starter, SetupAndServiceFailuresEndTheStartBeforeAnyWait) {
  runner_->setup = {1, {}, QStringLiteral("check acme/api: HTTP 401: Bad credentials\n")};
  EXPECT_EQ(start({QStringLiteral("acme/api")}),
            std::unexpected(StartRunnersError{
                Out::tokenRejected, QStringLiteral("check acme/api: HTTP 401: Bad credentials")}));
  EXPECT_FALSE(std::filesystem::exists(units_ / "calls"));  // the service was not started

  runner_->setup = {1, {}, QStringLiteral("check acme/build401: HTTP 404: Not Found\n")};
  // The 401 here belongs to the repository's name, so the failure must not be blamed on the token.
  EXPECT_EQ(start({QStringLiteral("acme/build401")}).error().kind, Out::setupFailed);

  // The scripted setup would still fail with the 404, but the empty list is refused with its own
  // sentence, so the daemon's answer plays no part.
  EXPECT_EQ(start({}).error(),
            (StartRunnersError{Out::setupFailed,
                               QStringLiteral("Pick at least one repository or organization.")}));

  // The setup succeeds from here on, so the next failure can only come from starting the service.
  runner_->setup = {0, {}, {}};
  item_->state = DaemonAgentState::requiresApproval;
  EXPECT_EQ(start({QStringLiteral("acme/api")}).error().kind, Out::needsLoginItemApproval);
  EXPECT_EQ(reads_, 0);
  EXPECT_EQ(sleeps_, 0);
}

// Without systemd's user manager nothing can start the service: the daemon's setup does not
// run (the configuration stays as it was), and the error says the ways out in systemd's words.
TEST_F(Starter, WithoutTheUserManagerNothingIsSetUp) {
  // The check before the setup meets this failure. Its line feed is trimmed off, so the message
  // fits inside the brackets of the sentence below.
  runner_->show = {1, {}, QStringLiteral("Failed to connect to bus: No medium found\n")};
  const auto r = start({QStringLiteral("acme/api")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (StartRunnersError{Out::noUserManager,
                               QStringLiteral("Failed to connect to bus: No medium found")}));
  EXPECT_EQ(r.error().description(),
            "Skeldrin runs its daemon as a systemd user service, but systemd's user manager "
            "doesn't answer here (Failed to connect to bus: No medium found). Open Skeldrin in a "
            "desktop session, where systemd starts it for you; on a server, run loginctl "
            "enable-linger once and log in again; or run the daemon alone, without the app, as "
            "the README's \"The daemon alone\" says.");
  // The single call is the systemctl query; the daemon's setup was not run.
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(units_ / "calls"));
  EXPECT_EQ(sleeps_, 0);
}

// Left to restart once the running jobs finish, the service still runs with what it had: the
// start says it waits, and reads no status that would show the old runners as the new ones.
TEST_F(Starter, AStartLeftWaitingForTheJobsIsSaidSo) {
  item_->state = DaemonAgentState::enabled;
  // A busy slot of the same target would count as a runner at the first read, so reading at all
  // would report the old service as a successful start.
  statuses_ = {withPools({pool("acme/api")}, {slot("acme/api", SlotState::busy)})};
  // Shared with the gate, which leaves the restart in it; a filled function at the end shows that
  // the restart is held back and not dropped.
  auto held = std::make_shared<std::function<QCoro::Task<std::optional<QString>>()>>();
  endService_ = ServiceEndingForTests::whenIdle(held);
  EXPECT_EQ(start({QStringLiteral("acme/api")}),
            std::unexpected(StartRunnersError{Out::waitingForJobs}));
  EXPECT_EQ(reads_, 0);
  EXPECT_TRUE(*held) << "the restart waits";
  // The setup is the last call, so the new configuration is written but no restart has followed
  // yet.
  EXPECT_EQ(runner_->calls.back().mid(0, 2), (QStringList{kDaemon, QStringLiteral("setup")}));
}

TEST_F(Starter, ACancelledSleepStops) {
  item_->state = DaemonAgentState::enabled;
  // A pool without runners keeps the loop going until the cancel.
  statuses_ = {withPools({pool("acme/api")})};
  cancelAfter_ = 2;
  EXPECT_EQ(start({QStringLiteral("acme/api")}),
            std::unexpected(StartRunnersError{Out::cancelled}));
  // Two sleeps are each followed by a read; the third is cancelled and ends the start before
  // another read.
  EXPECT_EQ(reads_, 2);
}

}  // namespace
}  // namespace skeldrin::app::starter_test
