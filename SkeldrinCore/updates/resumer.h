#pragma once

// Finishes an update at launch: the running daemon was started from the old program, so when its
// version differs from the program in the new bundle it is drained (through an install gate, so
// the user's policy still applies), restarted and waited for; then the fleet is resumed if the
// update had drained it, or if it was active before this drain. The versions are compared at
// every launch, not only after a gated update: a daemon left on an old program is restarted too,
// but only the one the app's own service runs. A fleet drained here is given back whatever
// fails after the drain.

#include <qcoro/qcorotask.h>
#include <functional>
#include <memory>

#include "SkeldrinCore/updates/gate.h"
#include "SkeldrinCore/updates/protocols.h"

namespace skeldrin::app {

class PostUpdateResumer {
 public:
  static constexpr double defaultRestartTimeout = 60;
  static constexpr double defaultPollInterval = 1;

  // Drains the running daemon under the install policy.
  using DrainGate = std::function<QCoro::Task<GateResult>()>;

  PostUpdateResumer(std::shared_ptr<DaemonControlling> daemon,
                    std::shared_ptr<DaemonVersionReporting> versions,
                    std::shared_ptr<DaemonRestarting> restarter,
                    std::shared_ptr<ResumeFlagStore> resumeFlag, std::shared_ptr<GateClock> clock,
                    double restartTimeout = defaultRestartTimeout,
                    double pollInterval = defaultPollInterval);

  QCoro::Task<ResumeResult> run(DrainGate drainGate, Cancellation cancel = {});

 private:
  QCoro::Task<std::optional<QString>> waitForVersion(QString expected, Cancellation cancel);
  QCoro::Task<ResumeResult> resume(std::optional<QString> restartedInto);
  // After whatFailed: resumes the fleet this run must give back.
  QCoro::Task<ResumeResult> giveBack(QString whatFailed);

  std::shared_ptr<DaemonControlling> daemon_;
  std::shared_ptr<DaemonVersionReporting> versions_;
  std::shared_ptr<DaemonRestarting> restarter_;
  std::shared_ptr<ResumeFlagStore> resumeFlag_;
  std::shared_ptr<GateClock> clock_;
  double restartTimeout_;
  double pollInterval_;
};

}  // namespace skeldrin::app
