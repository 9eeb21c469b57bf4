#include "SkeldrinCore/updates/servicegate.h"

#include <qcoro/qcorosignal.h>
#include <QPointer>
#include <QScopeGuard>
#include <utility>

#include "SkeldrinCore/updates/idlerestart.h"

namespace skeldrin::app {

ServiceGate::ServiceGate(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)) {}

ServiceGate::~ServiceGate() {
  // An ending still waiting for its answer is dropped.
  if (asking()) {
    jobs_ = 0;
    answer_ = EndingAnswer::cancelled;
    answered_ = true;
    Q_EMIT answered();
  }
}

void ServiceGate::setIdleRestart(IdleRestart* idle) {
  idle_ = idle;
}

QString ServiceGate::title(qint64 jobs) {
  if (jobs == unknownJobs) return tr("Jobs may be running");
  return jobs == 1 ? tr("1 job is running") : tr("%1 jobs are running").arg(jobs);
}

QString ServiceGate::message(ServiceEndingKind kind, qint64 jobs) {
  const bool one = jobs == 1;
  QString ended = one ? tr("the running job, and GitHub shows its workflow run as cancelled")
                      : tr("the %1 running jobs, and GitHub shows their workflow runs as "
                           "cancelled")
                            .arg(jobs);
  QString them = one ? tr("it") : tr("them");
  if (jobs == unknownJobs) {
    ended =
        tr("any job it runs, and GitHub shows its workflow run as cancelled (the service "
           "does not answer, so Skeldrin can't tell whether it runs jobs)");
    them = tr("them");
  }
  switch (kind) {
    case ServiceEndingKind::restart:
      return tr("Restarting the background service now ends %1. Restart When Idle starts no new "
                "jobs, lets %2 finish, then restarts.")
          .arg(ended, them);
    case ServiceEndingKind::stop:
      return tr("Stopping the background service now ends %1. Stop When Idle starts no new jobs, "
                "lets %2 finish, then stops the service and removes it.")
          .arg(ended, them);
    case ServiceEndingKind::replace:
      return tr("Handing the background service to this copy of Skeldrin now ends %1. Switch "
                "When Idle starts no new jobs, lets %2 finish, then switches.")
          .arg(ended, them);
  }
  return {};
}

QString ServiceGate::whenIdleTitle(ServiceEndingKind kind) {
  switch (kind) {
    case ServiceEndingKind::restart:
      return tr("Restart When Idle");
    case ServiceEndingKind::stop:
      return tr("Stop When Idle");
    case ServiceEndingKind::replace:
      return tr("Switch When Idle");
  }
  return {};
}

QString ServiceGate::nowTitle(ServiceEndingKind kind, qint64 jobs) {
  const QString end = jobs == unknownJobs ? tr("End Any Jobs")
                      : jobs == 1         ? tr("End 1 Job")
                                          : tr("End %1 Jobs").arg(jobs);
  switch (kind) {
    case ServiceEndingKind::restart:
      return tr("%1 & Restart Now").arg(end);
    case ServiceEndingKind::stop:
      return tr("%1 & Stop Now").arg(end);
    case ServiceEndingKind::replace:
      return tr("%1 & Switch Now").arg(end);
  }
  return {};
}

QString ServiceGate::quitMessage(ServiceEndingKind kind) {
  switch (kind) {
    case ServiceEndingKind::restart:
      return tr(
          "Quitting Skeldrin now gives the fleet back and drops the waiting restart: the "
          "runners take new jobs, and the background service keeps the settings it "
          "started with. Keep Waiting leaves Skeldrin open to restart once the jobs "
          "finish.");
    case ServiceEndingKind::stop:
      return tr(
          "Quitting Skeldrin now gives the fleet back and drops the waiting stop: the "
          "background service keeps running and takes new jobs. Keep Waiting leaves "
          "Skeldrin open to stop it once the jobs finish.");
    case ServiceEndingKind::replace:
      return tr(
          "Quitting Skeldrin now gives the fleet back and drops the waiting switch: the "
          "background service keeps running as before and takes new jobs. Keep Waiting "
          "leaves Skeldrin open to switch once the jobs finish.");
  }
  return {};
}

QString ServiceGate::title() const {
  if (quit_ && idle_) return idle_->statusText();
  return title(jobs_);
}

QString ServiceGate::message() const {
  if (quit_ && idle_) return quitMessage(idle_->kind());
  return message(kind_, jobs_);
}

