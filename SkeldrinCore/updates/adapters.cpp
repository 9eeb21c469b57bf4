/*
 * Carries out the update gate's steps on the daemon client, the service agent and the history
 * store. A step awaits one of their calls and passes on its value, or turns its failure into an
 * UpdateStepError. LocalDaemonControl reads the configuration and then runs the same step on a
 * DaemonClientControl made for that one call. History records differ: they are saved in a task
 * nobody waits for.
 */
#include "SkeldrinCore/updates/adapters.h"

#include "SkeldrinCore/status/daemonconfig.h"

namespace skeldrin::app {

namespace {

// Takes whatever error type a call returns, as long as it has a description().
template <typename E>
std::unexpected<UpdateStepError> failed(const E& error) {
  return std::unexpected(UpdateStepError{error.description()});
}

}  // namespace

UpdateStep<DaemonMode> DaemonClientControl::drain() {
  auto mode = co_await client_.requestDrain();
  if (!mode) co_return failed(mode.error());
  co_return *mode;
}

UpdateStep<void> DaemonClientControl::resume() {
  auto done = co_await client_.requestResume();
  if (!done) co_return failed(done.error());
  co_return {};
}

UpdateStep<DaemonMode> DaemonClientControl::currentMode() {
  auto mode = co_await client_.fetchMode();
  if (!mode) co_return failed(mode.error());
  co_return *mode;
}

UpdateStep<qint64> DaemonClientControl::runningJobCount() {
  auto count = co_await client_.fetchBusyCount();
  if (!count) co_return failed(count.error());
  co_return *count;
}

UpdateStep<QString> DaemonClientControl::runningVersion() {
  auto status = co_await client_.fetchStatus();
  if (!status) co_return failed(status.error());
  co_return status->version;
}

UpdateStep<QString> ServiceRestarter::bundledVersion() {
  auto version = co_await agent_.controller().bundledVersion();
  if (!version) co_return failed(version.error());
  co_return *version;
}

UpdateStep<void> ServiceRestarter::mayRestart() {
  const DaemonConfig config = co_await DaemonConfig::load(configPath_);
  const int port = config.localURL().port();
  // QUrl::port() is -1 when the address names no port; cast directly to quint16 that would become
  // 65535, so 0 is passed instead.
  auto ours = co_await agent_.runsDaemonOn(port > 0 ? static_cast<quint16>(port) : 0);
  if (!ours) co_return std::unexpected(UpdateStepError{ours.error()});
  co_return {};
}

// Leave is asked for right before the restart. No leave_ function, or one that answers with none,
// refuses the restart.
UpdateStep<void> ServiceRestarter::restartDaemon() {
  std::optional<ServiceEnding> leave;
  if (leave_) {
    QCoro::Task<std::optional<ServiceEnding>> asking = leave_();
    leave = co_await std::move(asking);
  }
  if (!leave) {
    co_return std::unexpected(UpdateStepError{QStringLiteral(
        "Jobs still run on the daemon, and restarting it would end them; restart the service in "
        "Settings \u203a Fleet once they are done.")});
  }
  auto done = co_await agent_.controller().restartService(
      *leave, DaemonServiceController::Restart::tryRestart);
  if (!done) co_return failed(done.error());
  co_return {};
}

void HistoryStoreSink::recordUpdate(const QString& version, const std::optional<QString>& notes,
                                    const QString& outcome) {
  // The pointer turns null when the store is destroyed; the record is then dropped.
  if (!store_) return;
  saveUpdateRecord(store_, version, notes, outcome);
}

// Static, with its arguments by value, because it goes on after recordUpdate has returned:
// references to the caller's strings could dangle by then.
QCoro::Task<> HistoryStoreSink::saveUpdateRecord(QPointer<HistoryStore> store, QString version,
                                                 std::optional<QString> notes, QString outcome) {
  // Saved on the store's thread; an outcome that could not be saved is not retried, but the
  // history views show why it is missing.
  const auto added =
      co_await store->addUpdateRecord(std::move(version), std::move(notes), std::move(outcome),
                                      historyDate(QDateTime::currentDateTimeUtc()));
  // The store may have gone during the wait, so the pointer is checked again. A successful save
  // leaves an earlier error in place.
  if (store && !added) store->setLastError(added.error());
}

// The control lives in this coroutine's frame. Awaiting the step here keeps it alive until the
// step ends; handing back the inner task would destroy it first.
template <typename T>
UpdateStep<T> LocalDaemonControl::step(UpdateStep<T> (DaemonClientControl::*run)()) const {
  const DaemonConfig config = co_await DaemonConfig::load(configPath_);
  DaemonClientControl control(DaemonClient(config.localURL()));
  co_return co_await (control.*run)();
}

UpdateStep<DaemonMode> LocalDaemonControl::drain() {
  // No coroutine itself: it hands on step's task, whose T follows from the method's return type.
  return step(&DaemonClientControl::drain);
}

UpdateStep<void> LocalDaemonControl::resume() {
  return step(&DaemonClientControl::resume);
}

UpdateStep<DaemonMode> LocalDaemonControl::currentMode() {
  return step(&DaemonClientControl::currentMode);
}

UpdateStep<qint64> LocalDaemonControl::runningJobCount() {
  return step(&DaemonClientControl::runningJobCount);
}

UpdateStep<QString> LocalDaemonControl::runningVersion() {
  return step(&DaemonClientControl::runningVersion);
}

}  // namespace skeldrin::app
