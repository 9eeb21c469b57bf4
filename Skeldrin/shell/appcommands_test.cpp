/*
 * Drives AppCommands and AboutInfo against a fake daemon, a fake updater and a window recorder.
 * The Commands fixture wires these together and collects URLs instead of opening them; tests call
 * trigger() and then read what the fakes recorded. Requests end after trigger() has returned, so
 * their results are awaited with eventually() or QCoro::waitFor(). Two tests change state of the
 * whole process, the installed environment or the application version, and put it back at their
 * end.
 */
#include "Skeldrin/shell/appcommands.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "Skeldrin/shell/about.h"
#include "Skeldrin/shell/environment.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/testing/fake_updater.h"
#include "SkeldrinCore/updates/testing/fakes.h"
#include "tests/support/app/fakefleet.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_shell::FakeFleetDaemon;
using testing_shell::ShellFixture;
using testing_shell::WindowRecorder;

// An update coordinator over an updater the test drives.
struct Updates {
  // The default bundle has a feed, so checks are possible; pass std::nullopt in its place for a
  // build that cannot update.
  explicit Updates(UpdateCoordinator::Bundle bundle = {"1.4.0", "212", "https://x.test/feed"}) {
    auto fake = std::make_unique<testing::FakeUpdater>();
    // The plain pointer is taken before the coordinator receives the updater, and is valid only as
    // long as the coordinator lives.
    updater = fake.get();
    UpdateCoordinator::Parts c;
    c.daemon = std::make_shared<testing::FakeDaemon>();
    c.restarter = std::make_shared<testing::FakeRestarter>();
    c.clock = std::make_shared<testing::FakeClock>(QDateTime::currentDateTimeUtc());
    c.zone = [] { return QTimeZone::utc(); };
    coordinator = std::make_unique<UpdateCoordinator>(c, defaults, bundle, std::move(fake));
  }
  // Declared ahead of the coordinator it is handed to, so it exists first and is destroyed last.
  Preferences defaults{Preferences::InMemory{}};
  testing::FakeUpdater* updater = nullptr;
  std::unique_ptr<UpdateCoordinator> coordinator;
};

// The order of members matters: commands comes last and is destroyed first, while the services,
// coordinator, recorder and URL list it refers to are still there.
struct Commands {
  explicit Commands(const std::string& daemonURL) : f(daemonURL, false) {
    commands.setServices(f.services);
    commands.setUpdates(updates.coordinator.get());
    commands.setWindows(&windows);
    // Replaces the desktop's handler, so no test opens a browser.
    commands.setUrlOpener([this](const QUrl& url) { opened << url; });
  }
  ShellFixture f;
  Updates updates;
  WindowRecorder windows;
  QList<QUrl> opened;
  AppCommands commands;
};

TEST(AppCommandsTest, MenusTitlesAndShortcuts) {
  using Items = std::vector<MenuCommand>;
  // Ids are spelled out rather than taken from the constants, so a changed constant fails here
  // too.
  const std::vector<CommandMenu> want{
      {"&File", Items{{"settings", "Settings…", "Ctrl+,"}, {}, {"quit", "Quit", "Ctrl+Q"}}},
      {"&View", Items{{"refresh", "Refresh", "Ctrl+R"},
                      {"openDashboard", "Open Dashboard in Browser", "Ctrl+D"},
                      {"showPhone", "Show QR Code for Phone…", "Ctrl+Shift+D"}}},
      {"F&leet", Items{{"pause", "Pause for Updates", ""},
                       {"resume", "Resume Runners", ""},
                       {},
                       {"showOnboarding", "Show Onboarding…", ""}}},
      {"&Help", Items{{"reportBug", "Report a Bug…", ""},
                      {"website", "skeldrin.app", ""},
                      {},
                      {"whatsNew", "What's New…", ""},
                      {"checkForUpdates", "Check for Updates…", ""},
                      {},
                      {"about", "About Skeldrin", ""}}},
  };
  EXPECT_EQ(AppCommands::menus(), want);
  AppCommands commands;
  // Settings, Quit, Refresh, Open Dashboard and Show QR Code have shortcuts; the other items have
  // none.
  EXPECT_EQ(commands.shortcutList().size(), 5);
  EXPECT_EQ(commands.menuList().size(), 4);
  EXPECT_EQ(productWebsite(), QUrl("https://skeldrin.app/"));
}

