#include "SkeldrinCore/updates/coordinator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPromise>
#include <atomic>

#include "SkeldrinCore/updates/testing/coordinatorscene.h"

namespace skeldrin::app {
namespace {

using testing::failure;
using testing::kUpdatesNow;
using testing::updateItem;

struct CoordinatorFixture : ::testing::Test, testing::CoordinatorScene {
  // What the quit's own daemon was asked, on its thread.
  std::atomic<int> quitResumes{0};
  std::atomic<bool> quitFails{false};

  CoordinatorFixture() : CoordinatorScene(QLocale(QLocale::English, QLocale::UnitedKingdom)) {}
  // The coordinator goes before what its quit reaches.
  void TearDown() override { drop(); }

  void make(UpdateCoordinator::Bundle bundle = {u"1.0"_qs, u"10"_qs, u"https://x.test/feed"_qs}) {
    UpdateCoordinator::Parts c = parts();
    c.quitDaemon = [this](std::chrono::milliseconds) {
      ++quitResumes;
      auto d = std::make_unique<testing::FakeDaemon>();
      if (quitFails) d->resumes = {failure("refused")};
      return std::unique_ptr<DaemonControlling>(std::move(d));
    };
    CoordinatorScene::make(std::move(bundle), c);
  }
  bool offer(const char* version) {
    return CoordinatorScene::offer(updateItem(QString::fromUtf8(version), u"**New**"_qs));
  }
  std::vector<QString> outcomes() const {
    std::vector<QString> out;
    for (const auto& r : history->records)
      out.push_back(r.version + u' ' + r.outcome);
    return out;
  }
};

TEST_F(CoordinatorFixture, StartsFromTheBundleAndMirrorsTheUpdater) {
  make({std::nullopt, std::nullopt, std::nullopt});
  EXPECT_FALSE(updater->started);
  EXPECT_FALSE(coordinator->updatesAvailable());
  // Not a problem to show: the page says it in its own words.
  EXPECT_EQ(coordinator->lastError(), std::nullopt);
  EXPECT_EQ(coordinator->currentVersion(), u"dev"_qs);
  EXPECT_EQ(coordinator->currentBuild(), u"0"_qs);
  EXPECT_TRUE(coordinator->canCheckForUpdates());
  updater->setCanCheck(false);
  EXPECT_FALSE(coordinator->canCheckForUpdates());

  make({u"1.2"_qs, u"7"_qs, QString()});
  EXPECT_TRUE(updater->started);
  EXPECT_TRUE(coordinator->updatesAvailable());
  EXPECT_EQ(coordinator->lastError(), std::nullopt);
  EXPECT_EQ(coordinator->currentVersion(), u"1.2"_qs);
  EXPECT_FALSE(coordinator->automaticallyDownloadsUpdates());
  coordinator->setAutomaticallyDownloadsUpdates(true);
  EXPECT_TRUE(updater->downloadsAutomatically);

  // Next scheduled check: last check (or now) plus the interval; none when checks are off.
  EXPECT_EQ(coordinator->nextScheduledCheck(), kUpdatesNow.addSecs(86400));
  updater->setLastCheck(kUpdatesNow.addSecs(-3600));
  EXPECT_EQ(coordinator->lastCheck(), kUpdatesNow.addSecs(-3600));
  EXPECT_EQ(coordinator->nextScheduledCheck(), kUpdatesNow.addSecs(86400 - 3600));
  coordinator->setAutomaticallyChecksForUpdates(false);
  EXPECT_EQ(coordinator->nextScheduledCheck(), std::nullopt);

  coordinator->setPreferences({true, 2, 5, 600});
  EXPECT_EQ(UpdatePreferences::load(defaults), (UpdatePreferences{true, 2, 5, 600}));
}

TEST_F(CoordinatorFixture, GateLetsAnIdleFleetInstallOnce) {
  make();
  // Whoever follows the changes sees the gate start and end.
  std::vector<bool> gating;
  QObject::connect(coordinator.get(), &UpdateCoordinator::changed,
                   [&] { gating.push_back(coordinator->isGating()); });
  EXPECT_TRUE(offer("2.0"));
  ASSERT_FALSE(gating.empty());
  EXPECT_TRUE(gating.front()) << "the gate's start is told while it runs";
  EXPECT_FALSE(gating.back());
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(coordinator->gateStatus(), u"Installing 2.0…"_qs);
  EXPECT_FALSE(coordinator->isGating());
  EXPECT_EQ(outcomes(), std::vector<QString>{u"2.0 installed"_qs});
  EXPECT_EQ(history->records[0].notes, u"**New**"_qs);
  EXPECT_TRUE(coordinator->resumeFlagSet());  // the drain succeeded

  // The same version again goes through at once; the quit of the relaunch resumes nothing.
  EXPECT_FALSE(offer("2.0"));
  coordinator->applicationWillTerminate();
  EXPECT_EQ(quitResumes, 0);
  EXPECT_EQ(installs, 1);
}

TEST_F(CoordinatorFixture, DeferralsAreRecordedOncePerVersionAndRun) {
  defaults.setDouble(pref::updateMaxWaitSeconds.key, 10);
  daemon->counts.answers = {2};
  daemon->follows = true;
  clock->passUntils = 2;  // two retries come round, the third waits
  make();
  EXPECT_TRUE(offer("2.0"));
  EXPECT_EQ(clock->untils.size(), 3);
  EXPECT_EQ(outcomes(),
            std::vector<QString>{u"2.0 deferred: Update deferred: waiting for 2 running jobs"_qs});
  EXPECT_EQ(coordinator->gateStatus(), u"Update deferred: waiting for 2 running jobs"_qs);
  EXPECT_TRUE(coordinator->isGating());
  // The fleet was given back after each time-out; retries wait at least the cooldown.
  EXPECT_FALSE(coordinator->resumeFlagSet());
  EXPECT_EQ(daemon->calls.count(u"resume"_qs), 3);
  // The next scheduled check (a day after now) is later than the cooldown.
  EXPECT_EQ(clock->untils[0], kUpdatesNow.addSecs(10 + 86400));

  // A newer version replaces the waiting gate.
  daemon->counts.answers = {0};
  defaults.remove(pref::updateGateLastTimeout.key);
  EXPECT_TRUE(offer("2.1"));
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(outcomes().back(), u"2.1 installed"_qs);
  EXPECT_FALSE(coordinator->isGating());

  // A new run of the app records a deferral of the same version again.
  daemon->counts.answers = {2};
  clock->advance(7200);
  clock->passUntils = 0;
  clock->untils.clear();
  make();
  offer("2.0");
  const auto all = outcomes();
  EXPECT_EQ(std::count(all.begin(), all.end(),
                       u"2.0 deferred: Update deferred: waiting for 2 running jobs"_qs),
            2);
}

TEST_F(CoordinatorFixture, RetryTimeInThePastWaitsFiveSeconds) {
  // Outside quiet hours 11-12 at 12:00: opens tomorrow at 11:00.
  defaults.setBool(pref::updateQuietHoursEnabled.key, true);
  defaults.setInteger(pref::updateQuietHoursStart.key, 11);
  defaults.setInteger(pref::updateQuietHoursEnd.key, 12);
  make();
  EXPECT_TRUE(offer("2.0"));
  ASSERT_EQ(clock->untils.size(), 1);
  EXPECT_EQ(clock->untils[0], kUpdatesNow.addSecs(23 * 3600));
  EXPECT_FALSE(daemon->calls.contains(u"drain"_qs));

  // A cooldown that has all but passed: no sooner than 5 s.
  defaults.setBool(pref::updateQuietHoursEnabled.key, false);
  defaults.setDate(pref::updateGateLastTimeout.key, kUpdatesNow.addSecs(-3599));
  clock->untils.clear();
  make();
  EXPECT_TRUE(offer("2.0"));
  ASSERT_EQ(clock->untils.size(), 1);
  EXPECT_EQ(clock->untils[0], kUpdatesNow.addSecs(5));
}

TEST_F(CoordinatorFixture, QuitDuringAGateGivesBackOnlyAnActiveFleet) {
  make();
  coordinator->applicationWillTerminate();
  EXPECT_EQ(quitResumes, 0);

  defaults.setDouble(pref::updateMaxWaitSeconds.key, 1e9);
  daemon->counts.answers = {1};
  // The gate waits in its poll sleep until the quit.
  clock->onSleep = [] {};
  std::shared_ptr<CancelToken> never = std::make_shared<CancelToken>();
  struct HoldingClock : testing::FakeClock {
    using FakeClock::FakeClock;
    QCoro::Task<bool> sleep(double, Cancellation cancel) override {
      co_return co_await waitUnlessCancelled(std::chrono::hours(1), cancel);
    }
  };
  clock = std::make_shared<HoldingClock>(kUpdatesNow);
  make();
  EXPECT_TRUE(offer("2.0"));
  EXPECT_TRUE(coordinator->isGating());
  EXPECT_TRUE(coordinator->resumeFlagSet());
  coordinator->applicationWillTerminate();
  EXPECT_EQ(quitResumes, 1);
  EXPECT_FALSE(coordinator->resumeFlagSet());
  EXPECT_EQ(installs, 0);

  // A fleet its user had paused stays paused.
  quitResumes = 0;
  daemon = std::make_shared<testing::FakeDaemon>();
  daemon->modes.answers = {DaemonMode::draining};
  daemon->counts.answers = {1};
  make();
  EXPECT_TRUE(offer("2.0"));
  EXPECT_TRUE(coordinator->isGating());
  coordinator->applicationWillTerminate();
  EXPECT_EQ(quitResumes, 0);
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));

