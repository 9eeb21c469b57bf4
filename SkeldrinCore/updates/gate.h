#pragma once

// Stands between an update that is ready to relaunch the app and the relaunch: drains the daemon,
// watches until no job runs (or the daemon is drained or gone), within the install window and the
// maximum wait, and gives the fleet back when it gives up. A fleet the user had paused before the
// gate drained it stays paused: the gate only ever resumes a fleet it found active (or whose mode
// it could not read).

#include <qcoro/qcorotask.h>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "SkeldrinCore/updates/decision.h"
#include "SkeldrinCore/updates/protocols.h"

namespace skeldrin::app {

struct GateResult {
  struct Install {
    InstallReason reason;
    friend bool operator==(const Install&, const Install&) = default;
  };
  struct Deferred {
    DeferReason reason;
    std::optional<QString> resumeError;
    friend bool operator==(const Deferred&, const Deferred&) = default;
  };
  struct Cancelled {
    std::optional<QString> resumeError;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  std::variant<Install, Deferred, Cancelled> value;

  static GateResult install(InstallReason r) { return {Install{std::move(r)}}; }
  static GateResult deferred(DeferReason r, std::optional<QString> e = {}) {
    return {Deferred{std::move(r), std::move(e)}};
  }
  static GateResult cancelled(std::optional<QString> e = {}) { return {Cancelled{std::move(e)}}; }

  friend bool operator==(const GateResult&, const GateResult&) = default;
};

struct ResumeResult {
  struct RestartedAndResumed {
    QString version;
    friend bool operator==(const RestartedAndResumed&, const RestartedAndResumed&) = default;
  };
  // Restarted into the version; the fleet was paused by its user and stays so.
  struct Restarted {
    QString version;
    friend bool operator==(const Restarted&, const Restarted&) = default;
  };
  struct Deferred {
    DeferReason reason;
    std::optional<QString> resumeError;
    friend bool operator==(const Deferred&, const Deferred&) = default;
  };
  struct Failed {
    QString message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct NotNeeded {
    friend bool operator==(const NotNeeded&, const NotNeeded&) = default;
  };
  // The daemon was not restarted into the bundle's version, and the fleet is as it was found
  // (given back if this app had drained it); the message says what was not done and why.
  struct NotRestarted {
    QString message;
    friend bool operator==(const NotRestarted&, const NotRestarted&) = default;
  };
  struct Resumed {
    friend bool operator==(const Resumed&, const Resumed&) = default;
  };
  std::variant<RestartedAndResumed, Restarted, Deferred, Failed, NotNeeded, NotRestarted, Resumed>
      value;

  static ResumeResult restartedAndResumed(QString v) { return {RestartedAndResumed{v}}; }
  static ResumeResult restarted(QString v) { return {Restarted{v}}; }
  static ResumeResult deferred(DeferReason r, std::optional<QString> e = {}) {
    return {Deferred{std::move(r), std::move(e)}};
  }
  static ResumeResult failed(QString m) { return {Failed{std::move(m)}}; }
  static ResumeResult notNeeded() { return {NotNeeded{}}; }
  static ResumeResult notRestarted(QString m) { return {NotRestarted{std::move(m)}}; }
  static ResumeResult resumed() { return {Resumed{}}; }

  friend bool operator==(const ResumeResult&, const ResumeResult&) = default;
};

class InstallGate {
 public:
  // Called after every decision, before the gate acts on it, with the notes of that pass.
  using Progress = std::function<void(const GateDecision&, const std::optional<QString>&)>;

  // Without a job counter the daemon counts jobs when it can.
  InstallGate(std::shared_ptr<DaemonControlling> daemon,
              std::shared_ptr<DaemonJobCounting> jobCounter, GatePolicy policy,
              std::shared_ptr<GateClock> clock, std::shared_ptr<ResumeFlagStore> resumeFlag,
              std::shared_ptr<GateTimeoutStore> timeouts);

  QCoro::Task<GateResult> run(Progress onProgress, Cancellation cancel = {});
  // notNeeded, resumed or failed.
  QCoro::Task<ResumeResult> resumeAfterRelaunchIfNeeded();

 private:
  struct Reading {
    DaemonSnapshot snapshot;
    std::optional<QString> note;
  };
  QCoro::Task<Reading> snapshot();
  // Gives the fleet back when this run asked for a drain of a fleet it must resume.
  QCoro::Task<std::optional<QString>> resumeIfDrained(bool drainRequested, bool resumeWanted);

  std::shared_ptr<DaemonControlling> daemon_;
  std::shared_ptr<DaemonJobCounting> jobCounter_;
  GatePolicy policy_;
  std::shared_ptr<GateClock> clock_;
  std::shared_ptr<ResumeFlagStore> resumeFlag_;
  std::shared_ptr<GateTimeoutStore> timeouts_;
};

}  // namespace skeldrin::app
