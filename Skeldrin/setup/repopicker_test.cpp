// The picker on screen over 300 repositories, driven by the keyboard alone: typed into its search
// field, moved, checked, everything checked and cleared, a number shortcut, and Return; the field
// keeps the keys the picker takes (no space typed, no cursor moved, no text selected). A screen
// reader hears the organisations' heading.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "Skeldrin/setup/repopickermodel.h"
#include "Skeldrin/setup/testing/catalogfixture.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/software.h"
#include "Skeldrin/shell/testing/windowscene.h"
#include "Skeldrin/ui/kit.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_setup::fixtureCatalog;
using testing_setup::kPickerNow;
using testing_setup::ManualLoads;

void typeKey(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
             const QString& text = {}) {
  testing_shell::press(window, key, modifiers, text);
}
using testing_shell::typeText;

class RepoPickerSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_shell::useSoftwareRenderer();
    model.setClock([] { return kPickerNow; });
    model.setPrefetcher(&prefetcher);
    model.setChoice(&choice);
    prefetcher.prefetch("token");
    loads.answer(fixtureCatalog(300, kPickerNow));

    installUiKit(engine);
    window = testing_shell::showWindow(engine, R"(
import QtQuick
import Skeldrin
Window {
    required property RepoPickerModel pickerModel
    width: 560; height: 520; visible: true
    color: Theme.background
    RepoPicker { objectName: "picker"; x: 20; y: 20; width: 520; model: pickerModel }
})",
                                       {{"pickerModel", QVariant::fromValue(&model)}});
    ASSERT_NE(window, nullptr);
    search = window->findChild<QQuickItem*>("repoSearch");
    list = window->findChild<QQuickItem*>("repoList");
    ASSERT_NE(search, nullptr);
    ASSERT_NE(list, nullptr);
    search->forceActiveFocus();
    ASSERT_TRUE(skeldrin::testsupport::eventually([&] { return search->hasActiveFocus(); }));
  }

  QString searchText() const { return search->property("text").toString(); }

  ManualLoads loads;
  GitHubRepoPrefetcher prefetcher{loads.fetch(), std::make_shared<GitHubHTTPCache>(),
                                  [] { return kPickerNow; }};
  TargetChoice choice;
  RepoPickerModel model;
  QQmlApplicationEngine engine;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* search = nullptr;
  QQuickItem* list = nullptr;
};

