/*
 * Runs the registered benchmarks inside a Qt application, then calls what atEnd collected before
 * that application is destroyed.
 */
#include "benchmain.h"

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#ifdef SKELDRIN_BENCH_QUICK
#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>

#include "Skeldrin/ui/kit.h"

Q_IMPORT_QML_PLUGIN(SkeldrinPlugin)
#else
#include <QCoreApplication>
#endif

namespace skeldrin::bench {
namespace {

// Built at first call, so atEnd works even from another file's static initializer.
std::vector<std::function<void()>>& drops() {
  static std::vector<std::function<void()>> all;
  return all;
}

}  // namespace

void atEnd(std::function<void()> drop) {
  drops().push_back(std::move(drop));
}

}  // namespace skeldrin::bench

int main(int argc, char** argv) {
#ifdef SKELDRIN_BENCH_QUICK
  // Set before the QApplication, whose constructor picks the platform plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  // As the app itself runs.
  QApplication app(argc, argv);
  skeldrin::app::loadFonts();
#else
  QCoreApplication app(argc, argv);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  auto& drops = skeldrin::bench::drops();
  while (!drops.empty()) {
    // Taken off the list before it runs, so a drop may call atEnd itself: the loop runs the new
    // one next.
    auto drop = std::move(drops.back());
    drops.pop_back();
    drop();
  }
  benchmark::Shutdown();
  return 0;
}
