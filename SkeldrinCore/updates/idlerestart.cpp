/*
 * Waits for a drained fleet to run out of jobs, runs the ending the user asked for, then resumes
 * the fleet. A request stores its kind and callback and starts one coroutine, which lets the
 * install gate drain and poll, then calls the callback and retries the resume. The resume flag
 * records that a drain is still to be undone; the wait, the quit handler and the next run all read
 * it. With preferences present, the flag and the kind's name outlive the process, so the next run
 * can give the fleet back and ask again.
 */
#include "SkeldrinCore/updates/idlerestart.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "SkeldrinCore/updates/gate.h"

namespace skeldrin::app {

namespace {

Q_LOGGING_CATEGORY(idleRestartLog, "com.skeldrin.app.restart")

constexpr double kIdleRestartQuitTimeout = 3;
constexpr double kIdleRestartResumeRetry = 1;

}  // namespace

IdleRestart::IdleRestart(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
  }
}

// Cancelling both tokens stops the gate's wait and the pause between resume attempts. The
// coroutine may still wake afterwards, so it checks its QPointer before touching members.
IdleRestart::~IdleRestart() {
  lifetime_->cancel();
  if (cancel_) cancel_->cancel();
}

QString IdleRestart::statusText(ServiceEndingKind kind, std::optional<qint64> jobs) {
  QString what;
  switch (kind) {
    case ServiceEndingKind::restart:
      what = QStringLiteral("Restart");
      break;
    case ServiceEndingKind::stop:
      what = QStringLiteral("Stop & Uninstall");
      break;
    case ServiceEndingKind::replace:
      what = QStringLiteral("Switch to this copy of Skeldrin");
      break;
  }
  // Without a count the text says "the running jobs"; with one, 1 gives "1 running job" and 2
  // gives "2 running jobs".
  if (!jobs) return QStringLiteral("%1 waiting for the running jobs to finish").arg(what);
  return QStringLiteral("%1 waiting for %2 running job%3 to finish")
      .arg(what)
      .arg(*jobs)
      .arg(*jobs == 1 ? QString() : QStringLiteral("s"));
}

QString IdleRestart::statusText() const {
  return waiting_ ? statusText(kind_, waitingJobs_) : QString();
}

QString IdleRestart::cancelTitle() const {
  switch (kind_) {
    case ServiceEndingKind::restart:
      return QStringLiteral("Cancel Restart");
    case ServiceEndingKind::stop:
      return QStringLiteral("Cancel Stop");
    case ServiceEndingKind::replace:
      return QStringLiteral("Cancel Switch");
  }
  return {};
}

namespace {

// The daemon as the wait sees it: one that stops answering (hung, overloaded) may still run the
// jobs the user chose to wait for, so it reads as still draining, never as a reason to end now.
class StillDraining final : public DaemonControlling, public DaemonJobCounting {
 public:
  explicit StillDraining(std::shared_ptr<DaemonControlling> daemon)
      : daemon_(std::move(daemon)),
        counter_(std::dynamic_pointer_cast<DaemonJobCounting>(daemon_)) {}

  [[nodiscard]] UpdateStep<DaemonMode> drain() override { return daemon_->drain(); }
  [[nodiscard]] UpdateStep<void> resume() override { return daemon_->resume(); }
  [[nodiscard]] UpdateStep<DaemonMode> currentMode() override {
    // The local copy lives in the coroutine frame, so the daemon outlasts this wrapper if that
    // goes away during the await.
    const auto daemon = daemon_;
    auto mode = co_await daemon->currentMode();
    if (mode) co_return *mode;
    co_return DaemonMode::draining;
  }
  [[nodiscard]] UpdateStep<qint64> runningJobCount() override {
    // The cast in the constructor leaves this null for a daemon that cannot count jobs.
    if (!counter_) co_return std::unexpected(UpdateStepError{QStringLiteral("no job count")});
    const auto counter = counter_;
    co_return co_await counter->runningJobCount();
  }

