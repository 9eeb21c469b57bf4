/*
 * Checks the sidebar's rows, the main window's model and the window itself against a fake daemon.
 * The plain tests call the row functions and models directly; the scene tests load the window,
 * drive it with keys, clicks and drags, and read back properties of items found by object name. To
 * fill the window with a fleet, a test sets the daemon's counts, calls setUp to leave the
 * first-run flow and waits for a refresh, which brings the status to badges and pages. Effects
 * that arrive later through the event loop are polled with eventually. One test builds its own
 * engine host, because it checks that the engine itself goes away.
 */
#include "Skeldrin/shell/mainwindow.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QFile>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "Skeldrin/pages/runnersmodel.h"
#include "Skeldrin/shell/appcommands.h"
#include "Skeldrin/shell/enginehost.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/mainwindowscene.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/symbols.h"
#include "SkeldrinCore/diagnostics/bugreportmodel.h"
#include "SkeldrinCore/status/transport.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/testing/fake_updater.h"
#include "SkeldrinCore/updates/testing/fakes.h"
#include "tests/support/app/fakefleet.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_shell::FakeFleetDaemon;
using testing_shell::MainWindowScene;
using testing_shell::ShellFixture;
using testing_shell::WindowRecorder;

using testing_shell::click;
using testing_shell::drag;
using testing_shell::press;

// The entries stay default-made: the badges count only how many there are.
Status statusWith(int slots, int runs) {
  Status status;
  status.slots.resize(static_cast<size_t>(slots));
  status.runs.resize(static_cast<size_t>(runs));
  return status;
}

TEST(SidebarTest, Rows) {
  const SidebarRow want[] = {
      {SidebarItem::overview, "Overview", "gauge.with.dots.needle.33percent", 0, "Ctrl+1",
       "Overview (Ctrl+1)"},
      {SidebarItem::runners, "Runners", "square.grid.2x2", 3, "Ctrl+2", "Runners (Ctrl+2)"},
      {SidebarItem::runs, "Runs", "play.rectangle", 5, "Ctrl+3", "Runs (Ctrl+3)"},
      {SidebarItem::history, "History", "clock.arrow.circlepath", 0, "Ctrl+4", "History (Ctrl+4)"},
  };
  // Two different counts, so badges taken from the wrong list would fail.
  const std::optional<Status> status = statusWith(3, 5);
  for (const SidebarRow& row : want) {
    EXPECT_EQ(sidebarRow(row.item, status), row);
    // Before the first status, and with an empty one: no badge anywhere.
    EXPECT_EQ(sidebarRow(row.item, std::nullopt).badge, 0) << row.title.toStdString();
    EXPECT_EQ(sidebarRow(row.item, Status{}).badge, 0) << row.title.toStdString();
    EXPECT_TRUE(Symbols::resource(row.symbol)) << row.symbol.toStdString() << " has no icon";
    EXPECT_EQ(sidebarItemFrom(rawValue(row.item)), row.item);
  }
  // A title, an unknown word, a leading space and an empty text are all refused, because only the
  // exact raw value matches.
  for (const char* text : {"", "Overview", "settings", " runs"})
    EXPECT_EQ(sidebarItemFrom(text), std::nullopt) << text;
}

TEST(SidebarTest, TheModelSignalsOnlyTheBadgesThatChanged) {
  SidebarModel model;
  // The tester watches the model's signals and answers for consistency, and in Fatal mode a broken
  // rule aborts the run.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // Slots go from 0 to 3 while runs stay at 0, so only row 1, Runners, is signalled.
  model.setStatus(statusWith(3, 0));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  model.setStatus(statusWith(3, 5));
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed[1][0].toModelIndex().row(), 2);
  // The same counts again: the status is replaced, but no badge differs, so nothing is signalled.
  model.setStatus(statusWith(3, 5));
  EXPECT_EQ(changed.count(), 2);
  // Both badges fall to 0, from 3 and from 5, which adds two signals to the two before.
  model.setStatus(std::nullopt);
  EXPECT_EQ(changed.count(), 4);
  EXPECT_EQ(model.data(model.index(1), SidebarModel::BadgeRole), 0);
  EXPECT_EQ(model.data(model.index(3), SidebarModel::TooltipRole), "History (Ctrl+4)");
}

