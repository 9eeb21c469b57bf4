#pragma once

// A restart of the app's service that ends no running job unasked: while the daemon the service
// runs has jobs, the fleet is drained and the restart waits until they are done (the install
// gate's drain and wait, with no time limit), then the service restarts and the fleet is given
// back. Cancelling the wait gives the fleet back at once; so does quitting the app.

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/service/ending.h"
#include "SkeldrinCore/updates/protocols.h"

namespace skeldrin::app {

class IdleRestart : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isWaiting READ isWaiting NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString cancelTitle READ cancelTitle NOTIFY changed)
  Q_PROPERTY(bool restartWaits READ restartWaits NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)

 public:
  // Restarts the service: none, or what failed.
  using Restart = std::function<QCoro::Task<std::optional<QString>>()>;

  struct Parts {
    // The daemon on this computer; it counts its running jobs too.
    std::shared_ptr<DaemonControlling> daemon{};
    // Says whether the daemon that answers is the one the app's service runs.
    std::shared_ptr<DaemonRestarting> restarter{};
    std::shared_ptr<GateClock> clock{};
    // Gives the fleet back while the app quits.
    BlockingResume::MakeDaemon quitDaemon{};
    double pollInterval = 5;
    // How long the restarted daemon has to answer the resume.
    double resumeTimeout = 60;
    // Where the waiting ending and the fleet drained for it are kept, so a run that ends
    // without giving them up (a crash) leaves them to the next; none keeps them in memory.
    Preferences* defaults = nullptr;
  };

  explicit IdleRestart(Parts parts, QObject* parent = nullptr);
  ~IdleRestart() override;

  // Drains, waits until no job runs, runs the ending and gives the fleet back. An ending already
  // waiting gives way to this one. Only the service gate hands one over: the ending needs the
  // gate's leave.
  void restartWhenIdle(ServiceEndingKind kind, Restart restart);
  // Stops the wait; the fleet is given back.
  Q_INVOKABLE void cancel();

  // What waited when the last run ended without giving it up; none while this run waits. It is
  // kept until forgotten, once the ending has been asked for again and answered: a run that ends
  // while it asks leaves it for the next.
  std::optional<ServiceEndingKind> pendingFromLastRun() const;
  // Forgets the last run's ending, unless this run now waits for one of its own.
  void forgetPendingFromLastRun();
  // Gives back the fleet the last run drained for its ending: none, or what failed.
  QCoro::Task<std::optional<QString>> giveBackFromLastRun();
  // The app ends without the user (the session's signal): what waits and the drained fleet stay
  // for the next run, as after a crash.
  void keepForNextRun() { keepForNextRun_ = true; }

  bool isWaiting() const { return waiting_; }
  // A restart (not a stop or a switch) waits: what the GitHub card, whose Save & Restart it
  // finishes, says.
  bool restartWaits() const { return waiting_ && kind_ == ServiceEndingKind::restart; }
  // What waits: a restart, a stop or a switch.
  ServiceEndingKind kind() const { return kind_; }
  QString cancelTitle() const;
  // While waiting: how many jobs still run, when the daemon counted them.
  const std::optional<qint64>& waitingJobs() const { return waitingJobs_; }
  // While waiting, what the restart waits for; else empty.
  QString statusText() const;
  static QString statusText(ServiceEndingKind kind, std::optional<qint64> jobs);
  // What failed in the last wait, restart or giving the fleet back; none after a clean one.
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<> run(Cancellation cancel, std::shared_ptr<ResumeFlagStore> flag);
  // Resumes the restarted daemon, which may take a moment to answer.
  QCoro::Task<std::optional<QString>> giveBack(Cancellation cancel);
  void applicationWillTerminate();
  // Keeps what waits (none: nothing) where the next run finds it.
  void keepPending(std::optional<ServiceEndingKind> kind);

  Parts parts_;
  Restart restart_;
  ServiceEndingKind kind_ = ServiceEndingKind::restart;
  bool waiting_ = false;
  std::optional<qint64> waitingJobs_;
  std::optional<QString> error_;
  Cancellation cancel_;
  // Set while the fleet drained for the waiting restart is to be given back.
  std::shared_ptr<ResumeFlagStore> flag_;
  Cancellation lifetime_ = std::make_shared<CancelToken>();
  bool keepForNextRun_ = false;
};

}  // namespace skeldrin::app