  // A failed resume at quit leaves the flag for the next launch.
  quitFails = true;
  daemon = std::make_shared<testing::FakeDaemon>();
  daemon->counts.answers = {1};
  daemon->resumes = {failure("refused")};
  make();
  offer("2.0");
  coordinator->applicationWillTerminate();
  EXPECT_EQ(quitResumes, 1);
  EXPECT_TRUE(coordinator->resumeFlagSet());
}

TEST_F(CoordinatorFixture, UpdaterFailures) {
  make();
  for (int code : {UpdaterError::noUpdateCode, UpdaterError::installHeldCode}) {
    coordinator->checkForUpdates();
    coordinator->didAbort({UpdaterError::domain, code, u"held"_qs});
  }
  EXPECT_EQ(coordinator->lastError(), std::nullopt);
  EXPECT_TRUE(history->records.empty());
  // Still user-initiated: the not-found result is recorded.
  coordinator->didNotFindUpdate();
  EXPECT_EQ(outcomes(), std::vector<QString>{u"1.0 no-update"_qs});

  coordinator->didAbort({u"other.domain"_qs, 1001, u"offline"_qs});
  EXPECT_EQ(coordinator->lastError(), u"Update failed: offline"_qs);
  EXPECT_EQ(outcomes().back(), u"1.0 failed: offline"_qs);
  coordinator->didFindUpdate(updateItem("3.0"));
  coordinator->didFailDownload(updateItem("3.1"), {UpdaterError::domain, 2001, u"bad archive"_qs});
  EXPECT_EQ(outcomes().back(), u"3.1 failed: bad archive"_qs);
  coordinator->didAbort({UpdaterError::domain, 3000, u"disk full"_qs});
  EXPECT_EQ(outcomes().back(), u"3.0 failed: disk full"_qs);

  // An automatic check that finds nothing records nothing, and clears the pending update.
  const auto count = history->records.size();
  coordinator->didNotFindUpdate();
  EXPECT_EQ(history->records.size(), count);
  EXPECT_EQ(coordinator->pendingVersion(), std::nullopt);

  history.reset();
  coordinator->checkForUpdates();
  coordinator->didNotFindUpdate();
  EXPECT_EQ(coordinator->lastError(),
            u"Update history unavailable; outcome not recorded: no-update"_qs);
}

