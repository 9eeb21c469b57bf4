#pragma once

// The benchmarks' one main: Google Benchmark inside a Qt application. Programs that show QML link
// its Quick form (the offscreen platform, Qt Quick's software renderer, the app's fonts and QML
// module); the others get a QCoreApplication.

#include <functional>
#include <memory>

namespace skeldrin::bench {

// Runs after the last benchmark, while the application still exists; the last given runs first.
void atEnd(std::function<void()> drop);

// A T made at its first use and shared by the benchmarks after it. It goes after the last
// benchmark, before the application: what it holds (windows, a store's thread) needs the
// application to go away cleanly.
template <class T>
T& madeOnce() {
  static std::unique_ptr<T> made;
  if (!made) {
    made = std::make_unique<T>();
    atEnd([] { made.reset(); });
  }
  return *made;
}

}  // namespace skeldrin::bench
