/*
 * Takes a start of runners from the readiness check through the daemon's setup and the service's
 * restart to a polling loop that ends when a status shows a runner. The setup and the restart are
 * handed as callbacks to the service gate, which reports back only an answer, so their typed
 * errors travel through a shared optional. Service errors are translated into StartRunnersError,
 * whose kind selects the sentence shown to the user. When the time runs out, the last status
 * received decides which failure is reported.
 */
#include "SkeldrinCore/service/starter.h"

#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/service/systemctl.h"
#include "internal/fleet/sentences.h"

namespace skeldrin::app {

namespace {

bool sameTarget(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

// Asks the target's counts, then its pool's registrations, then its slots, and stops at the first
// yes. Counts of zero are not a final no: the pool and the slots are still consulted.
bool hasRunner(const Status& status, const QString& target) {
  if (status.targets) {
    for (const TargetStatus& t : *status.targets) {
      if (!sameTarget(t.target, target)) continue;
      if (t.idle + t.busy > 0) return true;
      // Only the first entry for the target is read; a later duplicate with an idle runner does
      // not count.
      break;
    }
  }
  const PoolStatus* pool = SetupGate::poolFor(status, target);
  // Without a pool the slots are not looked at, so an idle slot alone is no proof of a runner.
  if (!pool) return false;
  for (const RemoteRunner& runner : pool->runners) {
    if (runner.ours) return true;
  }
  for (const Slot& slot : status.slots) {
    if (sameTarget(slot.pool, target) &&
        (slot.state == SlotState::idle || slot.state == SlotState::busy))
      return true;
  }
  return false;
}

bool looksLikeBadToken(const QString& text) {
  return fleet::RejectsToken(text.toStdString());
}

QString StartRunnersError::description() const {
  switch (kind) {
    case Kind::notInApplications:
      // The whole advice, with the place it runs from and where to move it.
      return DaemonServiceError::notInApplications(text).description();
    case Kind::tokenRejected:
      return QString::fromUtf8("GitHub rejected the token: ") + text;
    case Kind::setupFailed:
      return text;
    case Kind::targetMissing:
      return QString::fromUtf8("The service started, but isn't running %1. Try again.").arg(text);
    case Kind::noRunnerRegistered: {
      const QString head =
          QString::fromUtf8("No runner for %1 registered with GitHub within a minute").arg(text);
      if (detail) return head + QString::fromUtf8(": ") + *detail;
      return head +
             QString::fromUtf8(". Check that the account can administer it, then try again.");
    }
    case Kind::needsLoginItemApproval:
      return QString::fromUtf8(
                 "Allow Skeldrin in systemd: unmask it with systemctl --user unmask %1. Runners "
                 "start as soon as it is on.")
          .arg(kDaemonUnit);
    case Kind::daemonNotAnswering:
      return QString::fromUtf8("The background service didn't start answering. Try again.");
    case Kind::cancelled:
      return QString::fromUtf8("Stopped.");
    case Kind::noUserManager:
      return DaemonServiceError::noUserManager(text).description();
    case Kind::waitingForJobs:
      return QString::fromUtf8(
          "The background service restarts with these settings once the running jobs finish; "
          "no new job starts until then. Choose Retry after that to see your runner.");
  }
  // Reached only by a kind that no case above names.
  return {};
}

// Keeps only the text and not the finished sentence, because description() builds the sentence
// from that text again.
StartRunnersError StartRunnersError::noUserManagerFrom(const DaemonServiceError& error) {
  return {Kind::noUserManager, DaemonServiceError::noUserManagerFrom(error).text};
}

RunnerStarter::RunnerStarter(DaemonAgent agent, EndService endService, FetchStatus fetchStatus,
                             Sleep sleep, std::chrono::milliseconds timeout)
    : agent_(std::move(agent)),
      endService_(std::move(endService)),
      fetchStatus_(std::move(fetchStatus)),
      sleep_(std::move(sleep)),
      timeout_(timeout) {}

StartRunnersError RunnerStarter::map(const DaemonServiceError& error) {
  using Kind = DaemonServiceError::Kind;
  using Out = StartRunnersError::Kind;
  switch (error.kind) {
    case Kind::commandFailed:
      // The payload is the standard error when there was any, else the standard output. The
      // daemon's error is its first line; what follows is its help on token permissions.
      if (looksLikeBadToken(error.detail)) {
        // Trimming first and skipping empty parts finds the first line with content: "\nskeldrin:
        // verify token: HTTP 401\nRequired permissions" gives "skeldrin: verify token: HTTP 401".
        return {Out::tokenRejected,
                error.detail.trimmed().section(u'\n', 0, 0, QString::SectionSkipEmpty).trimmed()};
      }
      return {Out::setupFailed, error.description()};
    case Kind::notInApplications:
      return {Out::notInApplications, error.text};
    case Kind::requiresApproval:
      return {Out::needsLoginItemApproval};
    case Kind::noUserManager:
      return {Out::noUserManager, error.text};
    // Kinds without a counterpart carry their whole sentence as text, which description() returns
    // unchanged for setupFailed.
    default:
      return {Out::setupFailed, error.description()};
  }
}

QCoro::Task<std::expected<Status, StartRunnersError>> RunnerStarter::start(
    SetupOptions options) const {
  // Trimmed copies for comparing with the status; the setup receives options.targets as given.
  QStringList watch;
  for (const QString& t : options.targets)
    watch << t.trimmed();

  // Without systemd's user manager, or with a service the app may not take over, the service
  // cannot start: the configuration stays as it was.
  const DaemonAgent::Token token = DaemonAgent::tokenFrom(options.token);
  if (auto ready = co_await agent_.readyToStart(token); !ready)
    co_return std::unexpected(map(ready.error()));
  // Without a gate the start ends as cancelled here, before the setup can change the
  // configuration.
  if (!endService_)
    co_return std::unexpected(StartRunnersError{StartRunnersError::Kind::cancelled});
  // The setup goes first once the user chose; the start ends a running daemon, so it passes the
  // gate.
  auto failure = std::make_shared<std::optional<StartRunnersError>>();
  // The callbacks hold copies and share failure instead of using this, because a gate that waits
  // for running jobs keeps the start callback after this coroutine has returned.
  const DaemonAgent agent = agent_;
  EndingPrepare setup = [agent, options, failure]() -> QCoro::Task<bool> {
    auto set = co_await agent.controller().setup(options);
    // The gate learns only true or false from the setup; the reason is left in failure.
    if (!set) *failure = map(set.error());
    co_return set.has_value();
  };
  EndingAction start = [agent, token,
                        failure](ServiceEnding leave) -> QCoro::Task<std::optional<QString>> {
    auto started = co_await agent.start(leave, token);
    // For the gate an empty optional means success and a text means failure, the reverse of the
    // expected it comes from.
    if (started) co_return std::nullopt;
    *failure = map(started.error());
    co_return started.error().description();
  };
  QCoro::Task<EndingAnswer> asking = endService_(ServiceEndingKind::restart, start, setup);
  const EndingAnswer answer = co_await std::move(asking);
  // Looked at before the answer, so a failed setup or restart is reported with its own reason
  // whatever the gate answered.
  if (*failure) co_return std::unexpected(**failure);
  if (answer == EndingAnswer::cancelled)
    co_return std::unexpected(StartRunnersError{StartRunnersError::Kind::cancelled});
  // The service still runs with what it had: its status says nothing of these settings yet.
  if (answer == EndingAnswer::whenIdle)
    co_return std::unexpected(StartRunnersError{StartRunnersError::Kind::waitingForJobs});

  // Adds up the intervals slept, not the time spent fetching. The default 60 s at 2 s each allow
  // 30 rounds; a timeout of zero allows none and ends as daemonNotAnswering.
  std::chrono::milliseconds elapsed{0};
  std::optional<Status> last;
  while (elapsed < timeout_) {
    // The wait comes before the fetch, so the first status is read one interval after the restart.
    // A false result means the sleep was cancelled.
    if (!co_await sleep_(pollInterval))
      co_return std::unexpected(StartRunnersError{StartRunnersError::Kind::cancelled});
    elapsed += pollInterval;
    std::optional<Status> fetched = co_await fetchStatus_();
    // A failed read leaves last as it was, so one good answer early on is enough to get past
    // daemonNotAnswering.
    if (!fetched) continue;
    last = std::move(fetched);
    for (const QString& t : watch) {
      if (hasRunner(*last, t)) co_return *last;
    }
  }

  if (!last)
    co_return std::unexpected(StartRunnersError{StartRunnersError::Kind::daemonNotAnswering});
  // Every target must be served; the first that is not, in the user's order, is the one named.
  for (const QString& t : watch) {
    if (!SetupGate::serves(*last, t))
      co_return std::unexpected(StartRunnersError{StartRunnersError::Kind::targetMissing, t});
  }
  // With several targets only the first is named, and only its errors are searched. value(0) gives
  // an empty string for an empty list where an index would be out of range.
  const QString target = watch.value(0);
  std::optional<QString> detail;
  // The pool's poll error comes before any slot's error; failing that, the first slot of the
  // target with an error supplies the detail.
  if (const PoolStatus* pool = SetupGate::poolFor(*last, target); pool && pool->pollError) {
    detail = pool->pollError;
  } else {
    for (const Slot& slot : last->slots) {
      if (sameTarget(slot.pool, target) && slot.lastError) {
        detail = slot.lastError;
        break;
      }
    }
  }
  co_return std::unexpected(
      StartRunnersError{StartRunnersError::Kind::noRunnerRegistered, target, detail});
}

}  // namespace skeldrin::app
