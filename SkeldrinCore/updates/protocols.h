#pragma once

// What the install gate and the post-update resumer reach the outside through: the daemon, the
// daemon service, the update history, the two pieces of gate state that outlive a relaunch, and
// the clock. Each has a real and an in-memory implementation. Everything here runs on the thread
// of the app's event loop unless it says otherwise.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/cancel.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// A collaborator's failure, as the user reads it.
struct UpdateStepError {
  QString message;
  QString description() const { return message; }
  friend bool operator==(const UpdateStepError&, const UpdateStepError&) = default;
};

template <typename T>
using UpdateStep = QCoro::Task<std::expected<T, UpdateStepError>>;

// Waits on the event loop's (monotonic) timer; false when cancelled first.
QCoro::Task<bool> waitUnlessCancelled(std::chrono::milliseconds duration, Cancellation cancel);

class DaemonControlling {
 public:
  virtual ~DaemonControlling() = default;
  // The mode the daemon reports after the request.
  [[nodiscard]] virtual UpdateStep<DaemonMode> drain() = 0;
  [[nodiscard]] virtual UpdateStep<void> resume() = 0;
  [[nodiscard]] virtual UpdateStep<DaemonMode> currentMode() = 0;
};

class DaemonJobCounting {
 public:
  virtual ~DaemonJobCounting() = default;
  [[nodiscard]] virtual UpdateStep<qint64> runningJobCount() = 0;
};

class DaemonVersionReporting {
 public:
  virtual ~DaemonVersionReporting() = default;
  [[nodiscard]] virtual UpdateStep<QString> runningVersion() = 0;
};

class DaemonRestarting {
 public:
  virtual ~DaemonRestarting() = default;
  // The version of the daemon program inside the app's bundle.
  [[nodiscard]] virtual UpdateStep<QString> bundledVersion() = 0;
  // Whether the daemon that answers now is the one restartDaemon() restarts; fails with why not.
  // A daemon the app does not run is neither drained nor restarted.
  [[nodiscard]] virtual UpdateStep<void> mayRestart() = 0;
  [[nodiscard]] virtual UpdateStep<void> restartDaemon() = 0;
};

class UpdateHistorySink {
 public:
  virtual ~UpdateHistorySink() = default;
  virtual void recordUpdate(const QString& version, const std::optional<QString>& notes,
                            const QString& outcome) = 0;
};

// Set while the fleet must be given back after an update, a quit or a relaunch.
class ResumeFlagStore {
 public:
  virtual ~ResumeFlagStore() = default;
  virtual bool isSet() const = 0;
  virtual void set(bool value) = 0;
};

class GateTimeoutStore {
 public:
  virtual ~GateTimeoutStore() = default;
  virtual std::optional<QDateTime> lastTimeout() const = 0;
  virtual void recordTimeout(const std::optional<QDateTime>& date) = 0;  // none clears it
};

class GateClock {
 public:
  virtual ~GateClock() = default;
  virtual QDateTime now() const = 0;
  // False when cancelled before the time was up.
  virtual QCoro::Task<bool> sleep(double seconds, Cancellation cancel) = 0;
  // Sleeps until the wall clock reaches deadline, also across a suspend of the computer.
  virtual QCoro::Task<bool> sleepUntil(QDateTime deadline, Cancellation cancel) = 0;
};

class UserDefaultsResumeFlag final : public ResumeFlagStore {
 public:
  explicit UserDefaultsResumeFlag(Preferences& defaults,
                                  const PreferenceKey<bool>& key = pref::resumeAfterUpdate)
      : defaults_(&defaults), key_(&key) {}
  bool isSet() const override;
  // false removes the key.
  void set(bool value) override;

 private:
  // A task that outlives the preferences reads nothing and writes nothing.
  QPointer<Preferences> defaults_;
  const PreferenceKey<bool>* key_;
};

class EphemeralResumeFlag final : public ResumeFlagStore {
 public:
  bool isSet() const override;
  void set(bool value) override;

 private:
  mutable std::mutex mu_;
  bool value_ = false;
};

class UserDefaultsGateTimeout final : public GateTimeoutStore {
 public:
  explicit UserDefaultsGateTimeout(Preferences& defaults) : defaults_(&defaults) {}
  // A value that is not a date counts as none.
  std::optional<QDateTime> lastTimeout() const override;
  void recordTimeout(const std::optional<QDateTime>& date) override;

 private:
  QPointer<Preferences> defaults_;
};

class MemoryGateTimeout final : public GateTimeoutStore {
 public:
  explicit MemoryGateTimeout(std::optional<QDateTime> value = {}) : value_(std::move(value)) {}
  std::optional<QDateTime> lastTimeout() const override;
  void recordTimeout(const std::optional<QDateTime>& date) override;

 private:
  mutable std::mutex mu_;
  std::optional<QDateTime> value_;
};

class SystemGateClock final : public GateClock {
 public:
  QDateTime now() const override;
  // On the monotonic timer: negative counts as 0, cut to whole milliseconds.
  QCoro::Task<bool> sleep(double seconds, Cancellation cancel) override;
  // The monotonic timer stops while the computer sleeps, so the wall clock is read again at
  // least every chunk.
  QCoro::Task<bool> sleepUntil(QDateTime deadline, Cancellation cancel) override;

  static constexpr std::chrono::milliseconds chunk{30000};
};

// Resumes the fleet while the calling thread (the GUI thread, at quit) is blocked: the request
// runs on a thread of its own with its own network stack, made by makeDaemon there. Returns none
// when the fleet was resumed, else the failure text; never waits much longer than timeout
// seconds (the request gets a deadline a little past it, and the thread is joined).
namespace BlockingResume {
using MakeDaemon =
    std::function<std::unique_ptr<DaemonControlling>(std::chrono::milliseconds deadline)>;
std::optional<QString> run(const MakeDaemon& makeDaemon, double timeout);
}  // namespace BlockingResume

}  // namespace skeldrin::app
