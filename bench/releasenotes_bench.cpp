// Release notes as a feed may send them: ordinary Markdown, and text full of marks that never
// close. Reading either must grow linearly with its length. With the app: what the Updates page
// shows of notes of any length. Only their beginning is rendered, on a pool's thread, so the work
// stays the same from 64 KiB to the feed's 4 MiB, and the page draws without a held-up frame.

#include <benchmark/benchmark.h>

#include <QString>

#include "SkeldrinCore/updates/releasenotes.h"

#ifdef SKELDRIN_BENCH_NOTES_PAGE
#include <qcoro/qcorosignal.h>

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <chrono>

#include "Skeldrin/ui/kit.h"
#include "Skeldrin/updates/renderednotes.h"
#include "Skeldrin/updates/updatespagemodel.h"
#include "SkeldrinCore/updates/testing/coordinatorscene.h"
#include "benchmain.h"
#include "stall.h"
#endif

namespace {

QString repeated(const QString& piece, qsizetype length) {
  QString out;
  out.reserve(length + piece.size());
  while (out.size() < length)
    out += piece;
  return out;
}

void run(benchmark::State& state, const QString& piece) {
  const QString text = repeated(piece, state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(skeldrin::app::parseInlineMarkdown(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size() * 2);
}

void BM_NotesMarkdown(benchmark::State& state) {
  run(state, QStringLiteral("- **Faster** drains with `skeldrin drain`, see [the notes]"
                            "(https://example.test/2.0) and _more_.\n"));
}

void BM_NotesUnclosedEmphasis(benchmark::State& state) {
  run(state, QStringLiteral("*a "));
}

void BM_NotesUnclosedLinks(benchmark::State& state) {
  run(state, QStringLiteral("["));
}

}  // namespace

BENCHMARK(BM_NotesMarkdown)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(BM_NotesUnclosedEmphasis)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(BM_NotesUnclosedLinks)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();

#ifdef SKELDRIN_BENCH_NOTES_PAGE
namespace {

using namespace skeldrin::app;

const QString kDenseMarks = QStringLiteral("**a** *b* `c` [d](https://example.test/n) ");

void BM_NotesShownOfDenseMarks(benchmark::State& state) {
  const std::optional<ReleaseNotes> notes =
      ReleaseNotes{repeated(kDenseMarks, state.range(0)), ReleaseNotes::Format::markdown};
  for (auto _ : state)
    benchmark::DoNotOptimize(RenderedNotes::of(notes));
  state.SetComplexityN(state.range(0));
}

// The Updates page in a window (620 x 760), with an update waiting.
struct NotesPage {
  NotesPage() {
    scene.make();
    installUiKit(engine);
    engine.setInitialProperties(
        {{QStringLiteral("coordinator"), QVariant::fromValue(scene.coordinator.get())}});
    engine.loadData(R"(
import QtQuick
import Skeldrin
Window {
    required property UpdateCoordinator coordinator
    width: 620; height: 760; visible: true
    color: Theme.background
    UpdatesPage { anchors.fill: parent; updates: coordinator }
})");
    if (engine.rootObjects().isEmpty()) qFatal("the Updates page did not load");
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    model = window->findChild<UpdatesPageModel*>();
    if (model == nullptr) qFatal("no page model");
    (void)window->grabWindow();
  }

  testing::CoordinatorScene scene;
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;
  UpdatesPageModel* model = nullptr;
};

// From an update with 4 MiB of notes dense with marks coming in until the page has drawn them:
// the longest time the GUI thread's event loop went without a turn (what the window shows as a
// frame held up). Before the notes were bounded and rendered off the GUI thread, it took seconds.
void BM_NotesPageLongestStall4MiB(benchmark::State& state) {
  NotesPage& page = skeldrin::bench::madeOnce<NotesPage>();
  int version = 0;
  for (auto _ : state) {
    ++version;
    UpdateItem item =
        testing::updateItem(QStringLiteral("9.0.%1").arg(version),
                            repeated(kDenseMarks + QString::number(version), 4 * 1024 * 1024));
    const auto stall = skeldrin::bench::longestStall([&]() -> QCoro::Task<> {
      return [](NotesPage& p, UpdateItem update) -> QCoro::Task<> {
        const UpdateItem held = std::move(update);
        if (!p.scene.offer(held)) qFatal("the update was not held for the gate");
        while (p.model->notesLoading() || p.model->notesHtml().isEmpty())
          co_await qCoro(p.model, &UpdatesPageModel::changed);
        (void)p.window->grabWindow();
      }(page, std::move(item));
    });
    state.SetIterationTime(std::chrono::duration<double>(stall).count());
  }
}

}  // namespace

BENCHMARK(BM_NotesShownOfDenseMarks)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotesPageLongestStall4MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
#endif
