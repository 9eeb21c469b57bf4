/*
 * Keeps the state of a login switch in step with the autostart entry. Reading and changing are
 * coroutines that hand the file work to pool_, and both end in update(), which stores the result
 * and emits the signals. The plain calls start the work and return, while the AndWait forms hand
 * back the task.
 */
#include "Skeldrin/settings/loginitem.h"

namespace skeldrin::app {

LoginItemModel::LoginItemModel(QObject* parent)
    : LoginItemModel(AutostartEntry::Options::standard(), parent) {}

LoginItemModel::LoginItemModel(AutostartEntry::Options options, QObject* parent)
    : QObject(parent), entry_(std::move(options)) {
  // Set before refresh() queues the first read.
  pool_.setMaxThreadCount(1);
  refresh();
}

void LoginItemModel::refresh() {
  read(this);
}

void LoginItemModel::set(bool on) {
  change(this, on);
}

QCoro::Task<> LoginItemModel::refreshAndWait() {
  return read(this);
}

QCoro::Task<> LoginItemModel::setAndWait(bool on) {
  return change(this, on);
}

// Static with a QPointer, since the model can be destroyed while the coroutine is suspended.
QCoro::Task<> LoginItemModel::read(QPointer<LoginItemModel> self) {
  if (!self) co_return;
  // Made before the co_await (GCC 12: process/pool.h).
  auto reading = self->entry_.read(self->pool_);
  const bool starts = co_await std::move(reading);
  if (!self) co_return;
  // Passes the stored error on, so reading again does not wipe the last failure.
  self->update(starts, self->error_);
}

QCoro::Task<> LoginItemModel::change(QPointer<LoginItemModel> self, bool on) {
  if (!self) co_return;
  // Made before the co_await (GCC 12: process/pool.h).
  auto changing = self->entry_.set(self->pool_, on);
  const AutostartEntry::Change done = co_await std::move(changing);
  if (!self) co_return;
  std::optional<QString> error;
  if (!done.done)
    error = on ? tr("Could not turn on launch at login: %1").arg(done.done.error())
               : tr("Could not turn off launch at login: %1").arg(done.done.error());
  // Takes the state reported after the attempt, not the one asked for, so a failed change shows
  // what really holds. Success clears the error.
  self->update(done.startsApp, std::move(error));
}

void LoginItemModel::update(bool enabled, std::optional<QString> error) {
  if (enabled != enabled_ || error != error_) {
    enabled_ = enabled;
    error_ = std::move(error);
    Q_EMIT changed();
  }
  // Told after the value, so the switch is drawn first where it belongs.
  if (!known_) {
    known_ = true;
    Q_EMIT knownChanged();
  }
}

}  // namespace skeldrin::app
