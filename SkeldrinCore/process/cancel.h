#pragma once

// A task's cancellation: set once by whoever stops the task; the task's waits end at once on its
// signal and the task checks it between steps. Shared by the task and its owner; used on the
// thread of the event loop that runs the task.

#include <QObject>
#include <memory>

namespace skeldrin::app {

class CancelToken : public QObject {
  Q_OBJECT
 public:
  bool isCancelled() const { return cancelled_; }
  void cancel();

 Q_SIGNALS:
  void cancelled();

 private:
  bool cancelled_ = false;
};

using Cancellation = std::shared_ptr<CancelToken>;

}  // namespace skeldrin::app
