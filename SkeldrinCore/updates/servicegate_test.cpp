#include "SkeldrinCore/updates/servicegate.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <type_traits>

#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/testing/fakes.h"
#include "SkeldrinCore/service/testing/loginitem.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/updates/adapters.h"
#include "SkeldrinCore/updates/idlerestart.h"
#include "SkeldrinCore/updates/testing/fakes.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing::failure;
using testing::FakeClock;
using testing::FakeDaemon;
using testing::FakeRestarter;
namespace fs = std::filesystem;

// Only the gate makes a leave: a caller that has not asked cannot end the service.
static_assert(!std::is_default_constructible_v<ServiceEnding>);
static_assert(!std::is_constructible_v<ServiceEnding, ServiceEnding::Because>);

QCoro::Task<std::optional<QString>> noEnding() {
  co_return std::nullopt;
}

struct Gate : ::testing::Test {
  std::shared_ptr<FakeDaemon> daemon = testing::followingDaemon();
  std::shared_ptr<FakeRestarter> restarter = std::make_shared<FakeRestarter>();
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc()));
  IdleRestart idle{{.daemon = daemon, .restarter = restarter, .clock = clock}};
  bool standalone = false;
  std::optional<qint64> lastKnown;
  // Whether the unit's process is the daemon that answers, and that process (none: systemd does
  // not answer).
  std::optional<bool> unitAnswers = true;
  std::optional<qint64> unitProcess = 42;
  ServiceGate gate{{
      .counter = daemon,
      .unitRunsAnsweringDaemon = [this]() -> QCoro::Task<std::optional<bool>> {
        co_return unitAnswers;
      },
      .unitProcess = [this]() -> QCoro::Task<std::optional<qint64>> { co_return unitProcess; },
      .standaloneInstalled = [this] { return standalone; },
      .lastKnownJobs = [this]() -> QCoro::Task<std::optional<qint64>> { co_return lastKnown; },
  }};
  // What each ending ran with, in order.
  std::vector<ServiceEnding::Because> ran;

  Gate() { gate.setIdleRestart(&idle); }

  EndingAction action() {
    return [this](ServiceEnding leave) -> QCoro::Task<std::optional<QString>> {
      ran.push_back(leave.because());
      daemon->calls << QStringLiteral("end");
      co_return std::nullopt;
    };
  }
};

