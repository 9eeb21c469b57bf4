#pragma once

// The app's real objects behind the gate's protocols: the daemon client, the daemon service
// controller and the history store; and the local daemon the coordinator drains.

#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/updates/protocols.h"

namespace skeldrin::app {

class DaemonClientControl final : public DaemonControlling,
                                  public DaemonJobCounting,
                                  public DaemonVersionReporting {
 public:
  explicit DaemonClientControl(DaemonClient client) : client_(std::move(client)) {}
  const DaemonClient& client() const { return client_; }

  [[nodiscard]] UpdateStep<DaemonMode> drain() override;
  [[nodiscard]] UpdateStep<void> resume() override;
  [[nodiscard]] UpdateStep<DaemonMode> currentMode() override;
  [[nodiscard]] UpdateStep<qint64> runningJobCount() override;
  // The version of a full status; a status without one gives the empty text.
  [[nodiscard]] UpdateStep<QString> runningVersion() override;

 private:
  DaemonClient client_;
};

// Restarts with try-restart: an update does not start a daemon its user stopped. Only the daemon
// the app's own service runs, where configPath says the daemon answers, is restarted, and only
// with the service gate's leave, which it gives while no job runs.
class ServiceRestarter final : public DaemonRestarting {
 public:
  using Leave = std::function<QCoro::Task<std::optional<ServiceEnding>>()>;

  ServiceRestarter(DaemonAgent agent, QString configPath, Leave leave = {})
      : agent_(std::move(agent)), configPath_(std::move(configPath)), leave_(std::move(leave)) {}
  [[nodiscard]] UpdateStep<QString> bundledVersion() override;
  [[nodiscard]] UpdateStep<void> mayRestart() override;
  [[nodiscard]] UpdateStep<void> restartDaemon() override;

 private:
  DaemonAgent agent_;
  QString configPath_;
  Leave leave_;
};

// A failure stays in the store's lastError, where the history views show it.
class HistoryStoreSink final : public UpdateHistorySink {
 public:
  explicit HistoryStoreSink(HistoryStore* store) : store_(store) {}
  void recordUpdate(const QString& version, const std::optional<QString>& notes,
                    const QString& outcome) override;

 private:
  static QCoro::Task<> saveUpdateRecord(QPointer<HistoryStore> store, QString version,
                                        std::optional<QString> notes, QString outcome);

  QPointer<HistoryStore> store_;
};

// The daemon on this computer, wherever its configuration file says it answers: the file is read
// again, off the calling thread, before each step.
class LocalDaemonControl final : public DaemonControlling,
                                 public DaemonJobCounting,
                                 public DaemonVersionReporting {
 public:
  explicit LocalDaemonControl(QString configPath) : configPath_(std::move(configPath)) {}

  [[nodiscard]] UpdateStep<DaemonMode> drain() override;
  [[nodiscard]] UpdateStep<void> resume() override;
  [[nodiscard]] UpdateStep<DaemonMode> currentMode() override;
  [[nodiscard]] UpdateStep<qint64> runningJobCount() override;
  [[nodiscard]] UpdateStep<QString> runningVersion() override;

 private:
  // Runs one step of a client of the daemon where the file says it answers now.
  template <typename T>
  [[nodiscard]] UpdateStep<T> step(UpdateStep<T> (DaemonClientControl::*run)()) const;

  QString configPath_;
};

}  // namespace skeldrin::app
