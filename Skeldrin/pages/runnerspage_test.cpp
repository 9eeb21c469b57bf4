// The Runners page in the main window over 32 slots: scrolled down with the pointer resting on a
// row, polls that change two rows leave the scroll position, the rows' items and the hover as
// they were.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Skeldrin/pages/runnersmodel.h"
#include "Skeldrin/pages/testing/pagesdaemon.h"
#include "Skeldrin/shell/testing/mainwindowscene.h"

namespace skeldrin::app {
namespace {

using testing_pages::PagesDaemon;
using testing_pages::slotJSON;
using testing_shell::MainWindowScene;
using testing_shell::ShellFixture;
using testing_shell::WindowRecorder;

QJsonObject fleetOf(const std::vector<QString>& states) {
  QJsonArray slots;
  for (size_t i = 0; i < states.size(); ++i) {
    QJsonObject more;
    if (states[i] == u"busy")
      more.insert("currentJob", QStringLiteral("job of slot %1").arg(i + 1));
    slots.append(slotJSON(QStringLiteral("mini-%1").arg(i + 1), states[i], "acme/web", more));
  }
  return {{"slots", slots}, {"pools", QJsonArray{QJsonObject{{"target", "acme/web"}}}}};
}

class RunnersPageSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.started);
    states.assign(32, QStringLiteral("idle"));
    daemon.setStatus(fleetOf(states));
    f.setUp();
    QCoro::waitFor(f.fleet->refresh());
    f.services->sidebar()->setSelection(SidebarItem::runners);
    ASSERT_TRUE(scene.load({1040, 720}));
    window = scene.window;
  }

  PagesDaemon daemon;
  ShellFixture f{daemon.server.URL(), false};
  WindowRecorder windows;
  MainWindowScene scene{f, windows};
  QQuickWindow* window = nullptr;
  std::vector<QString> states;
};

TEST_F(RunnersPageSceneTest, PollsKeepTheScrollPositionAndTheHoveredRow) {
  auto* table = window->findChild<QQuickItem*>(QStringLiteral("runnersTable"));
  ASSERT_NE(table, nullptr);
  auto* list = table->property("listView").value<QQuickItem*>();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("count").toInt() == 32; }));

  // Scrolled down past the first rows, the pointer on the row in the middle of the table.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return list->property("contentHeight").toDouble() > list->height() + 400; }));
  list->setProperty("contentY", 700.0);
  QCoreApplication::processEvents();
  const double scrolled = list->property("contentY").toDouble();
  ASSERT_GT(scrolled, 600);
  // The first row wholly in view below the top rows: the rows in view are made as the view lays
  // itself out again.
  int index = -1;
  QQuickItem* hovered = nullptr;
  auto rowItem = [&](int i) {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
    return item;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (int i = 0; i < 32; ++i) {
      QQuickItem* item = rowItem(i);
      if (item != nullptr && item->y() >= scrolled + 60 &&
          item->y() + item->height() <= scrolled + list->height()) {
        index = i;
        hovered = item;
        return true;
      }
    }
    return false;
  }));
  ASSERT_GT(index, 5);
  const QPointF middle = hovered->mapToScene({hovered->width() / 2, hovered->height() / 2});
  // The pointer moves there as the window system delivers it (QTest's own takes the application
  // for a QApplication once widgets are linked).
  // A move to where the pointer already is counts for nothing: it comes from the corner first.
  for (const QPointF at : {QPointF(1, 1), middle}) {
    qt_handleMouseEvent(window, at, window->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                        QEvent::MouseMove, Qt::NoModifier, 0);
  }
  QCoreApplication::processEvents();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hovered->property("hovering").toBool(); }));

  // Three polls, each changing the hovered row and one above it.
  const size_t changedRows[] = {static_cast<size_t>(index), 2};
  for (int poll = 0; poll < 3; ++poll) {
    for (size_t row : changedRows)
      states[row] = states[row] == u"idle" ? QStringLiteral("busy") : QStringLiteral("idle");
    daemon.setStatus(fleetOf(states));
    QCoro::waitFor(f.fleet->refresh());
    QCoreApplication::processEvents();
    auto* model = window->findChild<RunnersModel*>(QStringLiteral("runnersModel"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->rowList()[static_cast<size_t>(index)].stateTitle,
              poll % 2 == 0 ? "Busy" : "Idle")
        << poll;
    EXPECT_EQ(list->property("contentY").toDouble(), scrolled) << poll;
    EXPECT_EQ(rowItem(index), hovered) << "the row's item was made again, poll " << poll;
    EXPECT_TRUE(hovered->property("hovering").toBool()) << poll;
  }
}

}  // namespace
}  // namespace skeldrin::app
