// The Runners page in the main window over 32 slots: scrolled down with the pointer resting on a
// row, polls that change two rows leave the scroll position, the rows' items and the hover as
// they were. And the fleet pages by the keyboard alone: Tab's stops, the rows' keys and menus.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <functional>

#include "Skeldrin/pages/runnersmodel.h"
#include "Skeldrin/pages/runsmodel.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/mainwindowscene.h"
#include "tests/support/app/pagesdaemon.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_pages::PagesDaemon;
using testing_pages::slotJSON;
using testing_shell::MainWindowScene;
using testing_shell::ShellFixture;
using testing_shell::WindowRecorder;
using testsupport::eventually;

using testing_shell::press;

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

// The main window on page over a daemon answering status.
class PageWindowTest : public ::testing::Test {
 protected:
  void show(const QJsonObject& status, SidebarItem page) {
    ASSERT_TRUE(daemon.started);
    daemon.setStatus(status);
    f.setUp();
    QCoro::waitFor(f.fleet->refresh());
    f.services->sidebar()->setSelection(page);
    ASSERT_TRUE(scene.load({1040, 720}));
    window = scene.window;
  }

  PagesDaemon daemon;
  ShellFixture f{daemon.server.URL(), false};
  WindowRecorder windows;
  MainWindowScene scene{f, windows};
  QQuickWindow* window = nullptr;
};

class RunnersPageSceneTest : public PageWindowTest {
 protected:
  void SetUp() override {
    states.assign(32, QStringLiteral("idle"));
    ASSERT_NO_FATAL_FAILURE(show(fleetOf(states), SidebarItem::runners));
  }

  std::vector<QString> states;
};

TEST_F(RunnersPageSceneTest, PollsKeepTheScrollPositionAndTheHoveredRow) {
  auto* table = window->findChild<QQuickItem*>(QStringLiteral("runnersTable"));
  ASSERT_NE(table, nullptr);
  auto* list = table->property("listView").value<QQuickItem*>();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return list->property("count").toInt() == 32; }));

  // Scrolled down past the first rows, the pointer on the row in the middle of the table.
  ASSERT_TRUE(skeldrin::testsupport::eventually(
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
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] {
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
  ASSERT_TRUE(
      skeldrin::testsupport::eventually([&] { return hovered->property("hovering").toBool(); }));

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

// What assistive technology is told of an item.
QAccessible::Role roleOf(QQuickItem* item) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
  return a ? a->role() : QAccessible::NoRole;
}
QString nameOf(QQuickItem* item) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
  return a ? a->text(QAccessible::Name) : QString();
}
std::string describe(QQuickItem* item) {
  return QStringLiteral("%1 \"%2\"")
      .arg(QString::fromLatin1(item->metaObject()->className()), nameOf(item))
      .toStdString();
}

// The first visible item under root, popups included, that the test accepts.
QQuickItem* findShown(QQuickItem* root, const std::function<bool(QQuickItem*)>& wanted) {
  if (!root->isVisible()) return nullptr;
  if (wanted(root)) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findShown(child, wanted)) return found;
  }
  return nullptr;
}
QQuickItem* shownText(QQuickWindow* window, const QString& text) {
  return findShown(window->contentItem(),
                   [&](QQuickItem* i) { return i->property("text").toString() == text; });
}

// Tab pressed until the focus is on an item of that role (at most 60 times).
QQuickItem* tabTo(QQuickWindow* window, QAccessible::Role role) {
  for (int i = 0; i < 60; ++i) {
    press(window, Qt::Key_Tab);
    QQuickItem* at = window->activeFocusItem();
    if (at != nullptr && roleOf(at) == role) return at;
  }
  return nullptr;
}

