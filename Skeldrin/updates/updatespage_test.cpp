// The Updates tab on screen over a real update coordinator, driven by the keyboard alone: Tab
// reaches each control in order, Space presses and flips, the arrows choose an hour.
#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/shell/testing/windowscene.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/updates/changelogmodel.h"
#include "Skeldrin/updates/updatespagemodel.h"
#include "SkeldrinCore/updates/testing/coordinatorscene.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing::updateItem;
using testing_shell::press;

// Shows the page in a real window over the scene's coordinator, so a test can press keys on one
// side and read the coordinator or the scripted updater and daemon on the other. Items are found
// by their objectName, which ties these tests to the names the page gives its controls.
class UpdatesPageSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the window is made, since Qt Quick settles its graphics backend with the first
    // window.
    testing_shell::useSoftwareRenderer();
    scene.make();
    installUiKit(engine);
    // The coordinator is a required property of the window, so it has to be handed over at
    // creation; without it the component would not load.
    window =
        testing_shell::showWindow(engine, R"(
import QtQuick
import Skeldrin
Window {
    required property UpdateCoordinator coordinator
    width: 620; height: 760; visible: true
    color: Theme.background
    UpdatesPage { anchors.fill: parent; updates: coordinator }
})",
                                  {{"coordinator", QVariant::fromValue(scene.coordinator.get())}});
    ASSERT_NE(window, nullptr);
  }

  // A wrong name is recorded as a failure here. ASSERT cannot be used, as it returns void and this
  // returns the item, so callers must name an item that the page has.
  QQuickItem* item(const char* name) const {
    auto* found = window->findChild<QQuickItem*>(QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // QQuickItem reports effective visibility: an item inside a hidden parent counts as hidden too.
  bool shown(const char* name) const { return item(name)->isVisible(); }
  QString focused() const {
    QQuickItem* f = window->activeFocusItem();
    return f != nullptr ? f->objectName() : QString();
  }
  // Tab until the named control has the focus (at most a lap of the page).
  bool tabTo(const char* name) {
    // The focus is looked at before each press, so a control that already has it costs no key. The
    // check after the loop covers the sixteenth press.
    for (int i = 0; i < 16; ++i) {
      if (focused() == QString::fromUtf8(name)) return true;
      press(window.get(), Qt::Key_Tab);
    }
    return focused() == QString::fromUtf8(name);
  }

  // Members are destroyed in reverse order, so the window and the engine go while the coordinator
  // they show is still alive.
  testing::CoordinatorScene scene;
  QQmlApplicationEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(UpdatesPageSceneTest, CheckNowAndResumeFleetByKeyboard) {
  UpdateCoordinator& c = *scene.coordinator;
  EXPECT_EQ(item("version")->property("text").toString(), "1.3.0 (130)");
  EXPECT_EQ(item("lastChecked")->property("text").toString(), "Never");
  EXPECT_FALSE(shown("updateError"));
  EXPECT_FALSE(shown("middleSection"));

  // An update the gate let install fails and the fleet stays drained.
  scene.daemon->resumes = {testing::failure("refused"), {}};
  ASSERT_TRUE(scene.offer(updateItem(u"1.4.0"_qs, u"**Faster** start"_qs)));
  // The failed install makes the coordinator try to give the fleet back. That attempt uses up the
  // scripted refusal and leaves the second, successful entry for the button below.
  c.didAbort({UpdaterError::domain, 7, u"disk full"_qs});
  QCoreApplication::processEvents();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return shown("resumeFleet"); }));
  EXPECT_TRUE(shown("updateError"));
  EXPECT_TRUE(shown("middleSection"));
  // The failed update still waits, so its title and notes stay while the gate's status is gone.
  EXPECT_EQ(item("middleSection")->property("title").toString(), "Update available: 1.4.0");
  EXPECT_TRUE(shown("pendingNotes"));
  EXPECT_FALSE(shown("gateStatus"));

  ASSERT_TRUE(tabTo("resumeFleet"));
  press(window.get(), Qt::Key_Space);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !shown("updateError"); }));
  // The model offers the button only while there is both a problem and this flag, so a successful
  // resume has to clear the flag.
  EXPECT_FALSE(c.resumeFlagSet());

  c.didAbort({UpdaterError::domain, 7, u"offline"_qs});
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return shown("updateError"); }));
  EXPECT_FALSE(shown("resumeFleet")) << "no drained fleet, nothing to resume";
  ASSERT_TRUE(tabTo("checkNow"));
  press(window.get(), Qt::Key_Space);
  // Read without waiting: the key press reaches the updater in the same call.
  EXPECT_EQ(scene.updater->checks, 1);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !shown("updateError"); }))
      << "the problem goes before the updater answers";

  scene.updater->setCanCheck(false);
  EXPECT_FALSE(item("checkNow")->isEnabled());
}

