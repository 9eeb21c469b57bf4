/*
 * Drives an update from the updater's callbacks to the relaunch and through the clean-up at the
 * next launch. A downloaded update enters at gateInstall, whose task runs gates until one allows
 * the install, sleeping between deferrals; the next launch enters at finishPendingUpdate, which
 * runs the resumer and retries when deferred. The two never drain at once: a gate waits for
 * resumeFinished, and finishing does not start while a gate is active. Tasks hold a QPointer to
 * the coordinator and test it after each wait before touching members. Cancel tokens end the
 * waits, and changed() tells observers to read the state again.
 */
#include "SkeldrinCore/updates/coordinator.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/updates/idlerestart.h"

namespace skeldrin::app {

namespace {

Q_LOGGING_CATEGORY(updatesLog, "com.skeldrin.app.updates")

constexpr qint64 kMinRetrySeconds = 5;
// In seconds; the quit is held up no longer than this while the daemon is asked to resume.
constexpr double kQuitResumeTimeout = 3;

}  // namespace

// defaults is kept by reference, here and in the flag and timeout stores, so it must outlive the
// coordinator.
UpdateCoordinator::UpdateCoordinator(Parts parts, Preferences& defaults, Bundle bundle,
                                     std::unique_ptr<Updating> updater, QObject* parent)
    : QObject(parent),
      parts_(std::move(parts)),
      defaults_(defaults),
      resumeFlag_(std::make_shared<UserDefaultsResumeFlag>(defaults)),
      timeouts_(std::make_shared<UserDefaultsGateTimeout>(defaults)),
      updater_(std::move(updater)) {
  // The default clock must be in place before IdleRestart copies it and before any gate, retry or
  // feed event uses it.
  if (!parts_.clock) parts_.clock = std::make_shared<SystemGateClock>();
  serviceRestart_ = new IdleRestart({.daemon = parts_.daemon,
                                     .restarter = parts_.restarter,
                                     .clock = parts_.clock,
                                     .quitDaemon = parts_.quitDaemon,
                                     .defaults = &defaults_},
                                    this);
  preferences_ = UpdatePreferences::load(defaults_);
  currentVersion_ = bundle.shortVersion.value_or(QStringLiteral("dev"));
  currentBuild_ = bundle.version.value_or(QStringLiteral("0"));

  // The delegate is set before start(), so that no callback of the starting updater is missed.
  updater_->setDelegate(this);
  updatesAvailable_ = bundle.feedURL.has_value();
  if (updatesAvailable_) updater_->start();

  // The mirrored values are read after start(), so they include what starting changed; the two
  // signals keep the last two current from then on.
  automaticallyChecks_ = updater_->automaticallyChecksForUpdates();
  automaticallyDownloads_ = updater_->automaticallyDownloadsUpdates();
  lastCheck_ = updater_->lastUpdateCheckDate();
  canCheckForUpdates_ = updater_->canCheckForUpdates();
  connect(updater_.get(), &Updating::canCheckForUpdatesChanged, this,
          [this] { assign(canCheckForUpdates_, updater_->canCheckForUpdates()); });
  connect(updater_.get(), &Updating::lastUpdateCheckDateChanged, this,
          [this] { assign(lastCheck_, updater_->lastUpdateCheckDate()); });

  // Without an application object there is no quit to follow, and the coordinator works without
  // the hook.
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
  }
  // Comes last because it builds the resumer and a gate from the clock, flag and preferences set
  // up above, and its task begins to run inside this call.
  finishPendingUpdate();
}

// The updater is a member and is destroyed after this body, so it must lose its pointer to the
// coordinator first. The three tokens cover the retry sleep, the gate and the resume, so no wait
// goes on for an object that is gone.
UpdateCoordinator::~UpdateCoordinator() {
  updater_->setDelegate(nullptr);
  lifetime_->cancel();
  if (gateCancel_) gateCancel_->cancel();
  if (resumeCancel_) resumeCancel_->cancel();
}

// Emits changed() only for a real change, so a repeated value wakes no observer. T is deduced from
// both arguments, which must have the same type; that is why callers spell out
// std::optional<QString>.
template <typename T>
void UpdateCoordinator::assign(T& field, T value) {
  if (field == value) return;
  field = std::move(value);
  Q_EMIT changed();
}