 private:
  std::shared_ptr<DaemonControlling> daemon_;
  std::shared_ptr<DaemonJobCounting> counter_;
};

// These names are what preferences store. Renaming one makes an ending kept under the old name
// read as none in the next run.
const std::array<std::pair<ServiceEndingKind, QStringView>, 3> kPendingNames{{
    {ServiceEndingKind::restart, u"restart"},
    {ServiceEndingKind::stop, u"stop"},
    {ServiceEndingKind::replace, u"replace"},
}};

}  // namespace

void IdleRestart::keepPending(std::optional<ServiceEndingKind> kind) {
  Preferences* defaults = parts_.defaults;
  if (defaults == nullptr) return;
  if (!kind) {
    defaults->remove(pref::pendingServiceEnding.key);
    return;
  }
  for (const auto& [k, name] : kPendingNames) {
    if (k == *kind) defaults->set(pref::pendingServiceEnding, name.toString());
  }
}

// While this run waits, the key holds its own ending, so the answer is none. An unknown stored
// name also gives none and stays in place.
std::optional<ServiceEndingKind> IdleRestart::pendingFromLastRun() const {
  Preferences* defaults = parts_.defaults;
  if (defaults == nullptr || waiting_) return std::nullopt;
  const std::optional<QString> name = defaults->find(pref::pendingServiceEnding);
  if (!name) return std::nullopt;
  for (const auto& [k, n] : kPendingNames) {
    if (n == *name) return k;
  }
  return std::nullopt;
}

void IdleRestart::forgetPendingFromLastRun() {
  if (parts_.defaults == nullptr || waiting_) return;
  parts_.defaults->remove(pref::pendingServiceEnding.key);
}

QCoro::Task<std::optional<QString>> IdleRestart::giveBackFromLastRun() {
  if (parts_.defaults == nullptr || waiting_) co_return std::nullopt;
  const auto flag =
      std::make_shared<UserDefaultsResumeFlag>(*parts_.defaults, pref::drainedForServiceEnding);
  if (!flag->isSet()) co_return std::nullopt;
  const auto daemon = parts_.daemon;
  // The flag is cleared only after the resume succeeds; a failure leaves it set, so a later call
  // tries again.
  auto resumed = co_await daemon->resume();
  if (!resumed)
    co_return QStringLiteral("Could not give back the fleet drained before Skeldrin last ended: ") +
        resumed.error().description();
  flag->set(false);
  co_return std::nullopt;
}

// A second call during a wait only swaps the callback, the kind and the stored name; the drain and
// its token carry on. For example, a stop asked for during a waiting restart runs the stop once
// the jobs are done.
void IdleRestart::restartWhenIdle(ServiceEndingKind kind, Restart restart) {
  restart_ = std::move(restart);
  if (kind_ != kind) {
    kind_ = kind;
    Q_EMIT changed();
  }
  keepPending(kind);
  // The waiting drain goes on; it runs the latest restart once the jobs are done.
  if (waiting_) return;
  // State is set before run() starts, because the coroutine can go all the way to its end before
  // the call returns.
  waiting_ = true;
  waitingJobs_.reset();
  error_.reset();
  cancel_ = std::make_shared<CancelToken>();
  if (parts_.defaults != nullptr)
    flag_ =
        std::make_shared<UserDefaultsResumeFlag>(*parts_.defaults, pref::drainedForServiceEnding);
  else
    flag_ = std::make_shared<EphemeralResumeFlag>();
  Q_EMIT changed();
  run(cancel_, flag_);
}

// Only signals the token; run() then resets the state and reports any resume error.
void IdleRestart::cancel() {
  if (waiting_ && cancel_) cancel_->cancel();
}

