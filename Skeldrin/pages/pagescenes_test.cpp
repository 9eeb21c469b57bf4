// The fleet pages in the main window, used as a person uses them: keys typed into the History
// page's search, its clear button, time menu and chips clicked; the Overview's "View on phone".
#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <functional>

#include "Skeldrin/pages/historymodel.h"
#include "Skeldrin/shell/testing/keys.h"
#include "Skeldrin/shell/testing/mainwindowscene.h"
#include "SkeldrinCore/history/testing/statuses.h"
#include "tests/support/qt/eventually.h"

namespace skeldrin::app {
namespace {

using testing_shell::click;
using testing_shell::FakeFleetDaemon;
using testing_shell::MainWindowScene;
using testing_shell::ShellFixture;
using testing_shell::WindowRecorder;

class PageSceneTest : public ::testing::Test {
 protected:
  // 2,417 old events, and three of the last minutes: two problems and a job.
  static std::shared_ptr<HistoryStore> archive() {
    auto opened = HistoryStore::inMemory(HistoryStore::defaultMaxEvents);
    if (!opened) return nullptr;
    std::shared_ptr<HistoryStore> store = *opened;
    (void)store->ingestNow(fixture::statusOf(fixture::eventRun(1, 2417)));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    (void)store->ingestNow(fixture::statusOf({
        fixture::event(2418, "error", "mini-9 lost its runner", "mini-9", now.addSecs(-300)),
        fixture::event(2419, "warning", "mini-9 is low on disk", "mini-9", now.addSecs(-200)),
        fixture::event(2420, "job_started", "mini-9 took a job", "mini-9", now.addSecs(-100)),
    }));
    return store;
  }

  void SetUp() override {
    ASSERT_TRUE(daemon.started);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->eventCountNow().value_or(0), 2420);
    daemon.set(3, 0);
    f.setUp();
    QCoro::waitFor(f.fleet->refresh());
    ASSERT_TRUE(scene.load({1040, 720}));
    window = scene.window;
  }

  QObject* page(SidebarItem item) {
    f.services->sidebar()->setSelection(item);
    auto* loader = window->findChild<QQuickItem*>(QStringLiteral("page"));
    return loader ? loader->property("item").value<QObject*>() : nullptr;
  }
  // The first visible item in the window, popups included, that the test accepts.
  QQuickItem* find(const std::function<bool(QQuickItem*)>& wanted) const {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
      if (!at->isVisible()) return nullptr;
      if (wanted(at)) return at;
      for (QQuickItem* child : at->childItems()) {
        if (QQuickItem* found = walk(child)) return found;
      }
      return nullptr;
    };
    return walk(window->contentItem());
  }
  QQuickItem* named(const char* name) const {
    return find([&](QQuickItem* i) { return i->objectName() == QLatin1String(name); });
  }
  // The History page shown, its model and table set once its 2,000 newest rows are there.
  void showHistory() {
    QObject* shown = page(SidebarItem::history);
    ASSERT_NE(shown, nullptr);
    history = shown->property("history").value<HistoryModel*>();
    ASSERT_NE(history, nullptr);
    historyTable = named("historyTable");
    ASSERT_NE(historyTable, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return historyTable->property("count").toInt() == HistoryModel::maxRows; }, 20000));
  }
  // One key with its text, pressed and released without waiting for anything between keys.
  void type(Qt::Key key, const QString& text) {
    for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease})
      qt_handleKeyEvent(window, t, key, Qt::NoModifier, text);
  }

  FakeFleetDaemon daemon;
  ShellFixture f{daemon.server.URL()};
  WindowRecorder windows;
  std::shared_ptr<HistoryStore> store = archive();
  MainWindowScene scene{f, windows, store.get()};
  QQuickWindow* window = nullptr;
  HistoryModel* history = nullptr;
  QQuickItem* historyTable = nullptr;
};

using testsupport::eventually;

