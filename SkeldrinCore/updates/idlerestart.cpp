#include "SkeldrinCore/updates/idlerestart.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <cmath>
#include <limits>

#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/updates/gate.h"

namespace skeldrin::app {

namespace {

Q_LOGGING_CATEGORY(idleRestartLog, "com.skeldrin.app.restart")

constexpr double kIdleRestartQuitTimeout = 3;
constexpr double kIdleRestartResumeRetry = 1;

QCoro::Task<std::optional<QString>> installServiceNow(QPointer<ServiceSetupModel> service) {
  if (!service) co_return QStringLiteral("The background service was not restarted.");
  co_await service->install();
  if (!service) co_return std::nullopt;
  co_return service->error();
}

}  // namespace

IdleRestart::IdleRestart(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts)) {
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
  }
}

IdleRestart::~IdleRestart() {
  lifetime_->cancel();
  if (cancel_) cancel_->cancel();
}

IdleRestart::Restart IdleRestart::installing(ServiceSetupModel* service) {
  return [service = QPointer<ServiceSetupModel>(service)] { return installServiceNow(service); };
}

QString IdleRestart::statusText(std::optional<qint64> jobs) {
  if (!jobs) return QStringLiteral("Restart waiting for the running jobs to finish");
  return QStringLiteral("Restart waiting for %1 running job%2 to finish")
      .arg(*jobs)
      .arg(*jobs == 1 ? QString() : QStringLiteral("s"));
}

QString IdleRestart::statusText() const {
  return waiting_ ? statusText(waitingJobs_) : QString();
}

QCoro::Task<qint64> IdleRestart::runningJobs() {
  // Copies: the question may outlive this object.
  const auto restarter = parts_.restarter;
  const auto counter = std::dynamic_pointer_cast<DaemonJobCounting>(parts_.daemon);
  if (!restarter || !counter) co_return 0;
  // A daemon the service does not run keeps its jobs whatever the service does.
  auto ours = co_await restarter->mayRestart();
  if (!ours) co_return 0;
  auto count = co_await counter->runningJobCount();
  co_return count ? *count : 0;
}

void IdleRestart::restartWhenIdle(Restart restart) {
  restart_ = std::move(restart);
  // The waiting drain goes on; it runs the latest restart once the jobs are done.
  if (waiting_) return;
  waiting_ = true;
  waitingJobs_.reset();
  error_.reset();
  cancel_ = std::make_shared<CancelToken>();
  flag_ = std::make_shared<EphemeralResumeFlag>();
  Q_EMIT changed();
  run(cancel_, flag_);
}

void IdleRestart::cancel() {
  if (waiting_ && cancel_) cancel_->cancel();
}

QCoro::Task<> IdleRestart::run(Cancellation cancel, std::shared_ptr<ResumeFlagStore> flag) {
  QPointer<IdleRestart> self(this);
  GatePolicy policy;
  policy.pollInterval = parts_.pollInterval;
  // The user chose to wait for the jobs, however long they run.
  policy.maxWait = std::numeric_limits<double>::infinity();
  InstallGate gate(parts_.daemon, nullptr, policy, parts_.clock, flag,
                   std::make_shared<MemoryGateTimeout>());
  InstallGate::Progress progress = [self, cancel](const GateDecision& decision,
                                                  const std::optional<QString>&) {
    const auto* waiting = std::get_if<GateDecision::WaitForDrain>(&decision.value);
    if (!self || cancel->isCancelled() || waiting == nullptr) return;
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
    waiting_ = false;
    waitingJobs_.reset();
    Q_EMIT changed();
    const Restart restart = restart_;
    failure = co_await restart();
    if (!self) co_return;
    if (flag->isSet()) {
      const std::optional<QString> resumed = co_await giveBack(lifetime_);
      if (!self) co_return;
      if (resumed) failure = failure ? *failure + QStringLiteral(" ") + *resumed : *resumed;
    }
  }
  waiting_ = false;
  waitingJobs_.reset();
  error_ = failure;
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
  if (cancel_) cancel_->cancel();
  if (!flag_ || !flag_->isSet() || !parts_.quitDaemon) return;
  if (auto problem = BlockingResume::run(parts_.quitDaemon, kIdleRestartQuitTimeout)) {
    qCCritical(idleRestartLog, "Resume on quit failed: %s", qUtf8Printable(*problem));
    return;
  }
  flag_->set(false);
}

}  // namespace skeldrin::app