TEST_F(RepoPickerSceneTest, TheKeyboardAloneSearchesMovesChecksAndStarts) {
  QSignalSpy starts(&model, &RepoPickerModel::startRequested);
  typeText(window.get(), "web");
  EXPECT_EQ(searchText(), "web");
  EXPECT_EQ(model.query(), "web");
  const auto matches = model.rowList().size();
  ASSERT_GT(matches, 12u);
  EXPECT_EQ(model.highlightIndex(), 0);

  // Down twice and Space: the third match is checked and no space is typed.
  typeKey(window.get(), Qt::Key_Down);
  typeKey(window.get(), Qt::Key_Down);
  typeKey(window.get(), Qt::Key_Space, Qt::NoModifier, " ");
  EXPECT_EQ(searchText(), "web");
  EXPECT_EQ(model.selection().items().front().key(), model.rowList()[2].targetKey);

  // End and Home move the highlight, not the text cursor; the list follows the highlight.
  typeKey(window.get(), Qt::Key_End);
  EXPECT_EQ(model.highlightIndex(), static_cast<int>(matches) - 1);
  EXPECT_EQ(search->property("cursorPosition").toInt(), 3);
  ASSERT_TRUE(skeldrin::testsupport::eventually(
      [&] { return list->property("contentY").toDouble() > 100; }));
  typeKey(window.get(), Qt::Key_Home);
  EXPECT_EQ(model.highlightIndex(), 0);
  EXPECT_EQ(search->property("cursorPosition").toInt(), 3);

  // Ctrl+A checks up to the cap instead of selecting the field's text; Ctrl+Shift+A clears.
  typeKey(window.get(), Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(model.selection().count(), 10);
  EXPECT_TRUE(search->property("selectedText").toString().isEmpty());
  typeKey(window.get(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(model.selection().isEmpty());

  // Ctrl+2 checks the second row and highlights it; Return then starts.
  typeKey(window.get(), Qt::Key_2, Qt::ControlModifier);
  ASSERT_EQ(model.selection().count(), 1);
  EXPECT_EQ(model.selection().items().front().key(), model.rowList()[1].targetKey);
  EXPECT_EQ(model.highlightIndex(), 1);
  typeKey(window.get(), Qt::Key_Return);
  EXPECT_EQ(starts.count(), 1);

  // A search that matches nothing: the status says so and a Space is typed.
  typeText(window.get(), "zzz");
  EXPECT_EQ(model.statusText(), "No match for \u201Cwebzzz\u201D.");
  typeKey(window.get(), Qt::Key_Space, Qt::NoModifier, " ");
  EXPECT_EQ(searchText(), "webzzz ");
  EXPECT_EQ(starts.count(), 1);
}

TEST_F(RepoPickerSceneTest, ARowClickedKeepsTheHighlightAndTheListKeepsItsPlaceOnANewCatalogue) {
  typeKey(window.get(), Qt::Key_PageDown);
  typeKey(window.get(), Qt::Key_PageDown);
  typeKey(window.get(), Qt::Key_PageDown);
  typeKey(window.get(), Qt::Key_PageDown);
  ASSERT_EQ(model.highlightIndex(), 20);
  ASSERT_TRUE(skeldrin::testsupport::eventually(
      [&] { return list->property("contentY").toDouble() > 100; }));
  const double scrolled = list->property("contentY").toDouble();
  const QString key = model.rowList()[20].targetKey;

  // The catalogue loaded again with one more repository at its end.
  GitHubCatalog more = fixtureCatalog(301, kPickerNow);
  prefetcher.retry();
  loads.answer(std::move(more));
  QCoreApplication::processEvents();
  EXPECT_EQ(model.highlightIndex(), 20);
  EXPECT_EQ(model.rowList()[20].targetKey, key);
  EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), scrolled);
}

// The nodes under node, depth first, as "role name".
void collectNodes(QAccessibleInterface* node, QStringList& out) {
  if (node == nullptr) return;
  out << QStringLiteral("%1 %2").arg(int(node->role())).arg(node->text(QAccessible::Name));
  for (int i = 0; i < node->childCount(); ++i)
    collectNodes(node->child(i), out);
}

TEST_F(RepoPickerSceneTest, AScreenReaderHearsTheOrganizationsHeadingBeforeTheirRows) {
  struct Active {
    Active() { QAccessible::setActive(true); }
    ~Active() { QAccessible::setActive(false); }
  } active;
  typeText(window.get(), "org:");
  ASSERT_EQ(model.rowList().size(), 3u);
  // The tree follows the list a moment later: wait until the repositories' rows are gone.
  const QString headingNode = QStringLiteral("%1 Organizations").arg(int(QAccessible::Heading));
  QStringList nodes;
  qsizetype heading = -1;
  qsizetype firstOrg = -1;
  ASSERT_TRUE(skeldrin::testsupport::eventually([&] {
    nodes.clear();
    collectNodes(QAccessible::queryAccessibleInterface(window.get()), nodes);
    const QStringList acme = nodes.filter(QStringLiteral("acme"));
    if (acme.size() != 1 || acme.front().contains(u'/')) return false;
    heading = nodes.indexOf(headingNode);
    firstOrg = nodes.indexOf(acme.front());
    return heading != -1;
  })) << nodes.join(u'\n').toStdString();
  EXPECT_LT(heading, firstOrg);
}

}  // namespace
}  // namespace skeldrin::app
