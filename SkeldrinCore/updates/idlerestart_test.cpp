#include "SkeldrinCore/updates/idlerestart.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QTemporaryDir>
#include <QTimeZone>

#include "SkeldrinCore/updates/testing/fakes.h"

namespace skeldrin::app {
namespace {

using testing::failure;
using testing::FakeClock;
using testing::FakeDaemon;
using testing::FakeRestarter;

const QDateTime kAskedAt = QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());

QCoro::Task<std::optional<QString>> recordRestart(std::shared_ptr<FakeDaemon> daemon,
                                                  std::optional<QString> outcome) {
  daemon->calls << QStringLiteral("restart");
  co_return outcome;
}

QCoro::Task<std::optional<QString>> noRestart() {
  co_return std::nullopt;
}

struct IdleRestartFixture : ::testing::Test {
  std::shared_ptr<FakeDaemon> daemon = testing::followingDaemon();
  std::shared_ptr<FakeRestarter> restarter = std::make_shared<FakeRestarter>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kAskedAt);
  IdleRestart idle{{.daemon = daemon, .restarter = restarter, .clock = clock}};
  // What the restart waited for at each poll.
  QStringList seen;

  IdleRestartFixture() {
    clock->onSleep = [this] { seen << idle.statusText(); };
  }
  IdleRestart::Restart restart(std::optional<QString> outcome = std::nullopt) {
    return [d = daemon, outcome] { return recordRestart(d, outcome); };
  }
};

TEST_F(IdleRestartFixture, TheServiceRestartsOnlyOnceTheJobsAreDoneAndTheFleetComesBack) {
  daemon->counts.answers = {2, 1, 0};
  idle.restartWhenIdle(ServiceEndingKind::restart, restart());
  EXPECT_EQ(daemon->calls, (QStringList{"mode", "drain", "mode", "count", "mode", "count", "mode",
                                        "count", "restart", "resume"}));
  EXPECT_EQ(seen, (QStringList{"Restart waiting for 2 running jobs to finish",
                               "Restart waiting for 1 running job to finish"}));
  EXPECT_FALSE(idle.isWaiting());
  EXPECT_EQ(idle.statusText(), QString());
  EXPECT_EQ(idle.error(), std::nullopt);
}

TEST_F(IdleRestartFixture, AFleetItsUserPausedStaysPausedAfterTheRestart) {
  daemon->modes.answers = {DaemonMode::draining};
  daemon->counts.answers = {1, 0};
  idle.restartWhenIdle(ServiceEndingKind::restart, restart());
  EXPECT_EQ(daemon->calls,
            (QStringList{"mode", "drain", "mode", "count", "mode", "count", "restart"}));
}

TEST_F(IdleRestartFixture, CancellingGivesTheFleetBackAndRestartsNothing) {
  daemon->counts.answers = {1};
  clock->onSleep = [this] { idle.cancel(); };
  idle.restartWhenIdle(ServiceEndingKind::restart, restart());
  EXPECT_EQ(daemon->calls, (QStringList{"mode", "drain", "mode", "count", "resume"}));
  EXPECT_FALSE(idle.isWaiting());
  EXPECT_EQ(idle.error(), std::nullopt);
}

// A daemon that stops answering while the restart waits for its job (hung, overloaded) may still
// run the job: the wait goes on, and nothing restarts until it answers that the job is done.
TEST_F(IdleRestartFixture, ADaemonThatStopsAnsweringKeepsTheWait) {
  daemon->counts.answers = {1};
  int sleeps = 0;
  clock->onSleep = [&] {
    ++sleeps;
    if (sleeps == 1) {
      daemon->modes.answers = {failure("timed out")};
      daemon->counts.answers = {failure("timed out")};
    }
    if (sleeps == 4) idle.cancel();
  };
  idle.restartWhenIdle(ServiceEndingKind::restart, restart());
  EXPECT_EQ(sleeps, 4);
  EXPECT_FALSE(daemon->calls.contains(u"restart"_qs)) << daemon->calls.join(u' ').toStdString();
}

