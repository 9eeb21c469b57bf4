// The setup form's views on screen: the runner count chosen from the picker's menu by keyboard
// alone, the setup's notice by its kind, and the start-runners error view's buttons clicked, its
// approval wait following the window.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "Skeldrin/setup/startrunnerserror.h"
#include "Skeldrin/setup/testing/scriptedservice.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/shell/testing/windowscene.h"
#include "Skeldrin/ui/accessibility.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/status/capacity.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_shell::click;
using testing_shell::press;

class SetupViewsScene : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_shell::useSoftwareRenderer();
    installUiKit(engine);
    // As the app does; once per process, before any button is asked for.
    static const bool buttons = [] {
      installAccessibleButtons();
      return true;
    }();
    (void)buttons;
  }

  // A window around the QML given, shown and active.
  void open(const QByteArray& body, const QVariantMap& properties = {}) {
    window =
        testing_shell::showWindow(engine, "import QtQuick\nimport Skeldrin\n" + body, properties);
    ASSERT_NE(window, nullptr);
  }

  // By object name among the visible items, delegates too (a Repeater's are no QObject children).
  QQuickItem* item(const char* name) const { return find(window->contentItem(), name); }
  static QQuickItem* find(QQuickItem* root, const char* name) {
    for (QQuickItem* child : root->childItems()) {
      if (!child->isVisible()) continue;
      if (child->objectName() == QLatin1String(name)) return child;
      if (QQuickItem* found = find(child, name)) return found;
    }
    return nullptr;
  }

  QQmlApplicationEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(SetupViewsScene, TheKeyboardAloneChoosesACount) {
  open(R"(
Window {
    id: root
    required property runnerCapacity capacity
    width: 360; height: 360; visible: true
    color: Theme.background
    RunnerCountPicker {
        objectName: "picker"
        x: 20; y: 20
        capacity: root.capacity
        selection: 3
        onChosen: count => selection = count
    }
})",
       {{"capacity", QVariant::fromValue(RunnerCapacity(5, std::nullopt, false))}});
  QQuickItem* picker = item("picker");
  ASSERT_NE(picker, nullptr);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(picker);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Number of runners");
  EXPECT_EQ(accessible->text(QAccessible::Description), "3 runners (recommended)");
  // A pop-up button is a combo box, also once accessibility comes on (Qt Quick then resets a
  // control's Accessible.role to its own kind's).
  EXPECT_EQ(accessible->role(), QAccessible::ComboBox);
  QAccessible::setActive(true);
  EXPECT_EQ(accessible->role(), QAccessible::ComboBox);
  QAccessible::setActive(false);

  picker->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return picker->hasActiveFocus(); }));
  auto* menu = picker->property("menu").value<QObject*>();
  ASSERT_NE(menu, nullptr);

  // Space opens the menu on the current count; Down moves on; Return chooses.
  press(window.get(), Qt::Key_Space);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return menu->property("opened").toBool(); }));
  EXPECT_EQ(menu->property("count").toInt(), 5);
  EXPECT_EQ(menu->property("currentIndex").toInt(), 2);
  press(window.get(), Qt::Key_Down);
  EXPECT_EQ(menu->property("currentIndex").toInt(), 3);
  press(window.get(), Qt::Key_Return);
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return !menu->property("visible").toBool(); }));
  EXPECT_EQ(picker->property("selection").toInt(), 4);
  EXPECT_EQ(accessible->text(QAccessible::Description), "4 runners");

  // Reopened by the arrow key, on the new count; Escape leaves it unchanged.
  press(window.get(), Qt::Key_Down);
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return menu->property("opened").toBool(); }));
  EXPECT_EQ(menu->property("currentIndex").toInt(), 3);
  press(window.get(), Qt::Key_Up);
  press(window.get(), Qt::Key_Escape);
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return !menu->property("visible").toBool(); }));
  EXPECT_EQ(picker->property("selection").toInt(), 4);
}

TEST_F(SetupViewsScene, ANoticeShowsAnInstructionAsTextAndAProblemAsAWarning) {
  open(R"(
Window {
    id: root
    required property setupNotice notice
    width: 480; height: 200; visible: true
    color: Theme.background
    SetupNoticeView { objectName: "notice"; x: 20; y: 20; width: 440; notice: root.notice }
})",
       {{"notice", QVariant::fromValue(SetupNotice{"Pick what this computer runs jobs for.",
                                                   SetupNotice::Kind::instruction})}});
  QQuickItem* view = item("notice");
  ASSERT_NE(view, nullptr);
  // The one part shown, by its QML type, and its text.
  const auto shown = [&] {
    QString type;
    QString text;
    for (QQuickItem* child : view->childItems()) {
      if (!child->isVisible()) continue;
      type = QString::fromLatin1(child->metaObject()->className()).section(u'_', 0, 0);
      text = child->property("text").toString();
    }
    return type + QStringLiteral(": ") + text;
  };
  EXPECT_EQ(shown(), "BodyText: Pick what this computer runs jobs for.");
  window->setProperty("notice",
                      QVariant::fromValue(SetupNotice{"The background service isn't installed.",
                                                      SetupNotice::Kind::problem}));
  EXPECT_EQ(shown(), "InlineMessage: The background service isn't installed.");
  EXPECT_GT(view->implicitHeight(), 0);
}

TEST_F(SetupViewsScene, TheErrorViewsButtonsActAndItsWaitFollowsTheWindow) {
  QStringList reasons;
  FirstRunNavigation firstRun(
      {.githubTokenRejected = [&](const QString& reason) { reasons << reason; }});
  testing_setup::ScriptedService service;
  StartRunnersErrorModel model;
  model.setFirstRun(&firstRun);
  model.setService(service.model.get());
  model.setError(StartRunnersError{StartRunnersError::Kind::tokenRejected, "Bad credentials"});
  open(R"(
Window {
    required property StartRunnersErrorModel errorModel
    width: 520; height: 200; visible: true
    color: Theme.background
    StartRunnersErrorView { x: 20; y: 20; width: 480; model: errorModel }
})",
       {{"errorModel", QVariant::fromValue(&model)}});
  EXPECT_TRUE(model.shown());

  QQuickItem* signIn = nullptr;
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return (signIn = item("signInAgain")) != nullptr; }));
  EXPECT_EQ(item("retry"), nullptr);
  click(signIn);
  EXPECT_EQ(reasons, QStringList{"GitHub rejected the token: Bad credentials"});

  // The approval case: "Retry" clicked keeps the wait, which hiding the window stops.
  QSignalSpy retries(&model, &StartRunnersErrorModel::retryRequested);
  model.setError(StartRunnersError{StartRunnersError::Kind::needsLoginItemApproval});
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.pollsStarted == 1; }));
  QQuickItem* allow = item("allowService");
  QQuickItem* retry = item("retry");
  ASSERT_NE(allow, nullptr);
  ASSERT_NE(retry, nullptr);
  EXPECT_LT(allow->mapToScene({0, 0}).x(), retry->mapToScene({0, 0}).x());
  click(retry);
  EXPECT_EQ(retries.count(), 1);
  EXPECT_TRUE(model.isWaiting());
  window->hide();
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return !model.shown(); }));
  EXPECT_FALSE(model.isWaiting());
  service.item->state = DaemonAgentState::enabled;
  service.held = false;
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return service.pollsEnded == 1; }));
  EXPECT_EQ(retries.count(), 1);
  // The view goes before the model it shows.
  window.reset();
}

}  // namespace
}  // namespace skeldrin::app
