#pragma once

// Leave to stop, restart, disable, re-enable or replace the daemon's running service. Every call
// that may end the service's daemon takes one, and only the ServiceGate makes them: once no job
// runs, once the jobs the user chose to wait for are done, or after the user chose to end them.
// A caller that has not asked has no way to make one, so it does not compile.

#include <qcoro/qcorotask.h>
#include <QString>
#include <functional>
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

 private:
  explicit constexpr ServiceEnding(Because because) : because_(because) {}

  Because because_;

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