QString ServiceGate::whenIdleTitle() const {
  if (quit_) return tr("Keep Waiting");
  return whenIdleTitle(kind_);
}

QString ServiceGate::nowTitle() const {
  if (quit_) return tr("Quit Anyway");
  return nowTitle(kind_, jobs_);
}

bool ServiceGate::holdsQuit() const {
  return !quitAllowed_ && idle_ && idle_->isWaiting();
}

void ServiceGate::requestQuit(std::function<void()> quit) {
  if (!quit) return;
  if (asking()) {
    Q_EMIT questionShown();
    return;
  }
  if (!holdsQuit()) {
    quit();
    return;
  }
  quit_ = std::move(quit);
  Q_EMIT changed();
  Q_EMIT questionShown();
}

QCoro::Task<qint64> ServiceGate::runningJobs(ServiceEndingKind kind) {
  // Copies: the gate may go while a count waits on the daemon.
  const auto counter = parts_.counter;
  const auto runsAnswering = parts_.unitRunsAnsweringDaemon;
  const auto unitProcess = parts_.unitProcess;
  const auto standalone = parts_.standaloneInstalled;
  const auto lastKnown = parts_.lastKnownJobs;
  std::optional<qint64> counted;
  if (counter) {
    auto count = co_await counter->runningJobCount();
    if (count) counted = *count;
  }
  if (!counted) {
    // A unit without a process runs no job: systemd ends the rest of its processes with its
    // daemon. Else a daemon that does not answer (hung) may still run the jobs its last status
    // showed, and may have taken one since a status that showed none.
    std::optional<qint64> process;
    if (unitProcess) {
      QCoro::Task<std::optional<qint64>> asking = unitProcess();
      process = co_await std::move(asking);
    }
    if (process == 0) co_return 0;
    std::optional<qint64> last;
    if (lastKnown) {
      QCoro::Task<std::optional<qint64>> reading = lastKnown();
      last = co_await std::move(reading);
    }
    if (last && *last > 0) co_return *last;
    co_return unknownJobs;
  }
  if (*counted <= 0) co_return 0;
  // Taking the standalone unit's or another copy's place ends the daemon that answers.
  if (kind == ServiceEndingKind::replace) co_return *counted;
  if (standalone && standalone()) co_return *counted;
  // A daemon the unit does not run (a serve in a terminal) keeps its jobs whatever the service
  // does; one that cannot be told apart counts.
  if (runsAnswering) {
    QCoro::Task<std::optional<bool>> asking = runsAnswering();
    if (co_await std::move(asking) == false) co_return 0;
  }
  co_return *counted;
}

QCoro::Task<std::optional<ServiceEnding>> ServiceGate::ifIdle(ServiceEndingKind kind) {
  QCoro::Task<qint64> counting = runningJobs(kind);
  const qint64 jobs = co_await std::move(counting);
  if (jobs != 0) co_return std::nullopt;
  co_return ServiceEnding(ServiceEnding::Because::idle);
}

namespace {

// Whether ending the service with jobs running ends no more than the user agreed to end.
bool agreedTo(qint64 agreed, qint64 jobs) {
  if (jobs == 0 || agreed == ServiceGate::unknownJobs) return true;
  return jobs != ServiceGate::unknownJobs && jobs <= agreed;
}

}  // namespace

QCoro::Task<EndingAnswer> ServiceGate::ask(ServiceEndingKind kind, qint64 jobs) {
  QPointer<ServiceGate> self(this);
  kind_ = kind;
  jobs_ = jobs;
  answered_ = false;
  Q_EMIT changed();
  Q_EMIT questionShown();
  while (!answered_) {
    co_await qCoro(this, &ServiceGate::answered, recountEvery);
    if (!self) co_return EndingAnswer::cancelled;
    if (answered_) break;
    // A job that starts while the user reads is named before they choose.
    QCoro::Task<qint64> counting = runningJobs(kind);
    const qint64 now = co_await std::move(counting);
    if (!self) co_return EndingAnswer::cancelled;
    if (!answered_ && now != 0 && now != jobs_) {
      jobs_ = now;
      Q_EMIT changed();
    }
  }
  co_return answer_;
}

