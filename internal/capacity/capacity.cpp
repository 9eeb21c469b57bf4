/*
 * Turns measured host figures and a per-slot budget into a slot count. Plan works out separate
 * counts for memory, disk and CPU, takes the smallest as the limit, and adds a warning for each
 * count that is zero. It is arithmetic on the arguments alone, with no I/O or shared state. Byte
 * figures in the warnings and in LowDisk are turned into text by detail::formatUnit.
 */
#include "internal/capacity/capacity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace skeldrin::capacity {

namespace {

// A zero perSlot means the resource sets no limit, whatever the reserve. The reserve check must
// come before the subtraction, which would wrap around in unsigned arithmetic. With 16 GiB, 4 GiB
// kept and 4 GiB per slot, (16 - 4) / 4 gives 3.
int64_t fit(uint64_t have, uint64_t reserve, uint64_t perSlot) {
  if (perSlot == 0) return MaxSlots;
  if (have <= reserve) return 0;
  return static_cast<int64_t>(std::min<uint64_t>((have - reserve) / perSlot, MaxSlots));
}

int64_t fitCores(int64_t cores, int64_t perSlot) {
  perSlot = std::max<int64_t>(perSlot, 0);
  cores = std::max<int64_t>(cores, 0);
  if (perSlot == 0) return MaxSlots;
  if (cores == 0) return 0;
  return std::min<int64_t>(cores / perSlot, MaxSlots);
}

}  // namespace

Capacity Plan(const Host& host, const Budget& budget) {
  const int64_t memory =
      fit(host.MemoryBytes, budget.ReservedMemoryBytes, budget.MemoryPerSlotBytes);
  const int64_t disk = fit(host.DiskFreeBytes, budget.ReservedDiskBytes, budget.DiskPerSlotBytes);
  const int64_t cpu = fitCores(host.PerformanceCores, budget.PerfCoresPerSlot);

  Capacity c;
  c.PerResource = {{"memory", memory}, {"disk", disk}, {"cpu", cpu}};

  // On a tie the earlier resource in this order is named.
  const std::array<std::pair<std::string_view, int64_t>, 3> order{{
      {"memory", memory},
      {"disk", disk},
      {"cpu", cpu},
  }};
  auto limit = order[0];
  for (const auto& r : order) {
    if (r.second < limit.second) limit = r;
  }
  c.LimitedBy = std::string(limit.first);
  // A count of 0 is raised to one slot here; PerResource and the warnings still show the shortage.
  c.MaxSlots = std::clamp(limit.second, MinSlots, MaxSlots);

  if (memory == 0) {
    c.Warnings.push_back(fmt::format(
        "only {} RAM ({} kept for the system, {} per session); jobs may run out of memory",
        FormatGiB(host.MemoryBytes), FormatGiB(budget.ReservedMemoryBytes),
        FormatGiB(budget.MemoryPerSlotBytes)));
  }
  if (disk == 0) {
    c.Warnings.push_back(
        fmt::format("only {} free disk ({} kept free, {} per session); jobs may fail",
                    FormatGB(host.DiskFreeBytes), FormatGB(budget.ReservedDiskBytes),
                    FormatGB(budget.DiskPerSlotBytes)));
  }
  if (cpu == 0) {
    c.Warnings.push_back(
        fmt::format("only {} performance core(s) ({} per session); jobs will be slow",
                    host.PerformanceCores, budget.PerfCoresPerSlot));
  }
  return c;
}

bool NeedsOvercommit(int64_t size, int64_t maxSlots) {
  return size > maxSlots;
}

std::string LowDisk(uint64_t free, const Budget& budget) {
  // With the default budget this is 20 GB + 15 GB = 35 GB, and exactly that much free is enough.
  const uint64_t need = budget.ReservedDiskBytes + budget.DiskPerSlotBytes;
  if (free >= need) return {};
  return fmt::format("low disk space: {} free, need {}", FormatGB(free), FormatGB(need));
}

std::string FormatGB(uint64_t bytes) {
  return detail::formatUnit(bytes, GB);
}
std::string FormatGiB(uint64_t bytes) {
  return detail::formatUnit(bytes, GiB);
}

Budget DefaultBudget() {
  return Budget{
      .MemoryPerSlotBytes = 4 * GiB,
      .ReservedMemoryBytes = 4 * GiB,
      .DiskPerSlotBytes = 15 * GB,
      .ReservedDiskBytes = 20 * GB,
      .PerfCoresPerSlot = 2,
  };
}

namespace detail {

std::string formatUnit(uint64_t bytes, uint64_t unit) {
  std::string s = fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(unit));
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " GB";
}

}  // namespace detail

}  // namespace skeldrin::capacity
