#pragma once

// How busy this computer is: the raw CPU, memory and startup-disk figures, and one published
// reading with the fractions and labels the menu's meters show.

#include <QString>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace skeldrin::app {

// The kernel's cumulative CPU time of all CPUs, in clock ticks, folded into four counters. Of
// the aggregate "cpu" line of /proc/stat: user and nice as they are (guest time is already in
// them); system with irq, softirq and steal, as time the CPU was not ours to use; idle with
// iowait, since a CPU waiting for I/O could have run anything else.
struct CPUTicks {
  uint64_t user = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t nice = 0;

  friend bool operator==(const CPUTicks&, const CPUTicks&) = default;
};

// The memory figures of /proc/meminfo, in bytes: MemTotal and MemAvailable, the kernel's own
// estimate of what can be handed out without swapping.
struct MemoryBytes {
  uint64_t total = 0;
  uint64_t available = 0;

  friend bool operator==(const MemoryBytes&, const MemoryBytes&) = default;
};

// Free and total bytes of a volume.
struct DiskSpace {
  uint64_t free = 0;
  uint64_t total = 0;

  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

// One reading as the menu shows it.
struct SystemUsage {
  std::optional<double> cpu;  // busy share 0...1; absent while not measured
  uint64_t memoryUsedBytes = 0;
  uint64_t memoryTotalBytes = 0;
  std::optional<uint64_t> diskFreeBytes;
  std::optional<uint64_t> diskTotalBytes;

  // The busy share of the CPU time between two readings, the earlier first; absent when a
  // counter went down or no time passed. Sums wrap in 64 bits.
  static std::optional<double> cpuFraction(const CPUTicks& from, const CPUTicks& to);
  // Memory in use: what is not available, never below 0.
  static uint64_t memoryUsed(const MemoryBytes& memory);

  double memoryFraction() const;
  std::optional<double> diskUsedFraction() const;

  // "42%", or "–" while not measured.
  QString cpuLabel() const;
  // "6.5 / 16 GB" in gibibytes, with a decimal point whatever the locale.
  QString memoryLabel() const;
  // "246 GB free" in gigabytes of 10^9 bytes, or "–" without a disk figure.
  QString diskLabel() const;

  friend bool operator==(const SystemUsage&, const SystemUsage&) = default;
};

// Why a probe has no figures. The message names what failed: "read /proc/stat: ...".
struct ProbeError {
  QString message;

  QString description() const { return message; }

  friend bool operator==(const ProbeError&, const ProbeError&) = default;
};

// The probes. They keep no state; each call reads afresh. procRoot is where the kernel's /proc
// is mounted, so tests can hand in fixture files.
namespace SystemProbe {

[[nodiscard]] std::expected<CPUTicks, ProbeError> cpuTicks(
    const std::filesystem::path& procRoot = "/proc");
[[nodiscard]] std::expected<MemoryBytes, ProbeError> memoryBytes(
    const std::filesystem::path& procRoot = "/proc");
// The volume holding "/": the bytes an unprivileged user may still write, and its size.
[[nodiscard]] std::expected<DiskSpace, ProbeError> startupDisk();
// The machine's physical memory in bytes, the total the memory meter counts against.
uint64_t physicalMemory();

}  // namespace SystemProbe

}  // namespace skeldrin::app