TEST(MainWindowModelTest, ContentAndBannerFollowTheSetupState) {
  struct Case {
    SetupState state;
    bool banner;
  };
  const QDateTime t = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
  // Only the unreachable kind shows the banner, with a date or without one.
  for (const Case& c :
       {Case{SetupState::unreachable(t), true}, Case{SetupState::unreachable({}), true},
        Case{SetupState::ready(), false}, Case{SetupState::checking(), false},
        Case{SetupState::needsGitHub("Sign in."), false},
        Case{SetupState::needsRunners(SetupGate::redoReason), false}}) {
    EXPECT_EQ(showsReconnectBanner(c.state), c.banner) << static_cast<int>(c.state.kind);
  }

  FakeFleetDaemon daemon;
  ASSERT_TRUE(daemon.started);
  daemon.set(2, 1);
  ShellFixture f(daemon.server.URL());
  MainWindowModel model;
  QSignalSpy changed(&model, &MainWindowModel::changed);
  model.setServices(f.services);
  EXPECT_FALSE(model.showsFleet()) << "still checking";
  EXPECT_FALSE(model.showsReconnectBanner());

  // Set up, but the daemon has not answered yet: the fleet with the banner.
  f.setUp();
  EXPECT_TRUE(model.showsFleet());
  EXPECT_TRUE(model.showsReconnectBanner());

  // It answers: the banner goes, and the badges come.
  QCoro::waitFor(f.fleet->refresh());
  // The refresh was awaited, so its answer has already reached the setup state and the badges can
  // be read without polling.
  EXPECT_EQ(f.services->setup()->setupState(), SetupState::ready());
  EXPECT_TRUE(model.showsFleet());
  EXPECT_FALSE(model.showsReconnectBanner());
  // The sidebar is a member of the model, so this pointer stays good after the services are taken
  // away below.
  QAbstractListModel* rows = model.sidebar();
  EXPECT_EQ(rows->data(rows->index(1), SidebarModel::BadgeRole), 2);
  EXPECT_EQ(rows->data(rows->index(2), SidebarModel::BadgeRole), 1);

  // Redoing the setup shows the first-run view and never the banner.
  f.services->firstRun()->resetOnboarding();
  EXPECT_FALSE(model.showsFleet());
  EXPECT_FALSE(model.showsReconnectBanner());
  // Only a lower bound: what counts is that the changes were announced, not how many signals one
  // step sends.
  EXPECT_GE(changed.count(), 3);

  // Taking the services away also runs followStatus, which clears the badges the old fleet left.
  model.setServices(nullptr);
  EXPECT_FALSE(model.showsFleet());
  EXPECT_EQ(rows->data(rows->index(1), SidebarModel::BadgeRole), 0);
}

TEST(MainWindowModelTest, SelectionAndArrows) {
  ShellFixture f("http://192.0.2.7:8825");
  MainWindowModel model;
  model.setServices(f.services);
  // Made after setServices, which emits selectionChanged itself and would otherwise be counted at
  // the end.
  QSignalSpy selection(&model, &MainWindowModel::selectionChanged);
  EXPECT_EQ(model.pageTitle(), "Overview");
  model.moveSelection(-1);
  EXPECT_EQ(f.services->sidebar()->selection(), SidebarItem::overview) << "stays at the top";
  model.moveSelection(1);
  model.moveSelection(1);
  EXPECT_EQ(f.services->sidebar()->selection(), SidebarItem::runs);
  EXPECT_EQ(model.pageTitle(), "Runs");
  EXPECT_EQ(model.pageSymbol(), "play.rectangle");
  // Index 2 plus 5 is 7, held at the last row, 3.
  model.moveSelection(5);
  EXPECT_EQ(f.services->sidebar()->selection(), SidebarItem::history) << "stays at the bottom";
  // Set from elsewhere (the tray's menu): the window follows.
  f.services->sidebar()->setSelection(SidebarItem::runners);
  EXPECT_EQ(model.pageTitle(), "Runners");
  // Runners, Runs, History and Runners again make four. The step up from the top row changed
  // nothing and sent nothing.
  EXPECT_EQ(selection.count(), 4);
}

// The main window itself, with the fakes in the App singleton: the shortcuts switch pages
// wherever the focus is, and the badges follow the daemon's status.
class MainWindowSceneTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use window without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(daemon.started);
    ASSERT_TRUE(scene.load());
    window = scene.window;
  }

  // Looked up anew on each call and null when there is no such item. The tests use that null to
  // show that a part of the window is gone, so don't keep the result across a close.
  QQuickItem* item(const char* name) const { return scene.item(name); }
  // Empty while the loader or its page is missing, so it can be polled while a window is coming
  // back.
  QString pageTitle() const {
    QQuickItem* loader = item("page");
    if (loader == nullptr) return {};
    auto* page = loader->property("item").value<QObject*>();
    return page ? page->property("title").toString() : QString();
  }
  // The badges on screen, top to bottom (a view's rows are its items' children only).
  QStringList badges() const {
    QList<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
      if (at->objectName() == QLatin1String("badge")) found << at;
      for (QQuickItem* child : at->childItems())
        walk(child);
    };
    walk(window->contentItem());
    // The walk follows the item tree, which need not be the order on screen, so the badges are
    // sorted by their height in the scene.
    std::ranges::sort(found, {}, [](QQuickItem* b) { return b->mapToScene({0, 0}).y(); });
    // A hidden badge is written as "-", which keeps one entry per row: three runners and no runs
    // read "-", "3", "-", "-".
    QStringList out;
    for (QQuickItem* badge : found)
      out << (badge->isVisible() ? badge->property("text").toString() : QStringLiteral("-"));
    return out;
  }

  // The order matters: f needs the daemon's address, and scene needs f and windows. Destruction
  // runs backwards, so the scene goes before the things it was given.
  FakeFleetDaemon daemon;
  ShellFixture f{daemon.server.URL()};
  WindowRecorder windows;
  MainWindowScene scene{f, windows};
  QQuickWindow* window = nullptr;
};