void UpdateCoordinator::setAutomaticallyChecksForUpdates(bool on) {
  updater_->setAutomaticallyChecksForUpdates(on);
  assign(automaticallyChecks_, on);
}

void UpdateCoordinator::setAutomaticallyDownloadsUpdates(bool on) {
  updater_->setAutomaticallyDownloadsUpdates(on);
  assign(automaticallyDownloads_, on);
}

void UpdateCoordinator::setPreferences(const UpdatePreferences& preferences) {
  preferences.save(defaults_);
  assign(preferences_, preferences);
}

void UpdateCoordinator::checkForUpdates() {
  // Remembered until the result arrives: didNotFindUpdate records "no update" in the history only
  // for a check the user started, so background checks that find nothing leave no entry.
  userInitiatedCheck_ = true;
  assign(lastError_, std::optional<QString>{});
  assign(checkAnswer_, std::optional<QString>{});
  updater_->checkForUpdates();
}

std::optional<QDateTime> UpdateCoordinator::nextScheduledCheck() const {
  if (!updater_->automaticallyChecksForUpdates()) return std::nullopt;
  // With no check so far, the interval counts from now, so the result moves forward with each
  // call. The interval is in seconds: 3600 becomes 3,600,000 ms.
  const QDateTime last = updater_->lastUpdateCheckDate().value_or(parts_.clock->now());
  return last.addMSecs(static_cast<qint64>(updater_->updateCheckInterval() * 1000));
}

GatePolicy UpdateCoordinator::policy() const {
  return preferences_.policy(parts_.zone());
}

// The policy is computed for each gate, so changed preferences or a changed time zone apply from
// the next gate on; a gate already running keeps the policy it was given.
std::shared_ptr<InstallGate> UpdateCoordinator::makeGate(
    std::shared_ptr<ResumeFlagStore> flag) const {
  return std::make_shared<InstallGate>(parts_.daemon, nullptr, policy(), parts_.clock,
                                       flag ? std::move(flag) : resumeFlag_, timeouts_);
}

// Never sooner than kMinRetrySeconds from now, so a retry date that is past or very near cannot
// make the callers loop without pause. A date 2 s ahead becomes 5 s ahead; one 60 s ahead stays.
QDateTime UpdateCoordinator::retryAt(const DeferReason& reason) const {
  const QDateTime now = parts_.clock->now();
  const QDateTime retry = reason.retryDate(now, policy(), nextScheduledCheck());
  const QDateTime earliest = now.addSecs(kMinRetrySeconds);
  return retry > earliest ? retry : earliest;
}

// The install gate.

bool UpdateCoordinator::gateInstall(const UpdateItem& item, std::function<void()> install) {
  const QString version = item.displayVersion;
  // The gate has already let this version go, so the updater may proceed by itself. Holding it
  // again would drain the fleet a second time for the same install.
  if (clearedVersion_ == version) return false;
  pendingVersion_ = version;
  pendingNotes_ = ReleaseNotes::from(item);
  // A newer request replaces the running gate: the old task sees its token cancelled and ends
  // without calling its install.
  if (gateCancel_) gateCancel_->cancel();
  gateCancel_ = std::make_shared<CancelToken>();
  // Tells this gate from a later one, so that the replaced task's endGate cannot clear the new
  // gate.
  const QUuid identity = QUuid::createUuid();
  activeGate_ = identity;
  // After the gate is set: whoever follows the change reads isGating() true.
  Q_EMIT changed();
  runGateTask(version, std::move(install), identity, gateCancel_);
  return true;
}

// Takes its arguments by value, as the task outlives the call that starts it. A gate cancelled
// while it waits for the resume still passes through runGate, which returns at once, and then
// through endGate.
QCoro::Task<> UpdateCoordinator::runGateTask(QString version, std::function<void()> install,
                                             QUuid identity, Cancellation cancel) {
  QPointer<UpdateCoordinator> self(this);
  // A post-update resume that is still running goes first.
  while (self && resumeRunning_ && !cancel->isCancelled())
    co_await qCoro(this, &UpdateCoordinator::resumeFinished);
  if (!self) co_return;
  co_await runGate(version, std::move(install), cancel);
  if (self) endGate(identity);
}

