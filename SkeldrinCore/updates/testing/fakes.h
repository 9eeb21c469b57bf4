#pragma once

// In-memory collaborators of the install gate, the resumer and the coordinator. Each answers
// from a script and writes down what it was asked.

#include <QStringList>
#include <deque>
#include <expected>

#include "SkeldrinCore/updates/protocols.h"

namespace skeldrin::app::testing {

template <typename T>
using Answer = std::expected<T, UpdateStepError>;

inline std::unexpected<UpdateStepError> failure(const char* text) {
  return std::unexpected(UpdateStepError{QString::fromUtf8(text)});
}

// Answers from queues; the last answer of a queue repeats.
template <typename T>
struct Script {
  std::deque<Answer<T>> answers;
  Answer<T> next() {
    Answer<T> a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

class FakeDaemon : public DaemonControlling,
                   public DaemonJobCounting,
                   public DaemonVersionReporting {
 public:
  Script<DaemonMode> drains{{DaemonMode::draining}};
  Script<DaemonMode> modes{{DaemonMode::active}};
  Script<qint64> counts{{0}};
  Script<QString> versions{{QStringLiteral("1.0.0")}};
  std::deque<Answer<void>> resumes{Answer<void>{}};
  QStringList calls;
  // The mode tracks drains and resumes when set.
  bool follows = false;

  [[nodiscard]] UpdateStep<DaemonMode> drain() override {
    calls << QStringLiteral("drain");
    auto a = drains.next();
    if (a && follows) modes.answers = {DaemonMode::draining};
    co_return a;
  }
  [[nodiscard]] UpdateStep<void> resume() override {
    calls << QStringLiteral("resume");
    auto a = resumes.front();
    if (resumes.size() > 1) resumes.pop_front();
    if (a && follows) modes.answers = {DaemonMode::active};
    co_return a;
  }
  [[nodiscard]] UpdateStep<DaemonMode> currentMode() override {
    calls << QStringLiteral("mode");
    co_return modes.next();
  }
  [[nodiscard]] UpdateStep<qint64> runningJobCount() override {
    calls << QStringLiteral("count");
    co_return counts.next();
  }
  [[nodiscard]] UpdateStep<QString> runningVersion() override {
    calls << QStringLiteral("version");
    co_return versions.next();
  }
};

// A daemon that only controls: no job count, no version.
class FakeControlOnly : public DaemonControlling {
 public:
  explicit FakeControlOnly(std::shared_ptr<FakeDaemon> d) : d_(std::move(d)) {}
  [[nodiscard]] UpdateStep<DaemonMode> drain() override { return d_->drain(); }
  [[nodiscard]] UpdateStep<void> resume() override { return d_->resume(); }
  [[nodiscard]] UpdateStep<DaemonMode> currentMode() override { return d_->currentMode(); }

 private:
  std::shared_ptr<FakeDaemon> d_;
};

// A daemon whose mode follows its drains and resumes, as the real one's does.
inline std::shared_ptr<FakeDaemon> followingDaemon() {
  auto d = std::make_shared<FakeDaemon>();
  d->follows = true;
  return d;
}

class FakeRestarter : public DaemonRestarting {
 public:
  Script<QString> bundled{{QStringLiteral("1.0.0")}};
  std::deque<Answer<void>> restarts{Answer<void>{}};
  std::function<void()> onRestart;
  int restartCount = 0;
  Script<void> owns{{Answer<void>{}}};

  [[nodiscard]] UpdateStep<QString> bundledVersion() override { co_return bundled.next(); }
  [[nodiscard]] UpdateStep<void> mayRestart() override { co_return owns.next(); }
  [[nodiscard]] UpdateStep<void> restartDaemon() override {
    ++restartCount;
    auto a = restarts.front();
    if (restarts.size() > 1) restarts.pop_front();
    if (a && onRestart) onRestart();
    co_return a;
  }
};

// Time moves only when someone sleeps; a sleep returns at once.
class FakeClock : public GateClock {
 public:
  explicit FakeClock(QDateTime start) : now_(std::move(start)) {}
  QDateTime now() const override { return now_; }
  QCoro::Task<bool> sleep(double seconds, Cancellation cancel) override {
    sleeps << seconds;
    if (onSleep) onSleep();
    if (cancel && cancel->isCancelled()) co_return false;
    now_ = now_.addMSecs(static_cast<qint64>(seconds * 1000));
    co_return true;
  }
  QCoro::Task<bool> sleepUntil(QDateTime deadline, Cancellation cancel) override {
    untils << deadline;
    if (cancel && cancel->isCancelled()) co_return false;
    if (untils.size() > passUntils) {
      // Waits for a real cancellation, as a long sleep would.
      co_return co_await waitUnlessCancelled(std::chrono::hours(1), cancel);
    }
    if (deadline > now_) now_ = deadline;
    co_return !(cancel && cancel->isCancelled());
  }
  void advance(qint64 seconds) { now_ = now_.addSecs(seconds); }

  QList<double> sleeps;
  QList<QDateTime> untils;
  std::function<void()> onSleep;
  // Deadline sleeps after this many wait until cancelled.
  qsizetype passUntils = 0;

 private:
  QDateTime now_;
};

class RecordingSink : public UpdateHistorySink {
 public:
  struct Record {
    QString version;
    std::optional<QString> notes;
    QString outcome;
    friend bool operator==(const Record&, const Record&) = default;
  };
  std::vector<Record> records;
  void recordUpdate(const QString& version, const std::optional<QString>& notes,
                    const QString& outcome) override {
    records.push_back({version, notes, outcome});
  }
};

}  // namespace skeldrin::app::testing
