/*
 * Runs InstallGate against scripted fakes and checks its result, the decisions and notes it
 * reports, the calls the daemon received and the resume flag left behind. GateFixture holds the
 * fakes and builds a new gate for each run, so what carries over between runs in one test is the
 * state of the daemon, clock, flag and timeout store. Time in these tests comes from the fake
 * clock, which moves on by the length of each sleep. The remaining tests cover the stores behind
 * the flag and the timeout, the system clock and the blocking resume.
 */
#include "SkeldrinCore/updates/gate.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QElapsedTimer>
#include <QTimer>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/updates/resumer.h"
#include "SkeldrinCore/updates/testing/fakes.h"

namespace skeldrin::app {
namespace {

using testing::failure;
using testing::FakeClock;
using testing::FakeDaemon;
using testing::FakeRestarter;

// Noon UTC lies outside the 1 to 6 window used below, and all expected times are offsets from it.
const QDateTime t0 = QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());

struct Progress {
  GateDecision decision;
  std::optional<QString> note;
};

struct GateFixture : ::testing::Test {
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(t0);
  std::shared_ptr<EphemeralResumeFlag> flag = std::make_shared<EphemeralResumeFlag>();
  std::shared_ptr<MemoryGateTimeout> timeouts = std::make_shared<MemoryGateTimeout>();
  // The zone is fixed to UTC so that the install window does not depend on the machine running the
  // tests.
  GatePolicy policy = [] {
    GatePolicy p;
    p.zone = QTimeZone::utc();
    return p;
  }();
  std::vector<Progress> progress;

  // Passes no job counter, so the gate has to find one by casting the daemon. The policy is copied
  // here, which means a test must change it before calling run().
  InstallGate gate(std::shared_ptr<DaemonControlling> d = nullptr) {
    return InstallGate(d ? d : daemon, nullptr, policy, clock, flag, timeouts);
  }
  GateResult run(Cancellation cancel = {}, std::shared_ptr<DaemonControlling> d = nullptr) {
    auto g = gate(d);
    // Blocks until the coroutine ends, so the local gate and the captured fixture outlive it.
    return QCoro::waitFor(g.run(
        [this](const GateDecision& dec, const std::optional<QString>& note) {
          progress.push_back({dec, note});
        },
        cancel));
  }
};

// Both deferrals happen before the first drain. The cooldown lasts an hour: a timeout recorded at
// 11:30 holds the gate until 12:30, which is t0 plus 1800 s. The flag set beforehand must survive,
// because the gate has not resumed anything.
TEST_F(GateFixture, CooldownAndWindowDeferWithoutTouchingTheFleet) {
  timeouts->recordTimeout(t0.addSecs(-1800));
  flag->set(true);
  EXPECT_EQ(run(), GateResult::deferred(DeferReason::cooldown(t0.addSecs(1800))));
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].decision,
            GateDecision::deferUntilIdleWindow(DeferReason::cooldown(t0.addSecs(1800))));
  EXPECT_TRUE(daemon->calls.isEmpty());
  EXPECT_TRUE(flag->isSet());

  // Exactly at the end of the cooldown the gate goes on.
  timeouts->recordTimeout(t0.addSecs(-3600));
  flag->set(false);
  daemon->counts.answers = {0};
  EXPECT_EQ(run(), GateResult::install(InstallReason::noRunningJobs()));

  progress.clear();
  daemon->calls.clear();
  timeouts->recordTimeout(std::nullopt);
  flag->set(false);
  policy.installWindow = InstallWindow{1, 6};
  // From 12:00 on 1 June the next opening is 01:00 on the following day.
  EXPECT_EQ(run(), GateResult::deferred(DeferReason::outsideInstallWindow(
                       QDateTime(QDate(2026, 6, 2), QTime(1, 0), QTimeZone::utc()))));
  EXPECT_EQ(progress.size(), 1u);
  EXPECT_TRUE(daemon->calls.isEmpty());
  EXPECT_FALSE(flag->isSet());
}

