// The history store with a full archive: archiving 100,000 events as the app receives them (200
// per daemon status), then a folded search and the kind counts over all of them; and how long
// the GUI thread's event loop goes without a turn while the app's calls run on the store's thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/history/testing/statuses.h"
#include "benchmain.h"
#include "stall.h"
#include "tests/support/temp/temp.h"

namespace {

using namespace skeldrin::app;

constexpr qint64 total = 100'000;
constexpr qint64 perStatus = 200;

std::shared_ptr<HistoryStore> openFile(const std::filesystem::path& path) {
  StoreContext context;
  context.processName = QStringLiteral("history-bench");
  auto store = HistoryStore::open(QString::fromStdString(path.string()), total, context);
  if (!store) qFatal("%s", qPrintable(store.error().description()));
  return *store;
}

void ingestAll(HistoryStore& store) {
  for (qint64 first = 1; first <= total; first += perStatus) {
    auto added = store.ingestNow(fixture::statusOf(fixture::eventRun(first, perStatus)));
    if (!added || *added != perStatus) qFatal("ingest failed at %lld", first);
  }
}

// A store file filled once for the read benchmarks.
struct Filled {
  skeldrin::testsupport::TempDir dir{"skeldrin-history-bench"};
  std::shared_ptr<HistoryStore> store = openFile(dir / "history.store");
  // The first seq not archived yet: Google Benchmark runs a benchmark's function more than
  // once, and an event archived before is not new.
  qint64 next = total + 1;
  Filled() { ingestAll(*store); }
};

Filled& filled() {
  return skeldrin::bench::madeOnce<Filled>();
}

void BM_Ingest100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<skeldrin::testsupport::TempDir>("skeldrin-history-bench");
    auto store = openFile(*dir / "history.store");
    state.ResumeTiming();
    ingestAll(*store);
    state.PauseTiming();
    store.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_Ingest100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Typed into the history page's search field: every message is folded and searched.
void BM_FoldedSearchFirstPage(benchmark::State& state) {
  HistoryStore& store = *filled().store;
  const HistoryQuery query{.text = QStringLiteral("BUILD AND TËST #4"), .limit = 2000};
  for (auto _ : state) {
    auto found = store.eventsNow(query);
    if (!found || found->size() != 2000) qFatal("search found %zu", found ? found->size() : 0);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FoldedSearchFirstPage)->Unit(benchmark::kMillisecond);

void BM_FoldedSearchCount(benchmark::State& state) {
  HistoryStore& store = *filled().store;
  const HistoryQuery query{.text = QStringLiteral("mini-3 took")};
  for (auto _ : state) {
    auto n = store.countNow(query);
    if (!n || *n != total / 8) qFatal("count %lld", n ? *n : -1);
  }
}
BENCHMARK(BM_FoldedSearchCount)->Unit(benchmark::kMillisecond);

void BM_KindCounts(benchmark::State& state) {
  HistoryStore& store = *filled().store;
  for (auto _ : state) {
    auto counts = store.kindCountsNow({});
    if (!counts || counts->size() != 4) qFatal("kind counts failed");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_KindCounts)->Unit(benchmark::kMillisecond);

void BM_KindCountsOfASearch(benchmark::State& state) {
  HistoryStore& store = *filled().store;
  const HistoryQuery query{.text = QStringLiteral("mini-3")};
  for (auto _ : state) {
    auto counts = store.kindCountsNow(query);
    if (!counts) qFatal("kind counts failed");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_KindCountsOfASearch)->Unit(benchmark::kMillisecond);

QCoro::Task<> searchKeystroke(HistoryStore& store, HistoryQuery query) {
  // What the history page asks at each key: the first page and the kind chips, whose sum is the
  // count.
  auto found = co_await store.events(query);
  auto kinds = co_await store.kindCounts(query);
  if (!found || !kinds) qFatal("search failed");
}

void BM_GuiStallSearchKeystroke(benchmark::State& state) {
  HistoryStore& store = *filled().store;
  const HistoryQuery query{.text = QStringLiteral("BUILD AND TËST #4"), .limit = 2000};
  for (auto _ : state) {
    const auto stall = skeldrin::bench::longestStall([&] { return searchKeystroke(store, query); });
    state.SetIterationTime(std::chrono::duration<double>(stall).count());
  }
}
BENCHMARK(BM_GuiStallSearchKeystroke)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_GuiStallIngest200(benchmark::State& state) {
  HistoryStore& store = *filled().store;
  // New events after the full archive: each poll archives 200 and prunes as many.
  qint64& next = filled().next;
  for (auto _ : state) {
    const Status status = fixture::statusOf(fixture::eventRun(next, perStatus));
    next += perStatus;
    const auto stall = skeldrin::bench::longestStall([&]() -> QCoro::Task<> {
      return [](HistoryStore& s, Status st) -> QCoro::Task<> {
        const Status held = std::move(st);
        auto added = co_await s.ingest(held);
        if (!added || *added != perStatus) qFatal("ingest failed");
      }(store, status);
    });
    state.SetIterationTime(std::chrono::duration<double>(stall).count());
  }
}
BENCHMARK(BM_GuiStallIngest200)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
