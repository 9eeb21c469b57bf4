#include "SkeldrinCore/updates/adapters.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

#include "SkeldrinCore/status/statusclient.h"

namespace skeldrin::app {

namespace {

DaemonMode toMode(DaemonRunMode mode) {
  switch (mode) {
    case DaemonRunMode::active:
      return DaemonMode::active;
    case DaemonRunMode::draining:
      return DaemonMode::draining;
    case DaemonRunMode::drained:
      return DaemonMode::drained;
  }
  return DaemonMode::active;
}

template <typename E>
std::unexpected<UpdateStepError> failed(const E& error) {
  return std::unexpected(UpdateStepError{error.description()});
}

}  // namespace

UpdateStep<DaemonMode> DaemonClientControl::drain() {
  auto mode = co_await client_.requestDrain();
  if (!mode) co_return failed(mode.error());
  co_return toMode(*mode);
}

UpdateStep<void> DaemonClientControl::resume() {
  auto done = co_await client_.requestResume();
  if (!done) co_return failed(done.error());
  co_return {};
}

UpdateStep<DaemonMode> DaemonClientControl::currentMode() {
  auto mode = co_await client_.fetchMode();
  if (!mode) co_return failed(mode.error());
  co_return toMode(*mode);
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
  auto version = co_await controller_.bundledVersion();
  if (!version) co_return failed(version.error());
  co_return *version;
}

UpdateStep<void> ServiceRestarter::restartDaemon() {
  auto done = co_await controller_.restartService(DaemonServiceController::Restart::tryRestart);
  if (!done) co_return failed(done.error());
  co_return {};
}

void HistoryStoreSink::recordUpdate(const QString& version, const std::optional<QString>& notes,
                                    const QString& outcome) {
  if (!store_) return;
  auto added = store_->addUpdateRecord(version, notes, outcome,
                                       historyDate(QDateTime::currentDateTimeUtc()));
  if (!added) store_->setLastError(added.error());
}

QUrl localDaemonURL(const QString& configPath) {
  const QUrl fallback(StatusClient::defaultBaseURL);
  QFile file(configPath);
  if (!file.open(QIODevice::ReadOnly)) return fallback;
  const QJsonDocument doc = QJsonDocument::fromJson(file.read(4 << 20));
  const QString listen = doc.object().value(QStringLiteral("listen")).toString().trimmed();
  if (listen.isEmpty()) return fallback;
  // host:port, [v6]:port or :port.
  const qsizetype colon = listen.lastIndexOf(u':');
  if (colon < 0) return fallback;
  bool ok = false;
  const int port = listen.mid(colon + 1).toInt(&ok);
  if (!ok || port <= 0 || port > 65535) return fallback;
  QString host = listen.left(colon);
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  const QHostAddress address(host);
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  // A wildcard or a LAN address also answers on loopback.
  url.setHost(address.isLoopback() ? address.toString() : QStringLiteral("127.0.0.1"));
  url.setPort(port);
  return url;
}

}  // namespace skeldrin::app