// Each row scripts the drain replies and the mode reads, and settles within one pass. The flag
// must stay set when the fleet was the gate's to give back and either the drain succeeded or the
// daemon reads as draining or drained. In the row "drain fails, drained" the drain is refused, yet
// the second read says drained, so the flag is kept. In "paused by the user" the first read is
// already drained, so the flag is not set at all.
TEST_F(GateFixture, InstallOutcomesAndTheFlag) {
  struct Case {
    const char* name;
    std::deque<testing::Answer<DaemonMode>> drains;
    std::deque<testing::Answer<DaemonMode>> modes;  // the first is read before the drain
    GateResult result;
    bool flagAfter;
    std::optional<QString> note;
  } cases[] = {
      {"drained",
       {DaemonMode::drained},
       {DaemonMode::active, DaemonMode::drained},
       GateResult::install(InstallReason::drained()),
       true,
       {}},
      {"drain succeeded, idle",
       {DaemonMode::draining},
       {DaemonMode::active},
       GateResult::install(InstallReason::noRunningJobs()),
       true,
       {}},
      {"drain and mode read fail",
       {failure("refused")},
       {DaemonMode::active, failure("gone")},
       GateResult::install(InstallReason::daemonUnreachable(u"gone"_qs)),
       false,  // nothing is known to be drained: a kept flag would fail every later launch
       u"Could not drain the daemon: refused; Daemon unreachable: gone"_qs},
      {"nothing answers before, during or after the drain",
       {failure("refused")},
       {failure("refused")},
       GateResult::install(InstallReason::daemonUnreachable(u"refused"_qs)),
       false,  // no fleet was seen that would need giving back
       u"Could not drain the daemon: refused; Daemon unreachable: refused"_qs},
      {"drain fails, still active and idle",
       {failure("refused")},
       {DaemonMode::active},
       GateResult::install(InstallReason::noRunningJobs()),
       false,
       u"Could not drain the daemon: refused"_qs},
      {"drain fails, drained",
       {failure("refused")},
       {DaemonMode::active, DaemonMode::drained},
       GateResult::install(InstallReason::drained()),
       true,
       u"Could not drain the daemon: refused"_qs},
      {"paused by the user",
       {DaemonMode::drained},
       {DaemonMode::drained},
       GateResult::install(InstallReason::drained()),
       false,
       {}},
      {"mode unreadable before the drain",
       {DaemonMode::draining},
       {failure("slow"), DaemonMode::draining},
       GateResult::install(InstallReason::noRunningJobs()),
       true,
       {}},
  };
  for (auto& c : cases) {
    // A new daemon for each row keeps calls and leftover answers of the previous one out of the
    // checks.
    daemon = std::make_shared<FakeDaemon>();
    flag->set(false);
    progress.clear();
    daemon->drains.answers = c.drains;
    daemon->modes.answers = c.modes;
    EXPECT_EQ(run(), c.result) << c.name;
    EXPECT_EQ(flag->isSet(), c.flagAfter) << c.name;
    ASSERT_EQ(progress.size(), 1u) << c.name;
    EXPECT_EQ(progress[0].note, c.note) << c.name;
    // Installing leaves the fleet drained; giving it back is left to
    // resumeAfterRelaunchIfNeeded().
    EXPECT_FALSE(daemon->calls.contains(u"resume"_qs)) << c.name;
  }
}

TEST_F(GateFixture, BusyFleetTimesOutAndIsGivenBack) {
  daemon->counts.answers = {2};
  daemon->follows = true;
  policy.maxWait = 20;
  EXPECT_EQ(run(), GateResult::deferred(DeferReason::timedOut(2)));
  // Polls at 0, 5, 10, 15 s wait; at 20 s it gives up.
  ASSERT_EQ(progress.size(), 5u);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(progress[i].decision, GateDecision::waitForDrain(2));
  EXPECT_EQ(progress[4].decision, GateDecision::deferUntilIdleWindow(DeferReason::timedOut(2)));
  EXPECT_EQ(clock->sleeps, (QList<double>{5, 5, 5, 5}));
  // The recorded time is that of the pass that gave up, 20 s after the start, not the start
  // itself.
  EXPECT_EQ(timeouts->lastTimeout(), t0.addSecs(20));
  // Five passes but one drain, since a drain that succeeded is not repeated.
  EXPECT_EQ(daemon->calls.count(u"drain"_qs), 1);
  EXPECT_EQ(daemon->calls.last(), u"resume"_qs);
  EXPECT_FALSE(flag->isSet());

  // A resume that fails is reported and leaves the flag for a later resume.
  timeouts->recordTimeout(std::nullopt);
  // This run starts at t0 plus 20 s and has the full 20 s to wait again, as the limit counts from
  // the start of each run. The timeout recorded before had to be cleared, or the cooldown would
  // have ended the run at once.
  daemon->resumes = {failure("503")};
  daemon->modes.answers = {DaemonMode::active};
  progress.clear();
  EXPECT_EQ(run(),
            GateResult::deferred(DeferReason::timedOut(2), u"Could not resume the fleet: 503"_qs));
  EXPECT_TRUE(flag->isSet());

  // The next attempt finds the fleet draining from the first one, and still gives it back.
  timeouts->recordTimeout(std::nullopt);
  daemon->resumes = {testing::Answer<void>{}};
  // Read on its own, a draining fleet would count as paused by the user. The flag kept from the
  // failed resume takes precedence, so the gate does not even ask for the mode before draining.
  daemon->modes.answers = {DaemonMode::draining};
  daemon->calls.clear();
  EXPECT_EQ(run(), GateResult::deferred(DeferReason::timedOut(2)));
  EXPECT_TRUE(daemon->calls.contains(u"resume"_qs));
  EXPECT_FALSE(flag->isSet());
}