TEST_F(IdleRestartFixture, TheRestartedDaemonIsAskedAgainUntilItResumes) {
  struct Case {
    const char* name;
    std::deque<testing::Answer<void>> resumes;
    std::optional<QString> restartFailure;
    int resumeCalls;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {"answers on the third ask",
       {failure("refused"), failure("refused"), {}},
       std::nullopt,
       3,
       std::nullopt},
      {"never answers",
       {failure("refused")},
       std::nullopt,
       61,
       u"Could not resume the fleet after the restart: refused"_qs},
      {"the restart failed too",
       {failure("refused"), {}},
       u"systemctl failed."_qs,
       2,
       u"systemctl failed."_qs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->calls.clear();
    daemon->modes.answers = {DaemonMode::active};
    daemon->counts.answers = {0};
    daemon->resumes = c.resumes;
    IdleRestart::Restart r = restart(c.restartFailure);
    idle.restartWhenIdle(ServiceEndingKind::restart, r);
    EXPECT_EQ(daemon->calls.count(u"resume"_qs), c.resumeCalls);
    EXPECT_EQ(idle.error(), c.error);
    EXPECT_FALSE(idle.isWaiting());
  }
}

// A waiting ending and the fleet drained for it are kept on disk while the wait lasts: a run that
// ends without giving them up (a crash) leaves them to the next, which gives the fleet back and
// learns what waited. A run that finishes or quits leaves nothing.
TEST(IdleRestartKept, AWaitLeftByACrashIsFoundByTheNextRun) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("Skeldrin.conf"));
  auto daemon = testing::followingDaemon();
  daemon->counts.answers = {1};
  auto clock = std::make_shared<FakeClock>(kAskedAt);
  Preferences defaults(file);
  IdleRestart first({.daemon = daemon,
                     .restarter = std::make_shared<FakeRestarter>(),
                     .clock = clock,
                     .defaults = &defaults});
  // What a run that starts while this one waits (this one crashed) finds in the file.
  std::optional<QString> pending;
  bool drained = false;
  clock->onSleep = [&] {
    const Preferences onDisk(file);
    pending = onDisk.find(pref::pendingServiceEnding);
    drained = onDisk.value(pref::drainedForServiceEnding);
    first.cancel();
  };
  first.restartWhenIdle(ServiceEndingKind::stop, [] { return noRestart(); });
  EXPECT_EQ(pending, QStringLiteral("stop"));
  EXPECT_TRUE(drained);
  // The cancelled wait gave the fleet back and keeps nothing.
  EXPECT_EQ(daemon->calls, (QStringList{"mode", "drain", "mode", "count", "resume"}));
  EXPECT_EQ(defaults.find(pref::pendingServiceEnding), std::nullopt);
  EXPECT_FALSE(defaults.value(pref::drainedForServiceEnding));

  // The next run after a crash: the fleet goes back once, and what waited is kept until it has
  // been asked for again (a run that ends while asking leaves it for the next).
  defaults.set(pref::pendingServiceEnding, QStringLiteral("restart"));
  defaults.set(pref::drainedForServiceEnding, true);
  IdleRestart next({.daemon = daemon,
                    .restarter = std::make_shared<FakeRestarter>(),
                    .clock = clock,
                    .defaults = &defaults});
  daemon->calls.clear();
  EXPECT_EQ(next.pendingFromLastRun(), ServiceEndingKind::restart);
  EXPECT_EQ(QCoro::waitFor(next.giveBackFromLastRun()), std::nullopt);
  EXPECT_EQ(next.pendingFromLastRun(), ServiceEndingKind::restart);
  next.forgetPendingFromLastRun();
  EXPECT_EQ(next.pendingFromLastRun(), std::nullopt);
  EXPECT_EQ(QCoro::waitFor(next.giveBackFromLastRun()), std::nullopt);
  EXPECT_EQ(daemon->calls, QStringList{"resume"});
}

}  // namespace
}  // namespace skeldrin::app