TEST_F(CoordinatorFixture, AFailedInstallGivesTheFleetBack) {
  make();
  EXPECT_TRUE(offer("2.0"));
  EXPECT_TRUE(coordinator->resumeFlagSet());
  daemon->calls.clear();
  coordinator->didAbort({UpdaterError::domain, 5000, u"could not replace the app"_qs});
  EXPECT_TRUE(daemon->calls.contains(u"resume"_qs));
  EXPECT_FALSE(coordinator->resumeFlagSet());
  // The version is no longer cleared: offered again, it goes through the gate again.
  EXPECT_TRUE(offer("2.0"));
  EXPECT_EQ(installs, 2);
}

TEST_F(CoordinatorFixture, FeedLoadingAndFoundUpdates) {
  make();
  coordinator->didFinishLoading({{updateItem("2.0", u"*Fast*"_qs), updateItem("1.9")}});
  EXPECT_EQ(coordinator->lastCheck(), kUpdatesNow);
  EXPECT_EQ(coordinator->latestAppcastVersion(), u"2.0"_qs);
  EXPECT_EQ(coordinator->latestAppcastNotes()->text, u"*Fast*"_qs);
  coordinator->didFinishLoading({});
  EXPECT_EQ(coordinator->latestAppcastVersion(), u"2.0"_qs);
  coordinator->didFindUpdate(updateItem("2.0"));
  EXPECT_EQ(coordinator->pendingVersion(), u"2.0"_qs);
  EXPECT_EQ(coordinator->pendingNotes(), std::nullopt);
  EXPECT_FALSE(coordinator->isGating());
}