// The first mode read says draining and no flag is set, so the gate takes the pause as the user's.
// It still sends its own drain and waits, but must send no resume on either way out.
TEST_F(GateFixture, AFleetTheUserPausedStaysPausedOnTimeOutAndCancel) {
  daemon->modes.answers = {DaemonMode::draining};
  daemon->counts.answers = {1};
  policy.maxWait = 10;
  EXPECT_EQ(run(), GateResult::deferred(DeferReason::timedOut(1)));
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));
  EXPECT_FALSE(flag->isSet());

  // Without this the cooldown from the first run would defer the second before it could be
  // cancelled.
  timeouts->recordTimeout(std::nullopt);
  auto cancel = std::make_shared<CancelToken>();
  // Cancels from within the sleep, which is the point where the gate looks at the token again.
  clock->onSleep = [&] { cancel->cancel(); };
  EXPECT_EQ(run(cancel), GateResult::cancelled());
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));
}

TEST_F(GateFixture, CancelWhileWaitingResumesAnActiveFleet) {
  daemon->counts.answers = {3};
  auto cancel = std::make_shared<CancelToken>();
  clock->onSleep = [&] { cancel->cancel(); };
  EXPECT_EQ(run(cancel), GateResult::cancelled());
  EXPECT_EQ(daemon->calls.last(), u"resume"_qs);
  EXPECT_FALSE(flag->isSet());

  // Cancelled before the start: no call at all.
  daemon->calls.clear();
  // The token is still cancelled from the first part, so the run ends before the window check and
  // the first drain.
  EXPECT_EQ(run(cancel), GateResult::cancelled());
  EXPECT_TRUE(daemon->calls.isEmpty());
}

// Three passes: the drain is refused and the count fails, then the drain is refused with one job
// running, then the drain succeeds with none left. Each refused drain is tried again on the next
// pass, and an unknown count makes the gate wait instead of install.
TEST_F(GateFixture, FailedDrainIsRetriedAndCountFailuresWait) {
  daemon->drains.answers = {failure("busy"), failure("busy"), DaemonMode::draining};
  daemon->counts.answers = {failure("no status"), 1, 0};
  EXPECT_EQ(run(), GateResult::install(InstallReason::noRunningJobs()));
  EXPECT_EQ(daemon->calls.count(u"drain"_qs), 3);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].note,
            u"Could not drain the daemon: busy; Could not count running jobs: "
            u"no status"_qs);
  EXPECT_EQ(progress[0].decision, GateDecision::waitForDrain({}));
  EXPECT_EQ(progress[2].note, std::nullopt);
  // The last drain succeeded, so the fleet is still owed a resume after the relaunch.
  EXPECT_TRUE(flag->isSet());
}

TEST_F(GateFixture, WithoutJobCounterWaitsForDrained) {
  // The first answer is read before the drain and the other three by the snapshots, so the gate
  // waits twice and installs on the third pass.
  daemon->modes.answers = {DaemonMode::active, DaemonMode::active, DaemonMode::active,
                           DaemonMode::drained};
  // This wrapper offers no job counting, so the cast in the constructor yields null and an active
  // mode alone must not be taken for idle.
  auto controlOnly = std::make_shared<testing::FakeControlOnly>(daemon);
  EXPECT_EQ(run({}, controlOnly), GateResult::install(InstallReason::drained()));
  EXPECT_EQ(progress[0].decision, GateDecision::waitForDrain({}));
  EXPECT_FALSE(daemon->calls.contains(u"count"_qs));
}

TEST_F(GateFixture, ResumeAfterRelaunch) {
  auto g = gate();
  EXPECT_EQ(QCoro::waitFor(g.resumeAfterRelaunchIfNeeded()), ResumeResult::notNeeded());
  EXPECT_TRUE(daemon->calls.isEmpty());
  flag->set(true);
  // The first attempt fails and must keep the flag; otherwise the second call would answer
  // notNeeded and the fleet would stay drained.
  daemon->resumes = {failure("refused"), testing::Answer<void>{}};
  EXPECT_EQ(QCoro::waitFor(g.resumeAfterRelaunchIfNeeded()),
            ResumeResult::failed(u"Could not resume the fleet after the update: refused"_qs));
  EXPECT_TRUE(flag->isSet());
  EXPECT_EQ(QCoro::waitFor(g.resumeAfterRelaunchIfNeeded()), ResumeResult::resumed());
  EXPECT_FALSE(flag->isSet());
}