// Tab around the window from where its focus starts: every stop is on screen, says what it is
// and draws its focus (its pixels change as it takes the focus), and the stops include the
// sidebar and a runner's row.
TEST_F(RunnersPageSceneTest, EveryTabStopShowsItsFocusAndTheSidebarAndARowAreAmongThem) {
  auto* table = window->findChild<QQuickItem*>(QStringLiteral("runnersTable"));
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(eventually([&] { return table->property("count").toInt() == 32; }));
  const QRectF inside(QPointF(0, 0), window->size());
  QImage before = window->grabWindow();
  QList<QQuickItem*> stops;
  bool sidebar = false, row = false;
  for (int i = 0; i < 80; ++i) {
    press(window, Qt::Key_Tab);
    QQuickItem* at = window->activeFocusItem();
    ASSERT_NE(at, nullptr) << "Tab " << i << " left the focus nowhere";
    if (stops.contains(at)) break;
    stops << at;
    const QImage after = window->grabWindow();
    const QRectF area = at->mapRectToScene(at->boundingRect()).adjusted(-4, -4, 4, 4) & inside;
    const QRect pixels = area.toAlignedRect();
    EXPECT_TRUE(at->isVisible() && !area.isEmpty()) << describe(at) << " is off screen";
    if (table->isAncestorOf(at)) {
      EXPECT_EQ(roleOf(at), QAccessible::Row) << describe(at) << " in the table is no row";
    }
    EXPECT_NE(roleOf(at), QAccessible::NoRole) << describe(at);
    EXPECT_FALSE(nameOf(at).isEmpty()) << describe(at);
    EXPECT_TRUE(before.copy(pixels) != after.copy(pixels)) << describe(at) << " shows no focus";
    sidebar = sidebar || roleOf(at) == QAccessible::ListItem;
    row = row || roleOf(at) == QAccessible::Row;
    before = after;
  }
  EXPECT_TRUE(sidebar) << "Tab never reached the sidebar";
  EXPECT_TRUE(row) << "Tab never reached a runner's row";
  EXPECT_LT(stops.size(), 20) << "the cells' buttons are not stops of their own";
}

// On a runner's row, Down moves to the next row; Return, Enter and Space recycle the row's
// runner; Shift+F10 and the Menu key open its menu with the first entry highlighted, whose
// Force Recycle sends the forced request; the focus then comes back to the row.
TEST_F(RunnersPageSceneTest, TheRowsKeysRecycleAndOpenTheirMenu) {
  auto* table = window->findChild<QQuickItem*>(QStringLiteral("runnersTable"));
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(eventually([&] { return table->property("count").toInt() == 32; }));
  QQuickItem* first = tabTo(window, QAccessible::Row);
  ASSERT_NE(first, nullptr) << "Tab never reached a runner's row";
  EXPECT_EQ(first->property("index").toInt(), 0);
  EXPECT_EQ(nameOf(first), "mini-1, Idle");

  struct Activation {
    Qt::Key key;
    std::string slot;
  };
  for (const Activation& c :
       {Activation{Qt::Key_Return, "mini-2"}, Activation{Qt::Key_Enter, "mini-3"},
        Activation{Qt::Key_Space, "mini-4"}}) {
    press(window, Qt::Key_Down);
    QQuickItem* at = window->activeFocusItem();
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(nameOf(at), QString::fromStdString(c.slot) + ", Idle");
    press(window, c.key);
    EXPECT_TRUE(eventually([&] { return daemon.recycles(c.slot) == std::vector<bool>{false}; }))
        << c.slot;
  }

  struct MenuKey {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::string slot;
  };
  for (const MenuKey& c : {MenuKey{Qt::Key_F10, Qt::ShiftModifier, "mini-5"},
                           MenuKey{Qt::Key_Menu, Qt::NoModifier, "mini-6"}}) {
    press(window, Qt::Key_Down);
    QQuickItem* row = window->activeFocusItem();
    ASSERT_NE(row, nullptr);
    press(window, c.key, c.modifiers);
    const QString slot = QString::fromStdString(c.slot);
    QQuickItem* force = nullptr;
    ASSERT_TRUE(eventually([&] {
      force = shownText(window, "Force Recycle " + slot);
      return force != nullptr;
    })) << "no menu for "
        << c.slot;
    QQuickItem* plain = shownText(window, "Recycle " + slot);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->property("highlighted").toBool()) << "the first entry is not highlighted";
    press(window, Qt::Key_Down);
    press(window, Qt::Key_Return);
    EXPECT_TRUE(eventually([&] { return daemon.recycles(c.slot) == std::vector<bool>{true}; }))
        << c.slot;
    EXPECT_TRUE(eventually([&] { return window->activeFocusItem() == row; }))
        << "the focus did not come back to " << c.slot << "'s row";
  }
}