TEST_F(PageSceneTest, HistorySearchClearTimeMenuAndChips) {
  ASSERT_NO_FATAL_FAILURE(showHistory());
  QQuickItem* table = historyTable;
  const auto rows = [&] { return table->property("count").toInt(); };

  // Every answer the table takes in belongs to the text in the field at that moment: an answer
  // to an earlier text that came late would show rows without the latest text.
  QStringList stale;
  QObject::connect(history, &HistoryModel::reloaded, table, [&] {
    for (const HistoryRow& row : history->rowList().rows()) {
      if (!row.message().contains(history->search())) {
        stale << history->search() + " shows " + row.message();
        return;
      }
    }
  });

  QQuickItem* search = named("historySearch");
  ASSERT_NE(search, nullptr);
  click(search);
  type(Qt::Key_NumberSign, "#");
  type(Qt::Key_2, "2");
  type(Qt::Key_4, "4");
  EXPECT_EQ(history->search(), "#24");
  // #24, #240 to #249 and #2400 to #2417.
  ASSERT_TRUE(eventually([&] { return rows() == 29; })) << rows();
  EXPECT_TRUE(history->footerText().startsWith("29 matching events \u00b7 "))
      << history->footerText().toStdString();
  EXPECT_TRUE(stale.isEmpty()) << stale.join("\n").toStdString();

  // The clear button empties the field and brings every event back.
  click(
      find([](QQuickItem* i) { return i->property("symbol").toString() == "xmark.circle.fill"; }));
  EXPECT_EQ(history->search(), "");
  EXPECT_EQ(search->property("text").toString(), "");
  ASSERT_TRUE(eventually([&] { return rows() == 2000; })) << rows();

  // The time menu: the last hour holds the three recent events.
  click(named("historyRange"));
  QQuickItem* lastHour = nullptr;
  ASSERT_TRUE(eventually([&] {
    lastHour = find([](QQuickItem* i) {
      return i->property("checkable").toBool() && i->property("text").toString() == "Last hour";
    });
    return lastHour != nullptr;
  }));
  // The menu is placed below its button when the window next lays out; a click before that
  // would land where the entry first stood.
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window));
  click(lastHour);
  EXPECT_EQ(history->range(), "hour");
  ASSERT_TRUE(eventually([&] { return rows() == 3; })) << rows();
  EXPECT_EQ(named("historyRange")->property("text").toString(), "Last hour");
  // A row, reached by the keyboard, reads as its event and time.
  QQuickItem* firstRow = nullptr;
  QMetaObject::invokeMethod(table->property("listView").value<QQuickItem*>(), "itemAtIndex",
                            Q_RETURN_ARG(QQuickItem*, firstRow), Q_ARG(int, 0));
  ASSERT_NE(firstRow, nullptr);
  QAccessibleInterface* readOut = QAccessible::queryAccessibleInterface(firstRow);
  ASSERT_NE(readOut, nullptr);
  EXPECT_TRUE(readOut->text(QAccessible::Name).startsWith("mini-9 took a job, "))
      << readOut->text(QAccessible::Name).toStdString();

  // The chips count within the range; Problems narrows the table to its two.
  const auto chip = [&](const char* title) {
    return find([&](QQuickItem* i) { return i->property("title").toString() == title; });
  };
  QQuickItem* problems = chip("Problems");
  ASSERT_NE(problems, nullptr);
  EXPECT_EQ(problems->property("count").toInt(), 2);
  click(problems);
  EXPECT_EQ(history->group(), "problems");
  ASSERT_TRUE(eventually([&] { return rows() == 2; })) << rows();
  EXPECT_TRUE(chip("Problems")->property("selected").toBool());
  EXPECT_FALSE(chip("All")->property("selected").toBool());
  click(chip("All"));
  ASSERT_TRUE(eventually([&] { return rows() == 3; })) << rows();
  EXPECT_TRUE(stale.isEmpty()) << stale.join("\n").toStdString();
}

// New events come in above the rows in view: the page draws them and then stands still, however
// far the current row moved down.
TEST_F(PageSceneTest, HistoryStandsStillOnceNewEventsAreShown) {
  ASSERT_NO_FATAL_FAILURE(showHistory());

  int frames = 0;
  QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { ++frames; });
  const QDateTime now = QDateTime::currentDateTimeUtc();
  std::vector<Event> fresh;
  for (qint64 seq = 2421; seq <= 2460; ++seq)
    fresh.push_back(
        fixture::event(seq, "job_finished", QStringLiteral("job %1 done").arg(seq), "mini-9", now));
  ASSERT_TRUE(store->ingestNow(fixture::statusOf(std::move(fresh))).has_value());
  ASSERT_TRUE(eventually([&] {
    const auto& rows = history->rowList().rows();
    return !rows.empty() && rows.front().message().startsWith("job ") && frames > 0;
  }));
  QTest::qWait(500);
  const int drawn = frames;
  QTest::qWait(1000);
  // A poll or a clock text may draw a frame in that second; the animation this guards against
  // drew every frame for seconds.
  EXPECT_LE(frames - drawn, 2) << "frames drawn with nothing changing";
}

TEST_F(PageSceneTest, ViewOnPhoneOpensTheSheetOverTheOverview) {
  ASSERT_NE(page(SidebarItem::overview), nullptr);
  click(named("phoneButton"));
  QQuickItem* done = nullptr;
  ASSERT_TRUE(eventually([&] {
    done = named("doneButton");
    return done != nullptr;
  }));
  EXPECT_TRUE(windows.opened.isEmpty()) << "the sheet, not the phone window";
  click(done);
  EXPECT_TRUE(eventually([&] { return named("doneButton") == nullptr; }));
}

}  // namespace
}  // namespace skeldrin::app