TEST_F(MainWindowSceneTest, ShortcutsSwitchPagesAndBadgesFollowTheStatus) {
  EXPECT_EQ(window->title(), "Skeldrin");
  EXPECT_EQ(window->minimumSize(), QSize(780, 480));
  // Before the setup is done the sidebar does not exist at all; it is not merely hidden.
  EXPECT_NE(item("firstRun"), nullptr);
  EXPECT_EQ(item("sidebar"), nullptr);

  daemon.set(3, 0);
  f.setUp();
  QCoro::waitFor(f.fleet->refresh());
  ASSERT_NE(item("sidebar"), nullptr);
  EXPECT_EQ(item("firstRun"), nullptr);
  EXPECT_TRUE(item("sidebarRows")->hasActiveFocus()) << "the sidebar has the keyboard first";
  EXPECT_EQ(badges(), (QStringList{"-", "3", "-", "-"}));
  // The runners drop to 0 and the runs rise to 5, so one badge must hide while another appears.
  daemon.set(0, 5);
  QCoro::waitFor(f.fleet->refresh());
  EXPECT_EQ(badges(), (QStringList{"-", "-", "5", "-"}));

  EXPECT_EQ(pageTitle(), "Overview");
  // Focus leaves the sidebar first, so the digits below are shown to work as window shortcuts and
  // not as keys of the list.
  item("detail")->forceActiveFocus();
  ASSERT_FALSE(item("sidebarRows")->hasActiveFocus());
  // Each key leads to a page other than the one before it, starting from Overview, so a press that
  // did nothing would be noticed.
  const std::pair<Qt::Key, QString> keys[] = {
      {Qt::Key_3, "Runs"}, {Qt::Key_2, "Runners"}, {Qt::Key_4, "History"}, {Qt::Key_1, "Overview"}};
  for (const auto& [key, title] : keys) {
    press(window, key, Qt::ControlModifier);
    EXPECT_EQ(pageTitle(), title);
  }
  EXPECT_EQ(f.services->sidebar()->selection(), SidebarItem::overview);

  // The arrow keys move through the sidebar's rows; the selected row's ring shows once the
  // keyboard is used there, not for the focus the sidebar has from the start or a click.
  const auto rowAt = [this](int index) {
    QQuickItem* row = nullptr;
    // The view's method is called by name. The row stays null when the view has no item at that
    // index.
    QMetaObject::invokeMethod(item("sidebarRows"), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row),
                              Q_ARG(int, index));
    return row;
  };
  const auto ringShown = [&] {
    // The selection's enum value serves as the row index, so this holds only while the enum
    // follows the sidebar's order.
    QQuickItem* row = rowAt(static_cast<int>(f.services->sidebar()->selection()));
    return row != nullptr && row->property("focusShown").toBool();
  };
  // Focus given by code, not by a key, so no ring is expected yet.
  item("sidebarRows")->forceActiveFocus();
  EXPECT_FALSE(ringShown());
  press(window, Qt::Key_Down);
  EXPECT_TRUE(ringShown());
  press(window, Qt::Key_Down);
  EXPECT_EQ(pageTitle(), "Runs");
  press(window, Qt::Key_Up);
  EXPECT_EQ(f.services->sidebar()->selection(), SidebarItem::runners);
  // On the row already selected these keys must leave the page as it is.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    press(window, key);
    EXPECT_EQ(pageTitle(), "Runners");
  }
  // Row 2 is Runs, so the click changes the page as well as taking the focus.
  testing_shell::click(rowAt(2));
  EXPECT_EQ(pageTitle(), "Runs");
  EXPECT_TRUE(item("sidebarRows")->hasActiveFocus());
  EXPECT_FALSE(ringShown()) << "a click shows no ring";

  // A menu's shortcut from anywhere in the window: Ctrl+R polls now and reads the mode again.
  // Every earlier request was awaited, and a status brings its mode without one.
  const int polls = daemon.count("GET", "/api/status");
  item("detail")->forceActiveFocus();
  press(window, Qt::Key_R, Qt::ControlModifier);
  // Two more requests are expected: the poll itself and the separate read of the mode.
  EXPECT_TRUE(skeldrin::testsupport::eventually(
      [&] { return daemon.count("GET", "/api/status") >= polls + 2; }));
  // The recorder stands in for the window manager and lists the ids asked for in order, so each
  // later check sees the earlier ones too.
  press(window, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(windows.opened, QStringList{"phone-qr"});
  press(window, Qt::Key_Comma, Qt::ControlModifier, QStringLiteral(","));
  EXPECT_EQ(windows.opened, (QStringList{"phone-qr", "settings"}));
}

