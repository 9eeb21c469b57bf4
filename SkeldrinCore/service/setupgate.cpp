/*
 * Turns one snapshot of facts into a setup state, by a chain of rules in evaluate where the first
 * that applies decides. The target lookups serve that chain: poolFor finds a pool by name,
 * tokenRejected reads its error, and serves also accepts the status's targets list. notice and
 * offersRestart then work on the resulting state.
 */
#include "SkeldrinCore/service/setupgate.h"

#include "SkeldrinCore/status/daemonconfig.h"
#include "internal/fleet/sentences.h"

namespace skeldrin::app {

namespace {

// Targets match without regard to letter case.
bool isTarget(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

bool SetupState::showsApp() const {
  return kind == Kind::ready || kind == Kind::unreachable;
}

std::optional<SetupNotice> SetupState::notice() const {
  switch (kind) {
    case Kind::needsGitHub:
      return SetupNotice{reason, SetupNotice::Kind::problem};
    case Kind::needsRunners:
      // needsRunners carries both steps to take and faults, told apart by the reason's exact text:
      // an instruction missing from instructionReasons would show as a problem.
      return SetupNotice{reason, SetupGate::instructionReasons().contains(reason)
                                     ? SetupNotice::Kind::instruction
                                     : SetupNotice::Kind::problem};
    case Kind::unreachable:
    case Kind::checking:
    case Kind::ready:
      break;
  }
  return std::nullopt;
}

namespace SetupGate {

const QSet<QString>& instructionReasons() {
  static const QSet<QString> reasons{pickTargetReason, handOffTokenReason, redoReason};
  return reasons;
}

SetupState evaluate(const SetupFacts& facts) {
  if (!facts.isLocalDaemon) return SetupState::ready();
  // An empty optional is a fact not yet known, unlike false, so no setup step is asked for on a
  // guess.
  if (!facts.hasDaemonToken) return SetupState::checking();
  if (!*facts.hasDaemonToken) {
    if (!facts.hasSessionToken)
      return SetupState::needsGitHub(QStringLiteral("Skeldrin isn't signed in to GitHub."));
    return SetupState::needsRunners(handOffTokenReason);
  }
  // While serviceLoaded is unknown, value_or(true) below takes the service as installed: a refused
  // file then passes this rule and ends at checking in the next.
  const bool hasTarget = facts.configuredTarget && !facts.configuredTarget->isEmpty();
  // A refused file under an installed service is the service's failure, which the fleet's bar
  // says, not a setup that was never made.
  if (!hasTarget && !(facts.configRefused && facts.serviceLoaded.value_or(true)))
    return SetupState::needsRunners(pickTargetReason);
  if (!facts.serviceLoaded) return SetupState::checking();
  if (!*facts.serviceLoaded)
    return SetupState::needsRunners(QStringLiteral("The background service isn't installed."));
  // An answer from the future counts as recent.
  if (facts.lastAnswer && facts.status &&
      facts.lastAnswer->msecsTo(facts.now) < std::chrono::milliseconds(answerWindow).count()) {
    // Only a refused file gets here without a target. There is no name to compare, so a recent
    // answer is enough.
    if (!hasTarget) return SetupState::ready();
    const QString& target = *facts.configuredTarget;
    // Asked before serves, since a pool whose token is refused still names its target and would
    // pass as ready.
    if (tokenRejected(*facts.status, target))
      return SetupState::needsGitHub(
          QStringLiteral("GitHub rejected the service's token. Sign in again."));
    if (serves(*facts.status, target)) return SetupState::ready();
    return SetupState::needsRunners(QStringLiteral("The service isn't running ") + target +
                                    QStringLiteral("."));
  }
  // Reached when the last answer is 15 seconds old or more, is absent, or came without a status.
  // Without an answer the time counts from the launch.
  return SetupState::unreachable(facts.lastAnswer.value_or(facts.launchedAt));
}

bool offersRestart(const SetupState& state, const SetupFacts& facts) {
  if (state.kind != SetupState::Kind::unreachable || facts.updateInProgress) return false;
  // The boundary is inclusive: 60000 ms gives the offer, 59900 ms doesn't.
  return state.since.msecsTo(facts.now) >= std::chrono::milliseconds(restartOfferDelay).count();
}

QStringList configuredTargets(const QByteArray& configJSON) {
  return DaemonConfig::parse(configJSON).targets();
}

std::optional<QString> configuredTarget(const QByteArray& configJSON) {
  const QStringList targets = configuredTargets(configJSON);
  if (targets.isEmpty()) return std::nullopt;
  return targets.first();
}

// The pointer leads into status.pools, so it holds only while that Status lives and its pools stay
// unchanged.
const PoolStatus* poolFor(const Status& status, const QString& target) {
  for (const PoolStatus& pool : status.pools) {
    if (isTarget(pool.target, target)) return &pool;
  }
  return nullptr;
}

bool tokenRejected(const Status& status, const QString& target) {
  const PoolStatus* pool = poolFor(status, target);
  return pool && pool->pollError && fleet::RejectsToken(pool->pollError->toStdString());
}

bool serves(const Status& status, const QString& target) {
  if (poolFor(status, target)) return true;
  if (!status.targets) return false;
  for (const TargetStatus& t : *status.targets) {
    if (isTarget(t.target, target)) return true;
  }
  return false;
}

}  // namespace SetupGate

}  // namespace skeldrin::app