// Each round builds a fresh gate and ends in one of three ways: install and stop, sleep and try
// again, or stop because it was cancelled. The loop has no limit on rounds; a deferred update
// waits until a gate allows it or its token is cancelled.
QCoro::Task<> UpdateCoordinator::runGate(QString version, std::function<void()> install,
                                         Cancellation cancel) {
  QPointer<UpdateCoordinator> self(this);
  for (;;) {
    if (!self || cancel->isCancelled()) co_return;
    auto gate = makeGate();
    InstallGate::Progress progress = [self](const GateDecision& decision,
                                            const std::optional<QString>& note) {
      // The gate may report after the coordinator is gone, so the callback captures the guarded
      // pointer and not this.
      if (!self) return;
      self->gateStatus_ = decision.statusText(self->parts_.zone());
      if (note) self->lastError_ = note;
      Q_EMIT self->changed();
    };
    const GateResult result = co_await gate->run(std::move(progress), cancel);
    if (!self) co_return;
    if (auto* r = std::get_if<GateResult::Install>(&result.value)) {
      // Set before install() runs, since gateInstall and didFail both read it: the first to let
      // the same version through, the second to know that the fleet was drained for an install
      // that failed.
      clearedVersion_ = version;
      gateStatus_ = QStringLiteral("Installing ") + version + QStringLiteral("…");
      record(version, UpdateOutcome::installed(r->reason));
      // Cleared first, so that the quit the relaunch causes does not resume the fleet.
      activeGate_.reset();
      Q_EMIT changed();
      install();
      co_return;
    }
    if (auto* r = std::get_if<GateResult::Deferred>(&result.value)) {
      if (r->resumeError) assign(lastError_, r->resumeError);
      // A version may be deferred many times, but only its first deferral goes into the history.
      if (!deferredRecorded_.contains(version)) {
        deferredRecorded_.insert(version);
        record(version, UpdateOutcome::deferred(r->reason));
      }
      const QDateTime at = retryAt(r->reason);
      // False means the token was cancelled during the sleep, so there is no further round.
      const bool slept = co_await parts_.clock->sleepUntil(at, cancel);
      if (!slept) co_return;
      continue;
    }
    const auto& cancelled = std::get<GateResult::Cancelled>(result.value);
    if (cancelled.resumeError) assign(lastError_, cancelled.resumeError);
    co_return;
  }
}

// When a newer gate has taken over, the identities differ and nothing changes. After an install
// activeGate_ is already empty, so no second changed() is emitted.
void UpdateCoordinator::endGate(const QUuid& identity) {
  if (activeGate_ != identity) return;
  activeGate_.reset();
  Q_EMIT changed();
}

void UpdateCoordinator::record(const QString& version, const UpdateOutcome& outcome) {
  // The history is held weakly and may be gone; the outcome is then shown as the last error
  // instead of being lost silently.
  auto sink = parts_.history.lock();
  if (!sink) {
    assign(lastError_, std::optional<QString>(
                           QStringLiteral("Update history unavailable; outcome not recorded: ") +
                           outcome.historyString(parts_.zone())));
    return;
  }
  std::optional<QString> notes;
  // The pending notes belong to one version only, so an outcome for another version is recorded
  // without notes.
  if (pendingVersion_ == version && pendingNotes_) notes = pendingNotes_->text;
  sink->recordUpdate(version, notes, outcome.historyString(parts_.zone()));
}

// Feed events.

void UpdateCoordinator::didFinishLoading(const UpdateFeed& feed) {
  lastCheck_ = parts_.clock->now();
  // An empty feed updates the time of the check but keeps the version and notes of the last feed
  // that had items.
  if (!feed.items.empty()) {
    latestAppcastVersion_ = feed.items.front().displayVersion;
    latestAppcastNotes_ = ReleaseNotes::from(feed.items.front());
  }
  Q_EMIT changed();
}

void UpdateCoordinator::didFindUpdate(const UpdateItem& item) {
  pendingVersion_ = item.displayVersion;
  pendingNotes_ = ReleaseNotes::from(item);
  checkAnswer_.reset();
  Q_EMIT changed();
}

void UpdateCoordinator::didNotFindUpdate() {
  // Cleared before record(), so the "no update" entry for the current version does not carry the
  // notes of an update that is no longer pending.
  pendingVersion_.reset();
  pendingNotes_.reset();
  if (userInitiatedCheck_) record(currentVersion_, UpdateOutcome::noUpdate());
  userInitiatedCheck_ = false;
  Q_EMIT changed();
}