TEST_F(MainWindowSceneTest, TheBannerAndTheNoteOnThePage) {
  f.setUp();
  ASSERT_NE(item("sidebar"), nullptr);
  // The same banner item is kept through the refresh below: it is hidden, not removed.
  QQuickItem* banner = item("reconnectingBanner");
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisible()) << "no answer from the daemon yet";
  QCoro::waitFor(f.fleet->refresh());
  EXPECT_FALSE(banner->isVisible());

  // The note is set directly, so the check needs no resume request to the daemon.
  f.services->actions()->setLastAction(ActionNote{
      "Resumed: runners register again and pick up jobs.", false, QDateTime::currentDateTimeUtc()});
  auto* page = item("page")->property("item").value<QObject*>();
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->property("hasNote").toBool());
  EXPECT_EQ(page->property("noteText").toString(),
            "Resumed: runners register again and pick up jobs.");
  // Called by name on the page, which checks the way from the page back to FleetActions without
  // looking for a button.
  QMetaObject::invokeMethod(page, "noteDismissed");
  EXPECT_FALSE(f.services->actions()->hasNote());
}

// A window closed to the tray keeps no page, so none follows the polls; reopened, it shows the
// page it had with the fleet as it is then.
TEST_F(MainWindowSceneTest, AClosedWindowKeepsNoFleetAndReopensAsTheUserLeftIt) {
  // -1 means that the page's model does not exist, which a page with 0 rows must not be confused
  // with.
  const auto runnerRows = [this] {
    auto* model = window->findChild<RunnersModel*>(QStringLiteral("runnersModel"));
    return model ? model->rows()->rowCount() : -1;
  };
  const auto sidebarWidth = [this] {
    QQuickItem* sidebar = item("sidebar");
    return sidebar ? sidebar->width() : -1;
  };
  daemon.set(3, 0);
  f.setUp();
  QCoro::waitFor(f.fleet->refresh());
  press(window, Qt::Key_2, Qt::ControlModifier);
  ASSERT_EQ(pageTitle(), "Runners");
  EXPECT_EQ(runnerRows(), 3);

  // The user drags the sidebar's edge 60 pixels wider.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth() > 0; }));
  const double before = sidebarWidth();
  // A point on the sidebar's right edge, half the window's height down, turned into the scene
  // coordinates that drag works in.
  const QPointF grip = item("sidebar")->mapToScene({before, window->height() / 2.0});
  drag(window, grip, grip + QPointF(60, 0));
  // The drag is 60 pixels but 50 are enough: what matters is a clear change, and the width really
  // reached is kept for the comparison later.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth() >= before + 50; }))
      << "the drag did not widen the sidebar: " << sidebarWidth();
  const double dragged = sidebarWidth();

  window->close();
  // Hiding comes first, and the content is let go afterwards, so each is waited for on its own.
  ASSERT_TRUE(skeldrin::testsupport::eventually([this] { return !window->isVisible(); }));
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return runnerRows() == -1; }))
      << "the page's model is gone";
  EXPECT_TRUE(skeldrin::testsupport::eventually([this] { return item("sidebar") == nullptr; }))
      << "the closed window keeps no fleet";
  // The fleet grows from 3 to 5 while no page exists. A reopened page that showed old rows would
  // still have 3.
  daemon.set(5, 0);
  QCoro::waitFor(f.fleet->refresh());

  window->show();
  window->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 20000));
  EXPECT_TRUE(skeldrin::testsupport::eventually([this] { return pageTitle() == "Runners"; }));
  // No polling is needed: the title just read shows that the page is there, and the fleet already
  // holds the new status.
  EXPECT_EQ(runnerRows(), 5);
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth() == dragged; }))
      << "the sidebar came back " << sidebarWidth() << " wide, not " << dragged;
}

