/*
 * Runs the resumer against fake daemon, restarter, clock and flag, and checks the result, the
 * calls made and the flag left behind. Queued answers script what the daemon reports before and
 * after a restart. The tests go by the state at launch: flag set, restart failing, daemon not the
 * app's own, parts absent, and flag clear. The bundled version is 1.0.0 throughout, so 0.9.0
 * stands for a daemon left on the old program.
 */
#include "SkeldrinCore/updates/resumer.h"

#include <gtest/gtest.h>

#include "SkeldrinCore/updates/testing/fakes.h"

namespace skeldrin::app {
namespace {

using testing::failure;

// A fixed start in UTC keeps deadlines and install windows free of the machine's clock and time
// zone.
const QDateTime kStart = QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());

// The fakes are held by shared pointers that a test may replace between cases; the next run picks
// up whatever they point to then.
struct ResumerFixture : ::testing::Test {
  std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
  std::shared_ptr<testing::FakeRestarter> restarter = std::make_shared<testing::FakeRestarter>();
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(kStart);
  std::shared_ptr<EphemeralResumeFlag> flag = std::make_shared<EphemeralResumeFlag>();
  // The gate lets the restart through unless a test says otherwise.
  std::deque<GateResult> gateResults{GateResult::install(InstallReason::noRunningJobs())};
  int gateRuns = 0;

  // Each call builds a new resumer, as a new launch would, while the flag lives on in the fixture.
  // One fake serves as both daemon and version reader, so its call list shows the order across the
  // two roles. Passing false hands over a null part.
  ResumeResult run(bool withVersions = true, bool withRestarter = true) {
    PostUpdateResumer resumer(daemon, withVersions ? daemon : nullptr,
                              withRestarter ? restarter : nullptr, flag, clock);
    // Blocks until the task has finished, so the local resumer outlives the coroutine that uses
    // it.
    return QCoro::waitFor(resumer.run([this]() -> QCoro::Task<GateResult> {
      ++gateRuns;
      // Read without being removed: a later run in the same test gets the same result.
      co_return gateResults.front();
    }));
  }
};

// Every case starts with the flag set, as after an update that drained the fleet. The flag is
// cleared only where the fleet was resumed; a deferred, cancelled or failed run keeps it for the
// next launch.
TEST_F(ResumerFixture, FlagSetOutcomes) {
  struct Case {
    const char* name;
    std::deque<testing::Answer<QString>> versions;  // running, then after the restart
    // What the daemon answers when its mode is asked; not reached when the versions agree or the
    // running one cannot be read.
    std::deque<testing::Answer<DaemonMode>> modes;
    // Counts only in the cases that expect one gate run; in the others it must not be asked.
    GateResult gate;
    ResumeResult expected;
    int restarts;
    int gates;
    bool flagAfter;
  } cases[] = {
      {"versions agree",
       {u"1.0.0"_qs},
       {DaemonMode::drained},
       GateResult::install(InstallReason::drained()),
       ResumeResult::resumed(),
       0,
       0,
       false},
      {"drained old daemon: no gate",
       {u"0.9.0"_qs, u"1.0.0"_qs},
       {DaemonMode::drained},
       GateResult::install(InstallReason::drained()),
       ResumeResult::restartedAndResumed(u"1.0.0"_qs),
       1,
       0,
       false},
      {"active old daemon is drained first",
       {u"0.9.0"_qs, u"1.0.0"_qs},
       {DaemonMode::active},
       GateResult::install(InstallReason::noRunningJobs()),
       ResumeResult::restartedAndResumed(u"1.0.0"_qs),
       1,
       1,
       false},
      {"deferred by the policy",
       {u"0.9.0"_qs},
       {DaemonMode::active},
       GateResult::deferred(DeferReason::outsideInstallWindow(kStart.addSecs(3600))),
       ResumeResult::deferred(DeferReason::outsideInstallWindow(kStart.addSecs(3600))),
       0,
       1,
       true},
      {"gate cancelled",
       {u"0.9.0"_qs},
       {DaemonMode::draining},
       GateResult::cancelled(),
       ResumeResult::failed(u"Restarting the daemon after the update was cancelled."_qs),
       0,
       1,
       true},
      {"gate cancelled with its resume error",
       {u"0.9.0"_qs},
       {DaemonMode::draining},
       GateResult::cancelled(u"Could not resume the fleet: x"_qs),
       ResumeResult::failed(u"Could not resume the fleet: x"_qs),
       0,
       1,
       true},
      {"running version unreadable: restart at once",
       {failure("refused"), u"1.0.0"_qs},
       {failure("refused")},
       GateResult::cancelled(),
       ResumeResult::restartedAndResumed(u"1.0.0"_qs),
       1,
       0,
       false},
      {"mode unreadable",
       {u"0.9.0"_qs},
       {failure("refused")},
       GateResult::cancelled(),
       ResumeResult::failed(
           u"Could not read the fleet's mode before restarting the daemon: refused"_qs),
       0,
       0,
       true},
  };
  // New fakes start the call and restart counts at zero. The flag is shared, so it is set again
  // for each case.
  for (auto& c : cases) {
    daemon = std::make_shared<testing::FakeDaemon>();
    restarter = std::make_shared<testing::FakeRestarter>();
    daemon->versions.answers = c.versions;
    daemon->modes.answers = c.modes;
    gateResults = {c.gate};
    gateRuns = 0;
    flag->set(true);
    EXPECT_EQ(run(), c.expected) << c.name;
    EXPECT_EQ(restarter->restartCount, c.restarts) << c.name;
    EXPECT_EQ(gateRuns, c.gates) << c.name;
    EXPECT_EQ(flag->isSet(), c.flagAfter) << c.name;
  }
}

// The first run stops at the bundled version, before the daemon is asked anything. The second gets
// through the restart and fails at the last step.
TEST_F(ResumerFixture, FailuresBeforeAnyDrainLeaveTheFlagSet) {
  flag->set(true);
  restarter->bundled.answers = {failure("no program")};
  EXPECT_EQ(run(),
            ResumeResult::failed(u"Could not read the bundled daemon's version: no program"_qs));
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));

  // The restart went through but the fleet cannot be resumed: Resume Fleet is left to the user.
  restarter->bundled.answers = {u"1.0.0"_qs};
  // The running version, then two polls after the restart: the refused one must be waited out, not
  // taken as a failure.
  daemon->versions.answers = {u"0.9.0"_qs, failure("connection refused"), u"1.0.0"_qs};
  // Already drained, so the gate is skipped and the restart follows directly.
  daemon->modes.answers = {DaemonMode::drained};
  daemon->resumes = {failure("503")};
  EXPECT_EQ(run(), ResumeResult::failed(u"Could not resume the fleet after the update: 503"_qs));
  // Still set, so a later launch tries the resume again.
  EXPECT_TRUE(flag->isSet());
}

