// The Runs page over a fleet of 32 slots with 48 workflow runs in four targets: the GUI thread's
// work for one poll (the page's model brought to the new status, its table changed row by row,
// the bindings and layout settled), without and with drawing the frame. Every poll moves the
// clock on by 3 s, so every row's age may change, and moves one run between queued and in
// progress (the next poll moves it back).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <memory>

#include "Skeldrin/pages/runsmodel.h"
#include "Skeldrin/ui/kit.h"

namespace {

using skeldrin::app::RunsModel;
using skeldrin::app::Status;

const QDateTime kStart = QDateTime::fromSecsSinceEpoch(1'750'000'000, Qt::UTC);
const char* const kTargets[] = {"acme/web", "acme/api", "org:tools", "solo/site"};

Status fleetStatus(int poll) {
  Status s;
  s.targets.emplace();
  for (const char* t : kTargets) {
    skeldrin::app::TargetStatus target;
    target.target = QString::fromLatin1(t);
    s.targets->push_back(target);
  }
  for (int i = 0; i < 32; ++i) {
    skeldrin::app::Slot slot;
    slot.name = QStringLiteral("studio-%1").arg(i + 1);
    slot.pool = QString::fromLatin1(kTargets[i % 4]);
    s.slots.push_back(slot);
  }
  for (int i = 0; i < 48; ++i) {
    skeldrin::app::WorkflowRun run;
    run.id = 9'000'000 + i;
    run.repo = i % 4 == 2 ? QStringLiteral("tools/lint") : QString::fromLatin1(kTargets[i % 4]);
    run.name = QStringLiteral("CI");
    run.title = QStringLiteral("Build and test #%1").arg(4800 + i);
    run.branch = QStringLiteral("main");
    run.event = QStringLiteral("push");
    run.htmlUrl = QStringLiteral("https://github.com/%1/actions/runs/%2").arg(run.repo).arg(run.id);
    const bool moved = i == (poll / 3) % 48 && poll % 2 == 1;
    run.status = (i % 3 == 0) != moved ? QStringLiteral("in_progress") : QStringLiteral("queued");
    run.createdAt = kStart.addSecs(-60 * i);
    if (run.status == QLatin1String("in_progress")) run.runStartedAt = kStart.addSecs(-30 * i);
    s.runs.push_back(run);
  }
  return s;
}

struct ShownPage {
  std::unique_ptr<QQuickView> view;
  RunsModel* runs = nullptr;
};

ShownPage showPage() {
  ShownPage shown;
  shown.view = std::make_unique<QQuickView>();
  skeldrin::app::installUiKit(*shown.view->engine());
  shown.view->setResizeMode(QQuickView::SizeRootObjectToView);
  shown.view->resize(1040, 720);
  QQmlComponent component(shown.view->engine(),
                          QUrl(QStringLiteral("qrc:/Skeldrin/pages/RunsPage.qml")));
  QObject* made = component.createWithInitialProperties(
      {{QStringLiteral("model"), QVariant::fromValue<QObject*>(nullptr)}});
  auto* root = qobject_cast<QQuickItem*>(made);
  if (root == nullptr) qFatal("%s", qPrintable(component.errorString()));
  shown.view->setContent(QUrl(), nullptr, root);
  shown.runs = root->property("runs").value<RunsModel*>();
  if (shown.runs == nullptr) qFatal("the page has no runs model");
  shown.view->show();
  shown.runs->show(fleetStatus(0), kStart);
  QCoreApplication::processEvents();
  (void)shown.view->grabWindow();
  return shown;
}

// The statuses are made before the timing: decoding belongs to the fleet model, not the page.
void poll(benchmark::State& state, bool draw) {
  ShownPage page = showPage();
  std::vector<Status> statuses;
  for (int i = 1; i <= 64; ++i)
    statuses.push_back(fleetStatus(i));
  int n = 0;
  for (auto _ : state) {
    const int i = n++ % 64;
    page.runs->show(statuses[static_cast<size_t>(i)], kStart.addSecs(3 * (n + 1)));
    QCoreApplication::processEvents();
    if (draw) (void)page.view->grabWindow();
  }
  if (page.runs->rowList().size() != 48) qFatal("the table lost rows");
}

void BM_RunsPagePoll(benchmark::State& state) {
  poll(state, false);
}
BENCHMARK(BM_RunsPagePoll)->Unit(benchmark::kMillisecond);

void BM_RunsPagePollAndFrame(benchmark::State& state) {
  poll(state, true);
}
BENCHMARK(BM_RunsPagePollAndFrame)->Unit(benchmark::kMillisecond);

}  // namespace