// Each key press is checked in the coordinator's preferences or the updater, not only on screen,
// to show that the controls write through.
TEST_F(UpdatesPageSceneTest, SwitchesAndQuietHoursByKeyboard) {
  UpdateCoordinator& c = *scene.coordinator;
  EXPECT_FALSE(shown("quietHoursRow"));
  ASSERT_TRUE(tabTo("quietHours"));
  press(window.get(), Qt::Key_Space);
  EXPECT_TRUE(c.preferences().quietHoursEnabled);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return shown("quietHoursRow"); }));
  // Quiet hours start out as 1 to 6, though switched off; the pickers show those stored hours as
  // soon as the row appears.
  EXPECT_EQ(item("quietStart")->property("currentText").toString(), "1:00 AM");
  EXPECT_EQ(item("quietEnd")->property("currentText").toString(), "6:00 AM");
  EXPECT_EQ(item("quietStart")->property("count").toInt(), 24);

  // The hour pickers follow the switch in the tab order; Down chooses the next hour.
  ASSERT_TRUE(tabTo("quietStart"));
  press(window.get(), Qt::Key_Down);
  EXPECT_EQ(c.preferences().quietHoursStart, 2);
  ASSERT_TRUE(tabTo("quietEnd"));
  press(window.get(), Qt::Key_Up);
  EXPECT_EQ(c.preferences().quietHoursEnd, 5);

  // Checking on its own off: downloading on its own is off limits but keeps its value.
  c.setAutomaticallyDownloadsUpdates(true);
  // Downloading was switched on just above so that there is a value to keep when checking goes
  // off.
  ASSERT_TRUE(tabTo("checksAutomatically"));
  press(window.get(), Qt::Key_Space);
  EXPECT_FALSE(scene.updater->checksAutomatically);
  QQuickItem* downloads = item("downloadsAutomatically");
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !downloads->isEnabled(); }));
  EXPECT_TRUE(downloads->property("checked").toBool());
  // The focus is still on the checking switch, so this one Tab would land on the downloads switch
  // if it could take focus.
  press(window.get(), Qt::Key_Tab);
  EXPECT_NE(focused(), "downloadsAutomatically") << "a disabled switch takes no focus";
}

// 4 MiB of notes dense with marks: the page shows their beginning, says so, and links the rest.
TEST_F(UpdatesPageSceneTest, LongNotesShowTheirBeginningAndTheWayToTheRest) {
  QString text;
  // Ten characters at a time, the text ends at 4194310 characters, far beyond the 16384 that are
  // rendered.
  while (text.size() < 4 * 1024 * 1024)
    text += u"**a** *b* "_qs;
  UpdateItem update = updateItem(u"1.4.0"_qs, text);
  update.fullReleaseNotesLink = QUrl(u"https://x.test/full"_qs);
  ASSERT_TRUE(scene.offer(update));
  QQuickItem* notes = item("pendingNotes");
  // Searched beneath the pending notes, so that an item of the same name elsewhere in the window
  // cannot be taken instead.
  auto* shortened = notes->findChild<QQuickItem*>("notesShortened");
  auto* rest = notes->findChild<QQuickItem*>("fullReleaseNotes");
  ASSERT_NE(shortened, nullptr);
  ASSERT_NE(rest, nullptr);
  // Rendering runs on a pool thread and the page is laid out afterwards, hence a wait of up to 20
  // seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shortened->isVisible(); }, 20000));
  EXPECT_TRUE(rest->isVisible());
  EXPECT_EQ(shortened->property("text").toString(),
            "These notes are long: only their beginning is shown.");
  // The limit is looser than 16384 because the html also holds the tags around the styled runs.
  EXPECT_LE(notes->property("html").toString().size(), 64 * 1024);
  EXPECT_TRUE(tabTo("fullReleaseNotes"));
}

// A build without a feed: the page says where updates come from, and Tab passes over its
// update controls, which stay off.
TEST_F(UpdatesPageSceneTest, ABuildWithoutAFeedHasNoUpdateControls) {
  // The missing third value is the feed's address. This makes a new coordinator, so the window's
  // property has to be pointed at it below.
  scene.make({u"1.3.0"_qs, u"130"_qs, std::nullopt});
  // Switched on in the coordinator, so the unchecked switch at the end proves that the page
  // overrides the stored choice.
  scene.coordinator->setAutomaticallyChecksForUpdates(true);
  window->setProperty("coordinator", QVariant::fromValue(scene.coordinator.get()));
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return shown("updatesUnavailable"); }));
  EXPECT_EQ(item("updatesUnavailable")->property("text").toString(),
            "This build of Skeldrin does not update itself: new versions come from where you "
            "installed it.");
  EXPECT_FALSE(shown("updateError"));
  for (const char* name :
       {"checkNow", "checksAutomatically", "downloadsAutomatically", "quietHours"}) {
    EXPECT_FALSE(item(name)->isEnabled()) << name;
    // A failed search presses Tab sixteen times, and the control must not have had the focus at
    // any step.
    EXPECT_FALSE(tabTo(name)) << name;
  }
  EXPECT_FALSE(item("checksAutomatically")->property("checked").toBool());
  EXPECT_TRUE(tabTo("releaseNotes")) << "the releases the app carries still show";
}

TEST_F(UpdatesPageSceneTest, TheReleaseNotesSheetOpensAndCloses) {
  UpdateItem latest = updateItem(u"9.9.9"_qs, u"Feed *notes*"_qs);
  // The feed is loaded before the sheet opens, so the changelog has its latest entry from the
  // start.
  scene.coordinator->didFinishLoading(UpdateFeed{{latest}});
  ASSERT_TRUE(tabTo("releaseNotes"));
  press(window.get(), Qt::Key_Space);
  // Asked for as a plain QObject, so the lookup does not depend on the sheet being a QQuickItem.
  QObject* sheet = window->findChild<QObject*>("releaseNotesSheet");
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return sheet->property("opened").toBool(); }));
  auto* changelog = sheet->findChild<ChangelogModel*>();
  ASSERT_NE(changelog, nullptr);
  EXPECT_FALSE(changelog->loading());
  EXPECT_TRUE(changelog->feedShown());
  EXPECT_EQ(changelog->feedTitle(), "9.9.9 (latest)");
  // The title is there at once, but the styled notes are waited for.
  EXPECT_TRUE(skeldrin::testsupport::eventually(
      [&] { return changelog->feedNotes() == "Feed <i>notes</i>"; }));

  ASSERT_TRUE(tabTo("releaseNotesDone"));
  press(window.get(), Qt::Key_Space);
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return !sheet->property("visible").toBool(); }));
}

}  // namespace
}  // namespace skeldrin::app