// Opened through the app's window manager, the window closed to the tray goes with all of its
// content and is made anew on the next open, on the page and with the sidebar's width the user
// left; in the first-run flow it is only hidden, so its step keeps what the user entered.
TEST_F(MainWindowSceneTest, ClosedToTheTrayItGoesAndComesBackAsTheUserLeftIt) {
  // The scene's own window is put away first, because the manager makes the one this test follows.
  window->close();
  WindowManager manager(
      &scene.engine,
      {{WindowManager::mainId(), QUrl(QStringLiteral("qrc:/Skeldrin/shell/MainWindow.qml"))}});
  const auto reopen = [&] {
    manager.open(WindowManager::mainId());
    // Both pointers move to the manager's window: the lookups go through the scene, while the test
    // body uses the fixture's.
    scene.window = window = manager.window(WindowManager::mainId());
    return window != nullptr && QTest::qWaitForWindowActive(window, 20000);
  };
  const auto sidebarWidth = [this] {
    QQuickItem* sidebar = item("sidebar");
    return sidebar ? sidebar->width() : -1;
  };
  ASSERT_TRUE(reopen());
  // Becomes null when the window is deleted, which tells a deleted window from a hidden one.
  QPointer<QQuickWindow> made(window);
  ASSERT_NE(item("firstRun"), nullptr);
  window->close();
  // What the close left to do, then any deletion that asked for.
  QCoreApplication::sendPostedEvents();
  // The general call can leave deferred deletions waiting, so they are asked for by type. Without
  // this, a window about to be deleted could pass for one that was kept.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_NE(made, nullptr) << "the first-run flow was not kept";
  ASSERT_TRUE(reopen());
  // The same object came back, so it was hidden and shown and not made anew.
  EXPECT_EQ(window, made.data());

  daemon.set(3, 0);
  // From here the first-run flow is over, so the same close must now delete the window.
  f.setUp();
  QCoro::waitFor(f.fleet->refresh());
  press(window, Qt::Key_2, Qt::ControlModifier);
  ASSERT_EQ(pageTitle(), "Runners");
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth() > 0; }));
  const double before = sidebarWidth();
  const QPointF grip = item("sidebar")->mapToScene({before, window->height() / 2.0});
  drag(window, grip, grip + QPointF(60, 0));
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth() >= before + 50; }));
  const double dragged = sidebarWidth();

  // The raw window pointer must not be used between this close and reopen, which sets it again:
  // the object behind it is deleted.
  window->close();
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return made == nullptr; }))
      << "the closed window was kept";
  ASSERT_TRUE(reopen());
  EXPECT_TRUE(skeldrin::testsupport::eventually([this] { return pageTitle() == "Runners"; }));
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth() == dragged; }))
      << "the sidebar came back " << sidebarWidth() << " wide, not " << dragged;
}