// Walks through the modes as the daemon reports them, then changes the mode from the menu and
// checks the requests that this sends.
TEST(AppCommandsTest, PauseAndResumeFollowTheMode) {
  FakeFleetDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Commands c(daemon.server.URL());
  QSignalSpy enabled(&c.commands, &AppCommands::enabledChanged);
  struct Case {
    const char* mode;
    bool pause, resume;
  };
  // Unknown before the first read.
  EXPECT_FALSE(c.commands.isEnabled(AppCommands::pause));
  EXPECT_FALSE(c.commands.isEnabled(AppCommands::resume));
  c.commands.trigger(AppCommands::pause);
  EXPECT_EQ(daemon.count("POST", "/api/drain"), 0) << "a disabled item does nothing";
  for (const Case& k :
       {Case{"active", true, false}, Case{"draining", false, true}, Case{"drained", false, true}}) {
    // Changing the fake's mode alone tells the app nothing; the mode has to be read again before
    // the items follow.
    daemon.setMode(k.mode);
    QCoro::waitFor(c.f.services->actions()->refreshMode());
    EXPECT_EQ(c.commands.isEnabled(AppCommands::pause), k.pause) << k.mode;
    EXPECT_EQ(c.commands.isEnabled(AppCommands::resume), k.resume) << k.mode;
    EXPECT_EQ(c.commands.enabledMap().value("pause"), k.pause) << k.mode;
  }
  // One signal for each mode read: unknown to active, active to draining, draining to drained. The
  // refused trigger above adds none.
  EXPECT_EQ(enabled.count(), 3);

  // The last case left the daemon drained, so Resume is the item that is on.
  c.commands.trigger(AppCommands::resume);
  EXPECT_TRUE(skeldrin::testsupport::eventually(
      [&] { return c.f.services->actions()->mode() == DaemonMode::active; }));
  EXPECT_EQ(daemon.count("POST", "/api/resume"), 1);
  EXPECT_TRUE(c.commands.isEnabled(AppCommands::pause));
  c.commands.trigger(AppCommands::pause);
  EXPECT_TRUE(skeldrin::testsupport::eventually(
      [&] { return c.f.services->actions()->mode() == DaemonMode::draining; }));
  // Still one in total, which also shows that the Pause refused at the start never reached the
  // daemon.
  EXPECT_EQ(daemon.count("POST", "/api/drain"), 1);
  EXPECT_EQ(c.f.services->actions()->noteText(),
            "Pausing: busy runners finish their current job, then stop.");
}

TEST(AppCommandsTest, RefreshPollsThenReadsTheMode) {
  FakeFleetDaemon daemon;
  ASSERT_TRUE(daemon.started);
  // The 2 comes back below as two slots in the polled status.
  daemon.set(2, 0);
  daemon.setMode("drained");
  Commands c(daemon.server.URL());
  c.commands.trigger(AppCommands::refresh);
  EXPECT_TRUE(skeldrin::testsupport::eventually(
      [&] { return c.f.services->actions()->mode().has_value(); }));
  EXPECT_EQ(c.f.fleet->status()->slots.size(), 2u);
  EXPECT_EQ(c.f.services->actions()->mode(), DaemonMode::drained);
  // A single trigger makes two status requests; a refresh that asks more or less often fails here.
  EXPECT_EQ(daemon.count("GET", "/api/status"), 2);

  // With the daemon gone: the poll's error and the mode's error, nothing else.
  daemon.server.Stop();
  c.commands.trigger(AppCommands::refresh);
  // The mode is read after the poll, so once its error is there the poll's error is there as well.
  EXPECT_TRUE(skeldrin::testsupport::eventually(
      [&] { return c.f.services->actions()->modeError().has_value(); }));
  EXPECT_TRUE(c.f.fleet->lastError());
  EXPECT_TRUE(c.f.services->actions()->modeErrorText().startsWith("Daemon unreachable: "));
  EXPECT_FALSE(c.f.services->actions()->hasNote());
}

