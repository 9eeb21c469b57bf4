/*
 * Turns the kernel's counters, the memory figures and the root volume's space into the numbers and
 * labels of one usage reading. Each probe reads afresh and returns either figures or an error text
 * naming what failed. CPU load needs two tick readings, since the counters are cumulative:
 * cpuFraction divides the busy ticks gained by all ticks gained. The arithmetic is unsigned, so
 * each subtraction is guarded by a comparison or a min, and the shares are clamped to 0...1.
 */
#include "SkeldrinCore/host/probe.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/capacity/capacity.h"

namespace skeldrin::app {

namespace {

constexpr double kGB = 1e9;
const QString kNotMeasured = QStringLiteral("\u2013");

ProbeError readFailure(std::string_view file, std::string_view reason) {
  return ProbeError{QString::fromStdString(fmt::format("read {}: {}", file, reason))};
}

// Errors name the file as /proc/... even when procRoot points elsewhere; the path really opened
// shows in the reason text.
std::expected<std::string, ProbeError> readProcFile(const std::filesystem::path& procRoot,
                                                    std::string_view name) {
  // /proc/stat grows with the processors and interrupts; neither file comes near the bound.
  auto text = base::ReadFile(procRoot / name, base::FileBytes(16 << 20));
  if (!text)
    return std::unexpected(readFailure(fmt::format("/proc/{}", name), text.error().Text()));
  return *text;
}

// The values of the aggregate line: "cpu  user nice system idle iowait irq softirq steal guest
// guest_nice". Kernels before 2.6.11 print fewer columns; those missing count as 0.
std::expected<CPUTicks, std::string> parseCPULine(std::string_view line) {
  // Eight slots, up to steal: the guest columns that follow are already counted in user and nice,
  // so adding them would count that time twice.
  std::array<uint64_t, 8> v{};
  size_t count = 0;
  std::string_view rest = line.substr(3);
  while (true) {
    rest = base::TrimASCIISpace(rest);
    if (rest.empty()) break;
    std::string_view field = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(field.size());
    uint64_t n = 0;
    // Parsing as unsigned makes "-2" an error, and a value beyond 64 bits fails through ec. The
    // end check catches trailing characters, as in "12x".
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
    if (ec != std::errc() || end != field.data() + field.size())
      return std::unexpected(fmt::format("unexpected cpu line {}", base::Quote(line)));
    // Columns past the eighth must still be numbers, but their values are dropped.
    if (count < v.size()) v[count] = n;
    ++count;
  }
  if (count < 4)
    return std::unexpected(
        fmt::format("cpu line {} has {} values, want at least 4", base::Quote(line), count));
  // The kernel's order puts nice before system, unlike CPUTicks, hence the named initialisers.
  auto [user, nice, system, idle, iowait, irq, softirq, steal] = v;
  return CPUTicks{
      .user = user,
      .system = system + irq + softirq + steal,
      .idle = idle + iowait,
      .nice = nice,
  };
}

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace

// For example, busy 150 to 200 and idle 800 to 950 give totals of 950 and 1150, so the share is 50
// / 200 = 0.25.
std::optional<double> SystemUsage::cpuFraction(const CPUTicks& from, const CPUTicks& to) {
  auto busy = [](const CPUTicks& t) { return t.user + t.system + t.nice; };
  uint64_t busyA = busy(from), busyB = busy(to);
  uint64_t totalA = busyA + from.idle, totalB = busyB + to.idle;
  // Without these checks a falling counter would make the unsigned differences huge, and equal
  // totals would divide by 0.
  if (busyB < busyA || to.idle < from.idle || totalB <= totalA) return std::nullopt;
  return clamp01(static_cast<double>(busyB - busyA) / static_cast<double>(totalB - totalA));
}

// The min keeps the subtraction from wrapping when more is reported available than the total; the
// result is then 0.
uint64_t SystemUsage::memoryUsed(const MemoryBytes& memory) {
  return memory.total - std::min(memory.available, memory.total);
}

double SystemUsage::memoryFraction() const {
  // A total of 0 is what physicalMemory returns on failure.
  if (memoryTotalBytes == 0) return 0;
  return clamp01(static_cast<double>(memoryUsedBytes) / static_cast<double>(memoryTotalBytes));
}

std::optional<double> SystemUsage::diskUsedFraction() const {
  if (!diskFreeBytes || !diskTotalBytes || *diskTotalBytes == 0) return std::nullopt;
  uint64_t total = *diskTotalBytes;
  // Free space above the total counts as an empty disk, giving 0 instead of a wrapped difference.
  return clamp01(static_cast<double>(total - std::min(*diskFreeBytes, total)) /
                 static_cast<double>(total));
}

QString SystemUsage::cpuLabel() const {
  if (!cpu) return kNotMeasured;
  // llround takes halves away from zero: 0.125 becomes 12.5 and shows as "13%".
  return QStringLiteral("%1%").arg(std::llround(*cpu * 100));
}

QString SystemUsage::memoryLabel() const {
  return QString::fromStdString(fmt::format("{:.1f} / {:.0f} GB",
                                            static_cast<double>(memoryUsedBytes) / capacity::GiB,
                                            static_cast<double>(memoryTotalBytes) / capacity::GiB));
}

QString SystemUsage::diskLabel() const {
  if (!diskFreeBytes) return kNotMeasured;
  return QStringLiteral("%1 GB free").arg(std::llround(static_cast<double>(*diskFreeBytes) / kGB));
}

namespace SystemProbe {

std::expected<CPUTicks, ProbeError> cpuTicks(const std::filesystem::path& procRoot) {
  auto text = readProcFile(procRoot, "stat");
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  while (!rest.empty()) {
    // The last line may lack its newline: nl is then npos, substr takes the whole remainder and
    // rest becomes empty, which ends the loop.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The fourth character tells the aggregate "cpu " from "cpu0"; the length test must come first
    // so that line[3] exists.
    if (line.size() < 4 || !line.starts_with("cpu") || (line[3] != ' ' && line[3] != '\t'))
      continue;
    auto ticks = parseCPULine(line);
    // A malformed aggregate line ends the search with an error instead of trying later lines.
    if (!ticks) return std::unexpected(readFailure("/proc/stat", ticks.error()));
    return *ticks;
  }
  return std::unexpected(readFailure("/proc/stat", "no cpu line"));
}

std::expected<MemoryBytes, ProbeError> memoryBytes(const std::filesystem::path& procRoot) {
  auto text = readProcFile(procRoot, "meminfo");
  if (!text) return std::unexpected(text.error());
  auto total = capacity::MeminfoBytes(*text, "MemTotal");
  if (!total) return std::unexpected(readFailure("/proc/meminfo", total.error().Text()));
  auto available = capacity::MeminfoBytes(*text, "MemAvailable");
  if (!available) return std::unexpected(readFailure("/proc/meminfo", available.error().Text()));
  return MemoryBytes{.total = *total, .available = *available};
}

std::expected<DiskSpace, ProbeError> startupDisk() {
  auto disk = capacity::System().Disk("/");
  if (!disk) return std::unexpected(ProbeError{QString::fromStdString(disk.error().Text())});
  return DiskSpace{.free = disk->FreeBytes, .total = disk->TotalBytes};
}

uint64_t physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which would turn into a huge number once cast to unsigned.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace SystemProbe

}  // namespace skeldrin::app