// Each row's job cell shows what its kind says: the current job, the last error, or a dash.
TEST_F(PageWindowTest, EachJobCellShowsItsKind) {
  const QJsonArray slots{slotJSON("mini-1", "busy", "acme/web", {{"currentJob", "build (ubuntu)"}}),
                         slotJSON("mini-2", "backoff", "acme/web", {{"lastError", "disk full"}}),
                         slotJSON("mini-3", "idle", "acme/web")};
  ASSERT_NO_FATAL_FAILURE(
      show({{"slots", slots}, {"pools", QJsonArray{QJsonObject{{"target", "acme/web"}}}}},
           SidebarItem::runners));
  for (const QString& text : QStringList{"build (ubuntu)", "disk full", "\u2014"})
    EXPECT_TRUE(eventually([&] { return shownText(window, text) != nullptr; }))
        << text.toStdString();
}

// The Runs page: Return on a run opens it, its menu by the keyboard copies its link.
class RunsPageKeysTest : public PageWindowTest {
 protected:
  void SetUp() override {
    QJsonArray runs;
    for (int id : {11, 12}) {
      runs.append(QJsonObject{
          {"id", id},
          {"repo", "acme/web"},
          {"status", "queued"},
          {"htmlUrl", QStringLiteral("https://github.com/acme/web/actions/runs/%1").arg(id)}});
    }
    ASSERT_NO_FATAL_FAILURE(show({{"slots", QJsonArray{slotJSON("mini-1", "idle", "acme/web")}},
                                  {"runs", runs},
                                  {"pools", QJsonArray{QJsonObject{{"target", "acme/web"}}}}},
                                 SidebarItem::runs));
  }
};

TEST_F(RunsPageKeysTest, ReturnOpensTheRunAndItsMenuCopiesTheLink) {
  QObject* page = scene.item("page")->property("item").value<QObject*>();
  ASSERT_NE(page, nullptr);
  auto* runs = page->property("runs").value<RunsModel*>();
  ASSERT_NE(runs, nullptr);
  QList<QUrl> opened;
  QStringList copied;
  runs->setUrlOpener([&](const QUrl& url) { opened << url; });
  runs->setCopier([&](const QString& text) {
    copied << text;
    return true;
  });
  auto* table = window->findChild<QQuickItem*>(QStringLiteral("runsTable"));
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(eventually([&] { return table->property("count").toInt() == 2; }));
  QQuickItem* row = tabTo(window, QAccessible::Row);
  ASSERT_NE(row, nullptr) << "Tab never reached a run's row";
  EXPECT_FALSE(nameOf(row).isEmpty());
  press(window, Qt::Key_Down);
  row = window->activeFocusItem();
  press(window, Qt::Key_Return);
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://github.com/acme/web/actions/runs/12")});

  press(window, Qt::Key_Menu);
  QQuickItem* copy = nullptr;
  ASSERT_TRUE(eventually([&] {
    copy = shownText(window, "Copy Link");
    return copy != nullptr;
  }));
  press(window, Qt::Key_Down);
  press(window, Qt::Key_Return);
  EXPECT_EQ(copied, QStringList{"https://github.com/acme/web/actions/runs/12"});
  EXPECT_TRUE(eventually([&] { return window->activeFocusItem() == row; }));
}

// The footer under the rows names every way to a row's menu: the pointer's and the two keys'.
class RowMenuHintTest : public PageWindowTest, public ::testing::WithParamInterface<SidebarItem> {};

TEST_P(RowMenuHintTest, TheFooterNamesEveryWayToARowsMenu) {
  ASSERT_NO_FATAL_FAILURE(show(fleetOf({QStringLiteral("idle")}), GetParam()));
  QObject* page = scene.item("page")->property("item").value<QObject*>();
  ASSERT_NE(page, nullptr);
  const QString hint = page->property("footerFallback").toString();
  for (const char* way : {"Right-click", "the Menu key", "Shift+F10"})
    EXPECT_TRUE(hint.contains(QLatin1String(way))) << hint.toStdString();
}

INSTANTIATE_TEST_SUITE_P(RowPages, RowMenuHintTest,
                         ::testing::Values(SidebarItem::runners, SidebarItem::runs));

}  // namespace
}  // namespace skeldrin::app
