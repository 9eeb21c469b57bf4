/*
 * Puts a question between a restart request and the restart when jobs are running. ask() stores
 * both actions and count() fetches the number; jobs_ above zero is what makes the question show.
 * Each way out goes through answer(), which resets the state.
 */
#include "Skeldrin/settings/restartquestion.h"

#include "SkeldrinCore/updates/idlerestart.h"

namespace skeldrin::app {

QString RestartQuestion::title(qint64 jobs) {
  return jobs == 1 ? tr("1 job is running") : tr("%1 jobs are running").arg(jobs);
}

QString RestartQuestion::message(qint64 jobs) {
  if (jobs == 1) {
    return tr(
        "Restarting the background service now ends the running job, and its workflow run "
        "fails. Restart When Idle starts no new jobs, lets it finish, then restarts.");
  }
  return tr("Restarting the background service now ends the %1 running jobs, and their workflow "
            "runs fail. Restart When Idle starts no new jobs, lets them finish, then restarts.")
      .arg(jobs);
}

QString RestartQuestion::whenIdleTitle() {
  return tr("Restart When Idle");
}

QString RestartQuestion::nowTitle(qint64 jobs) {
  return jobs == 1 ? tr("End 1 Job & Restart Now") : tr("End %1 Jobs & Restart Now").arg(jobs);
}

void RestartQuestion::ask(IdleRestart* idle, Action now, Action whenIdle) {
  // A request made during a count or an open question is dropped with its actions.
  if (counting_ || asking()) return;
  now_ = std::move(now);
  whenIdle_ = std::move(whenIdle);
  // Set before count(), which can finish within the call and clear it again.
  counting_ = true;
  count(this, idle);
}

QCoro::Task<> RestartQuestion::count(QPointer<RestartQuestion> self, QPointer<IdleRestart> idle) {
  qint64 jobs = 0;
  if (idle) {
    QCoro::Task<qint64> counting = idle->runningJobs();
    jobs = co_await std::move(counting);
  }
  if (!self) co_return;
  self->counting_ = false;
  if (jobs <= 0 || !idle) {
    self->answer(self->now_);
    co_return;
  }
  // Setting 3 here makes asking() true and the title "3 jobs are running".
  self->jobs_ = jobs;
  Q_EMIT self->changed();
}

// The action is taken by value because the stored ones are cleared first. The question is closed
// before the action runs, so the action may call ask() again.
void RestartQuestion::answer(Action action) {
  jobs_ = 0;
  now_ = nullptr;
  whenIdle_ = nullptr;
  Q_EMIT changed();
  if (action) action();
}

void RestartQuestion::restartWhenIdle() {
  if (asking()) answer(whenIdle_);
}

void RestartQuestion::restartNow() {
  if (asking()) answer(now_);
}

void RestartQuestion::cancel() {
  // An empty action closes the question and runs nothing.
  if (asking()) answer(nullptr);
}

}  // namespace skeldrin::app