TEST(GateStoresTest, PreferenceStoresAndMemoryStores) {
  Preferences defaults(Preferences::InMemory{});
  UserDefaultsResumeFlag flag(defaults);
  EXPECT_FALSE(flag.isSet());
  flag.set(true);
  EXPECT_EQ(defaults.boolValue(pref::resumeAfterUpdate.key), true);
  flag.set(false);
  EXPECT_EQ(defaults.stringValue(pref::resumeAfterUpdate.key), std::nullopt);

  UserDefaultsGateTimeout timeouts(defaults);
  // Text that is not a date reads as no timeout, so a damaged preference cannot hold the gate in a
  // cooldown.
  defaults.setString(pref::updateGateLastTimeout.key, u"yesterday"_qs);
  EXPECT_EQ(timeouts.lastTimeout(), std::nullopt);
  timeouts.recordTimeout(t0);
  EXPECT_EQ(timeouts.lastTimeout(), t0);
  timeouts.recordTimeout(std::nullopt);
  EXPECT_EQ(defaults.stringValue(pref::updateGateLastTimeout.key), std::nullopt);

  MemoryGateTimeout memory(t0);
  EXPECT_EQ(memory.lastTimeout(), t0);
  memory.recordTimeout({});
  EXPECT_EQ(memory.lastTimeout(), std::nullopt);
}

// The second half uses waits of an hour that can end in time only through the token.
TEST(GateStoresTest, SystemClockSleepsAndCancels) {
  SystemGateClock clock;
  QElapsedTimer timer;
  timer.start();
  // A negative duration counts as a completed sleep, not a cancelled one, and so does one of 1.5
  // ms.
  EXPECT_TRUE(QCoro::waitFor(clock.sleep(-1, {})));
  EXPECT_TRUE(QCoro::waitFor(clock.sleep(0.0015, {})));
  EXPECT_LT(timer.elapsed(), 1000);

  auto cancel = std::make_shared<CancelToken>();
  // Fires from the event loop that waitFor runs, so the cancel arrives while sleepUntil is already
  // waiting.
  QTimer::singleShot(20, cancel.get(), [&] { cancel->cancel(); });
  EXPECT_FALSE(QCoro::waitFor(clock.sleepUntil(clock.now().addSecs(3600), cancel)));
  // The token is already cancelled here, so the sleep must notice that on entry.
  EXPECT_FALSE(QCoro::waitFor(clock.sleep(3600, cancel)));
  // A deadline already past returns at once.
  EXPECT_TRUE(QCoro::waitFor(clock.sleepUntil(clock.now().addSecs(-5), {})));
}

TEST(BlockingResumeTest, ResumesOnItsOwnThreadWithinTheTimeOut) {
  // Builds a factory that takes a deadline and hands over a new daemon. The answers and the delay
  // are captured by value, because the factory outlives the call to make.
  auto make = [](std::deque<testing::Answer<void>> answers, int delayMs) {
    return [answers, delayMs](std::chrono::milliseconds deadline) {
      struct Slow : testing::FakeDaemon {
        int delay = 0;
        std::chrono::milliseconds deadline{};
        UpdateStep<void> resume() override {
          // The daemon gives up at its deadline, as the real client does.
          const auto wait = std::min(std::chrono::milliseconds(delay), deadline);
          co_await waitUnlessCancelled(wait, {});
          // The wait was cut short by the deadline, so the resume fails instead of using a
          // scripted answer. With a delay of 0 the two are equal and the scripted answer is
          // returned.
          if (wait < std::chrono::milliseconds(delay)) co_return failure("late");
          co_return co_await testing::FakeDaemon::resume();
        }
      };
      auto d = std::make_unique<Slow>();
      d->resumes = answers;
      d->delay = delayMs;
      d->deadline = deadline;
      return std::unique_ptr<DaemonControlling>(std::move(d));
    };
  };
  EXPECT_EQ(BlockingResume::run(make({testing::Answer<void>{}}, 0), 3), std::nullopt);
  EXPECT_EQ(BlockingResume::run(make({failure("refused")}, 0), 3),
            u"Could not resume the fleet: refused"_qs);
  QElapsedTimer timer;
  timer.start();
  // The daemon would need a minute, so finishing within 5 s shows that the limit of 0.3 s took
  // effect.
  EXPECT_EQ(BlockingResume::run(make({testing::Answer<void>{}}, 60000), 0.3),
            u"Resuming the fleet timed out after 0s."_qs);
  EXPECT_LT(timer.elapsed(), 5000);
  // The message gives whole seconds cut off, not rounded: 0.3 becomes 0 and 1.9 becomes 1.
  EXPECT_EQ(BlockingResume::run(make({testing::Answer<void>{}}, 60000), 1.9),
            u"Resuming the fleet timed out after 1s."_qs);
}

}  // namespace
}  // namespace skeldrin::app