// Closed to the tray, the app lets its QML engine go once the grace has passed, with every window
// made in it; the next open makes a new engine, and the windows come back as the user left them:
// the page, the sidebar's width, an unsent bug report.
TEST(MainWindowEngineTest, ClosedToTheTrayTheEngineGoesAndTheWindowsComeBackAsTheUserLeftThem) {
  using namespace std::chrono_literals;
  FakeFleetDaemon daemon;
  ASSERT_TRUE(daemon.started);
  ShellFixture f{daemon.server.URL()};
  testing_shell::useSoftwareRenderer();
  // The report lives in the test and not in the engine, so the text typed into its window can
  // outlast both the window and the engine.
  BugReportModel report(BugReportModel::Parts{
      SupportClient(QUrl(QString::fromStdString(daemon.server.URL())), makeEphemeralSession()),
      "1.4.0 (140)",
      "Debian GNU/Linux 12 (bookworm), kernel 6.1.0",
      "x86_64",
      {}});
  // Declared before engines and windows, so it runs after both are destroyed, while the report and
  // services that the environment points to still exist.
  const auto uninstall = qScopeGuard([] { AppEnvironment::install({}); });
  EngineHost engines(
      [] {
        // Run for each engine the host makes, so whatever the windows need from their engine has
        // to be set up here, or it would be missing after a reopen.
        auto engine = std::make_unique<QQmlEngine>();
        installUiKit(*engine);
        return engine;
      },
      {.grace = 0ms});
  WindowManager windows(engines, WindowManager::appWindows());
  AppEnvironment::install(
      {.services = f.services, .fleet = f.fleet.get(), .bugReport = &report, .windows = &windows});
  daemon.set(3, 0);
  f.setUp();
  QCoro::waitFor(f.fleet->refresh());

  // Null when the manager has no such window or it does not become active in 20 seconds, so
  // callers can assert on the result.
  const auto open = [&](const QString& id) -> QQuickWindow* {
    windows.open(id);
    QQuickWindow* window = windows.window(id);
    return window != nullptr && QTest::qWaitForWindowActive(window, 20000) ? window : nullptr;
  };
  // Takes the window as an argument because two are open at once in this test.
  const auto item = [](QQuickWindow* window, const char* name) {
    return window->findChild<QQuickItem*>(QString::fromLatin1(name));
  };
  const auto pageTitle = [&](QQuickWindow* window) {
    QQuickItem* loader = item(window, "page");
    auto* page = loader ? loader->property("item").value<QObject*>() : nullptr;
    return page ? page->property("title").toString() : QString();
  };
  const auto sidebarWidth = [&](QQuickWindow* window) {
    QQuickItem* sidebar = item(window, "sidebar");
    return sidebar ? sidebar->width() : -1;
  };
  // Typing goes to the inner item that the field exposes as its input, so that is what is clicked
  // and read.
  const auto titleInput = [&](QQuickWindow* window) {
    QQuickItem* field = item(window, "titleField");
    return field ? field->property("input").value<QQuickItem*>() : nullptr;
  };

  // Held by QPointer, as is the bug report's window below, so that deletion shows up as null.
  QPointer<QQuickWindow> main = open(WindowManager::mainId());
  ASSERT_NE(main, nullptr);
  // Watches the first engine. The second open must not be mistaken for it, so its end is checked
  // before anything is opened again.
  const QPointer<QQmlEngine> engine = engines.current();
  ASSERT_NE(engine, nullptr);
  press(main, Qt::Key_2, Qt::ControlModifier);
  ASSERT_EQ(pageTitle(main), "Runners");
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth(main) > 0; }));
  const double before = sidebarWidth(main);
  const QPointF grip = item(main, "sidebar")->mapToScene({before, main->height() / 2.0});
  drag(main, grip, grip + QPointF(60, 0));
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth(main) >= before + 50; }));
  const double dragged = sidebarWidth(main);

  QPointer<QQuickWindow> bugReport = open(QStringLiteral("bug-report"));
  ASSERT_NE(bugReport, nullptr);
  ASSERT_NE(titleInput(bugReport), nullptr);
  click(titleInput(bugReport));
  testing_shell::typeText(bugReport, QStringLiteral("Runners stop"));
  // Makes sure that the text arrived before the window closes; otherwise a loss at the end could
  // be blamed on the reopening.
  ASSERT_EQ(titleInput(bugReport)->property("text").toString(), "Runners stop");

  // Closed to the tray: every window, and then the engine, go.
  bugReport->close();
  // Both windows have to close: the engine goes only after the last one.
  main->close();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return engine == nullptr; }))
      << "the engine stayed after the last window closed";
  // The host does not make a new engine by itself; that waits for the next open.
  EXPECT_EQ(engines.current(), nullptr);
  EXPECT_EQ(main, nullptr);
  EXPECT_EQ(bugReport, nullptr);

  main = open(WindowManager::mainId());
  ASSERT_NE(main, nullptr) << "the main window did not come back in a new engine";
  ASSERT_NE(engines.current(), nullptr);
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return pageTitle(main) == "Runners"; }));
  EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return sidebarWidth(main) == dragged; }))
      << "the sidebar came back " << sidebarWidth(main) << " wide, not " << dragged;
  bugReport = open(QStringLiteral("bug-report"));
  ASSERT_NE(bugReport, nullptr);
  ASSERT_NE(titleInput(bugReport), nullptr);
  // The new field belongs to a new window in a new engine, so the text can only have come from the
  // report that outlived them.
  EXPECT_EQ(titleInput(bugReport)->property("text").toString(), "Runners stop");
}

// A menu opened by its letter has its first entry highlighted, so Return runs that entry.
TEST_F(MainWindowSceneTest, AMenuOpenedByItsLetterRunsItsFirstEntryOnReturn) {
  QQuickItem* bar = item("menuBar");
  ASSERT_NE(bar, nullptr);
  // An opened menu is not enough: Return needs an entry to run, so the highlight is waited for
  // too.
  const auto highlighted = [&] {
    auto* menu = bar->property("openMenu").value<QObject*>();
    return menu != nullptr && menu->property("opened").toBool() &&
           menu->property("currentIndex").toInt() >= 0;
  };
  const std::pair<Qt::Key, QString> menus[] = {{Qt::Key_F, "settings"}, {Qt::Key_H, "bug-report"}};
  for (const auto& [letter, opened] : menus) {
    // The key also carries its letter as text: Key_F is 5 after Key_A, and 'a' plus 5 is 'f'.
    press(window, letter, Qt::AltModifier, QString(QChar(u'a' + (letter - Qt::Key_A))));
    ASSERT_TRUE(skeldrin::testsupport::eventually(highlighted)) << opened.toStdString();
    press(window, Qt::Key_Return);
    EXPECT_TRUE(skeldrin::testsupport::eventually([&] { return windows.opened.contains(opened); }))
        << opened.toStdString();
    // The menu has to be closed before the next Alt key, or the second round could find the first
    // menu still open.
    EXPECT_TRUE(skeldrin::testsupport::eventually(
        [&] { return bar->property("openMenu").value<QObject*>() == nullptr; }));
  }
  // The exact list also shows that each Return ran one entry and no more.
  EXPECT_EQ(windows.opened, (QStringList{"settings", "bug-report"}));
}