void UpdateCoordinator::didFailDownload(const UpdateItem& item, const UpdaterError& error) {
  didFail(error, item);
}

void UpdateCoordinator::didAbort(const UpdaterError& error) {
  didFail(error, std::nullopt);
}

bool UpdateCoordinator::shouldPostponeRelaunch(const UpdateItem& item,
                                               std::function<void()> install) {
  return gateInstall(item, std::move(install));
}

// An install at quit goes through the same gate as a relaunch, so a version cleared on one path is
// not held on the other.
bool UpdateCoordinator::willInstallOnQuit(const UpdateItem& item, std::function<void()> install) {
  return gateInstall(item, std::move(install));
}

// Separates two answers that are not failures, "no update" and "install held", from real errors.
// Neither is recorded in the history or resumes the fleet.
void UpdateCoordinator::didFail(const UpdaterError& error, const std::optional<UpdateItem>& item) {
  if (error.errorDomain == UpdaterError::domain && error.code == UpdaterError::noUpdateCode) {
    // The updater shows no window of its own: its answer to the user's check is the page's.
    assign(checkAnswer_, std::optional<QString>(error.localizedDescription));
    return;
  }
  if (error.errorDomain == UpdaterError::domain && error.code == UpdaterError::installHeldCode)
    return;
  userInitiatedCheck_ = false;
  checkAnswer_.reset();
  lastError_ = QStringLiteral("Update failed: ") + error.localizedDescription;
  gateStatus_.reset();
  // An abort names no item, so the failure is put down to the pending version or, when there is
  // none, to the running one.
  const QString version = item ? item->displayVersion : pendingVersion_.value_or(currentVersion_);
  record(version, UpdateOutcome::failed(error.localizedDescription));
  Q_EMIT changed();
  // The gate let an install go that then failed: the app keeps running on a drained fleet.
  if (clearedVersion_) {
    // Forgetting the cleared version makes the next attempt at the same version pass the gate
    // again.
    clearedVersion_.reset();
    resumeAfterFailedInstall(makeGate());
  }
}

QCoro::Task<> UpdateCoordinator::resumeAfterFailedInstall(std::shared_ptr<InstallGate> gate) {
  QPointer<UpdateCoordinator> self(this);
  const ResumeResult result = co_await gate->resumeAfterRelaunchIfNeeded();
  if (!self) co_return;
  if (auto* f = std::get_if<ResumeResult::Failed>(&result.value))
    assign(lastError_, std::optional<QString>(f->message));
}

// After the relaunch.

void UpdateCoordinator::finishPendingUpdate() {
  if (activeGate_ || resumeRunning_) return;
  std::shared_ptr<DaemonVersionReporting> versions =
      std::dynamic_pointer_cast<DaemonVersionReporting>(parts_.daemon);
  auto resumer = std::make_shared<PostUpdateResumer>(
      parts_.daemon, versions, parts_.restarter, resumeFlag_, parts_.clock,
      PostUpdateResumer::defaultRestartTimeout, PostUpdateResumer::defaultPollInterval);
  // Kept apart from the persisted flag, which belongs to the drain before the install.
  // applicationWillTerminate looks at both.
  restartDrainFlag_ = std::make_shared<EphemeralResumeFlag>();
  if (resumeFlag_->isSet())
    assign(gateStatus_,
           std::optional<QString>(QStringLiteral("Finishing the update: restarting the daemon…")));
  // State and token are set before the call because a QCoro task runs at once up to its first
  // suspension: runResume copies the token, and handlePostUpdate clears the state.
  resumeRunning_ = true;
  resumeCancel_ = std::make_shared<CancelToken>();
  runResume(std::move(resumer));
}

