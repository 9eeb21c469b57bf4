#pragma once

// "Start runners" from beginning to end: the daemon's setup for the chosen targets, the service
// started, then the daemon's status watched until a runner of one of the targets is up or the
// time is over. Every failure on the way is one StartRunnersError with one sentence for the user.

#include <qcoro/qcorotask.h>
#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>

#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// Whether the daemon's status shows a runner of this computer up for target (letter case
// ignored): the target's own counts show an idle or busy runner, its pool lists a runner this
// daemon registered, or one of its slots is idle or busy while it has a pool. Registrations of
// the target that are not ours never count.
bool hasRunner(const Status& status, const QString& target);

// Whether a text of the daemon's (a pool's poll error, a command's output) says that GitHub
// refused the token, by the daemon's own rule: one of its errors answered 401 or says bad
// credentials, and is no rate limit. A bare 401 (a repository named build401) is not enough.
bool looksLikeBadToken(const QString& text);

struct StartRunnersError {
  enum class Kind {
    notInApplications,
    tokenRejected,
    setupFailed,
    targetMissing,
    noRunnerRegistered,
    needsLoginItemApproval,
    daemonNotAnswering,
    cancelled,
    noUserManager,
    // The user chose to let the running jobs finish first: the service restarts with the
    // settings then.
    waitingForJobs,
  };
  Kind kind = Kind::setupFailed;
  QString text{};                   // the path, standard error, message or target
  std::optional<QString> detail{};  // noRunnerRegistered's detail

  QString description() const;

  // systemd's user manager does not answer, as error shows: the ways out, with systemd's words.
  static StartRunnersError noUserManagerFrom(const DaemonServiceError& error);

  friend bool operator==(const StartRunnersError&, const StartRunnersError&) = default;
};

class RunnerStarter {
 public:
  using FetchStatus = std::function<QCoro::Task<std::optional<Status>>()>;

  static constexpr std::chrono::milliseconds defaultTimeout{60'000};
  static constexpr std::chrono::milliseconds pollInterval{2'000};

  // The service's start passes endService, the service gate.
  RunnerStarter(DaemonAgent agent, EndService endService, FetchStatus fetchStatus,
                Sleep sleep = defaultSleep(), std::chrono::milliseconds timeout = defaultTimeout);

  // The status in which a runner of one of the options' targets was found. Nothing is set up
  // while systemd's user manager does not answer, nor when the user keeps the running jobs
  // (cancelled). A start left to wait for running jobs watches the daemon that runs them.
  [[nodiscard]] QCoro::Task<std::expected<Status, StartRunnersError>> start(
      SetupOptions options) const;

  static StartRunnersError map(const DaemonServiceError& error);

 private:
  DaemonAgent agent_;
  EndService endService_;
  FetchStatus fetchStatus_;
  Sleep sleep_;
  std::chrono::milliseconds timeout_;
};

}  // namespace skeldrin::app
