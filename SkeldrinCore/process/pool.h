#pragma once

// Runs blocking work (D-Bus, the disk, SQLite) on a pool's thread and hands its result back as an
// awaitable future, so the GUI thread never waits on it. The pool's owner joins the work.

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <memory>
#include <type_traits>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace skeldrin::app {

template <class F>
QFuture<std::invoke_result_t<F>> runOnPool(QThreadPool& pool, F work) {
  using T = std::invoke_result_t<F>;
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  pool.start([promise, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<T>) {
      work();
    } else {
      promise->addResult(work());
    }
    promise->finish();
  });
  return future;
}

// The future as a task, for a function that hands one out without being a coroutine itself (GCC
// 12 destroys a parameter moved into a lambda inside a co_await twice).
template <class T>
QCoro::Task<T> taskOf(QFuture<T> future) {
  co_return co_await future;
}

}  // namespace skeldrin::app
