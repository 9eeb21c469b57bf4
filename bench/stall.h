#pragma once

// How long the GUI thread's event loop goes without a turn while an awaited call runs: what a
// window would show as a frame held up.

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include <qcoro/qcorotask.h>

namespace skeldrin::bench {

// The longest time the calling thread's event loop went without a turn from the call until the
// task's answer arrived: what a window would show as a frame held up. The call's own time on this
// thread counts.
template <class Start>
inline std::chrono::nanoseconds longestStall(Start start) {
  using Clock = std::chrono::steady_clock;
  QEventLoop loop;
  QTimer ticker;
  ticker.setInterval(0);
  Clock::time_point last = Clock::now();
  std::chrono::nanoseconds longest{0};
  const auto tick = [&] {
    const Clock::time_point now = Clock::now();
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(now - last));
    last = now;
  };
  QObject::connect(&ticker, &QTimer::timeout, tick);
  ticker.start();
  bool done = false;
  auto waiter = [](auto task, bool& finished, QEventLoop& l) -> QCoro::Task<> {
    co_await task;
    finished = true;
    l.quit();
  }(start(), done, loop);
  if (!done) loop.exec();
  tick();
  return longest;
}

}  // namespace skeldrin::bench