QCoro::Task<EndingAnswer> ServiceGate::end(ServiceEndingKind kind, EndingAction action,
                                           EndingPrepare prepare) {
  QPointer<ServiceGate> self(this);
  if (asking() || ending_) {
    // Only an open question comes forward: one still being counted or prepared has nothing
    // to show yet.
    if (asking()) Q_EMIT questionShown();
    co_return EndingAnswer::cancelled;
  }
  ending_ = true;
  // Cleared on every way out, the gate's own end included.
  const auto done = qScopeGuard([self] {
    if (self) self->ending_ = false;
  });

  // The jobs are counted again after each wait, so one that starts while setup writes or while
  // the user reads is asked about, not ended; and once more right before the ending's first
  // systemctl call, after whatever the ending does first.
  qint64 agreed = 0;
  bool prepared = !prepare;
  for (;;) {
    ServiceEnding::Because because = ServiceEnding::Because::idle;
    for (;;) {
      QCoro::Task<qint64> counting = runningJobs(kind);
      const qint64 jobs = co_await std::move(counting);
      if (!self) co_return EndingAnswer::cancelled;
      if (!agreedTo(agreed, jobs)) {
        QCoro::Task<EndingAnswer> asking = ask(kind, jobs);
        const EndingAnswer answer = co_await std::move(asking);
        if (!self || answer == EndingAnswer::cancelled) co_return EndingAnswer::cancelled;
        if (answer == EndingAnswer::whenIdle) {
          if (!prepared) {
            QCoro::Task<bool> preparing = prepare();
            if (!co_await std::move(preparing) || !self) co_return EndingAnswer::cancelled;
          }
          if (!idle_) co_return EndingAnswer::cancelled;
          idle_->restartWhenIdle(kind, [action] {
            // The idle restart runs this only once the drained fleet has no job left.
            return action(ServiceEnding(ServiceEnding::Because::jobsDone));
          });
          co_return EndingAnswer::whenIdle;
        }
        agreed = answeredJobs_;
        because = ServiceEnding::Because::userEndsJobs;
      } else if (prepared) {
        break;
      }
      if (!prepared) {
        QCoro::Task<bool> preparing = prepare();
        if (!co_await std::move(preparing) || !self) co_return EndingAnswer::cancelled;
        prepared = true;
      }
    }
    // An ending done now overtakes one that waits for the jobs: the wait ends and gives the fleet
    // back first, so nothing ends the service later unasked and no drain outlives it. A job that
    // starts meanwhile is caught by the leave's last count.
    if (idle_ && idle_->isWaiting()) {
      idle_->cancel();
      while (self && self->idle_ && self->idle_->isWaiting())
        co_await qCoro(self->idle_.get(), &IdleRestart::changed, std::chrono::seconds(1));
      if (!self) co_return EndingAnswer::cancelled;
    }
    const ServiceEnding leave(because, [self, kind, agreed]() -> QCoro::Task<bool> {
      if (!self) co_return false;
      QCoro::Task<qint64> counting = self->runningJobs(kind);
      const qint64 jobs = co_await std::move(counting);
      co_return agreedTo(agreed, jobs);
    });
    QCoro::Task<std::optional<QString>> ending = action(leave);
    co_await std::move(ending);
    if (!self) co_return EndingAnswer::cancelled;
    // Refused before any systemctl call ended anything: asked about from the count again.
    if (!leave.refused()) co_return EndingAnswer::now;
  }
}

EndService ServiceGate::endService() {
  return [self = QPointer<ServiceGate>(this)](ServiceEndingKind kind, EndingAction action,
                                              EndingPrepare prepare) -> QCoro::Task<EndingAnswer> {
    if (!self) co_return EndingAnswer::cancelled;
    QCoro::Task<EndingAnswer> ending = self->end(kind, std::move(action), std::move(prepare));
    co_return co_await std::move(ending);
  };
}

void ServiceGate::answer(EndingAnswer answer) {
  if (!asking()) return;
  if (quit_) {
    // Quitting gives the fleet back on the way out (the idle restart's own quit).
    const std::function<void()> quit = std::exchange(quit_, nullptr);
    Q_EMIT changed();
    if (answer == EndingAnswer::now) {
      quitAllowed_ = true;
      quit();
    }
    return;
  }
  answer_ = answer;
  answeredJobs_ = jobs_;
  answered_ = true;
  jobs_ = 0;
  Q_EMIT changed();
  Q_EMIT answered();
}

void ServiceGate::waitUntilIdle() {
  answer(EndingAnswer::whenIdle);
}

void ServiceGate::endNow() {
  answer(EndingAnswer::now);
}

void ServiceGate::cancel() {
  answer(EndingAnswer::cancelled);
}

}  // namespace skeldrin::app