TEST(AppCommandsTest, AddressesAndWindows) {
  FakeFleetDaemon daemon;
  ASSERT_TRUE(daemon.started);
  Commands c(daemon.server.URL());
  // The messages below name the daemon by this address, so it is read from the model instead of
  // being written out.
  const QString address = c.f.fleet->baseURL().toString();
  // Before a daemon answers, the dashboard cannot open in the browser nor on a phone: both
  // items are off, say why, and do nothing.
  QSignalSpy enabled(&c.commands, &AppCommands::enabledChanged);
  for (const QString& id : {AppCommands::openDashboard, AppCommands::showPhone}) {
    SCOPED_TRACE(id.toStdString());
    EXPECT_FALSE(c.commands.isEnabled(id));
    EXPECT_EQ(c.commands.reason(id), "Waiting for the daemon at " + address + "\u2026");
    EXPECT_EQ(c.commands.reasonMap().value(id), c.commands.reason(id));
    // Goes past the disabled state on purpose: trigger() itself has to refuse, not only the menu
    // that draws the item grey.
    c.commands.trigger(id);
  }
  EXPECT_TRUE(c.opened.isEmpty());
  EXPECT_TRUE(c.windows.opened.isEmpty());
  // The web site needs no daemon, so it has nothing to explain.
  EXPECT_FALSE(c.commands.reason(AppCommands::website));

  QCoro::waitFor(c.f.fleet->refresh());
  // At least one, not exactly one, because several of the fleet's signals lead to enabledChanged.
  EXPECT_GE(enabled.count(), 1);
  EXPECT_TRUE(c.commands.isEnabled(AppCommands::openDashboard));
  EXPECT_EQ(c.commands.reason(AppCommands::openDashboard), std::nullopt);
  // Pause and Resume are silent too: with the daemon reachable they speak only of a failed read of
  // the mode, and none has failed.
  EXPECT_TRUE(c.commands.reasonMap().isEmpty());
  c.commands.trigger(AppCommands::openDashboard);
  c.commands.trigger(AppCommands::website);
  EXPECT_EQ(c.opened, (QList<QUrl>{QUrl(address), productWebsite()}));

  c.f.services->sidebar()->setSelection(SidebarItem::history);
  for (const QString& id : {AppCommands::showPhone, AppCommands::reportBug, AppCommands::whatsNew,
                            AppCommands::about, AppCommands::settings, QString("unknown")})
    c.commands.trigger(id);
  // Six ids were triggered and five windows opened, in the same order; the unknown id leaves no
  // trace.
  EXPECT_EQ(c.windows.opened,
            (QStringList{"phone-qr", "bug-report", "changelog", "about", "settings"}));

  // A window this build does not have: its command is off and does nothing.
  c.windows.missing = QStringList{"changelog"};
  c.windows.opened.clear();
  // Null has to be accepted, and setting the recorder again has to bring back the items whose
  // windows it does have.
  c.commands.setWindows(nullptr);
  c.commands.setWindows(&c.windows);
  EXPECT_FALSE(c.commands.isEnabled(AppCommands::whatsNew));
  EXPECT_TRUE(c.commands.isEnabled(AppCommands::reportBug));
  c.commands.trigger(AppCommands::whatsNew);
  EXPECT_TRUE(c.windows.opened.isEmpty());

  // A daemon that stops answering takes both away again.
  daemon.server.Stop();
  // One failed poll is enough to turn both items off, though an earlier one succeeded.
  QCoro::waitFor(c.f.fleet->refresh());
  EXPECT_FALSE(c.commands.isEnabled(AppCommands::openDashboard));
  EXPECT_FALSE(c.commands.isEnabled(AppCommands::showPhone));
  EXPECT_TRUE(c.commands.reason(AppCommands::showPhone)
                  .value_or(QString())
                  .startsWith("Can't reach the daemon at " + address + ": "));
}