QCoro::Task<> IdleRestart::run(Cancellation cancel, std::shared_ptr<ResumeFlagStore> flag) {
  QPointer<IdleRestart> self(this);
  GatePolicy policy;
  policy.pollInterval = parts_.pollInterval;
  // The user chose to wait for the jobs, however long they run.
  policy.maxWait = std::numeric_limits<double>::infinity();
  InstallGate gate(std::make_shared<StillDraining>(parts_.daemon), nullptr, policy, parts_.clock,
                   flag, std::make_shared<MemoryGateTimeout>());
  InstallGate::Progress progress = [self, cancel](const GateDecision& decision,
                                                  const std::optional<QString>&) {
    const auto* waiting = std::get_if<GateDecision::WaitForDrain>(&decision.value);
    if (!self || cancel->isCancelled() || waiting == nullptr) return;
    // Signals only when the count changes: polls of 2, 2, 1 emit twice.
    if (self->waitingJobs_ == waiting->runningJobs) return;
    self->waitingJobs_ = waiting->runningJobs;
    Q_EMIT self->changed();
  };
  const GateResult result = co_await gate.run(std::move(progress), cancel);
  if (!self) co_return;
  std::optional<QString> failure;
  if (const auto* c = std::get_if<GateResult::Cancelled>(&result.value)) {
    failure = c->resumeError;
  } else if (const auto* d = std::get_if<GateResult::Deferred>(&result.value)) {
    // Not met without a time limit or quiet hours; the gate gave the fleet back.
    failure = d->resumeError;
  } else {
    // From here cancel() has no effect: the ending is about to run.
    waiting_ = false;
    waitingJobs_.reset();
    Q_EMIT changed();
    // The copy keeps the callable and its captures alive across the await, even if a new request
    // replaces the member.
    const Restart restart = restart_;
    failure = co_await restart();
    if (!self) co_return;
    // Not set when the fleet was already draining before the wait, so a fleet its user paused
    // stays paused.
    if (flag->isSet()) {
      const std::optional<QString> resumed = co_await giveBack(lifetime_);
      if (!self) co_return;
      // Keeps both messages, the restart's first.
      if (resumed) failure = failure ? *failure + QStringLiteral(" ") + *resumed : *resumed;
    }
  }
  waiting_ = false;
  waitingJobs_.reset();
  error_ = failure;
  // Dropped only after the ending and the resume, so a crash in the middle still leaves the name
  // for the next run.
  keepPending(std::nullopt);
  Q_EMIT changed();
}

QCoro::Task<std::optional<QString>> IdleRestart::giveBack(Cancellation cancel) {
  const auto daemon = parts_.daemon;
  const auto clock = parts_.clock;
  const auto flag = flag_;
  const QDateTime deadline =
      clock->now().addMSecs(static_cast<qint64>(std::llround(parts_.resumeTimeout * 1000)));
  for (;;) {
    auto resumed = co_await daemon->resume();
    if (resumed) {
      flag->set(false);
      co_return std::nullopt;
    }
    bool slept = false;
    // With a 60 s timeout and instant refusals, attempts fall at 0, 1, up to 60 s: 61 in all. A
    // sleep that returns false, too, ends the loop with the last error.
    if (clock->now() < deadline) {
      QCoro::Task<bool> sleeping = clock->sleep(kIdleRestartResumeRetry, cancel);
      slept = co_await std::move(sleeping);
    }
    if (!slept)
      co_return QStringLiteral("Could not resume the fleet after the restart: ") +
          resumed.error().description();
  }
}

void IdleRestart::applicationWillTerminate() {
  // Left to the next run, which gives the fleet back and asks again.
  if (keepForNextRun_ && waiting_ && parts_.defaults != nullptr) return;
  // Quitting gives the fleet back and drops what waited: nothing is left for the next run.
  if (waiting_) keepPending(std::nullopt);
  if (cancel_) cancel_->cancel();
  if (!flag_ || !flag_->isSet() || !parts_.quitDaemon) return;
  // Resumes in a blocking call, since the event loop the coroutine relies on is ending. On failure
  // the flag stays set, and if it is kept in preferences, the next run can retry.
  if (auto problem = BlockingResume::run(parts_.quitDaemon, kIdleRestartQuitTimeout)) {
    qCCritical(idleRestartLog, "Resume on quit failed: %s", qUtf8Printable(*problem));
    return;
  }
  flag_->set(false);
}

}  // namespace skeldrin::app
