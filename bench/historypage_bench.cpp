// The History page over a full archive (the app's cap of 50,000 events in a store file): the GUI
// thread's longest turn while a poll archives 200 new events and the page takes them in, and
// while the page answers one keystroke in its search field. The page is the app's own QML on Qt
// Quick's software renderer on the offscreen platform.

#include <benchmark/benchmark.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <memory>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include "Skeldrin/pages/historymodel.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/history/testing/statuses.h"
#include "benchmain.h"
#include "stall.h"
#include "tests/support/temp/temp.h"

namespace {

using namespace skeldrin::app;

constexpr qint64 perStatus = 200;

const char* const pageQml = R"qml(
import QtQuick
import Skeldrin
HistoryPage {
    width: 1040
    height: 720
}
)qml";

// A full archive on disk and the page over it, made once.
struct Shown {
  skeldrin::testsupport::TempDir dir{"skeldrin-historypage-bench"};
  std::shared_ptr<HistoryStore> store;
  FleetActions actions{nullptr};
  AppServices services{AppServices::Duties{.actions = &actions}};
  std::unique_ptr<QQuickView> view;
  HistoryModel* model = nullptr;
  qint64 next = 1;

  Shown() {
    StoreContext context;
    context.processName = QStringLiteral("historypage-bench");
    auto opened = HistoryStore::open(QString::fromStdString((dir / "history.store").string()),
                                     HistoryStore::defaultMaxEvents, context);
    if (!opened) qFatal("%s", qPrintable(opened.error().errorDescription()));
    store = *opened;
    // Filled in large statuses: the archive's content is what counts here, not how it came.
    constexpr qint64 fill = 5000;
    for (; next <= HistoryStore::defaultMaxEvents; next += fill) {
      if (!store->ingestNow(fixture::statusOf(fixture::eventRun(next, fill))))
        qFatal("ingest failed at %lld", next);
    }
    AppEnvironment::install({.services = &services, .history = store.get()});
    view = std::make_unique<QQuickView>();
    installUiKit(*view->engine());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->resize(1040, 720);
    QQmlComponent component(view->engine());
    component.setData(pageQml, QUrl(QStringLiteral("qrc:/bench/History.qml")));
    auto* root = qobject_cast<QQuickItem*>(component.create());
    if (root == nullptr) qFatal("%s", qPrintable(component.errorString()));
    view->setContent(QUrl(), nullptr, root);
    model = root->property("history").value<HistoryModel*>();
    if (model == nullptr) qFatal("the page has no history model");
    view->show();
    QCoro::waitFor(waitForReload());
    if (model->rowsModel()->count() != HistoryModel::maxRows) qFatal("the page shows no rows");
    (void)view->grabWindow();
  }

  QCoro::Task<> waitForReload() { co_await qCoro(model, &HistoryModel::reloaded); }
};

// Made at the first benchmark's start, gone before the application.
Shown& shown() {
  return skeldrin::bench::madeOnce<Shown>();
}

// A poll: the store archives 200 new events on its thread and prunes as many, then the page
// reloads and its table takes in the new rows at the top.
void BM_HistoryPagePoll200(benchmark::State& state) {
  Shown& s = shown();
  for (auto _ : state) {
    const Status status = fixture::statusOf(fixture::eventRun(s.next, perStatus));
    s.next += perStatus;
    const auto stall = skeldrin::bench::longestStall([&]() -> QCoro::Task<> {
      return [](Shown& page, Status st) -> QCoro::Task<> {
        const Status held = std::move(st);
        auto reloaded = page.waitForReload();
        auto added = co_await page.store->ingest(held);
        if (!added || *added != perStatus) qFatal("ingest failed");
        co_await std::move(reloaded);
      }(s, status);
    });
    state.SetIterationTime(std::chrono::duration<double>(stall).count());
  }
}
BENCHMARK(BM_HistoryPagePoll200)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// One key typed into the search field: the page asks the store for the newest 2,000 matches,
// their count, the chips and the cards, and shows the answer.
void BM_HistoryPageSearchKeystroke(benchmark::State& state) {
  Shown& s = shown();
  bool longer = false;
  for (auto _ : state) {
    longer = !longer;
    const QString text = longer ? QStringLiteral("mini-3 took job build and test #4")
                                : QStringLiteral("mini-3 took job build and test #");
    const auto stall = skeldrin::bench::longestStall([&]() -> QCoro::Task<> {
      return [](Shown& page, QString typed) -> QCoro::Task<> {
        const QString held = std::move(typed);
        auto reloaded = page.waitForReload();
        page.model->setSearch(held);
        co_await std::move(reloaded);
      }(s, text);
    });
    state.SetIterationTime(std::chrono::duration<double>(stall).count());
  }
}
BENCHMARK(BM_HistoryPageSearchKeystroke)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(50);

}  // namespace
