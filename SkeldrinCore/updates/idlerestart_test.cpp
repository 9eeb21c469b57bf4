#include "SkeldrinCore/updates/idlerestart.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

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

struct IdleRestartFixture : ::testing::Test {
  std::shared_ptr<FakeDaemon> daemon = [] {
    auto d = std::make_shared<FakeDaemon>();
    d->follows = true;
    return d;
  }();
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
  idle.restartWhenIdle(restart());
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
  idle.restartWhenIdle(restart());
  EXPECT_EQ(daemon->calls,
            (QStringList{"mode", "drain", "mode", "count", "mode", "count", "restart"}));
}

TEST_F(IdleRestartFixture, CancellingGivesTheFleetBackAndRestartsNothing) {
  daemon->counts.answers = {1};
  clock->onSleep = [this] { idle.cancel(); };
  idle.restartWhenIdle(restart());
  EXPECT_EQ(daemon->calls, (QStringList{"mode", "drain", "mode", "count", "resume"}));
  EXPECT_FALSE(idle.isWaiting());
  EXPECT_EQ(idle.error(), std::nullopt);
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
    idle.restartWhenIdle(r);
    EXPECT_EQ(daemon->calls.count(u"resume"_qs), c.resumeCalls);
    EXPECT_EQ(idle.error(), c.error);
    EXPECT_FALSE(idle.isWaiting());
  }
}

TEST_F(IdleRestartFixture, OnlyTheServicesOwnDaemonsJobsCount) {
  struct Case {
    const char* name;
    testing::Answer<void> ours;
    testing::Answer<qint64> count;
    qint64 jobs;
  };
  const Case cases[] = {
      {"busy", {}, 3, 3},
      {"idle", {}, 0, 0},
      {"another daemon answers", failure("a serve in a terminal"), 3, 0},
      {"no count", {}, failure("refused"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restarter->owns.answers = {c.ours};
    daemon->counts.answers = {c.count};
    EXPECT_EQ(QCoro::waitFor(idle.runningJobs()), c.jobs);
  }
  EXPECT_FALSE(daemon->calls.contains(u"drain"_qs));
}

}  // namespace
}  // namespace skeldrin::app
