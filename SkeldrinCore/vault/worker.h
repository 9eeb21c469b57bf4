#pragma once

// Runs blocking secret-store work on a pool's thread and hands its result back as an awaitable
// future, so the GUI thread never waits on D-Bus or the disk. The pool's owner joins the work.

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <memory>
#include <type_traits>
#include <utility>

namespace skeldrin::app {

template <class F>
QFuture<std::invoke_result_t<F>> runOnPool(QThreadPool& pool, F work) {
  using T = std::invoke_result_t<F>;
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  pool.start([promise, work = std::move(work)]() mutable {
    promise->addResult(work());
    promise->finish();
  });
  return future;
}

}  // namespace skeldrin::app
