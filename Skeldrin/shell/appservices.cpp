/*
 * Keeps the app's shared state and runs the setup checks, the daemon commands and the forwarding
 * of fleet status to the notifier and the history. startSetupChecks must be called once to begin:
 * it runs the launch migrations, then a check that gathers facts and arms a timer for the next.
 * The setup state is not stored but worked out on demand from those facts, and the first-run flow
 * picks its screen from it. Coroutines that use this object after a wait hold a QPointer and test
 * it first, since the object may be destroyed meanwhile.
 */
#include "Skeldrin/shell/appservices.h"

#include <QFile>
#include <QPointer>
#include <QTimer>

#include "Skeldrin/shell/notifier.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/loopback.h"

namespace skeldrin::app {

// Later members read parts_, so it must be declared before them, and clock_ before launchedAt_.
// Missing token readers and clocks get defaults here, so the methods use both without a test.
// setupClock_ starts equal to launchedAt_: until the first check ends, no time counts as passed
// since launch.
AppServices::AppServices(Parts parts, QObject* parent)
    : QObject(parent),
      parts_(std::move(parts)),
      fleet_(parts_.fleet),
      adminTokens_(parts_.adminTokens ? parts_.adminTokens : std::make_shared<NoAdminTokens>()),
      clock_(parts_.clock ? parts_.clock : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      launchedAt_(clock_()),
      setupClock_(launchedAt_),
      historyWarning_(parts_.historyWarning) {
  // Single shot, because a repeating timer could fire while a check is still waiting and start a
  // second beside it. runSetupCheck arms it again.
  setupTimer_.setSingleShot(true);
  setupTimer_.setTimerType(Qt::PreciseTimer);
  setupTimer_.setInterval(parts_.checkInterval);
  connect(&setupTimer_, &QTimer::timeout, this, [this] { runSetupCheck(this); });
  if (fleet_ != nullptr && parts_.observeStatus) {
    // One call per change, in order, on this thread: a short backoff between two polls is never
    // missed by the notifier.
    connect(fleet_, &FleetModel::statusChanged, this, &AppServices::statusChanged,
            Qt::QueuedConnection);
    // These alter what setupFacts reads straight from the fleet, so the setup is announced as
    // changed without waiting for the next check.
    for (auto signal : {&FleetModel::baseURLChanged, &FleetModel::statusChanged,
                        &FleetModel::lastUpdatedChanged}) {
      connect(fleet_, signal, this, &AppServices::setupChanged);
    }
  }
}

// With observeStatus off, nothing is connected to the fleet, so its changes reach neither the
// notifier nor the history through this object.
AppServices::AppServices(FleetModel* fleet, std::shared_ptr<AdminTokenReader> adminTokens,
                         Clock clock, QObject* parent)
    : AppServices(Parts{.fleet = fleet,
                        .adminTokens = std::move(adminTokens),
                        .clock = clock,
                        .observeStatus = false},
                  parent) {}

void AppServices::setSelection(SidebarItem item) {
  if (selection_ == item) return;
  selection_ = item;
  Q_EMIT selectionChanged();
}

void AppServices::setSelectionIndex(int index) {
  // The range check relies on history being the last enumerator; an item added after it would be
  // refused. An index of -1 is ignored and leaves the selection as it is.
  if (index < 0 || index > static_cast<int>(SidebarItem::history)) return;
  setSelection(static_cast<SidebarItem>(index));
}

void AppServices::setLastAction(std::optional<ActionNote> note) {
  if (lastAction_ == note) return;
  lastAction_ = std::move(note);
  Q_EMIT lastActionChanged();
}

void AppServices::note(QString text, bool isError) {
  setLastAction(ActionNote{std::move(text), isError, clock_()});
}

void AppServices::setMode(std::optional<DaemonRunMode> mode) {
  if (mode_ == mode) return;
  mode_ = mode;
  Q_EMIT modeChanged();
}

void AppServices::setModeError(std::optional<QString> error) {
  if (modeError_ == error) return;
  modeError_ = std::move(error);
  Q_EMIT modeErrorChanged();
}

void AppServices::setChangingMode(bool changing) {
  if (isChangingMode_ == changing) return;
  isChangingMode_ = changing;
  Q_EMIT isChangingModeChanged();
}

// A failed read is reported as an error note and then treated like an absent token, so the client
// is still made.
std::optional<QString> AppServices::loadAdminToken(const QUrl& url) {
  auto token = adminTokens_->read(url);
  if (!token) {
    note(tr("Admin token for ") + url.toString() + QStringLiteral(": ") + token.error(), true);
    return std::nullopt;
  }
  return *token;
}

// Reads the admin token when the base address differs from the cached client's, not on each call.
// The fleet must not be null. Callers get a copy, which stays valid across a wait even if the
// cache is replaced.
DaemonClient AppServices::client() {
  const QUrl& base = fleet_->baseURL();
  if (cachedClient_ && cachedClient_->baseURL() == base) return *cachedClient_;
  cachedClient_.emplace(base, loadAdminToken(base));
  return *cachedClient_;
}

QCoro::Task<> AppServices::refreshMode() {
  QPointer self(this);
  const DaemonClient daemon = client();
  auto mode = co_await daemon.fetchMode();
  if (!self) co_return;
  if (mode) {
    setMode(*mode);
    setModeError(std::nullopt);
  } else {
    // The last known mode stays, so a mode and an error can both be set.
    setModeError(mode.error().description());
  }
}

// Shared path of drain and resume. The changing flag goes up before the request and comes down
// after the fleet refresh, so it covers both waits. A failed operation leaves the mode untouched
// and puts its error in the note.
QCoro::Task<> AppServices::changeMode(
    QString done,
    std::function<QCoro::Task<std::expected<DaemonRunMode, DaemonClientError>>(DaemonClient)>
        operation) {
  QPointer self(this);
  const DaemonClient daemon = client();
  setChangingMode(true);
  auto mode = co_await operation(daemon);
  if (!self) co_return;
  if (mode) {
    setMode(*mode);
    note(done, false);
  } else {
    note(mode.error().description(), true);
  }
  co_await fleet_->refresh();
  if (self) setChangingMode(false);
}

QCoro::Task<> AppServices::drain() {
  return changeMode(tr("Pausing: busy runners finish their current job, then stop."),
                    [](DaemonClient daemon) { return daemon.requestDrain(); });
}

QCoro::Task<> AppServices::resume() {
  return changeMode(
      tr("Resumed: runners register again and pick up jobs."),
      [](DaemonClient daemon) -> QCoro::Task<std::expected<DaemonRunMode, DaemonClientError>> {
        // A successful reply is reported as active, the mode changeMode then stores.
        auto resumed = co_await daemon.requestResume();
        if (!resumed) co_return std::unexpected(resumed.error());
        co_return DaemonRunMode::active;
      });
}

// Returns text in one case: a conflict on an unforced call, which leaves the decision to the
// caller, with no note and no refresh. With force set, the same conflict becomes an error note. In
// all other cases, success included, the result is nullopt.
QCoro::Task<std::optional<QString>> AppServices::recycle(QString slot, bool force) {
  QPointer self(this);
  const DaemonClient daemon = client();
  auto recycled = co_await daemon.recycle(slot, force);
  if (!self) co_return std::nullopt;
  if (recycled) {
    note(tr("Recycling ") + slot + tr(": it registers a fresh runner in a few seconds."), false);
  } else if (recycled.error().kind == DaemonClientError::Kind::conflict && !force) {
    co_return recycled.error().message;
  } else {
    note(tr("Recycle ") + slot + QStringLiteral(": ") + recycled.error().description(), true);
  }
  co_await fleet_->refresh();
  co_return std::nullopt;
}

// ---- setup

SetupFacts AppServices::setupFacts() const {
  SetupFacts facts;
  if (fleet_ != nullptr) {
    facts.isLocalDaemon = isLoopbackURL(fleet_->baseURL());
    facts.status = fleet_->status();
    facts.lastAnswer = fleet_->lastUpdated();
  }
  facts.hasDaemonToken = hasDaemonToken_;
  facts.hasSessionToken = parts_.hasSessionToken && parts_.hasSessionToken();
  // Without the callback the field keeps its initial value, unlike the two token and update facts,
  // which become false.
  if (parts_.serviceLoaded) facts.serviceLoaded = parts_.serviceLoaded();
  facts.configuredTarget = configuredTarget_;
  facts.launchedAt = launchedAt_;
  // The time of the last refresh, not the present one, so repeated reads between checks are judged
  // against the same moment.
  facts.now = setupClock_;
  facts.updateInProgress = parts_.updateInProgress && parts_.updateInProgress();
  return facts;
}

SetupState AppServices::setupState() const {
  // A redo overrides the facts, even those of a working setup, until runnersStarted clears it.
  if (isRedoingSetup_) return SetupState::needsRunners(SetupGate::redoReason);
  return SetupGate::evaluate(setupFacts());
}

std::optional<SetupNotice> AppServices::setupNotice() const {
  // Missing preferences count as onboarding not completed, so no notice is given.
  if (parts_.defaults == nullptr || !parts_.defaults->onboardingCompleted()) return std::nullopt;
  return setupState().notice();
}

bool AppServices::offersServiceRestart() const {
  return SetupGate::offersRestart(setupState(), setupFacts());
}

std::optional<QString> AppServices::serviceProblem() const {
  if (!parts_.serviceProblem) return std::nullopt;
  return parts_.serviceProblem();
}

// Gathers the facts in order, the vault's reload before the token read so that the read sees
// changed contents. setupChanged is emitted once, after the last wait, when the fields fit
// together.
QCoro::Task<> AppServices::refreshSetup() {
  QPointer self(this);
  if (parts_.reloadVault) co_await parts_.reloadVault();
  if (!self) co_return;
  if (parts_.readToken) {
    const auto token = co_await parts_.readToken();
    if (!self) co_return;
    // Three outcomes: a stored token gives true, a successful read without one gives false, and a
    // failed read after an earlier true leaves true.
    if (token) {
      hasDaemonToken_ = token->has_value();
    } else if (!hasDaemonToken_) {
      // A known answer stays; only an unknown one becomes "no token".
      hasDaemonToken_ = false;
    }
  }
  QStringList targets;
  if (!parts_.configPath.isEmpty()) {
    QFile config(parts_.configPath);
    if (config.open(QIODevice::ReadOnly)) targets = SetupGate::configuredTargets(config.readAll());
  }
  configuredTargets_ = targets;
  // An absent or unreadable file clears earlier targets. With targets "a" and "b", the configured
  // target is "a".
  configuredTarget_ = targets.isEmpty() ? std::nullopt : std::optional<QString>(targets.first());
  if (parts_.refreshServiceLoaded) co_await parts_.refreshServiceLoaded();
  if (!self) co_return;
  setupClock_ = clock_();
  Q_EMIT setupChanged();
}

void AppServices::startSetupChecks() {
  if (setupChecksStarted_) return;
  setupChecksStarted_ = true;
  // The task runs up to its first wait and carries on by itself, so the prefetch below may start
  // before the migrations are done.
  runSetupChecks(this);
  prefetchGitHubForOnboarding();
}

QCoro::Task<> AppServices::runSetupChecks(QPointer<AppServices> self) {
  // The secrets move first (its message is the launch's note), then the older service, so the
  // checks see both where they now are.
  if (self && self->parts_.migrateSecrets) {
    const std::optional<QString> message = co_await self->parts_.migrateSecrets();
    if (self && message) self->note(*message, true);
  }
  // An isolated app skips this move, though the move of secrets above still runs.
  if (self && !self->parts_.isolated && self->parts_.migrateLegacyService) {
    const auto note = co_await self->parts_.migrateLegacyService();
    if (self && note) self->note(note->first, note->second);
  }
  if (self && self->parts_.launchPrepared) self->parts_.launchPrepared();
  if (self) co_await runSetupCheck(self);
}

QCoro::Task<> AppServices::runSetupCheck(QPointer<AppServices> self) {
  // self must be set on entry; both callers see to that.
  co_await self->refreshSetup();
  // The next one starts a whole interval after this one finished.
  if (self) self->setupTimer_.start();
}

QCoro::Task<> AppServices::prepareVault() {
  if (!parts_.prepareVault) co_return;
  QPointer self(this);
  const std::optional<QString> failure = co_await parts_.prepareVault();
  if (self && failure) note(*failure, true);
}

void AppServices::prefetchGitHubForOnboarding() {
  if (!parts_.detectGitHub) return;
  // On a first run the detection gets false. Once onboarding is completed it gets true, and is
  // skipped altogether if the config file exists.
  const bool completed = parts_.defaults != nullptr && parts_.defaults->onboardingCompleted();
  if (completed && !parts_.configPath.isEmpty() && QFile::exists(parts_.configPath)) return;
  // The detection holds the connection, not this object.
  parts_.detectGitHub(completed);
}

void AppServices::statusChanged() {
  if (fleet_ == nullptr || !fleet_->status()) return;
  const Status& status = *fleet_->status();
  if (parts_.notifier != nullptr) {
    // The notifier sees each status handled here even with the preference off, which is passed
    // along as a flag.
    parts_.notifier->observe(status,
                             parts_.defaults != nullptr && parts_.defaults->notifyFleetProblems());
  }
  if (parts_.history != nullptr) {
    const auto ingested = parts_.history->ingest(status);
    if (!ingested) {
      parts_.history->setLastError(ingested.error());
    } else if (parts_.history->lastError() == HistoryStoreError::missingStartedAt()) {
      parts_.history->setLastError(std::nullopt);
    }
  }
  refreshMode();
}

// ---- first run

FirstRunScreen AppServices::screen() const {
  return flow_.screen(setupState());
}

bool AppServices::canGoBack() const {
  return flow_.canGoBack(setupState());
}

void AppServices::advance() {
  flow_.next(setupState());
  // The screen depends on flow_ as well as on the facts, so moving it is announced through the
  // same signal.
  Q_EMIT setupChanged();
}

void AppServices::goBack() {
  flow_.back(setupState());
  Q_EMIT setupChanged();
}

QCoro::Task<> AppServices::runnersStarted() {
  QPointer self(this);
  // Cleared before the refresh, whose setupChanged would otherwise still show the redo state. The
  // flow moves on after the fresh facts are in.
  isRedoingSetup_ = false;
  co_await refreshSetup();
  if (!self) co_return;
  flow_.runnersStarted();
  Q_EMIT setupChanged();
}

void AppServices::completeSetup() {
  if (parts_.defaults != nullptr) parts_.defaults->setOnboardingCompleted(true);
  flow_.finishSetup();
  Q_EMIT setupChanged();
}

void AppServices::reconnectGitHub(const QString& reason) {
  if (parts_.githubTokenRejected) parts_.githubTokenRejected(reason);
  flow_.reconnectGitHub();
  Q_EMIT setupChanged();
}

void AppServices::resetOnboarding() {
  if (parts_.defaults != nullptr) parts_.defaults->remove(Preferences::onboardingCompletedKey);
  // Removing the preference alone would not do: with runners already working, the facts could
  // still report a finished setup.
  isRedoingSetup_ = true;
  flow_.restartSetup();
  Q_EMIT setupChanged();
}

// Leaves the stored onboarding preference and the redo flag alone.
void AppServices::replayIntro() {
  flow_.replayIntro();
  setSelection(SidebarItem::overview);
  Q_EMIT setupChanged();
}

}  // namespace skeldrin::app
