/*
 * Gathers what is known about the daemon's setup into a SetupFacts value, which SetupGate turns
 * into a state, a notice and a restart offer. Slow facts are read by refreshSetup in coroutines
 * and kept in members; the rest are asked of the parts' callbacks whenever the facts are built.
 * startSetupChecks runs the launch moves, then the first check, and runSetupCheck arms the timer
 * for the next one. This object may be destroyed during a wait, so coroutines test a QPointer
 * before touching it again.
 */
#include "Skeldrin/shell/setupmonitor.h"

#include <QFile>

#include "Skeldrin/shell/fleetactions.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/loopback.h"

namespace skeldrin::app {

// The initialisers feed one another: clock_ reads parts_, launchedAt_ reads clock_, and
// setupClock_ reads launchedAt_. Members initialise in declaration order, so the header must keep
// these four in this order.
SetupMonitor::SetupMonitor(Parts parts, QObject* parent)
    : QObject(parent),
      parts_(std::move(parts)),
      clock_(parts_.clock ? parts_.clock : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      launchedAt_(clock_()),
      setupClock_(launchedAt_) {
  // Single shot, because the check itself starts the timer again when it ends: with a 10 s
  // interval and a check that takes 3 s, checks begin 13 s apart and the timer's checks never
  // overlap.
  setupTimer_.setSingleShot(true);
  setupTimer_.setTimerType(Qt::PreciseTimer);
  setupTimer_.setInterval(parts_.checkInterval);
  connect(&setupTimer_, &QTimer::timeout, this, [this] { runSetupCheck(this); });
  // The last answer's time moves only with the status, whose signal comes after both are set:
  // a poll's answer is told once.
  if (FleetModel* fleet = parts_.fleet) {
    for (auto signal : {&FleetModel::baseURLChanged, &FleetModel::statusChanged})
      connect(fleet, signal, this, &SetupMonitor::setupChanged);
  }
  // The baseline for factMayHaveChanged. It already calls the parts' fact callbacks, so these must
  // be able to answer during construction.
  factsSeen_ = setupFacts();
  for (const FactSignal& signal : parts_.factSignals)
    signal(this, [this] { factMayHaveChanged(); });
}

void SetupMonitor::note(const QString& text, bool isError) {
  if (parts_.notes != nullptr) parts_.notes->note(text, isError);
}

// The facts' now moves only with a check, so passing time alone makes no difference here. The new
// facts are stored before the signal, so a slot that sets off another fact signal is compared with
// them.
void SetupMonitor::factMayHaveChanged() {
  SetupFacts facts = setupFacts();
  if (facts == factsSeen_) return;
  factsSeen_ = std::move(facts);
  Q_EMIT setupChanged();
}

SetupFacts SetupMonitor::setupFacts() const {
  SetupFacts facts;
  if (const FleetModel* fleet = parts_.fleet) {
    facts.isLocalDaemon = isLoopbackURL(fleet->baseURL());
    facts.status = fleet->status();
    facts.lastAnswer = fleet->lastUpdated();
  }
  facts.hasDaemonToken = hasDaemonToken_;
  facts.hasSessionToken = parts_.hasSessionToken && parts_.hasSessionToken();
  if (parts_.serviceLoaded) facts.serviceLoaded = parts_.serviceLoaded();
  facts.configuredTarget = configuredTarget_;
  facts.configRefused = parts_.configRefused && parts_.configRefused();
  facts.serviceTrouble = serviceTrouble();
  facts.otherDaemon = showsOtherDaemon();
  facts.launchedAt = launchedAt_;
  // The time of the last check, not of this call: after a check at 12:00:00, an answer at 12:00:04
  // lies 4 s ahead of now until the next check.
  facts.now = setupClock_;
  facts.updateInProgress = parts_.updateInProgress && parts_.updateInProgress();
  return facts;
}

SetupState SetupMonitor::setupState() const {
  if (isRedoingSetup_) return SetupState::needsRunners(SetupGate::redoReason);
  return SetupGate::evaluate(setupFacts());
}

// Without preferences this is false, which also keeps setupNotice silent.
bool SetupMonitor::onboardingCompleted() const {
  return parts_.defaults != nullptr && parts_.defaults->onboardingCompleted();
}

std::optional<SetupNotice> SetupMonitor::setupNotice() const {
  if (!onboardingCompleted()) return std::nullopt;
  return setupState().notice();
}

bool SetupMonitor::offersServiceRestart() const {
  return SetupGate::offersRestart(setupState(), setupFacts());
}

std::optional<QString> SetupMonitor::serviceProblem() const {
  if (!parts_.serviceProblem) return std::nullopt;
  return parts_.serviceProblem();
}

void SetupMonitor::setRedoingSetup(bool redoing) {
  if (redoing == isRedoingSetup_) return;
  isRedoingSetup_ = redoing;
  Q_EMIT setupChanged();
}

// The order matters: the vault is reread before the token is asked for, and the service's load
// state is refreshed before the service is judged.
QCoro::Task<> SetupMonitor::refreshSetup() {
  QPointer self(this);
  // The daemon's file first, read off this thread: the token's answer below then meets the
  // targets of the same check.
  DaemonConfig configuration;
  if (!parts_.configPath.isEmpty()) {
    configuration = co_await DaemonConfig::load(parts_.configPath);
    if (!self) co_return;
  }
  // Taken before the move below, which leaves configuration unfit to read. With no path set, the
  // targets are those of a default DaemonConfig.
  const QStringList targets = configuration.targets();
  configuration_ = std::move(configuration);
  configuredTargets_ = targets;
  configuredTarget_ = targets.isEmpty() ? std::nullopt : std::optional<QString>(targets.first());
  if (parts_.reloadVault) co_await parts_.reloadVault();
  if (!self) co_return;
  if (parts_.readToken) {
    const auto token = co_await parts_.readToken();
    if (!self) co_return;
    // Two layers: the outer one says whether the read worked, the inner one whether there is a
    // token. A read that works and finds none sets false, even after an earlier true.
    if (token) {
      hasDaemonToken_ = token->has_value();
    } else if (!hasDaemonToken_) {
      // A known answer stays; only an unknown one becomes "no token".
      hasDaemonToken_ = false;
    }
  }
  if (parts_.refreshServiceLoaded) co_await parts_.refreshServiceLoaded();
  if (!self) co_return;
  // Read after the waits above, so the answer's age below includes the time they took.
  setupClock_ = clock_();
  if (parts_.judgeService) {
    const FleetModel* fleet = parts_.fleet;
    // The age must be strictly below the window, so one equal to it fails. An answer later than
    // setupClock_ has a negative age and passes.
    const bool answered = fleet != nullptr && fleet->status() && !fleet->isStale() &&
                          fleet->lastUpdated() &&
                          fleet->lastUpdated()->msecsTo(setupClock_) <
                              std::chrono::milliseconds(SetupGate::answerWindow).count();
    // Made outside the co_await (GCC 12: process/pool.h).
    auto judging = parts_.judgeService(answered, fleet != nullptr ? fleet->baseURL() : QUrl());
    co_await std::move(judging);
    if (!self) co_return;
  }
  // Renews the baseline, so a later fact signal doesn't tell again what this check tells.
  factsSeen_ = setupFacts();
  Q_EMIT setupChanged();
}

void SetupMonitor::startSetupChecks() {
  if (setupChecksStarted_) return;
  setupChecksStarted_ = true;
  // The task is not awaited: it runs up to its first real wait, then control returns here, so the
  // GitHub detection may begin before the launch moves are over.
  runSetupChecks(this);
  prefetchGitHubForOnboarding();
}

// Static, with the pointer taken by value: the copy lives in the coroutine's frame and can still
// be tested once the object is gone. An isolated process skips the service move and the autostart
// step, but still runs migrateSecrets, launchPrepared and the checks.
QCoro::Task<> SetupMonitor::runSetupChecks(QPointer<SetupMonitor> self) {
  // The secrets move first (its message is the launch's note), then the older service, so the
  // checks see both where they now are.
  if (self && self->parts_.migrateSecrets) {
    const std::optional<QString> message = co_await self->parts_.migrateSecrets();
    if (self && message) self->note(*message, true);
  }
  if (self && !self->parts_.isolated && self->parts_.migrateLegacyService) {
    const auto note = co_await self->parts_.migrateLegacyService();
    if (self && note) self->note(note->first, note->second);
  }
  if (self && !self->parts_.isolated && self->parts_.followAutostart)
    co_await self->parts_.followAutostart();
  if (self && self->parts_.launchPrepared) self->parts_.launchPrepared();
  if (self) co_await runSetupCheck(self);
}

// The pointer must be live on entry, as it is used before any test; both callers see to that.
QCoro::Task<> SetupMonitor::runSetupCheck(QPointer<SetupMonitor> self) {
  co_await self->refreshSetup();
  // The next one starts a whole interval after this one finished.
  if (self) self->setupTimer_.start();
}

QCoro::Task<std::optional<QString>> SetupMonitor::prepareVault() {
  if (!parts_.prepareVault) co_return std::nullopt;
  QPointer self(this);
  std::optional<QString> failure = co_await parts_.prepareVault();
  if (self && failure) note(*failure, true);
  // The failure lives in the coroutine's frame, so the caller gets it even when this object is
  // gone and no note was made.
  co_return failure;
}

void SetupMonitor::prefetchGitHubForOnboarding() {
  if (!parts_.detectGitHub) return;
  // Before onboarding is completed, detection always runs, with false. Afterwards it runs only
  // when the configuration file is missing or has no path, and then asks for the daemon's login
  // first.
  const bool completed = onboardingCompleted();
  if (completed && !parts_.configPath.isEmpty() && QFile::exists(parts_.configPath)) return;
  // The detection holds the connection, not this object.
  parts_.detectGitHub(completed);
}

}  // namespace skeldrin::app
