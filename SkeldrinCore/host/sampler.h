#pragma once

// The sampler behind the menu's CPU, memory and disk meters: while started it reads the probes
// at once and then every interval, and publishes the latest reading with the text of the probes
// that failed.

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/host/probe.h"

namespace skeldrin::app {

// The pause between samples: one wait at a time.
class PauseTimer {
 public:
  virtual ~PauseTimer() = default;
  // Calls done once, `after` from now, on this thread's event loop. A new wait replaces the
  // pending one.
  virtual void wait(std::chrono::milliseconds after, std::function<void()> done) = 0;
  // Drops the pending wait, if any; its callback is never called.
  virtual void cancel() = 0;
};

// Waits on CLOCK_BOOTTIME, which keeps counting while the computer is suspended, so the first
// sample after a resume is not held back by the time spent asleep.
class ContinuousPauseTimer : public PauseTimer {
 public:
  ContinuousPauseTimer();
  ~ContinuousPauseTimer() override;
  ContinuousPauseTimer(const ContinuousPauseTimer&) = delete;
  ContinuousPauseTimer& operator=(const ContinuousPauseTimer&) = delete;

  void wait(std::chrono::milliseconds after, std::function<void()> done) override;
  void cancel() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the sampler reads; the system's probes unless a test hands in others.
struct UsageProbes {
  std::function<std::expected<CPUTicks, ProbeError>()> cpu = [] { return SystemProbe::cpuTicks(); };
  std::function<std::expected<MemoryBytes, ProbeError>()> memory = [] {
    return SystemProbe::memoryBytes();
  };
  std::function<std::expected<DiskSpace, ProbeError>()> startupDisk = [] {
    return SystemProbe::startupDisk();
  };
};

// Lives on the thread that made it; the probes and the disk callback run there too.
class SystemUsageSampler : public QObject {
  Q_OBJECT
  Q_PROPERTY(std::optional<skeldrin::app::SystemUsage> usage READ usage NOTIFY usageChanged)
  Q_PROPERTY(std::optional<QString> error READ error NOTIFY errorChanged)

 public:
  static constexpr std::chrono::milliseconds defaultInterval{2000};

  // Free and total bytes to show instead of measuring the startup disk, or nothing.
  using DiskReading = std::function<std::optional<DiskSpace>()>;

  // memoryTotal is the physical memory in bytes, copied into every reading. Without a timer the
  // sampler pauses on a ContinuousPauseTimer.
  SystemUsageSampler(std::chrono::milliseconds interval, uint64_t memoryTotal,
                     UsageProbes probes = {}, std::unique_ptr<PauseTimer> timer = nullptr,
                     QObject* parent = nullptr);
  ~SystemUsageSampler() override;

  // The latest reading; absent before the first sample.
  std::optional<SystemUsage> usage() const { return usage_; }
  // One line per probe that failed in the latest sample ("CPU: ", "Memory: " or "Disk: " and
  // the failure), joined with "\n"; absent when none failed.
  std::optional<QString> error() const { return error_; }
  bool isRunning() const { return running_; }

  // Samples at once and then every interval until stopped; disk is asked before every sample.
  // While running this does nothing, and disk is dropped.
  void start(DiskReading disk);
  // Ends the run; usage and error keep their values.
  void stop();

  // One sample: publishes usage and error and returns the CPU baseline for the next sample.
  // The CPU share is measured against previous; without it, or when the counters went down, the
  // share published last stays. A failed CPU probe keeps previous as the baseline.
  std::optional<CPUTicks> sample(std::optional<CPUTicks> previous, std::optional<DiskSpace> disk);

 Q_SIGNALS:
  void usageChanged();
  void errorChanged();

 private:
  void step(uint64_t run);

  const std::chrono::milliseconds interval_;
  const uint64_t memoryTotal_;
  const UsageProbes probes_;
  std::unique_ptr<PauseTimer> timer_;

  std::optional<SystemUsage> usage_;
  std::optional<QString> error_;

  bool running_ = false;
  uint64_t run_ = 0;  // counts starts, so a wait of an ended run does nothing
  DiskReading disk_;
  std::optional<CPUTicks> previous_;
};

}  // namespace skeldrin::app