// Whose jobs an ending would end: the daemon that answers, unless it is neither the service's
// nor the standalone unit's; while none answers, the last status's busy runners.
TEST_F(Gate, CountsTheJobsTheEndingWouldEnd) {
  struct Case {
    const char* name;
    ServiceEndingKind kind;
    testing::Answer<qint64> count;
    std::optional<bool> unitAnswers;
    std::optional<qint64> unitProcess;
    bool standalone;
    std::optional<qint64> lastKnown;
    qint64 jobs;
  };
  const qint64 unknown = ServiceGate::unknownJobs;
  const Case cases[] = {
      {"the service's daemon, busy", ServiceEndingKind::restart, 2, true, 42, false, 0, 2},
      {"idle", ServiceEndingKind::stop, 0, true, 42, false, 3, 0},
      {"a serve in a terminal", ServiceEndingKind::restart, 3, false, 42, false, 3, 0},
      {"systemd does not answer", ServiceEndingKind::stop, 2, std::nullopt, std::nullopt, false,
       std::nullopt, 2},
      {"the standalone unit's daemon", ServiceEndingKind::stop, 3, false, 42, true, std::nullopt,
       3},
      {"taking a daemon's place", ServiceEndingKind::replace, 1, false, 0, false, std::nullopt, 1},
      {"no answer, busy before", ServiceEndingKind::restart, failure("refused"), true, 42, false, 1,
       1},
      {"no answer, no status yet", ServiceEndingKind::restart, failure("refused"), true, 42, false,
       std::nullopt, unknown},
      {"no answer, no status, systemd silent", ServiceEndingKind::stop, failure("refused"),
       std::nullopt, std::nullopt, false, std::nullopt, unknown},
      {"no answer, no process", ServiceEndingKind::restart, failure("refused"), false, 0, false,
       std::nullopt, 0},
      // A daemon that hung after its last status may have taken a job since.
      {"no answer, idle before, process runs", ServiceEndingKind::restart, failure("hung"), true,
       42, false, 0, unknown},
      {"no answer, idle before, no process", ServiceEndingKind::stop, failure("refused"), true, 0,
       false, 0, 0},
      // systemd ends a dead daemon's runners with it: a busy status of before counts no more.
      {"no answer, busy before, no process", ServiceEndingKind::restart, failure("refused"), true,
       0, false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->counts.answers = {c.count};
    unitAnswers = c.unitAnswers;
    unitProcess = c.unitProcess;
    standalone = c.standalone;
    lastKnown = c.lastKnown;
    EXPECT_EQ(QCoro::waitFor(gate.runningJobs(c.kind)), c.jobs);
    EXPECT_EQ(QCoro::waitFor(gate.ifIdle(c.kind)).has_value(), c.jobs == 0);
  }
  EXPECT_EQ(ServiceGate::title(unknown), "Jobs may be running");
  EXPECT_EQ(ServiceGate::nowTitle(ServiceEndingKind::restart, unknown),
            "End Any Jobs & Restart Now");
  EXPECT_TRUE(ran.empty());
}

// Each answer to the question, and none with every runner idle: what runs, with which leave, and
// whether the fleet is drained and given back.
TEST_F(Gate, EndsAsTheUserAnswers) {
  struct Case {
    const char* name;
    std::deque<testing::Answer<qint64>> counts;
    void (ServiceGate::*answer)();
    EndingAnswer outcome;
    std::vector<ServiceEnding::Because> ran;
    QStringList calls;
  };
  const Case cases[] = {
      // Counted again once prepared, right before the ending.
      {"idle",
       {0},
       nullptr,
       EndingAnswer::now,
       {ServiceEnding::Because::idle},
       {"count", "count", "end"}},
      {"ending them",
       {1},
       &ServiceGate::endNow,
       EndingAnswer::now,
       {ServiceEnding::Because::userEndsJobs},
       {"count", "count", "end"}},
      {"cancel", {1}, &ServiceGate::cancel, EndingAnswer::cancelled, {}, {"count"}},
      {"waiting",
       {1, 1, 0},
       &ServiceGate::waitUntilIdle,
       EndingAnswer::whenIdle,
       {ServiceEnding::Because::jobsDone},
       {"count", "mode", "drain", "mode", "count", "mode", "count", "end", "resume"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->calls.clear();
    daemon->modes.answers = {DaemonMode::active};
    daemon->counts.answers = c.counts;
    ran.clear();
    bool prepared = false;
    auto ending = gate.end(ServiceEndingKind::stop, action(), [&]() -> QCoro::Task<bool> {
      prepared = true;
      co_return true;
    });
    if (c.answer != nullptr) {
      ASSERT_TRUE(gate.asking());
      EXPECT_EQ(gate.message(),
                "Stopping the background service now ends the running job, and GitHub shows its "
                "workflow run as cancelled. Stop When Idle starts no new jobs, lets it finish, "
                "then stops the service and removes it.");
      (gate.*c.answer)();
    }
    EXPECT_EQ(QCoro::waitFor(std::move(ending)), c.outcome);
    EXPECT_FALSE(gate.asking());
    EXPECT_EQ(prepared, c.outcome != EndingAnswer::cancelled);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(daemon->calls, c.calls);
  }
}

// A job that starts after the count (while setup writes, or while the user reads) is asked
// about before anything ends: an idle fleet's ending asks once one starts, an answer to end N jobs
// asks again when more run, and the open question names the jobs that run now.
TEST_F(Gate, AJobThatStartsAfterTheCountIsAskedAbout) {
  struct Case {
    const char* name;
    std::deque<testing::Answer<qint64>> counts;
    // How many times the user chooses to end the jobs now, and the count each question showed.
    std::vector<qint64> asked;
  };
  const Case cases[] = {
      {"one starts while setup writes", {0, 1}, {1}},
      {"a second starts after the answer", {1, 2}, {1, 2}},
      {"the daemon stops answering after the answer", {1, failure("hung")}, {1, -1}},
      {"one ends after the answer", {2, 1}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->calls.clear();
    daemon->counts.answers = c.counts;
    unitProcess = 42;
    lastKnown = std::nullopt;
    ran.clear();
    int prepared = 0;
    auto ending = gate.end(ServiceEndingKind::restart, action(), [&]() -> QCoro::Task<bool> {
      ++prepared;
      co_return true;
    });
    std::vector<qint64> asked;
    while (ran.empty() && asked.size() < 4) {
      ASSERT_TRUE(testsupport::eventually([&] { return gate.asking() || !ran.empty(); }));
      if (!gate.asking()) break;
      asked.push_back(gate.jobs());
      gate.endNow();
    }
    EXPECT_EQ(QCoro::waitFor(std::move(ending)), EndingAnswer::now);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(ran, std::vector{ServiceEnding::Because::userEndsJobs});
  }
}

// A job a runner takes while the ending's own work runs (a slow systemd before its restart) is
// asked about before systemctl ends anything, however the ending was let through.
TEST_F(Gate, AJobThatStartsWhileTheEndingWorksIsAskedAbout) {
  struct Case {
    const char* name;
    std::deque<testing::Answer<qint64>> counts;
    // The user's answers, one a question, and the counts the questions showed.
    std::vector<EndingAnswer> answers;
    std::vector<qint64> asked;
    EndingAnswer result;
    std::vector<ServiceEnding::Because> ran;
    // The endings the last count stopped before systemctl.
    int refused;
  };
  const Case cases[] = {
      {"none starts", {0}, {}, {}, EndingAnswer::now, {ServiceEnding::Because::idle}, 0},
      {"one starts, ended once agreed",
       {0, 1},
       {EndingAnswer::now},
       {1},
       EndingAnswer::now,
       {ServiceEnding::Because::userEndsJobs},
       1},
      {"one starts, cancelled",
       {0, 1},
       {EndingAnswer::cancelled},
       {1},
       EndingAnswer::cancelled,
       {},
       1},
      {"a second starts after the answer",
       {1, 1, 2},
       {EndingAnswer::now, EndingAnswer::now},
       {1, 2},
       EndingAnswer::now,
       {ServiceEnding::Because::userEndsJobs},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->counts.answers = c.counts;
    ran.clear();
    int refused = 0;
    EndingAction action = [&](ServiceEnding leave) -> QCoro::Task<std::optional<QString>> {
      // The ending's own work before systemctl ends the service.
      if (!co_await leave.stillAgreed()) {
        ++refused;
        co_return QStringLiteral("a job started");
      }
      ran.push_back(leave.because());
      co_return std::nullopt;
    };
    auto ending = gate.end(ServiceEndingKind::restart, action, {});
    std::vector<qint64> asked;
    for (EndingAnswer answer : c.answers) {
      ASSERT_TRUE(testsupport::eventually([&] { return gate.asking(); }));
      asked.push_back(gate.jobs());
      if (answer == EndingAnswer::now) gate.endNow();
      if (answer == EndingAnswer::cancelled) gate.cancel();
    }
    EXPECT_EQ(QCoro::waitFor(std::move(ending)), c.result);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(refused, c.refused);
  }
}

// An ending done now overtakes one that waits for the jobs: the wait ends, the fleet is given back
// before the ending runs, and the waiting ending never runs later.
TEST_F(Gate, AnEndingDoneNowOvertakesAWaitingOne) {
  // The wait polls on the real clock, briefly: it stays waiting while the test looks.
  IdleRestart waiting{{.daemon = daemon,
                       .restarter = restarter,
                       .clock = std::make_shared<SystemGateClock>(),
                       .pollInterval = 0.05}};
  gate.setIdleRestart(&waiting);
  daemon->modes.answers = {DaemonMode::active};
  daemon->counts.answers = {1};
  int waitedRan = 0;
  EndingAction waited = [&](ServiceEnding) -> QCoro::Task<std::optional<QString>> {
    ++waitedRan;
    co_return std::nullopt;
  };
  auto restart = gate.end(ServiceEndingKind::restart, waited, {});
  ASSERT_TRUE(gate.asking());
  gate.waitUntilIdle();
  EXPECT_EQ(QCoro::waitFor(std::move(restart)), EndingAnswer::whenIdle);
  ASSERT_TRUE(testsupport::eventually([&] { return waiting.isWaiting(); }));

  daemon->calls.clear();
  auto stop = gate.end(ServiceEndingKind::stop, action(), {});
  ASSERT_TRUE(testsupport::eventually([&] { return gate.asking(); }));
  gate.endNow();
  EXPECT_EQ(QCoro::waitFor(std::move(stop)), EndingAnswer::now);
  EXPECT_FALSE(waiting.isWaiting());
  EXPECT_EQ(ran, std::vector{ServiceEnding::Because::userEndsJobs});
  const auto resumed = daemon->calls.indexOf(QStringLiteral("resume"));
  EXPECT_NE(resumed, -1) << daemon->calls.join(u' ').toStdString();
  EXPECT_LT(resumed, daemon->calls.indexOf(QStringLiteral("end")))
      << daemon->calls.join(u' ').toStdString();

  // The jobs end: the overtaken restart stays dropped.
  daemon->counts.answers = {0};
  QTest::qWait(300);
  EXPECT_EQ(waitedRan, 0);
  EXPECT_FALSE(waiting.isWaiting());
}

TEST_F(Gate, TheOpenQuestionFollowsTheCount) {
  daemon->counts.answers = {1, 2};
  auto ending = gate.end(ServiceEndingKind::stop, action());
  ASSERT_TRUE(gate.asking());
  EXPECT_EQ(gate.nowTitle(), "End 1 Job & Stop Now");
  ASSERT_TRUE(testsupport::eventually([&] { return gate.jobs() == 2; }));
  EXPECT_EQ(gate.title(), "2 jobs are running");
  EXPECT_EQ(gate.nowTitle(), "End 2 Jobs & Stop Now");
  gate.cancel();
  EXPECT_EQ(QCoro::waitFor(std::move(ending)), EndingAnswer::cancelled);
  EXPECT_TRUE(ran.empty());
}

// One ending at a time: one asked for while the question is open is dropped, and the open
// question comes forward.
TEST_F(Gate, ASecondEndingWhileAskingIsDropped) {
  daemon->counts.answers = {2};
  int shown = 0;
  QObject::connect(&gate, &ServiceGate::questionShown, [&] { ++shown; });
  auto first = gate.end(ServiceEndingKind::restart, action());
  ASSERT_TRUE(gate.asking());
  EXPECT_EQ(QCoro::waitFor(gate.end(ServiceEndingKind::stop, action())), EndingAnswer::cancelled);
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(gate.kind(), ServiceEndingKind::restart);
  gate.endNow();
  EXPECT_EQ(QCoro::waitFor(std::move(first)), EndingAnswer::now);
  EXPECT_EQ(ran, std::vector{ServiceEnding::Because::userEndsJobs});

  // One asked for while another is prepared is dropped too, with no empty question shown.
  daemon->counts.answers = {0};
  std::optional<EndingAnswer> second;
  auto third = gate.end(ServiceEndingKind::restart, action(), [&]() -> QCoro::Task<bool> {
    second = QCoro::waitFor(gate.end(ServiceEndingKind::stop, action()));
    co_return true;
  });
  EXPECT_EQ(QCoro::waitFor(std::move(third)), EndingAnswer::now);
  EXPECT_EQ(second, EndingAnswer::cancelled);
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(ran.size(), 2u);
}

// Every path of the app that stops, restarts or replaces the service, over the real setup model,
// agent and systemctl calls (a stand-in systemctl and login item): with a job running each asks,
// ends nothing while asked or after Cancel, and ends the service once the user chose to end the
// job; with every runner idle each acts at once, unasked.
struct EveryPath : Gate {
  testing_service::FakeSystemctl systemctl;
  // Under /var/tmp: the app keeps no service for a program in a temporary folder.
  struct LastingDir {
    LastingDir() {
      char name[] = "/var/tmp/skeldrin-gate-XXXXXX";
      if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp /var/tmp");
      root = name;
    }
    ~LastingDir() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
    const fs::path& path() const { return root; }
    fs::path root;
  } dir;
  testing_service::FakeTool program{dir.path() / "bin" / "skeldrin", 1};
  std::shared_ptr<testing_service::FakeLoginItem> item =
      std::make_shared<testing_service::FakeLoginItem>(dir.path() / "login-calls");
  const QString legacyUnit =
      QString::fromStdString((dir.path() / "units" / "com.skeldrin.daemon.service").string());
  std::unique_ptr<ServiceSetupModel> model;
  int shown = 0;

  EveryPath() {
    systemctl.answer("show", 0, "LoadState=loaded\nUnitFileState=enabled\n");
    program.answer("setup", 0, "Wrote config.\n");
    item->state = DaemonAgentState::enabled;
    ServiceSetupModel::Parts parts;
    parts.endService = gate.endService();
    parts.physicalMemory = quint64(16) << 30;
    parts.sleep = [](std::chrono::milliseconds) -> QCoro::Task<bool> { co_return false; };
    model = std::make_unique<ServiceSetupModel>(agent(), std::move(parts));
    QObject::connect(&gate, &ServiceGate::questionShown, [this] { ++shown; });
  }
  DaemonAgent agent() const {
    auto runner = std::make_shared<SystemProcessRunner>();
    const Systemctl units(runner, [tool = systemctl.tool().path()] { return std::optional(tool); });
    return DaemonAgent(DaemonServiceController(program.path(), runner, units, std::nullopt,
                                               [](const QString&) { return true; }),
                       item, LegacyLaunchAgent(legacyUnit, units));
  }
  // The calls that end the service's daemon, as systemd and the login item got them.
  int ended() const {
    int n = 0;
    for (const std::string& call : systemctl.calls()) {
      for (const char* verb :
           {"--user restart ", "--user try-restart ", "--user disable --now ", "--user stop "})
        n += call.starts_with(verb);
    }
    std::ifstream in(dir.path() / "login-calls");
    for (std::string line; std::getline(in, line);)
      n += line == "login item: register" || line == "login item: unregister";
    return n;
  }
};

TEST_F(EveryPath, AsksWhileAJobRunsAndActsAtOnceWhenIdle) {
  using Act = std::function<QCoro::Task<void>(EveryPath&)>;
  struct Row {
    const char* name;
    ServiceEndingKind kind;
    std::function<void(EveryPath&)> before;
    Act act;
  };
  const auto nothing = [](EveryPath&) {};
  const Row rows[] = {
      {"Restart in Settings", ServiceEndingKind::restart, nothing,
       [](EveryPath& f) -> QCoro::Task<void> { co_await f.model->install(); }},
      {"Stop & Uninstall", ServiceEndingKind::stop,
       [](EveryPath& f) { f.item->state = DaemonAgentState::enabled; },
       [](EveryPath& f) -> QCoro::Task<void> { co_await f.model->uninstall(); }},
      {"Save & Restart", ServiceEndingKind::restart, nothing,
       [](EveryPath& f) -> QCoro::Task<void> {
         f.model->setTargets({QStringLiteral("acme/web")});
         co_await f.model->setupAndStart(TokenSource::existing());
       }},
      {"the banner's Restart service", ServiceEndingKind::restart, nothing,
       [](EveryPath& f) -> QCoro::Task<void> { co_await f.model->restartUnit(); }},
      {"onboarding's Start runners", ServiceEndingKind::restart, nothing,
       [](EveryPath& f) -> QCoro::Task<void> {
         f.model->setTargets({QStringLiteral("acme/web")});
         co_await f.model->startRunners(TokenSource::existing());
       }},
      {"the launch over a standalone unit", ServiceEndingKind::replace,
       [](EveryPath& f) {
         f.item->state = DaemonAgentState::notRegistered;
         testing_service::writeText(f.legacyUnit.toStdString(),
                                    "[Service]\nExecStart=/usr/bin/skeldrin serve\n");
       },
       [](EveryPath& f) -> QCoro::Task<void> { co_await f.model->migrateLegacyService(); }},
      {"the launch from a new place", ServiceEndingKind::replace,
       [](EveryPath& f) { f.item->anotherPlace = true; },
       [](EveryPath& f) -> QCoro::Task<void> { co_await f.model->migrateLegacyService(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto answer : {&ServiceGate::cancel, &ServiceGate::endNow}) {
      row.before(*this);
      const int before = ended();
      daemon->counts.answers = {1};
      QCoro::Task<void> acting = row.act(*this);
      ASSERT_TRUE(QTest::qWaitFor([&] { return gate.asking(); }, 20000));
      EXPECT_EQ(gate.kind(), row.kind);
      EXPECT_EQ(ended(), before) << "ended before the answer";
      (gate.*answer)();
      QCoro::waitFor(std::move(acting));
      EXPECT_EQ(ended() > before, answer == &ServiceGate::endNow)
          << model->errorText().toStdString() << " / " << model->outputText().toStdString();
      item->anotherPlace = false;
      fs::remove(legacyUnit.toStdString());
    }
    row.before(*this);
    const int before = ended();
    const int asked = shown;
    daemon->counts.answers = {0};
    QCoro::waitFor(row.act(*this));
    EXPECT_GT(ended(), before) << "idle, yet not ended";
    EXPECT_EQ(shown, asked) << "asked with every runner idle";
    item->anotherPlace = false;
    fs::remove(legacyUnit.toStdString());
  }
}

// The paths that cannot ask: the update's restart after its own drain takes the gate's leave
// only while no job runs; the user's Quit while an ending waits asks, and Keep Waiting keeps the
// app.
TEST_F(EveryPath, TheUpdateRestartsOnlyAnIdleFleetAndQuitAsksWhileAnEndingWaits) {
  ServiceRestarter restarter(agent(), DaemonConfig::path(),
                             [this] { return gate.ifIdle(ServiceEndingKind::restart); });
  daemon->counts.answers = {1};
  EXPECT_FALSE(QCoro::waitFor(restarter.restartDaemon()));
  EXPECT_EQ(ended(), 0);
  daemon->counts.answers = {0};
  EXPECT_TRUE(QCoro::waitFor(restarter.restartDaemon()));
  EXPECT_EQ(ended(), 1);

  int quits = 0;
  gate.requestQuit([&] { ++quits; });
  EXPECT_EQ(quits, 1) << "nothing waits: Quit quits";
  // While a restart waits for the job, the user quits: asked; Keep Waiting keeps the app, Quit
  // Anyway quits.
  daemon->counts.answers = {1};
  bool checked = false;
  clock->onSleep = [&] {
    if (checked) return;
    checked = true;
    // Every quit is held meanwhile, the last window closed without a tray's too.
    EXPECT_TRUE(gate.holdsQuit());
    gate.requestQuit([&] { ++quits; });
    ASSERT_TRUE(gate.asking());
    EXPECT_EQ(gate.title(), "Restart waiting for 1 running job to finish");
    EXPECT_EQ(gate.whenIdleTitle(), "Keep Waiting");
    EXPECT_EQ(gate.nowTitle(), "Quit Anyway");
    gate.waitUntilIdle();
    EXPECT_FALSE(gate.asking());
    EXPECT_EQ(quits, 1);
    gate.requestQuit([&] { ++quits; });
    gate.endNow();
    EXPECT_EQ(quits, 2);
    EXPECT_FALSE(gate.holdsQuit()) << "the user agreed to quit";
    idle.cancel();
  };
  idle.restartWhenIdle(ServiceEndingKind::restart, [] { return noEnding(); });
  EXPECT_TRUE(checked);
  EXPECT_EQ(quits, 2);
}

// The words of the question for each ending.
TEST(GateWords, NameTheJobsAndWhatEndsThem) {
  EXPECT_EQ(ServiceGate::title(1), "1 job is running");
  EXPECT_EQ(ServiceGate::title(3), "3 jobs are running");
  EXPECT_EQ(ServiceGate::message(ServiceEndingKind::restart, 2),
            "Restarting the background service now ends the 2 running jobs, and GitHub shows "
            "their workflow runs as cancelled. Restart When Idle starts no new jobs, lets them "
            "finish, then restarts.");
  EXPECT_EQ(ServiceGate::nowTitle(ServiceEndingKind::replace, 1), "End 1 Job & Switch Now");
  EXPECT_EQ(ServiceGate::whenIdleTitle(ServiceEndingKind::replace), "Switch When Idle");
}

// The gate is the only way to the service's end: no source outside the service layer's own
// three files runs systemctl with a verb that stops or starts the unit, and no source but the
// gate makes a leave.
TEST(GateIsTheOnlyWay, NoCodeOutsideItEndsTheService) {
  const QString root = QStringLiteral(SKELDRIN_SOURCE_ROOT);
  // A verb as the code writes a systemctl argument.
  const QRegularExpression verb(QStringLiteral(
      R"re((?:fromUtf8|QStringLiteral|QLatin1String|QString)\(\s*"(restart|try-restart|reload-or-restart|stop|kill|disable|enable|mask|start|isolate)"|u"(?:restart|try-restart|stop|kill|disable|enable|mask|start)"_qs)re"));
  const QRegularExpression makesLeave(QStringLiteral(R"(ServiceEnding\s*\(\s*ServiceEnding::)"));
  const QStringList systemdFiles{
      QStringLiteral("SkeldrinCore/service/controller.cpp"),
      QStringLiteral("SkeldrinCore/service/loginitem.cpp"),
      QStringLiteral("SkeldrinCore/service/legacy.cpp"),
  };
  QStringList offenders;
  int read = 0;
  for (const QString& folder : {QStringLiteral("SkeldrinCore"), QStringLiteral("Skeldrin")}) {
    QDirIterator it(root + u'/' + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString relative = path.mid(root.size() + 1);
      // Tests and their helpers act as a gate would.
      if (relative.endsWith(QStringLiteral("_test.cpp")) || relative.contains(u"/testing/") ||
          relative.contains(u"/tools/"))
        continue;
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) continue;
      ++read;
      const QString text = QString::fromUtf8(file.readAll());
      if (!systemdFiles.contains(relative) && verb.match(text).hasMatch())
        offenders << relative + QStringLiteral(": runs systemctl ") + verb.match(text).captured(1);
      if (relative != u"SkeldrinCore/updates/servicegate.cpp" && makesLeave.match(text).hasMatch())
        offenders << relative + QStringLiteral(": makes a leave to end the service");
    }
  }
  EXPECT_GT(read, 100) << "the sources were not found under " << root.toStdString();
  EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

}  // namespace
}  // namespace skeldrin::app
