/*
 * Decides which systemd unit runs the daemon and moves the service from the standalone unit to the
 * app's own. A start checks the binary, asks takeOver whether an installed standalone unit may
 * give way, lets replaceLegacy swap it, and otherwise acts on the state service_ reports: restart,
 * register or refuse. Migration goes through the same checks but wraps its result in a
 * LegacyMigration. State is read from service_ and legacy_ when needed, so order matters: in both,
 * the checks come before a unit is touched. The free functions turn the unit's facts into the
 * status, title and tone of the settings row.
 */
#include "SkeldrinCore/service/agent.h"

#include <qcoro/qcorotimer.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <array>

#include "SkeldrinCore/process/listener.h"
#include "SkeldrinCore/process/pool.h"
#include "SkeldrinCore/status/daemonconfig.h"

namespace skeldrin::app {

using Kind = DaemonServiceError::Kind;

// The callable yields true once the timer has run; a caller that needs cancelling passes a Sleep
// of its own that can yield false, which ends waitForApproval early.
Sleep defaultSleep() {
  return [](std::chrono::milliseconds duration) -> QCoro::Task<bool> {
    co_await QCoro::sleepFor(duration);
    co_return true;
  };
}

namespace {

// Every status with the settings row's title and the tone of its dot.
struct ServiceStatusRow {
  BackgroundServiceStatus value;
  QStringView title;
  Tone tone;
};

// title and tone both look a status up here, so a new enumerator needs its row, and the array size
// must grow with it. Wording and enumerator can differ: stopped reads "Not installed", while
// inactive reads "Stopped".
constexpr std::array<ServiceStatusRow, 12> serviceStatuses{{
    {BackgroundServiceStatus::running, u"Running", Tone::idle},
    {BackgroundServiceStatus::stopped, u"Not installed", Tone::faint},
    {BackgroundServiceStatus::needsApproval, u"Waiting for approval in systemd", Tone::warning},
    {BackgroundServiceStatus::missingFromApp, u"Missing from this copy of Skeldrin", Tone::error},
    {BackgroundServiceStatus::unknown, u"Unknown", Tone::warning},
    {BackgroundServiceStatus::loaded, u"Loaded", Tone::idle},
    {BackgroundServiceStatus::starting, u"Starting", Tone::transition},
    {BackgroundServiceStatus::stopping, u"Stopping", Tone::transition},
    {BackgroundServiceStatus::inactive, u"Stopped", Tone::faint},
    {BackgroundServiceStatus::failed, u"Failed", Tone::error},
    {BackgroundServiceStatus::keepsFailing, u"Keeps failing", Tone::error},
    {BackgroundServiceStatus::otherDaemon, u"Another daemon answers", Tone::error},
}};

}  // namespace

QString title(BackgroundServiceStatus status) {
  return rowIn(serviceStatuses, status).title.toString();
}

Tone tone(BackgroundServiceStatus status) {
  return rowIn(serviceStatuses, status).tone;
}

// The order of the checks ranks the facts. A pending approval or a missing unit wins over what
// systemd reports: requiresApproval with loaded true and activity failed gives needsApproval.
// While loaded is absent the activity is ignored, so enabled, nullopt and running give unknown.
// keepsFailing and otherDaemon do not come from here.
BackgroundServiceStatus resolveBackgroundServiceStatus(std::optional<DaemonAgentState> agent,
                                                       std::optional<bool> loaded,
                                                       ServiceUnitState::Activity activity) {
  if (agent == DaemonAgentState::requiresApproval) return BackgroundServiceStatus::needsApproval;
  if (agent == DaemonAgentState::notFound) return BackgroundServiceStatus::missingFromApp;
  if (!loaded) return BackgroundServiceStatus::unknown;
  if (!*loaded) return BackgroundServiceStatus::stopped;
  using A = ServiceUnitState::Activity;
  switch (activity) {
    case A::unknown:
      return BackgroundServiceStatus::loaded;
    case A::running:
      return BackgroundServiceStatus::running;
    case A::starting:
      return BackgroundServiceStatus::starting;
    case A::stopping:
      return BackgroundServiceStatus::stopping;
    case A::stopped:
      return BackgroundServiceStatus::inactive;
    case A::failed:
      return BackgroundServiceStatus::failed;
  }
  // The switch has no default, so a compiler can warn when an enumerator is added; a value outside
  // the listed ones ends here as loaded.
  return BackgroundServiceStatus::loaded;
}

namespace {

// Compares the cleaned spelling first, which needs no file on disk:
// "/home/u/./.skeldrin//config.json" equals "/home/u/.skeldrin/config.json". Links are resolved
// only when the spellings differ.
bool sameFile(const QString& a, const QString& b) {
  if (QDir::cleanPath(a) == QDir::cleanPath(b)) return true;
  const QString canonical = QFileInfo(a).canonicalFilePath();
  // canonicalFilePath is empty for a file that does not exist; without the check two different
  // missing files would count as the same one.
  return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
}

}  // namespace

// The token is tested first, so a missing one is the reason given even when the configuration
// differs too. An unreadable unit counts as another configuration with config left empty, which
// description words differently.
TakeOver TakeOver::decide(bool holdsToken, const std::optional<QString>& unitConfig,
                          const QString& appConfig) {
  if (!holdsToken) return {Kind::noToken};
  if (!unitConfig) return {Kind::otherConfig};
  if (!sameFile(*unitConfig, appConfig)) return {Kind::otherConfig, *unitConfig};
  return {};
}

QString TakeOver::description() const {
  switch (kind) {
    case Kind::allowed:
      return {};
    case Kind::noToken:
      return QString::fromUtf8(
          "Your runners keep running under the service skeldrin install-service set up: its "
          "GitHub token is in the command line's vault, not Skeldrin's, so Skeldrin takes the "
          "service over once you sign in and start runners here.");
    case Kind::otherConfig: {
      const QString serving =
          config.isEmpty() ? QString::fromUtf8("a configuration Skeldrin can't read from its unit")
                           : QString::fromUtf8("the configuration %1").arg(config);
      // arg with both values replaces %1 and %2 in one pass, so a percent sequence inside a path
      // stays as it is; chained calls would substitute into it.
      return QString::fromUtf8(
                 "Your runners keep running under the service skeldrin install-service set up: "
                 "it serves %1, not Skeldrin's %2, so Skeldrin leaves it alone. To run "
                 "Skeldrin's own service instead, choose Stop & Uninstall in Settings \u203a "
                 "Fleet, then Install & Start.")
          .arg(serving, DaemonConfig::path());
    }
  }
  return {};
}

DaemonAgent::DaemonAgent(DaemonServiceController controller,
                         std::shared_ptr<LoginItemServicing> service, LegacyLaunchAgent legacy,
                         HoldsToken holdsToken)
    : controller_(std::move(controller)),
      service_(std::move(service)),
      legacy_(std::move(legacy)),
      holdsToken_(std::move(holdsToken)) {}

// With no standalone unit the answer is allowed and the vault is not asked. holds stays true when
// the caller has just stored the token or no HoldsToken was given, and then the configuration
// alone decides.
QCoro::Task<TakeOver> DaemonAgent::takeOver(Token token) const {
  if (!legacy_.isInstalled()) co_return TakeOver{};
  bool holds = true;
  if (token == Token::ask && holdsToken_) {
    // Made outside the co_await (GCC 12: process/pool.h).
    auto holding = holdsToken_();
    holds = co_await std::move(holding);
  }
  const QString appConfig = DaemonConfig::path();
  co_return TakeOver::decide(holds, legacy_.servedConfig(appConfig), appConfig);
}

// Refuses in turn for an installed standalone unit, a service that is not enabled, and a main
// process that does not listen on port. A question systemd could not answer counts as a no through
// value_or(false), so an unidentified daemon is left alone.
QCoro::Task<std::expected<void, QString>> DaemonAgent::runsDaemonOn(quint16 port) const {
  if (legacy_.isInstalled()) {
    // Even when takeOver allows the swap, the daemon is not the app's until the swap has happened.
    // Both answers are therefore refusals and differ only in their reason.
    const TakeOver why = co_await takeOver();
    if (!why.allowed()) co_return std::unexpected(why.description());
    co_return std::unexpected(QString::fromUtf8(
        "It runs under the service skeldrin install-service set up, which Skeldrin has not "
        "taken over, so Skeldrin leaves it alone."));
  }
  const QString notOurs = QString::fromUtf8(
      "It is not the daemon Skeldrin's background service runs (it may be a skeldrin serve "
      "started in a terminal), so Skeldrin leaves it alone.");
  const DaemonAgentState registered = co_await state();
  if (registered != DaemonAgentState::enabled) co_return std::unexpected(notOurs);
  auto listening = unitListensOn(port);
  if (!(co_await std::move(listening)).value_or(false)) co_return std::unexpected(notOurs);
  co_return {};
}

QCoro::Task<std::optional<bool>> DaemonAgent::unitListensOn(quint16 port) const {
  auto pid = co_await controller_.servicePID();
  if (!pid) co_return std::nullopt;
  if (*pid == 0 || port == 0) co_return false;
  // Copied into a plain number so that the lambda on the pool thread captures values and refers to
  // neither this object nor the coroutine's frame.
  const qint64 main = *pid;
  // Made outside the co_await (GCC 12: process/pool.h).
  QFuture<bool> listening =
      runOnPool(*QThreadPool::globalInstance(), [main, port] { return listensOnPort(main, port); });
  co_return co_await listening;
}

QCoro::Task<DaemonAgentState> DaemonAgent::state() const {
  co_return co_await service_->status();
}

QCoro::Task<void> DaemonAgent::openLoginItems() const {
  co_await service_->openSystemSettings();
}

// The order decides which error is reported: a transient place is named before a missing file, and
// the verifier runs only once the file is known to exist. start, migrateLegacy and followBundle
// call this before they touch a unit, so a refusal leaves the service as it was.
DaemonAgent::Result DaemonAgent::checkRunnable() const {
  const QString& path = controller_.binaryPath();
  if (DaemonServiceController::isTransientLocation(path))
    return std::unexpected(DaemonServiceError::notInApplications(path));
  if (!controller_.fileExists()(path))
    return std::unexpected(DaemonServiceError::binaryMissing(path));
  return controller_.verifyBinary();
}

// With an Existing source takeOver still asks the vault; with another alternative it counts the
// token as held.
DaemonAgent::Token DaemonAgent::tokenFrom(const TokenSource& source) {
  return std::holds_alternative<TokenSource::Existing>(source.value) ? Token::ask
                                                                     : Token::justStored;
}

// Only whether isServiceLoaded could be answered matters; the flag it yields is ignored. The
// binary is not checked here, so start can still refuse after this succeeds.
QCoro::Task<DaemonAgent::Result> DaemonAgent::readyToStart(Token token) const {
  if (auto loaded = co_await controller_.isServiceLoaded(); !loaded)
    co_return std::unexpected(DaemonServiceError::noUserManagerFrom(loaded.error()));
  if (const TakeOver decision = co_await takeOver(token); !decision.allowed())
    co_return std::unexpected(DaemonServiceError::serviceKept(decision.description()));
  co_return Result{};
}

// replaceLegacy yields true when it has registered the service itself, and nothing is left to do.
// False means the service was already enabled and just the standalone unit was removed, so control
// goes on to the switch, which restarts the service.
QCoro::Task<DaemonAgent::Result> DaemonAgent::start(ServiceEnding leave, Token token) const {
  if (auto runnable = checkRunnable(); !runnable) co_return runnable;
  if (legacy_.isInstalled()) {
    if (const TakeOver decision = co_await takeOver(token); !decision.allowed())
      co_return std::unexpected(DaemonServiceError::serviceKept(decision.description()));
    auto replaced = co_await replaceLegacy(leave);
    if (!replaced) co_return std::unexpected(replaced.error());
    if (*replaced) co_return Result{};
  }
  switch (co_await service_->status()) {
    case DaemonAgentState::enabled:
      co_return co_await controller_.restartService(leave);
    case DaemonAgentState::requiresApproval:
      co_return std::unexpected(DaemonServiceError::requiresApproval());
    case DaemonAgentState::notRegistered:
      co_return co_await registerService(leave);
    case DaemonAgentState::notFound:
      co_return std::unexpected(DaemonServiceError::agentNotFound());
  }
  co_return Result{};
}

// An enabled service needs only the standalone unit removed, without a bootout. notFound is
// refused before anything changes, so the old daemon keeps running. Otherwise the old unit is
// booted out, the new one registered, and the old one removed only once the outcome is known,
// which keeps it restorable until then.
QCoro::Task<std::expected<bool, DaemonServiceError>> DaemonAgent::replaceLegacy(
    ServiceEnding leave) const {
  switch (co_await service_->status()) {
    case DaemonAgentState::enabled: {
      if (auto removed = legacy_.remove(); !removed) co_return std::unexpected(removed.error());
      co_return false;
    }
    case DaemonAgentState::notFound:
      co_return std::unexpected(DaemonServiceError::agentNotFound());
    case DaemonAgentState::requiresApproval:
    case DaemonAgentState::notRegistered:
      break;
  }
  if (auto out = co_await legacy_.bootout(leave); !out) co_return std::unexpected(out.error());
  auto registered = co_await registerService(leave);
  if (registered) {
    if (auto removed = legacy_.remove(); !removed) co_return std::unexpected(removed.error());
    co_return true;
  }
  const DaemonServiceError error = registered.error();
  // A pending approval is not undone: the old unit goes, and the caller still learns that the user
  // has to act.
  if (error.kind == Kind::requiresApproval) {
    if (auto removed = legacy_.remove(); !removed) co_return std::unexpected(removed.error());
    co_return std::unexpected(error);
  }
  // Other failures bring the old service back. If that works the first error is passed on
  // unchanged; if not, both descriptions are joined in one registrationFailed.
  auto restored = co_await legacy_.bootstrap();
  if (restored) co_return std::unexpected(error);
  co_return std::unexpected(DaemonServiceError::registrationFailed(
      error.description() + QString::fromUtf8(" Restoring the previous service also failed: ") +
      restored.error().description()));
}

// A registration that went through is checked against the status, which may still be waiting for
// approval or not found; notRegistered counts as done. After an error, its own code and the status
// are tried in turn, and what matches neither becomes registrationFailed.
QCoro::Task<DaemonAgent::Result> DaemonAgent::registerService(ServiceEnding leave) const {
  auto registered = co_await service_->registerService(leave);
  if (registered) {
    switch (co_await service_->status()) {
      case DaemonAgentState::enabled:
      case DaemonAgentState::notRegistered:
        co_return Result{};
      case DaemonAgentState::requiresApproval:
        co_return std::unexpected(DaemonServiceError::requiresApproval());
      case DaemonAgentState::notFound:
        co_return std::unexpected(DaemonServiceError::agentNotFound());
    }
  }
  const LoginItemError& e = registered.error();
  if (e.isDeniedByUser()) co_return std::unexpected(DaemonServiceError::requiresApproval());
  if (e.isAlreadyRegistered()) co_return Result{};
  // The status can say more than the error: a general code may hide a unit that waits for
  // approval.
  if (co_await service_->status() == DaemonAgentState::requiresApproval)
    co_return std::unexpected(DaemonServiceError::requiresApproval());
  if (e.isNotFound()) co_return std::unexpected(DaemonServiceError::agentNotFound());
  if (co_await service_->status() == DaemonAgentState::notFound)
    co_return std::unexpected(DaemonServiceError::agentNotFound());
  // The generic code is no platform's: the message already says what failed, a command's exit
  // status among it.
  if (e.code == LoginItemError::kFailed)
    co_return std::unexpected(DaemonServiceError::registrationFailed(e.message));
  co_return std::unexpected(DaemonServiceError::registrationFailed(
      QString::fromUtf8("%1 (code %2)").arg(e.message).arg(e.code)));
}

// Ends the standalone service first, then the app's own, and asks neither takeOver nor
// checkRunnable. A failing step returns at once, so a second call begins from what is still
// installed.
QCoro::Task<DaemonAgent::Result> DaemonAgent::stop(ServiceEnding leave) const {
  if (legacy_.isInstalled()) {
    if (auto out = co_await legacy_.bootout(leave); !out) co_return out;
    if (auto removed = legacy_.remove(); !removed) co_return removed;
  }
  // A service waiting for approval is registered too and has to be withdrawn; in the other two
  // states the stop is already done.
  const DaemonAgentState s = co_await service_->status();
  if (s == DaemonAgentState::enabled || s == DaemonAgentState::requiresApproval) {
    auto unregistered = co_await service_->unregisterService(leave);
    if (!unregistered)
      co_return std::unexpected(
          DaemonServiceError::registrationFailed(unregistered.error().message));
  }
  co_return Result{};
}

// Makes the checks of migrateLegacy without the swap. True is no promise of success, since
// replaceLegacy can still meet notFound or a refused registration.
QCoro::Task<bool> DaemonAgent::replacesLegacy() const {
  if (!legacy_.isInstalled()) co_return false;
  const TakeOver decision = co_await takeOver();
  co_return decision.allowed() && checkRunnable().has_value();
}

// The bool from replaceLegacy is dropped: unlike start, no restart follows when the service was
// already enabled, so its daemon is not interrupted.
QCoro::Task<LegacyMigration> DaemonAgent::migrateLegacy(ServiceEnding leave) const {
  if (!legacy_.isInstalled()) co_return LegacyMigration{LegacyMigration::NotNeeded{}};
  if (const TakeOver decision = co_await takeOver(); !decision.allowed())
    co_return LegacyMigration{LegacyMigration::Kept{decision}};
  std::optional<DaemonServiceError> error;
  if (auto runnable = checkRunnable(); !runnable) {
    error = runnable.error();
  } else if (auto replaced = co_await replaceLegacy(leave); !replaced) {
    error = replaced.error();
  }
  if (!error) co_return LegacyMigration{LegacyMigration::Migrated{co_await service_->status()}};
  // By now replaceLegacy has removed the old unit, so a pending approval counts as migrated, not
  // failed.
  if (error->kind == Kind::requiresApproval)
    co_return LegacyMigration{LegacyMigration::Migrated{DaemonAgentState::requiresApproval}};
  co_return LegacyMigration{LegacyMigration::Failed{error->description()}};
}

bool DaemonAgent::followsBundle() const {
  return service_->namesAnotherPlace();
}

// Registers over the existing registration without withdrawing it first. An error from
// checkRunnable comes back as a Result, apart from nullopt for nothing to do.
QCoro::Task<std::optional<DaemonAgent::Result>> DaemonAgent::followBundle(
    ServiceEnding leave) const {
  if (!followsBundle()) co_return std::nullopt;
  if (auto runnable = checkRunnable(); !runnable) co_return runnable;
  co_return co_await registerService(leave);
}

// Adds up the waits asked for, not the time passed: 600 s in steps of 2 s makes 300 sleeps,
// however long the status calls take. every must be above zero when timeout is, or elapsed would
// not grow.
QCoro::Task<DaemonAgentState> DaemonAgent::waitForApproval(std::chrono::milliseconds every,
                                                           std::chrono::milliseconds timeout,
                                                           Sleep sleep) const {
  std::chrono::milliseconds elapsed{0};
  while (co_await service_->status() == DaemonAgentState::requiresApproval && elapsed < timeout) {
    if (!co_await sleep(every)) co_return DaemonAgentState::requiresApproval;
    elapsed += every;
  }
  // Read again rather than remembered, so the result can be newer than the state that ended the
  // loop.
  co_return co_await service_->status();
}

}  // namespace skeldrin::app
