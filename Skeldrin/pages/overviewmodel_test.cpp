/*
 * Checks how the Overview page turns a status, a mode and events into cards, rows, attention items
 * and button states. The first tests pass plain values to the free functions and compare whole
 * results. The rest drive an OverviewModel through OverviewFixture: they give the test daemon a
 * status, wait for the fleet to refresh, and read what reached the model through the shared
 * services. Failures come from stopping the daemon's server, and they show in the model only after
 * another refresh of the fleet or of the mode.
 */
#include "Skeldrin/pages/overviewmodel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimeZone>

#include "SkeldrinCore/prefs/preferences.h"
#include "tests/support/app/pagesdaemon.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_pages::PagesDaemon;
using testing_pages::slotJSON;
using testing_shell::ShellFixture;
using testing_shell::WindowRecorder;
using testsupport::eventually;

// A fixed UTC instant, so the expected ages depend only on the offset an event is given and not on
// the clock of the machine.
const QDateTime kOverviewNow = QDateTime::fromSecsSinceEpoch(1'780'000'000, QTimeZone::utc());

// busy slots busy and the others idle, as the summary counts them.
Status statusOf(qint64 busy, qint64 slots, std::optional<Capacity> capacity = std::nullopt) {
  Status s;
  s.summary.busy = busy;
  s.summary.slots = slots;
  s.capacity = std::move(capacity);
  // The slot list has to agree with the summary: statusOf(3, 4) makes s0 to s2 busy and s3 idle,
  // which gives the "1 idle" expected below.
  for (qint64 i = 0; i < slots; ++i) {
    s.slots.push_back(Slot{.name = QStringLiteral("s%1").arg(i),
                           .state = i < busy ? SlotState::busy : SlotState::idle});
  }
  return s;
}

TEST(OverviewStatsTest, BusyIdleAndCapacity) {
  struct Case {
    const char* name;
    Status status;
    StatCardData running;
    StatCardData capacity;
  };
  // The bar's fraction is busy over the "of" number, held within 0 and 1: 3 of 4 is 0.75, 5 of 2
  // would be 2.5 and becomes 1.0, and 0 of 0 gives 0.0 instead of a division by zero. Idle is
  // counted against the slots and not the effective slots, so 5 busy of 9 leaves 4 idle even with
  // 2 effective. The Capacity card shows maxSlots when there is a capacity block, else the number
  // of slots.
  const Case cases[] = {
      {"no capacity block",
       statusOf(3, 4),
       {"Busy", "3", "of 4", "1 idle", 0.75},
       {"Capacity", "4", "sessions"}},
      {"effective slots below busy: clamped",
       statusOf(5, 9, Capacity{.maxSlots = 6, .limitedBy = "memory", .effectiveSlots = 2}),
       {"Busy", "5", "of 2", "4 idle", 1.0},
       {"Capacity", "6", "sessions", "limited by memory"}},
      {"no effective slots",
       statusOf(0, 3, Capacity{.maxSlots = 6, .effectiveSlots = 0}),
       {"Busy", "0", "of 0", "3 idle", 0.0},
       {"Capacity", "6", "sessions"}},
      {"a block without effectiveSlots: the summary's slots",
       statusOf(1, 4, Capacity{.maxSlots = 8}),
       {"Busy", "1", "of 4", "3 idle", 0.25},
       {"Capacity", "8", "sessions"}},
      // Two runners waiting for jobs are idle, not "0 of 2 running".
      {"two idle runners",
       statusOf(0, 2),
       {"Busy", "0", "of 2", "2 idle", 0.0},
       {"Capacity", "2", "sessions"}},
  };
  for (const Case& c : cases) {
    // The mode is active so that the Busy caption is the idle count; a paused or pausing mode
    // would replace it.
    const auto cards = overviewStats(c.status, DaemonMode::active);
    // An assertion that ends the test, because the lines after it index the cards up to 3.
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_EQ(cards[0], c.running) << c.name;
    EXPECT_EQ(cards[3], c.capacity) << c.name;
  }
}

// Zero takes the plural for queued runs, and zero failures give way to a caption about the period
// the count covers. For the Busy card, pausing and paused win over the idle count.
TEST(OverviewStatsTest, Captions) {
  for (const auto& [queued, caption] : std::vector<std::pair<qint64, QString>>{
           {0, "runs waiting"}, {1, "run waiting"}, {2, "runs waiting"}}) {
    Status s;
    s.summary.queuedRuns = queued;
    EXPECT_EQ(overviewStats(s, std::nullopt)[1],
              (StatCardData{"Queued", QString::number(queued), std::nullopt, caption}));
  }
  for (const auto& [failures, caption] : std::vector<std::pair<qint64, QString>>{
           {0, "since the service started"}, {1, "1 failure"}, {7, "7 failures"}}) {
    Status s;
    s.summary.jobsCompleted = 42;
    s.summary.failures = failures;
    EXPECT_EQ(overviewStats(s, std::nullopt)[2],
              (StatCardData{"Jobs done", "42", std::nullopt, caption}));
  }
  struct ModeCase {
    std::optional<DaemonMode> mode;
    bool status;
    std::optional<QString> caption;
  };
  const ModeCase modes[] = {
      {DaemonMode::drained, false, "paused"},    {DaemonMode::draining, false, "pausing"},
      {DaemonMode::active, false, std::nullopt}, {std::nullopt, false, std::nullopt},
      {DaemonMode::drained, true, "paused"},     {DaemonMode::draining, true, "pausing"},
      {DaemonMode::active, true, "1 idle"},      {std::nullopt, true, "1 idle"},
  };
  for (const ModeCase& m : modes) {
    // One busy slot of two leaves one idle, so a caption of "1 idle" can come only from the status
    // and "paused" or "pausing" only from the mode.
    const auto status = m.status ? std::optional<Status>(statusOf(1, 2)) : std::nullopt;
    EXPECT_EQ(overviewStats(status, m.mode)[0].caption, m.caption)
        << (m.mode ? rawValue(*m.mode).toStdString() : "none") << " " << m.status;
  }
}

// Unknown numbers show as a dash, not as zero, which would read as a real count. The mode arrives
// apart from the status, so "paused" can still show without one.
TEST(OverviewStatsTest, WithoutStatus) {
  const std::vector<StatCardData> want = {
      {"Busy", "\u2013", std::nullopt, "paused", 0.0},
      {"Queued", "\u2013"},
      {"Jobs done", "\u2013"},
      {"Capacity", "\u2013", "sessions"},
  };
  EXPECT_EQ(overviewStats(std::nullopt, DaemonMode::drained), want);
}

TEST(OverviewActivityTest, Rows) {
  // 185 seconds are 3 minutes and 5 seconds; the age keeps the whole minutes only.
  EXPECT_EQ(activityRow({.seq = 7,
                         .time = kOverviewNow.addSecs(-185),
                         .slot = "mac-1",
                         .kind = "job_finished",
                         .message = "Job build finished"},
                        kOverviewNow),
            (ActivityRow{7, "Job build finished", "mac-1 \u00b7 Job finished", "3m ago"}));
  // Without a slot the second line is the kind's title alone, with no separator left in front of
  // it.
  EXPECT_EQ(activityRow({.seq = 8, .time = kOverviewNow.addSecs(3), .kind = "job_finished"},
                        kOverviewNow),
            (ActivityRow{8, "", "Job finished", "0s ago"}))
      << "a time after the last poll is clamped to zero";
  // An event with no valid time gets a dash for its age.
  EXPECT_EQ(activityRow({.seq = 9, .kind = "drain", .message = "draining"}, kOverviewNow),
            (ActivityRow{9, "draining", "Pause", "\u2013"}));
}

// Other items stay whether or not there is a status, and the last case puts the lost-daemon item
// second to show that the order is kept.
TEST(OverviewAttentionTest, TheLostDaemonItemGoesOnlyWithoutStatus) {
  const AttentionItem fetch{"fetch", "Can't reach the daemon", "refused"};
  const AttentionItem pool{"pool:acme/web", "GitHub refused acme/web"};
  EXPECT_TRUE(overviewAttention({fetch}, false).empty());
  EXPECT_EQ(overviewAttention({fetch}, true), std::vector<AttentionItem>{fetch});
  EXPECT_EQ(overviewAttention({fetch, pool}, false), std::vector<AttentionItem>{pool});
  EXPECT_EQ(overviewAttention({pool, fetch}, true), (std::vector<AttentionItem>{pool, fetch}));
}

TEST(OverviewModeTest, TheButtonFollowsTheMode) {
  EXPECT_EQ(modeControl(std::nullopt), ModeControl{});
  EXPECT_EQ(modeControl(DaemonMode::active),
            (ModeControl{"Pause for updates", "Let running jobs finish, then stop taking new ones",
                         true}));
  // Draining already offers Resume, so a pause can be taken back before the running jobs have
  // finished.
  for (const DaemonMode mode : {DaemonMode::draining, DaemonMode::drained}) {
    EXPECT_EQ(modeControl(mode),
              (ModeControl{"Resume", "Register runners again and start picking up jobs", false}));
  }
}

// The order of the members matters: the shell needs the daemon's URL, so the daemon comes first.
// The model comes last and so is destroyed first, while the services and windows it points to
// still exist.
struct OverviewFixture {
  OverviewFixture() {
    model.setServices(shell.services);
    model.setWindows(&windows);
  }
  void show(QJsonObject status) {
    daemon.setStatus(std::move(status));
    // Waits until the refresh is done, so a test can check the model right after show() without
    // polling.
    QCoro::waitFor(shell.fleet->refresh());
  }
  PagesDaemon daemon;
  ShellFixture shell{daemon.server.URL(), false};
  WindowRecorder windows;
  OverviewModel model;
};

TEST(OverviewModelTest, TheFiftyNewestEvents) {
  OverviewFixture f;
  EXPECT_TRUE(f.model.eventRows().empty());
  EXPECT_EQ(f.model.emptyState().title, "No activity yet");
  // Newest first, seq 120 down to 1: the first fifty end at 120 - 49 = 71.
  QJsonArray events;
  for (int seq = 120; seq >= 1; --seq)
    events.append(QJsonObject{{"seq", seq}, {"kind", "started"}, {"message", "m"}});
  f.show({{"events", events}});
  ASSERT_EQ(f.model.eventRows().size(), 50u);
  EXPECT_EQ(f.model.eventRows().front().seq, 120);
  EXPECT_EQ(f.model.eventRows().back().seq, 71);
  EXPECT_EQ(f.model.events()->rowCount(), 50);
}

TEST(OverviewModelTest, PauseAndResumeWithTheirNotes) {
  OverviewFixture f;
  f.show({{"slots", QJsonArray{slotJSON("mini-1", "idle", "acme/web")}}});
  // The fleet's refresh does not bring the mode; the button appears only after refreshMode()
  // below.
  EXPECT_EQ(f.model.modeButtonTitle(), "") << "no mode known yet: no button";
  FleetActions& actions = *f.shell.services->actions();
  QCoro::waitFor(actions.refreshMode());
  EXPECT_EQ(f.model.modeButtonTitle(), "Pause for updates");

  QSignalSpy mode(&f.model, &OverviewModel::modeChanged);
  // The call returns with the change still under way, which is why the flag can be checked at once
  // and the end has to be waited for.
  f.model.changeMode();
  EXPECT_TRUE(f.model.isChangingMode()) << "the spinner shows and the button is off";
  f.model.changeMode();  // a second click while changing does nothing
  ASSERT_TRUE(eventually([&] { return !f.model.isChangingMode(); }));
  // Exactly one request, although changeMode() was called twice.
  EXPECT_EQ(f.daemon.count("POST", "/api/drain"), 1);
  EXPECT_EQ(actions.noteText(), "Pausing: busy runners finish their current job, then stop.");
  EXPECT_EQ(f.model.modeButtonTitle(), "Resume");
  EXPECT_EQ(f.model.modeButtonHelp(), "Register runners again and start picking up jobs");
  EXPECT_EQ(f.model.statCards()[0].caption, "pausing");

  f.model.changeMode();
  ASSERT_TRUE(eventually([&] { return !f.model.isChangingMode(); }));
  EXPECT_EQ(f.daemon.count("POST", "/api/resume"), 1);
  EXPECT_EQ(actions.noteText(), "Resumed: runners register again and pick up jobs.");
  EXPECT_EQ(f.model.modeButtonTitle(), "Pause for updates");
  // At least two signals for each change, one as it starts and one as it ends; more are allowed,
  // since the mode itself changes too.
  EXPECT_GE(mode.count(), 4);

  // The mode can no longer be read: the footer says why, the button keeps the last mode.
  EXPECT_TRUE(f.model.footerFallback().isNull());
  f.daemon.server.Stop();
  QCoro::waitFor(actions.refreshMode());
  EXPECT_TRUE(f.model.footerFallback().toString().startsWith("Daemon unreachable: "))
      << f.model.footerFallback().toString().toStdString();
  EXPECT_EQ(f.model.modeButtonTitle(), "Pause for updates");
}

TEST(OverviewModelTest, AttentionCardAndItsActions) {
  OverviewFixture f;
  // A configured fleet (the tour counts as one) whose daemon does not answer.
  f.shell.defaults.setBool(pref::uiTour.key, true);
  f.daemon.server.Stop();
  QCoro::waitFor(f.shell.fleet->refresh());
  // The fleet must hold an error and an attention item of its own here. Otherwise the empty list
  // below would not show that the model left the item out.
  ASSERT_TRUE(f.shell.fleet->errorMessage().has_value());
  ASSERT_FALSE(f.shell.fleet->attention().empty());
  EXPECT_TRUE(f.model.attentionItems().empty()) << "without a status the page says it already";
  EXPECT_TRUE(f.model.attention().isEmpty());

  f.model.showRunners();
  EXPECT_EQ(f.shell.services->sidebar()->selection(), SidebarItem::runners);
  f.model.openSettings();
  EXPECT_EQ(f.windows.opened, QStringList{"settings"});
  // The tab is chosen through the stored preferences, apart from the request to open the window.
  EXPECT_EQ(f.shell.defaults.settingsTab(), "fleet");
  // No daemon answers: the dashboard's buttons are off, say why, and open nothing.
  QUrl opened;
  // Records the address instead of starting a browser; an empty URL afterwards means that nothing
  // was opened.
  f.model.setUrlOpener([&](const QUrl& url) { opened = url; });
  EXPECT_TRUE(f.model.dashboardProblem().startsWith("Can't reach the daemon at " +
                                                    f.shell.fleet->baseURL().toString() + ": "))
      << f.model.dashboardProblem().toStdString();
  f.model.openDashboard();
  EXPECT_TRUE(opened.isEmpty());
}

TEST(OverviewModelTest, TheDashboardOpensOnceADaemonAnswers) {
  OverviewFixture f;
  // Attached before the first status arrives, so it catches the signal that the daemon's answer
  // causes.
  QSignalSpy changed(&f.model, &OverviewModel::dashboardChanged);
  f.show({{"slots", QJsonArray{slotJSON("mini-1", "idle", "acme/web")}}});
  EXPECT_EQ(f.model.dashboardProblem(), "");
  EXPECT_GE(changed.count(), 1);
  QUrl opened;
  f.model.setUrlOpener([&](const QUrl& url) { opened = url; });
  f.model.openDashboard();
  EXPECT_EQ(opened, f.shell.fleet->baseURL());
}

// A failed refresh keeps the last status. The page then still shows old numbers, so the
// lost-daemon item is needed to say that they are no longer current.
TEST(OverviewModelTest, WithAStatusTheLostDaemonShows) {
  OverviewFixture f;
  f.shell.defaults.setBool(pref::uiTour.key, true);
  f.show({{"slots", QJsonArray{slotJSON("mini-1", "idle", "acme/web")}}});
  EXPECT_TRUE(f.model.attentionItems().empty());
  // Created after the successful refresh, so only the signals of the failing one are counted.
  QSignalSpy attention(&f.model, &OverviewModel::attentionChanged);
  f.daemon.server.Stop();
  QCoro::waitFor(f.shell.fleet->refresh());
  ASSERT_TRUE(f.shell.fleet->status().has_value());
  ASSERT_EQ(f.model.attentionItems().size(), 1u);
  EXPECT_EQ(f.model.attentionItems()[0].id, "fetch");
  // One signal for the whole failed refresh, not one for its start and another for its error.
  EXPECT_EQ(attention.count(), 1);
}

}  // namespace
}  // namespace skeldrin::app