// Separates a fleet that must be given back, drained by the update or by this launch, from one its
// user had paused, which a failed restart must not wake.
TEST_F(ResumerFixture, AFailedRestartGivesBackTheFleetItDrained) {
  struct Case {
    const char* name;
    bool flagBefore;  // an update drained the fleet
    DaemonMode mode;  // as found at this launch
    std::deque<testing::Answer<void>> restarts;
    std::deque<testing::Answer<void>> resumes;
    ResumeResult expected;
    // Whether a resume was attempted, not whether it worked: the case answered with 503 expects
    // true as well.
    bool resumed;
    // Goes from clear to set in one case, where the fleet drained here could not be resumed and
    // would otherwise be forgotten.
    bool flagAfter;
  } cases[] = {
      {"restart fails after the update's drain",
       true,
       DaemonMode::drained,
       {failure("unit missing")},
       {testing::Answer<void>{}},
       ResumeResult::notRestarted(u"Could not restart the daemon after the update: unit missing. "
                                  u"The fleet was resumed."_qs),
       true,
       false},
      {"restart fails after this launch's drain",
       false,
       DaemonMode::active,
       {failure("unit missing")},
       {testing::Answer<void>{}},
       ResumeResult::notRestarted(u"Could not restart the daemon after the update: unit missing. "
                                  u"The fleet was resumed."_qs),
       true,
       false},
      {"restart and resume fail: Resume Fleet is offered",
       false,
       DaemonMode::active,
       {failure("unit missing")},
       {failure("503")},
       ResumeResult::failed(u"Could not restart the daemon after the update: unit missing. Could "
                            u"not resume the fleet after the update: 503"_qs),
       true,
       true},
      {"restart fails on a fleet its user paused: left paused",
       false,
       DaemonMode::drained,
       {failure("unit missing")},
       {testing::Answer<void>{}},
       ResumeResult::notRestarted(
           u"Could not restart the daemon after the update: unit missing"_qs),
       false,
       false},
      {"the old version stays for the whole minute",
       false,
       DaemonMode::active,
       {testing::Answer<void>{}},
       {testing::Answer<void>{}},
       ResumeResult::notRestarted(
           u"The daemon did not come back as version 1.0.0 within 60s after the restart (it "
           u"reports version 0.9.0). The fleet was resumed."_qs),
       true,
       false},
  };
  for (const Case& c : cases) {
    daemon = std::make_shared<testing::FakeDaemon>();
    restarter = std::make_shared<testing::FakeRestarter>();
    // A new clock for each case, so the sleeps counted after the loop are those of the last case
    // alone.
    clock = std::make_shared<testing::FakeClock>(kStart);
    // A single answer serves every read, which keeps the daemon on the old version for the whole
    // wait.
    daemon->versions.answers = {u"0.9.0"_qs};
    daemon->modes.answers = {c.mode};
    restarter->restarts = c.restarts;
    daemon->resumes = c.resumes;
    flag->set(c.flagBefore);
    EXPECT_EQ(run(), c.expected) << c.name;
    EXPECT_EQ(daemon->calls.contains(u"resume"_qs), c.resumed) << c.name;
    EXPECT_EQ(flag->isSet(), c.flagAfter) << c.name;
  }
  // One version read a second until the minute is up.
  EXPECT_EQ(clock->sleeps.size(), 60);
}