// Help › Check for Updates… answers in the window whose menu asked; its focused OK closes it.
TEST_F(MainWindowSceneTest, TheMenusUpdateCheckAnswersInTheWindow) {
  auto fake = std::make_unique<testing::FakeUpdater>();
  // The coordinator takes ownership below, so this plain pointer is kept to steer the fake. It is
  // good only while updates lives.
  testing::FakeUpdater* updater = fake.get();
  UpdateCoordinator::Parts parts;
  parts.daemon = std::make_shared<testing::FakeDaemon>();
  parts.restarter = std::make_shared<testing::FakeRestarter>();
  parts.clock = std::make_shared<testing::FakeClock>(QDateTime::currentDateTimeUtc());
  parts.zone = [] { return QTimeZone::utc(); };
  // Preferences held in memory, so the check neither reads nor writes any stored settings.
  Preferences defaults{Preferences::InMemory{}};
  UpdateCoordinator updates(parts, defaults, {"1.4.0", "212", "https://x.test/feed"},
                            std::move(fake));
  auto* commands = window->findChild<AppCommands*>();
  ASSERT_NE(commands, nullptr);
  commands->setUpdates(&updates);
  // The dialog is made when it first has an answer, not with the window.
  EXPECT_EQ(window->findChild<QObject*>("checkAnswer"), nullptr);

  commands->trigger(AppCommands::checkForUpdates);
  EXPECT_EQ(updater->checks, 1);
  // The fake does not answer by itself. The test plays the updater's reply, which reports "no
  // update" as an abort with its own code and text.
  updater->delegate->didAbort(
      {UpdaterError::domain, UpdaterError::noUpdateCode, QStringLiteral("You're up to date.")});
  QObject* dialog = nullptr;
  // The dialog is looked up on each try, because it may not exist yet on the first.
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] {
    dialog = window->findChild<QObject*>("checkAnswer");
    return dialog != nullptr && dialog->property("opened").toBool();
  }));
  auto* text = window->findChild<QQuickItem*>("checkAnswerText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), "You're up to date.");
  // Focus is not moved first, so Space closes the dialog only if OK already has it.
  press(window, Qt::Key_Space);
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return !dialog->property("visible").toBool(); }));
  // Closing also clears the answer in the commands, not just the dialog on screen.
  EXPECT_EQ(commands->checkAnswer(), "");
}