// The introduction comes back over whatever was shown, and "Get started" returns to it.
TEST(AppCommandsTest, ShowOnboardingReplaysTheIntroThenReturns) {
  // No daemon is started in this test: the introduction can be replayed without one.
  Commands c("http://127.0.0.1:8825");
  c.f.services->sidebar()->setSelection(SidebarItem::history);
  const FirstRunScreen before = c.f.services->firstRun()->screen();
  // If the app began on the welcome screen, the replay below would change nothing and the test
  // would prove nothing.
  ASSERT_NE(before, FirstRunScreen::welcome);
  EXPECT_TRUE(c.commands.isEnabled(AppCommands::showOnboarding));
  c.commands.trigger(AppCommands::showOnboarding);
  EXPECT_EQ(c.windows.opened, QStringList{"main"}) << "the main window comes up to show it";
  EXPECT_EQ(c.f.services->firstRun()->screen(), FirstRunScreen::welcome);
  // The replay also moves the sidebar away from History, which was selected above.
  EXPECT_EQ(c.f.services->sidebar()->selection(), SidebarItem::overview);
  c.f.services->firstRun()->advance();
  EXPECT_EQ(c.f.services->firstRun()->screen(), before);
}

TEST(AppCommandsTest, QuitEndsTheApp) {
  Commands c("http://127.0.0.1:8825");
  int quits = 0;
  // The default quitter would end the test's own application.
  c.commands.setQuitter([&quits] { ++quits; });
  EXPECT_TRUE(c.commands.isEnabled(AppCommands::quit));
  c.commands.trigger(AppCommands::quit);
  EXPECT_EQ(quits, 1);
}

TEST(AppCommandsTest, CheckForUpdatesWhileTheUpdaterCan) {
  Commands c("http://127.0.0.1:8825");
  QSignalSpy enabled(&c.commands, &AppCommands::enabledChanged);
  EXPECT_TRUE(c.commands.isEnabled(AppCommands::checkForUpdates));
  c.commands.trigger(AppCommands::checkForUpdates);
  // The trigger reached the updater once; the count must stay at one when the item is off.
  EXPECT_EQ(c.updates.updater->checks, 1);

  c.updates.updater->setCanCheck(false);
  // Exactly one, from setCanCheck(): starting a check on the fake updater signals no change by
  // itself.
  EXPECT_EQ(enabled.count(), 1);
  EXPECT_FALSE(c.commands.isEnabled(AppCommands::checkForUpdates));
  c.commands.trigger(AppCommands::checkForUpdates);
  EXPECT_EQ(c.updates.updater->checks, 1);

  // It has no window manager either, so the way round through the settings is closed as well.
  AppCommands none;
  EXPECT_FALSE(none.isEnabled(AppCommands::checkForUpdates)) << "no coordinator, no check";
}

