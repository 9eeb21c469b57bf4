#pragma once

// Leave to stop, restart, disable, re-enable or replace the daemon's running service. Every call
// that may end the service's daemon takes one, and only the ServiceGate makes them: once no job
// runs, once the jobs the user chose to wait for are done, or after the user chose to end them.
// A caller that has not asked has no way to make one, so it does not compile. Calls take it by
// value: they keep it across their waits, past the caller's own copy.

#include <qcoro/qcorotask.h>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace skeldrin::app {

class ServiceGate;
struct ServiceEndingForTests;

// What an ending does to the service, for the question's words.
enum class ServiceEndingKind {
  // The service stops and starts again with what was saved.
  restart,
  // The service stops and is removed.
  stop,
  // Another daemon (the standalone unit's, another copy's) gives way to this app's.
  replace,
};

class ServiceEnding {
 public:
  enum class Because {
    // No job ran when the gate counted.
    idle,
    // The fleet drained and the jobs the user waited for are done.
    jobsDone,
    // The user chose to end the running jobs.
    userEndsJobs,
  };

  Because because() const { return because_; }

  // Asked right before the ending's first systemctl call: the gate counts the jobs once more, so
  // one that a runner took while the ending's own work ran (a slow systemd) is asked about, not
  // ended. Once it answers yes, later calls of the same ending go on.
  QCoro::Task<bool> stillAgreed() const {
    if (!check_) co_return true;
    if (!check_->agreed) {
      QCoro::Task<bool> counting = check_->recount();
      check_->agreed = co_await std::move(counting);
    }
    co_return *check_->agreed;
  }
  // Whether the last count refused the ending.
  bool refused() const { return check_ && check_->agreed == false; }

 private:
  explicit ServiceEnding(Because because, std::function<QCoro::Task<bool>()> recount = {})
      : because_(because) {
    if (recount) check_ = std::make_shared<Check>(Check{std::move(recount), std::nullopt});
  }

  struct Check {
    std::function<QCoro::Task<bool>()> recount;
    std::optional<bool> agreed;
  };

  Because because_;
  std::shared_ptr<Check> check_;

  friend class ServiceGate;
  friend struct ServiceEndingForTests;
};

// What the gate did with an ending: ran it (no job ran, or the user chose to end them), handed it
// to the wait for the running jobs, or dropped it (the user cancelled, or another question was
// open).
enum class EndingAnswer { now, whenIdle, cancelled };

// The work that ends the service, with the gate's leave: none, or what failed.
using EndingAction = std::function<QCoro::Task<std::optional<QString>>(ServiceEnding)>;
// What goes before the ending and ends nothing (a setup writing the configuration): run once the
// user chose to go on, before the ending runs or waits; false stops there.
using EndingPrepare = std::function<QCoro::Task<bool>()>;
// The one way the app's models reach the gate.
using EndService =
    std::function<QCoro::Task<EndingAnswer>(ServiceEndingKind, EndingAction, EndingPrepare)>;

}  // namespace skeldrin::app