// With no daemon answering, the items that would reach it are off in the menus and say why in
// full (the address once, "unreachable" never doubled), and their shortcuts say why in the
// window rather than nothing.
TEST_F(MainWindowSceneTest, WithoutADaemonTheMenusAndShortcutsSayWhyTheirItemsAreOff) {
  auto* commands = window->findChild<AppCommands*>();
  ASSERT_NE(commands, nullptr);
  daemon.server.Stop();
  // Both reads are repeated after the stop, so the fleet's status and the run mode have each met
  // the failure before the reasons are read.
  QCoro::waitFor(f.fleet->refresh());
  QCoro::waitFor(f.services->actions()->refreshMode());
  const QString address = f.fleet->baseURL().toString();
  const QString prefix = "Can't reach the daemon at " + address + ": ";

  // menuKey with Alt opens the menu that holds the item, and menuText is the letter this key press
  // carries.
  struct Item {
    const char* id;
    Qt::Key menuKey;
    QString menuText;
  };
  const Item items[] = {{"openDashboard", Qt::Key_V, "v"},
                        {"showPhone", Qt::Key_V, "v"},
                        {"pause", Qt::Key_L, "l"},
                        {"resume", Qt::Key_L, "l"}};
  QQuickItem* bar = item("menuBar");
  ASSERT_NE(bar, nullptr);
  for (const Item& i : items) {
    SCOPED_TRACE(i.id);
    const QString id = QString::fromLatin1(i.id);
    EXPECT_FALSE(commands->isEnabled(id));
    const QString why = commands->reason(id).value_or(QString());
    EXPECT_TRUE(why.startsWith(prefix)) << why.toStdString();
    // The prefix alone would not do: some cause has to follow the address.
    EXPECT_FALSE(why.mid(prefix.size()).isEmpty()) << "the cause is told";
    EXPECT_EQ(why.count(QStringLiteral("unreachable"), Qt::CaseInsensitive), 0)
        << why.toStdString();

    // The entry's detail in its open menu: the whole reason, inside the entry.
    press(window, i.menuKey, Qt::AltModifier, i.menuText);
    QObject* menu = nullptr;
    ASSERT_TRUE(skeldrin::testsupport::eventually([&] {
      menu = bar->property("openMenu").value<QObject*>();
      return menu != nullptr && menu->property("opened").toBool();
    }));
    QQuickItem* entry = nullptr;
    // The entry is found by its command id and not by its place, so adding or moving menu entries
    // does not break the test.
    for (int at = 0; at < menu->property("count").toInt() && entry == nullptr; ++at) {
      QQuickItem* candidate = nullptr;
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, candidate),
                                Q_ARG(int, at));
      if (candidate != nullptr && candidate->property("commandId").toString() == id)
        entry = candidate;
    }
    ASSERT_NE(entry, nullptr);
    auto* detail = entry->findChild<QQuickItem*>("entryDetail");
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->isVisible());
    EXPECT_EQ(detail->property("text").toString(), why);
    EXPECT_FALSE(detail->property("truncated").toBool()) << "the reason is cut";
    // The wrapped reason grows the entry on a later layout pass than the one that opens it.
    const auto box = [&] {
      // The detail's rectangle in the entry's coordinates, so that its bottom can be compared with
      // the entry's height.
      return detail->mapRectToItem(entry, QRectF(0, 0, detail->width(), detail->height()));
    };
    // Only waits for the layout to settle; its result is not used. The checks below repeat the
    // conditions and tell which one failed. The half pixel allows for fractional sizes.
    skeldrin::testsupport::eventually([&] {
      return detail->property("contentHeight").toDouble() <= detail->height() + 0.5 &&
             box().bottom() <= entry->height() + 0.5;
    });
    EXPECT_LE(detail->property("contentWidth").toDouble(), detail->width() + 0.5);
    EXPECT_LE(detail->property("contentHeight").toDouble(), detail->height() + 0.5);
    EXPECT_LE(box().bottom(), entry->height() + 0.5) << "the reason runs out of its entry";
    // Two items share each menu, so it is closed here and every round starts from a closed bar.
    press(window, Qt::Key_Escape);
    ASSERT_TRUE(skeldrin::testsupport::eventually(
        [&] { return bar->property("openMenu").value<QObject*>() == nullptr; }));
  }

  // Their shortcuts tell the same reason in the window, under the item's title; OK closes it.
  EXPECT_EQ(window->findChild<QObject*>("refusal"), nullptr) << "made when first pressed";
  // Both shortcuts use D and differ only in Shift, so the heading checked below also shows that
  // the right one was caught.
  const struct {
    Qt::KeyboardModifiers modifiers;
    const char* id;
    const char* title;
  } keys[] = {{Qt::ControlModifier, "openDashboard", "Open Dashboard in Browser"},
              {Qt::ControlModifier | Qt::ShiftModifier, "showPhone", "Show QR Code for Phone"}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.id);
    press(window, Qt::Key_D, k.modifiers);
    QObject* refusal = nullptr;
    // In the second round the dialog may still exist from the first, so finding it is not enough:
    // it must be open.
    ASSERT_TRUE(skeldrin::testsupport::eventually([&] {
      refusal = window->findChild<QObject*>("refusal");
      return refusal != nullptr && refusal->property("opened").toBool();
    }));
    EXPECT_EQ(refusal->property("heading").toString(), k.title);
    auto* text = window->findChild<QQuickItem*>("refusalText");
    ASSERT_NE(text, nullptr);
    // reason gives an optional, so this also fails if the item has no reason at all.
    EXPECT_EQ(text->property("text").toString(), commands->reason(QString::fromLatin1(k.id)));
    press(window, Qt::Key_Space);
    ASSERT_TRUE(
        skeldrin::testsupport::eventually([&] { return !refusal->property("visible").toBool(); }));
    // The commands must forget the refusal as well, so the next one starts from an empty text.
    EXPECT_EQ(commands->refusal(), "");
  }
  EXPECT_TRUE(windows.opened.isEmpty()) << "nothing opened for an item that is off";
}

// About is one of the app's windows: the menu opens it by id, twice still one window.
TEST_F(MainWindowSceneTest, AboutOpensOneWindow) {
  auto* commands = window->findChild<AppCommands*>();
  ASSERT_NE(commands, nullptr);
  for (int i = 0; i < 2; ++i)
    commands->trigger(AppCommands::about);
  // The recorder notes each request, so two triggers give two entries. That both carry the same id
  // is what lets one window serve them.
  EXPECT_EQ(windows.opened, (QStringList{"about", "about"}));
  EXPECT_TRUE(window->findChildren<QQuickWindow*>(QStringLiteral("about")).isEmpty())
      << "the main window makes no window of its own";
}

}  // namespace
}  // namespace skeldrin::app