QCoro::Task<> UpdateCoordinator::runResume(std::shared_ptr<PostUpdateResumer> resumer) {
  QPointer<UpdateCoordinator> self(this);
  if (parts_.launchPreparation) {
    // Named first: temporaries inside a co_await expression are not safe with this compiler.
    QFuture<void> preparation = *parts_.launchPreparation;
    co_await preparation;
    if (!self) co_return;
  }
  auto drainGate = makeGate(restartDrainFlag_);
  // The drain gate and the resumer share this one token, so cancelling resumeCancel_ stops both.
  const Cancellation cancel = resumeCancel_;
  // Named first: temporaries inside a co_await expression are not safe with this compiler.
  PostUpdateResumer::DrainGate drain = [self, drainGate, cancel]() -> QCoro::Task<GateResult> {
    InstallGate::Progress progress = [self](const GateDecision& decision,
                                            const std::optional<QString>& note) {
      if (!self) return;
      self->gateStatus_ = QStringLiteral("Restarting the daemon after the update: ") +
                          decision.statusText(self->parts_.zone());
      if (note) self->lastError_ = note;
      Q_EMIT self->changed();
    };
    return drainGate->run(std::move(progress), cancel);
  };
  const ResumeResult result = co_await resumer->run(std::move(drain), cancel);
  if (self) handlePostUpdate(result);
}

void UpdateCoordinator::handlePostUpdate(const ResumeResult& result) {
  // Must be false before resumeFinished is emitted: a waiting runGateTask tests it again when the
  // signal wakes it, and would otherwise go back to waiting.
  resumeRunning_ = false;
  if (auto* f = std::get_if<ResumeResult::Failed>(&result.value)) {
    gateStatus_.reset();
    lastError_ =
        f->message + QStringLiteral(" Resume Fleet resumes it without restarting the daemon.");
  } else if (auto* n = std::get_if<ResumeResult::NotRestarted>(&result.value)) {
    // Nothing of the app's is held: the page says what was not done and why.
    gateStatus_.reset();
    lastError_ = n->message;
  } else if (auto* d = std::get_if<ResumeResult::Deferred>(&result.value)) {
    if (d->resumeError) lastError_ = d->resumeError;
    gateStatus_ = GateDecision::deferUntilIdleWindow(d->reason).statusText(parts_.zone());
    // Waits on the lifetime token, as the resume itself is over and its own token no longer covers
    // anything. After the sleep finishPendingUpdate starts from the beginning with a new resumer,
    // unless a gate or another resume is then active.
    retryFinish(retryAt(d->reason), lifetime_);
  } else {
    gateStatus_.reset();
  }
  Q_EMIT changed();
  Q_EMIT resumeFinished();
}

QCoro::Task<> UpdateCoordinator::retryFinish(QDateTime at, Cancellation cancel) {
  QPointer<UpdateCoordinator> self(this);
  const bool slept = co_await parts_.clock->sleepUntil(at, cancel);
  if (slept && self) finishPendingUpdate();
}

void UpdateCoordinator::resumeFleetNow() {
  resumeByHand(makeGate());
}

QCoro::Task<> UpdateCoordinator::resumeByHand(std::shared_ptr<InstallGate> gate) {
  QPointer<UpdateCoordinator> self(this);
  // Uses the persisted flag through the default makeGate(). A success also clears the last error,
  // unlike the resume after a failed install, which must leave the install's message standing.
  const ResumeResult result = co_await gate->resumeAfterRelaunchIfNeeded();
  if (!self) co_return;
  if (auto* f = std::get_if<ResumeResult::Failed>(&result.value))
    assign(lastError_, std::optional<QString>(f->message));
  else
    assign(lastError_, std::optional<QString>{});
}

void UpdateCoordinator::applicationWillTerminate() {
  // A quit caused by the install itself stops here, because runGate cleared activeGate_ before
  // calling install().
  if (!activeGate_ && !resumeRunning_) return;
  if (gateCancel_) gateCancel_->cancel();
  if (resumeCancel_) resumeCancel_->cancel();
  // Only a fleet that was active before the update drained it is given back.
  const bool ours = resumeFlag_->isSet() || (restartDrainFlag_ && restartDrainFlag_->isSet());
  if (!ours || !parts_.quitDaemon) return;
  // Blocks until the daemon answers or the timeout passes, since the event loop is ending and a
  // task started now might never be resumed.
  if (auto problem = BlockingResume::run(parts_.quitDaemon, kQuitResumeTimeout)) {
    qCCritical(updatesLog, "Resume on quit failed: %s", qUtf8Printable(*problem));
    return;
  }
  // Cleared only after a successful resume. On a failure the flag stays set, and
  // finishPendingUpdate finds it at the next launch.
  resumeFlag_->set(false);
}

}  // namespace skeldrin::app
