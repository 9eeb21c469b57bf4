/*
 * Plain value types for planning slots: what the host measures, what a slot and the system are
 * granted, and what a plan concludes.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace skeldrin::capacity {

// The measured machine.
struct Host {
  std::string Model;
  uint64_t MemoryBytes = 0;
  int64_t CPUCores = 0;
  int64_t PerformanceCores = 0;
  uint64_t DiskFreeBytes = 0;
  uint64_t DiskTotalBytes = 0;
  // Compares member by member, so a field added later joins the comparison by itself.
  bool operator==(const Host&) const = default;
};

// What one slot and the system are granted.
struct Budget {
  uint64_t MemoryPerSlotBytes = 0;
  uint64_t ReservedMemoryBytes = 0;
  uint64_t DiskPerSlotBytes = 0;
  uint64_t ReservedDiskBytes = 0;
  int64_t PerfCoresPerSlot = 0;
  bool operator==(const Budget&) const = default;
};

struct Disk {
  uint64_t FreeBytes = 0;
  uint64_t TotalBytes = 0;
  bool operator==(const Disk&) const = default;
};

// The result of a plan.
struct Capacity {
  int64_t MaxSlots = 0;
  std::string LimitedBy;
  // An ordered map, so iterating it gives the resource names in sorted order.
  std::map<std::string, int64_t> PerResource;
  std::vector<std::string> Warnings;
  bool operator==(const Capacity&) const = default;
};

}  // namespace skeldrin::capacity