// The full call list is compared, so even a mode request would fail the test: the refusal comes
// right after the version is read.
TEST_F(ResumerFixture, ADaemonTheAppDoesNotRunIsNeitherDrainedNorRestarted) {
  const QString why = u"It is not the daemon Skeldrin's background service runs."_qs;
  const QString left =
      u"Skeldrin did not restart the daemon, which runs version 0.9.0 while Skeldrin carries "
      u"1.0.0. "_qs +
      why;
  for (const bool updateDrained : {false, true}) {
    daemon = std::make_shared<testing::FakeDaemon>();
    restarter = std::make_shared<testing::FakeRestarter>();
    gateRuns = 0;
    daemon->versions.answers = {u"0.9.0"_qs};
    // The refusal's own text must end up in the message shown to the user.
    restarter->owns.answers = {std::unexpected(UpdateStepError{why})};
    flag->set(updateDrained);
    // An update's drain is given back; otherwise the daemon is not touched at all.
    EXPECT_EQ(run(), ResumeResult::notRestarted(updateDrained ? left + u" The fleet was resumed."_qs
                                                              : left))
        << updateDrained;
    EXPECT_EQ(gateRuns, 0);
    EXPECT_EQ(restarter->restartCount, 0);
    const QStringList calls =
        updateDrained ? QStringList{u"version"_qs, u"resume"_qs} : QStringList{u"version"_qs};
    EXPECT_EQ(daemon->calls, calls);
    // Clear both times, once because the resume worked and once because it was never set.
    EXPECT_FALSE(flag->isSet());
  }
}

// Either part alone is not enough for a restart, so each is taken away in turn, then both.
TEST_F(ResumerFixture, WithoutRestarterOrVersionsOnlyResumes) {
  flag->set(true);
  EXPECT_EQ(run(true, false), ResumeResult::resumed());
  flag->set(true);
  EXPECT_EQ(run(false, true), ResumeResult::resumed());
  EXPECT_EQ(restarter->restartCount, 0);
  // The two runs before have left their calls in the list. They have also cleared the flag, so the
  // last run has nothing to do.
  daemon->calls.clear();
  EXPECT_EQ(run(false, false), ResumeResult::notNeeded());
  EXPECT_TRUE(daemon->calls.isEmpty());
}

// The flag is never set here, so whatever gets resumed is resumed because of the mode found at
// launch.
TEST_F(ResumerFixture, FlagClearStillRestartsAnOldDaemonButResumesOnlyAnActiveFleet) {
  // Same version, or no answer: nothing at all happens.
  daemon->versions.answers = {u"1.0.0"_qs};
  EXPECT_EQ(run(), ResumeResult::notNeeded());
  // With the flag set the same refusal leads to a restart; with it clear the daemon may simply be
  // off and is left alone.
  daemon->versions.answers = {failure("refused")};
  EXPECT_EQ(run(), ResumeResult::notNeeded());
  EXPECT_EQ(restarter->restartCount, 0);
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));

  // An old daemon serving an active fleet: drained, restarted, resumed.
  daemon->versions.answers = {u"0.9.0"_qs, u"1.0.0"_qs};
  daemon->modes.answers = {DaemonMode::active};
  // Resumed although the flag was clear, because the fleet was active before the gate drained it.
  EXPECT_EQ(run(), ResumeResult::restartedAndResumed(u"1.0.0"_qs));
  EXPECT_EQ(gateRuns, 1);

  // An old daemon the user paused: restarted, left paused.
  daemon->calls.clear();
  daemon->versions.answers = {u"0.9.0"_qs, u"1.0.0"_qs};
  daemon->modes.answers = {DaemonMode::drained};
  EXPECT_EQ(run(), ResumeResult::restarted(u"1.0.0"_qs));
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));
  // Counts both restarts of this test, since the restarter was not replaced in between.
  EXPECT_EQ(restarter->restartCount, 2);
}

}  // namespace
}  // namespace skeldrin::app