// The menu's check answers in the menu's window: the updater's answer, its failure, or the
// update it found once the check is over; the coordinator's state before the check is none.
TEST(AppCommandsTest, TheMenusCheckAnswersWhereItWasAsked) {
  using Play = std::function<void(Updates&)>;
  // Leaves 1.5.0 pending before the menu asks, which must not pass for the answer to the new
  // check.
  const Play earlierUpdate = [](Updates& u) {
    UpdateItem item;
    item.displayVersion = "1.5.0";
    u.coordinator->didFindUpdate(item);
  };
  const struct {
    const char* name;
    Play before;
    Play answer;
    QString want;
  } cases[] = {
      {"up to date",
       {},
       [](Updates& u) {
         // The outcome is reported through the delegate, and noUpdateCode marks it as up to date;
         // the next case uses another code and ends as a failure.
         u.updater->delegate->didAbort(
             {UpdaterError::domain, UpdaterError::noUpdateCode, "You're up to date."});
       },
       "You're up to date."},
      {"the check failed",
       {},
       [](Updates& u) {
         u.updater->delegate->didAbort({UpdaterError::domain, 2001, "Could not read the feed"});
       },
       "Could not read the feed"},
      {"an update found", earlierUpdate,
       [](Updates& u) {
         // Busy, found, free again: a found version counts as the answer only after the updater
         // has been seen in both states, so leaving out either call would leave the menu without
         // one.
         u.updater->setCanCheck(false);
         UpdateItem item;
         item.displayVersion = "1.6.0";
         u.coordinator->didFindUpdate(item);
         u.updater->setCanCheck(true);
       },
       "Skeldrin 1.6.0 is available. Settings \u203a Updates shows when it installs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so that no answer, error or pending version carries over from
    // the one before.
    Commands commands("http://127.0.0.1:8825");
    AppCommands& menu = commands.commands;
    if (c.before) c.before(commands.updates);
    // The spy starts after the earlier update was reported, so it counts only what the menu's own
    // check brings.
    QSignalSpy told(&menu, &AppCommands::checkAnswerChanged);
    menu.trigger(AppCommands::checkForUpdates);
    // In the last case 1.5.0 is pending at this point and still must not show.
    EXPECT_EQ(menu.checkAnswer(), "") << "no answer before the check's own";
    c.answer(commands.updates);
    EXPECT_TRUE(menu.checkAnswer().contains(c.want)) << menu.checkAnswer().toStdString();
    // Emptying a text that is already empty sends no signal, so the one counted here is the answer
    // itself.
    EXPECT_EQ(told.count(), 1);
    // Read, it goes; the coordinator's next changes are no answer to a question asked again.
    menu.dismissCheckAnswer();
    EXPECT_EQ(menu.checkAnswer(), "");
    // The same events again, but the first answer ended the wait, so followCheck() ignores them.
    c.answer(commands.updates);
    EXPECT_EQ(menu.checkAnswer(), "");
  }
}

// A build without a feed never checks: the item opens the settings on Updates, which says why.
TEST(AppCommandsTest, CheckForUpdatesWithoutAFeedShowsWhy) {
  Commands c("http://127.0.0.1:8825");
  Updates withoutFeed({"1.4.0", "212", std::nullopt});
  // Takes the place of the fixture's own coordinator, which has a feed.
  c.commands.setUpdates(withoutFeed.coordinator.get());
  // trigger() stores the tab through the environment's preferences, not through the services, so
  // the fixture's have to be installed for the whole process.
  AppEnvironment::install({.preferences = &c.f.defaults});
  EXPECT_TRUE(c.commands.isEnabled(AppCommands::checkForUpdates));
  c.commands.trigger(AppCommands::checkForUpdates);
  // The updater must not be asked at all; the settings window and the stored tab are the whole
  // effect.
  EXPECT_EQ(withoutFeed.updater->checks, 0);
  EXPECT_EQ(c.windows.opened, QStringList{"settings"});
  EXPECT_EQ(c.f.defaults.value(pref::settingsTab), "updates");
  // The installed pointer leads into this test's fixture and would dangle in the tests that
  // follow.
  AppEnvironment::install({});
}

TEST(AboutTest, VersionAndCredits) {
  struct Case {
    const char* version;
    const char* build;
    const char* text;
  };
  // A build shows only when it differs from the version, and a build without a version gives an
  // empty text, not "(212)" alone.
  for (const Case& c :
       {Case{"1.4.0", "212", "Version 1.4.0 (212)"}, Case{"1.4.0", "", "Version 1.4.0"},
        Case{"1.4.0", "1.4.0", "Version 1.4.0"}, Case{"", "212", ""}}) {
    EXPECT_EQ(aboutVersionText(c.version, c.build), c.text) << c.version << " " << c.build;
  }
  EXPECT_EQ(aboutCredits(),
            "Run GitHub Actions on your own computer. Connect GitHub and Skeldrin handles the "
            "runners: a fresh one for every job, recycled automatically, sized to your computer.");

  Updates updates;
  AboutInfo info;
  EXPECT_EQ(info.name(), "Skeldrin");
  // Set for the whole process, hence cleared again at the end of the test.
  QCoreApplication::setApplicationVersion("0.9.1");
  EXPECT_EQ(info.version(), "Version 0.9.1") << "the application's own without a coordinator";
  info.setUpdates(updates.coordinator.get());
  // The application's version is still 0.9.1 here, so this shows that the coordinator's takes
  // precedence.
  EXPECT_EQ(info.version(), "Version 1.4.0 (212)");
  QCoreApplication::setApplicationVersion({});
}

}  // namespace
}  // namespace skeldrin::app
