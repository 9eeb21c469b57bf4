#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/capacity/types.h"

namespace skeldrin::capacity {

inline constexpr uint64_t GiB = uint64_t{1} << 30;
inline constexpr uint64_t GB = 1'000'000'000;
inline constexpr int64_t MinSlots = 1;
inline constexpr int64_t MaxSlots = 32;

// How many slots the host holds against the budget, which resource limits it, and a warning for
// every resource that allows none.
Capacity Plan(const Host& host, const Budget& budget);

// Whether running size slots on a computer whose plan holds maxSlots takes an overcommit: setup
// refuses such a size without one, and the app asks for one when it sets up such a size.
bool NeedsOvercommit(int64_t size, int64_t maxSlots);

// A message when free is below what the reserve plus one more slot needs; empty otherwise.
std::string LowDisk(uint64_t free, const Budget& budget);

std::string FormatGB(uint64_t bytes);
std::string FormatGiB(uint64_t bytes);

// The figure of one /proc/meminfo line ("MemTotal:       24682156 kB") in bytes; text is the
// whole file. The app's memory meter reads the same file.
base::Result<uint64_t> MeminfoBytes(std::string_view text, std::string_view key);

// 4 GiB per slot and 4 GiB kept, 15 GB disk per slot and 20 GB kept, 2 performance cores per slot.
Budget DefaultBudget();

// Measures the machine. The directory is where runners will live; it need not exist yet.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual base::Result<capacity::Disk> Disk(const std::filesystem::path& dir) = 0;
  virtual base::Result<capacity::Host> Host(const std::filesystem::path& dir) = 0;
};

// The real probe: memory from /proc/meminfo, cores from the online CPU list and topology in /sys,
// the model from DMI, disk from statvfs. /proc and /sys are read below root, so tests can feed
// fixture trees; disk figures always come from the real path.
class System : public Probe {
 public:
  System() = default;
  explicit System(std::filesystem::path root) : root_(std::move(root)) {}

  base::Result<capacity::Disk> Disk(const std::filesystem::path& dir) override;
  base::Result<capacity::Host> Host(const std::filesystem::path& dir) override;

 private:
  std::filesystem::path root_ = "/";
};

namespace detail {

// bytes / unit with one decimal, a trailing ".0" dropped, and " GB" after it for either unit.
std::string formatUnit(uint64_t bytes, uint64_t unit);

// The directory itself when it exists, else its closest existing parent, after making it absolute.
base::Result<std::filesystem::path> nearestExistingAncestor(const std::filesystem::path& dir);

}  // namespace detail

}  // namespace skeldrin::capacity
