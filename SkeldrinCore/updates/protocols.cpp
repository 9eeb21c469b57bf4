/*
 * Implements the clock, the stored gate state and the blocking resume. Both sleeps of the clock
 * end in waitUnlessCancelled(), whose false result means cancelled and is passed up unchanged. The
 * stores backed by preferences check their pointer on each call, while the in-memory ones guard
 * their value with a mutex. BlockingResume::run() does not use that clock: it starts a thread,
 * waits on a semaphore and joins the thread before it reads the outcome.
 */
#include "SkeldrinCore/updates/protocols.h"

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <semaphore>

#include "SkeldrinCore/prefs/preferences.h"

namespace skeldrin::app {

QCoro::Task<bool> waitUnlessCancelled(std::chrono::milliseconds duration, Cancellation cancel) {
  if (cancel && cancel->isCancelled()) co_return false;
  duration = std::max(duration, std::chrono::milliseconds{0});
  if (!cancel) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
    co_return true;
  }
  const Cancellation keep = cancel;
  // The result is empty when duration runs out before the signal comes. The token is asked once
  // more below, in case it was cancelled at about the same moment.
  auto fired = co_await qCoro(keep.get(), &CancelToken::cancelled, duration);
  co_return !fired.has_value() && !keep->isCancelled();
}

bool UserDefaultsResumeFlag::isSet() const {
  return defaults_ && defaults_->value(*key_);
}

void UserDefaultsResumeFlag::set(bool value) {
  if (!defaults_) return;
  if (value)
    defaults_->set(*key_, true);
  else
    defaults_->remove(key_->key);
}

bool EphemeralResumeFlag::isSet() const {
  std::lock_guard lock(mu_);
  return value_;
}

void EphemeralResumeFlag::set(bool value) {
  std::lock_guard lock(mu_);
  value_ = value;
}

std::optional<QDateTime> UserDefaultsGateTimeout::lastTimeout() const {
  if (!defaults_) return std::nullopt;
  return defaults_->find(pref::updateGateLastTimeout);
}

void UserDefaultsGateTimeout::recordTimeout(const std::optional<QDateTime>& date) {
  if (!defaults_) return;
  // An invalid date clears the record, just as none does.
  if (date && date->isValid())
    defaults_->set(pref::updateGateLastTimeout, *date);
  else
    defaults_->remove(pref::updateGateLastTimeout.key);
}

std::optional<QDateTime> MemoryGateTimeout::lastTimeout() const {
  std::lock_guard lock(mu_);
  return value_;
}

void MemoryGateTimeout::recordTimeout(const std::optional<QDateTime>& date) {
  std::lock_guard lock(mu_);
  value_ = date;
}

QDateTime SystemGateClock::now() const {
  return QDateTime::currentDateTimeUtc();
}

QCoro::Task<bool> SystemGateClock::sleep(double seconds, Cancellation cancel) {
  // NaN and infinity count as 0, so neither waits.
  const double ms = std::isfinite(seconds) ? std::max(0.0, seconds) * 1000 : 0;
  co_return co_await waitUnlessCancelled(std::chrono::milliseconds(static_cast<qint64>(ms)),
                                         cancel);
}

QCoro::Task<bool> SystemGateClock::sleepUntil(QDateTime deadline, Cancellation cancel) {
  for (;;) {
    // Measured afresh each round, so a wall clock set forward or back changes what is left. With
    // 70 s to go the steps are 30, 30 and 10 s.
    const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(deadline);
    if (left <= 0) co_return !(cancel && cancel->isCancelled());
    const auto step = std::min(std::chrono::milliseconds(left), chunk);
    const bool waited = co_await waitUnlessCancelled(step, cancel);
    if (!waited) co_return false;
  }
}

namespace BlockingResume {

std::optional<QString> run(const MakeDaemon& makeDaemon, double timeout) {
  const auto deadline = std::chrono::milliseconds(
      static_cast<qint64>(std::max(0.0, std::isfinite(timeout) ? timeout : 0.0) * 1000));
  std::binary_semaphore done(0);
  std::mutex mu;
  std::optional<QString> box;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ended;
  std::unique_ptr<QThread> thread(QThread::create([&] {
    // The request may outlive our wait by a little; whatever ends after the deadline is a time-out,
    // judged by when it ended, not by when a busy machine let this thread be seen waiting.
    auto daemon = makeDaemon(deadline + std::chrono::milliseconds(250));
    auto resume = [&]() -> QCoro::Task<> {
      auto result = co_await daemon->resume();
      if (!result) {
        std::lock_guard lock(mu);
        box = QStringLiteral("Could not resume the fleet: ") + result.error().description();
      }
    };
    // Blocks this thread until the coroutine ends, so box is final before ended is set and done is
    // released.
    QCoro::waitFor(resume());
    {
      std::lock_guard lock(mu);
      ended = std::chrono::steady_clock::now();
    }
    done.release();
  }));
  thread->start();
  const bool finished = done.try_acquire_until(start + deadline);
  // The thread works on this function's locals by reference, so it must be joined before any
  // return, also after a time-out.
  thread->wait();
  std::lock_guard lock(mu);
  // A late end is a time-out even when the resume succeeded, and it replaces any error in box.
  // With a timeout of 5, a request that ends after 5.1 s is within its own 5.25 s but still
  // reported as timed out.
  if (!finished || ended - start > deadline) {
    return QStringLiteral("Resuming the fleet timed out after %1s.")
        .arg(static_cast<qint64>(std::floor(std::max(0.0, timeout))));
  }
  return box;
}

}  // namespace BlockingResume

}  // namespace skeldrin::app
