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

// GCC 12 and coroutines: the app's compiler mishandles three things in a coroutine, each a
// crash or a lost value at run time, not a compile error. Every coroutine of the app keeps to
// the rule that answers it; the other sites only point here.
// - A temporary inside a co_await expression (a lambda and its captures, an argument made in
//   the call, an aggregate) is destroyed twice. Make the awaitable first, then co_await it by
//   name (`auto task = f(x); co_await std::move(task);`), or, where a function only hands on
//   one future, make it no coroutine at all and return taskOf(future).
// - A member named in a lambda's co_return is moved from, not copied: the next call finds it
//   empty. co_return a local copy.
// - A bare QByteArray as a task's result sends the compiler into an endless lookup: wrap it in
//   a struct.
//
// The future as a task, for a function that hands one out without being a coroutine itself.
template <class T>
QCoro::Task<T> taskOf(QFuture<T> future) {
  co_return co_await future;
}

}  // namespace skeldrin::app
