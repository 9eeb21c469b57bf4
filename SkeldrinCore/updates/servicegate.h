#pragma once

// The one place the app's service is stopped, restarted, disabled, re-enabled or replaced. It
// counts the jobs the ending would end: while none runs the ending goes ahead at once; else the
// user is asked, with waiting until they finish as the default, ending them now spelled out,
// and cancelling. Only the gate makes the ServiceEnding every such call takes, so no caller can
// end the service without passing here.

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/service/ending.h"
#include "SkeldrinCore/updates/protocols.h"

namespace skeldrin::app {

class IdleRestart;

class ServiceGate : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool asking READ asking NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString whenIdleTitle READ whenIdleTitle NOTIFY changed)
  Q_PROPERTY(QString nowTitle READ nowTitle NOTIFY changed)

 public:
  struct Parts {
    // The daemon that answers on this computer, which counts its running jobs.
    std::shared_ptr<DaemonJobCounting> counter{};
    // Whether the unit's own process is the daemon that answers: none when that cannot be told
    // (systemd does not answer). Any copy's unit counts: ending it ends its daemon.
    std::function<QCoro::Task<std::optional<bool>>()> unitRunsAnsweringDaemon{};
    // The unit's process: 0 when none runs, none when systemd does not answer.
    std::function<QCoro::Task<std::optional<qint64>>()> unitProcess{};
    // Whether the standalone unit is installed: an ending of the app's service ends its daemon
    // too.
    std::function<bool()> standaloneInstalled{};
    // The busy runners of the last status the app got from the service's own daemon; none
    // before the first, or while the app watches another daemon.
    std::function<QCoro::Task<std::optional<qint64>>()> lastKnownJobs{};
  };

  explicit ServiceGate(Parts parts, QObject* parent = nullptr);
  ~ServiceGate() override;

  // What waits for the running jobs when the user chooses to.
  void setIdleRestart(IdleRestart* idle);

  // The jobs an ending now would end: those of the daemon that answers, unless it is known not to
  // be the unit's; while none answers, none when the unit has no process, else those the last
  // status showed, else unknownJobs (a daemon that stopped answering may have taken a job since
  // its last status said it was idle).
  static constexpr qint64 unknownJobs = -1;
  QCoro::Task<qint64> runningJobs(ServiceEndingKind kind);

  // Runs prepare and then action once the service may end: at once while no job runs, else as the
  // user answers. The jobs are counted again after each wait (the question, prepare) and the
  // user is asked again when more run than they agreed to end; while the question is open its
  // count follows the daemon. Waiting hands the action to the idle restart, which drains the
  // fleet, waits for the jobs and gives the fleet back after the action. While an ending is under
  // way, another is dropped (cancelled) and the open question comes forward.
  QCoro::Task<EndingAnswer> end(ServiceEndingKind kind, EndingAction action,
                                EndingPrepare prepare = {});
  // For a caller that waited for the jobs itself and cannot ask: leave while no job runs, else
  // none.
  QCoro::Task<std::optional<ServiceEnding>> ifIdle(ServiceEndingKind kind);
  // A function that reaches end(), for the models below the gate.
  EndService endService();
  // The user's Quit: while an ending waits for the running jobs, asks first, with keeping the app
  // open as the default (quitting gives the fleet back and drops the ending); else quits at once.
  void requestQuit(std::function<void()> quit);
  // Whether a quit now must ask first: an ending waits for jobs, and no quit was agreed to.
  bool holdsQuit() const;
  // A quit that cannot ask (a signal from the session) goes ahead.
  void allowQuit() { quitAllowed_ = true; }

  // The question's texts for a kind of ending and a number of running jobs.
  static QString title(qint64 jobs);
  static QString message(ServiceEndingKind kind, qint64 jobs);
  static QString whenIdleTitle(ServiceEndingKind kind);
  static QString nowTitle(ServiceEndingKind kind, qint64 jobs);

  bool asking() const { return jobs_ != 0 || quit_ != nullptr; }
  qint64 jobs() const { return jobs_; }
  // How often the open question's count is taken again.
  static constexpr std::chrono::seconds recountEvery{2};
  ServiceEndingKind kind() const { return kind_; }
  QString title() const;
  QString message() const;
  QString whenIdleTitle() const;
  QString nowTitle() const;
  // The quit question's message for what waits.
  static QString quitMessage(ServiceEndingKind kind);

  // The user's answers to the open question.
  Q_INVOKABLE void waitUntilIdle();
  Q_INVOKABLE void endNow();
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();
  // The open question wants to be seen (asked anew, or asked again while open).
  void questionShown();
  void answered();

 private:
  void answer(EndingAnswer answer);
  // Opens the question for jobs and waits for its answer, following the count meanwhile.
  QCoro::Task<EndingAnswer> ask(ServiceEndingKind kind, qint64 jobs);

  Parts parts_;
  QPointer<IdleRestart> idle_;
  qint64 jobs_ = 0;
  ServiceEndingKind kind_ = ServiceEndingKind::restart;
  EndingAnswer answer_ = EndingAnswer::cancelled;
  // The count the question showed when the user answered it.
  qint64 answeredJobs_ = 0;
  bool answered_ = false;
  // Set while an ending is counted, asked about or prepared, so a second one does not run
  // beside it.
  bool ending_ = false;
  // Set while the quit question is open: what quits.
  std::function<void()> quit_;
  bool quitAllowed_ = false;
};

}  // namespace skeldrin::app