TEST_F(CoordinatorFixture, FinishingAtLaunch) {
  // Flag clear, same versions: nothing shows and nothing is resumed.
  make();
  EXPECT_EQ(coordinator->gateStatus(), std::nullopt);
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));

  // Flag set, same versions: resumed and cleared.
  defaults.setBool(pref::resumeAfterUpdate.key, true);
  make();
  EXPECT_EQ(coordinator->gateStatus(), std::nullopt);
  EXPECT_FALSE(coordinator->resumeFlagSet());

  // Flag set, the restart fails: the fleet the update drained is given back.
  defaults.setBool(pref::resumeAfterUpdate.key, true);
  daemon->versions.answers = {u"0.9.0"_qs};
  daemon->modes.answers = {DaemonMode::drained};
  restarter->restarts = {failure("unit missing")};
  make();
  EXPECT_EQ(
      coordinator->lastError(),
      u"Could not restart the daemon after the update: unit missing. The fleet was resumed."_qs);
  EXPECT_FALSE(coordinator->resumeFlagSet());

  // ... and when that fails too: the message and the way out.
  defaults.setBool(pref::resumeAfterUpdate.key, true);
  daemon->resumes = {failure("refused"), failure("refused"), testing::Answer<void>{}};
  make();
  EXPECT_EQ(coordinator->lastError(),
            u"Could not restart the daemon after the update: unit missing. Could not resume the "
            u"fleet after the update: refused Resume Fleet resumes it without restarting the "
            u"daemon."_qs);
  EXPECT_TRUE(coordinator->resumeFlagSet());

  // Resume Fleet: a failure, then success.
  coordinator->resumeFleetNow();
  EXPECT_EQ(coordinator->lastError(), u"Could not resume the fleet after the update: refused"_qs);
  coordinator->resumeFleetNow();
  EXPECT_EQ(coordinator->lastError(), std::nullopt);
  EXPECT_FALSE(coordinator->resumeFlagSet());
}

TEST_F(CoordinatorFixture, AnUpdateInstalledWhileTheDaemonIsDownRestartsItAtMostOnce) {
  // Nothing answers at the daemon's address: the gate lets the update through.
  daemon->drains.answers = {failure("Connection refused")};
  daemon->modes.answers = {failure("Connection refused")};
  daemon->counts.answers = {failure("Connection refused")};
  daemon->versions.answers = {failure("Connection refused")};
  daemon->resumes = {failure("Connection refused")};
  restarter->bundled.answers = {u"2.0"_qs};
  make();
  EXPECT_TRUE(offer("2.0"));
  EXPECT_EQ(installs, 1);

  // Two launches of the new version with the daemon still down.
  for (int launch = 1; launch <= 2; ++launch) {
    make();
    EXPECT_LE(restarter->restartCount, 1) << "launch " << launch;
  }
  EXPECT_FALSE(coordinator->resumeFlagSet());
}

TEST_F(CoordinatorFixture, FinishingWaitsForTheLaunchPreparation) {
  // An older service is still being moved: the daemon is left alone until that is over.
  QPromise<void> moving;
  moving.start();
  preparation = moving.future();
  defaults.setBool(pref::resumeAfterUpdate.key, true);
  make();
  QCoreApplication::processEvents();
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));
  EXPECT_TRUE(coordinator->resumeFlagSet());

  moving.finish();
  for (int i = 0; i < 5 && coordinator->resumeFlagSet(); ++i)
    QCoreApplication::processEvents();
  EXPECT_TRUE(daemon->calls.contains(u"resume"_qs));
  EXPECT_FALSE(coordinator->resumeFlagSet());

  // A coordinator gone while it waits touches nothing afterwards.
  QPromise<void> again;
  again.start();
  preparation = again.future();
  defaults.setBool(pref::resumeAfterUpdate.key, true);
  daemon->calls.clear();
  make();
  drop();
  again.finish();
  QCoreApplication::processEvents();
  EXPECT_FALSE(daemon->calls.contains(u"resume"_qs));
}

TEST_F(CoordinatorFixture, DeferredFinishShowsItsStatusAndRetries) {
  defaults.setBool(pref::resumeAfterUpdate.key, true);
  defaults.setBool(pref::updateQuietHoursEnabled.key, true);
  defaults.setInteger(pref::updateQuietHoursStart.key, 13);
  defaults.setInteger(pref::updateQuietHoursEnd.key, 14);
  daemon->versions.answers = {u"0.9.0"_qs, u"1.0.0"_qs};
  daemon->modes.answers = {DaemonMode::active};
  make();
  EXPECT_EQ(coordinator->gateStatus(), u"Update deferred to quiet hours (opens 13:00)"_qs);
  EXPECT_EQ(restarter->restartCount, 0);
  EXPECT_FALSE(coordinator->isFinishing());
  ASSERT_EQ(clock->untils.size(), 1);
  EXPECT_EQ(clock->untils[0], kUpdatesNow.addSecs(3600));
}

}  // namespace
}  // namespace skeldrin::app
