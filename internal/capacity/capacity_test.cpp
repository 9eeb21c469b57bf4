/*
 * Checks the slot arithmetic and its message texts against tables of fixed inputs. The Plan table
 * builds hosts through a small helper and compares the counts, the limiting resource and the
 * warnings, so both wording and order are pinned. Smaller tables cover unit formatting and the
 * low-disk boundary, and the default budget is compared with literal byte counts. Hosts and
 * budgets are plain values, so the machine running the tests has no influence.
 */
#include "internal/capacity/capacity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace skeldrin::capacity {
namespace {

struct PlanCase {
  std::string name;
  Host host;
  Budget budget;
  // Expected counts per resource before the clamp, so a row can hold 0 here and still expect 1 in
  // maxSlots.
  int64_t memory, disk, cpu;
  int64_t maxSlots;
  std::string limitedBy;
  std::vector<std::string> warnings;
};

// Varies only the three figures Plan reads; the model, logical CPU count and disk total are fixed
// fillers.
Host host(uint64_t memory, uint64_t diskFree, int64_t perfCores) {
  return Host{.Model = "m",
              .MemoryBytes = memory,
              .CPUCores = 8,
              .PerformanceCores = perfCores,
              .DiskFreeBytes = diskFree,
              .DiskTotalBytes = 500 * GB};
}

TEST(Plan, Table) {
  const Budget def = DefaultBudget();
  const Budget zero{};
  // In the first row memory gives (16 - 4) / 4 = 3, disk (100 - 20) / 15 = 5 and cpu 8 / 2 = 4, so
  // memory limits at 3. In the row one byte short of a slot the counts are 0 although the warnings
  // print 8 GB and 35 GB, because the text is rounded and the division is not.
  const std::vector<PlanCase> cases = {
      {"memory limits", host(16 * GiB, 100 * GB, 8), def, 3, 5, 4, 3, "memory", {}},
      {"disk limits with its warning",
       host(8 * GiB, 30 * GB, 8),
       def,
       1,
       0,
       4,
       1,
       "disk",
       {"only 30 GB free disk (20 GB kept free, 15 GB per session); jobs may fail"}},
      {"memory and disk tie", host(12 * GiB, 50 * GB, 8), def, 2, 2, 4, 2, "memory", {}},
      {"memory and cpu tie", host(12 * GiB, 65 * GB, 4), def, 2, 3, 2, 2, "memory", {}},
      {"disk and cpu tie", host(16 * GiB, 50 * GB, 4), def, 3, 2, 2, 2, "disk", {}},
      {"cpu strictly smallest", host(64 * GiB, 500 * GB, 5), def, 15, 32, 2, 2, "cpu", {}},
      {"zero budget allows the cap everywhere",
       host(1 * GiB, 1 * GB, 1),
       zero,
       32,
       32,
       32,
       32,
       "memory",
       {}},
      {"counts are capped at 32",
       host(1024 * GiB, 10000 * GB, 128),
       def,
       32,
       32,
       32,
       32,
       "memory",
       {}},
      {"all zero: one slot and three warnings in order",
       host(0, 0, 0),
       def,
       0,
       0,
       0,
       1,
       "memory",
       {"only 0 GB RAM (4 GB kept for the system, 4 GB per session); jobs may run out of memory",
        "only 0 GB free disk (20 GB kept free, 15 GB per session); jobs may fail",
        "only 0 performance core(s) (2 per session); jobs will be slow"}},
      {"exactly the reserve allows none",
       host(4 * GiB, 20 * GB, 1),
       def,
       0,
       0,
       0,
       1,
       "memory",
       {"only 4 GB RAM (4 GB kept for the system, 4 GB per session); jobs may run out of memory",
        "only 20 GB free disk (20 GB kept free, 15 GB per session); jobs may fail",
        "only 1 performance core(s) (2 per session); jobs will be slow"}},
      {"one byte short of a slot rounds down",
       host(8 * GiB - 1, 35 * GB - 1, 3),
       def,
       0,
       0,
       1,
       1,
       "memory",
       {"only 8 GB RAM (4 GB kept for the system, 4 GB per session); jobs may run out of memory",
        "only 35 GB free disk (20 GB kept free, 15 GB per session); jobs may fail"}},
      {"negative cores count as none but print unchanged",
       host(16 * GiB, 100 * GB, -3),
       def,
       3,
       5,
       0,
       1,
       "cpu",
       {"only -3 performance core(s) (2 per session); jobs will be slow"}},
      {"negative cores per slot allow the cap",
       host(16 * GiB, 100 * GB, 0),
       Budget{.MemoryPerSlotBytes = 4 * GiB,
              .ReservedMemoryBytes = 4 * GiB,
              .DiskPerSlotBytes = 15 * GB,
              .ReservedDiskBytes = 20 * GB,
              .PerfCoresPerSlot = -1},
       3,
       5,
       32,
       3,
       "memory",
       {}},
      {"reserve larger than the host",
       host(2 * GiB, 100 * GB, 8),
       Budget{.MemoryPerSlotBytes = 1 * GiB,
              .ReservedMemoryBytes = 3 * GiB,
              .DiskPerSlotBytes = 0,
              .ReservedDiskBytes = 0,
              .PerfCoresPerSlot = 1},
       0,
       32,
       8,
       1,
       "memory",
       {"only 2 GB RAM (3 GB kept for the system, 1 GB per session); jobs may run out of memory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capacity got = Plan(c.host, c.budget);
    const std::map<std::string, int64_t> per{
        {"memory", c.memory}, {"disk", c.disk}, {"cpu", c.cpu}};
    // Comparing whole maps also fails on a missing or extra resource name.
    EXPECT_EQ(got.PerResource, per);
    EXPECT_EQ(got.MaxSlots, c.maxSlots);
    EXPECT_EQ(got.LimitedBy, c.limitedBy);
    EXPECT_EQ(got.Warnings, c.warnings);
  }
}

TEST(DefaultBudget, Values) {
  const Budget b = DefaultBudget();
  // Literals rather than GiB and GB, so that a change to those constants fails here too.
  EXPECT_EQ(b.MemoryPerSlotBytes, 4294967296u);
  EXPECT_EQ(b.ReservedMemoryBytes, 4294967296u);
  EXPECT_EQ(b.DiskPerSlotBytes, 15000000000u);
  EXPECT_EQ(b.ReservedDiskBytes, 20000000000u);
  EXPECT_EQ(b.PerfCoresPerSlot, 2);
}

TEST(FormatUnit, Table) {
  struct Case {
    uint64_t bytes, unit;
    std::string want;
  };
  // One decimal is kept and rounded: 20000000000 / 2^30 is about 18.63 and prints as 18.6, while
  // 34999999999 / 10^9 rounds to 35.0 and loses its ".0".
  const std::vector<Case> cases = {
      {17179869184, GiB, "16 GB"},
      {4500000000, GB, "4.5 GB"},
      {0, GB, "0 GB"},
      {0, GiB, "0 GB"},
      {34999999999, GB, "35 GB"},
      {999999999, GB, "1 GB"},
      {20000000000, GiB, "18.6 GB"},
      {1536 * 1024 * 1024, GiB, "1.5 GB"},
      {123456789012345, GB, "123456.8 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::formatUnit(c.bytes, c.unit), c.want) << c.bytes << " / " << c.unit;
  }
  EXPECT_EQ(FormatGB(4500000000), "4.5 GB");
  // Shows that the binary unit is used: divided by 10^9 the same bytes would print as 17.2 GB.
  EXPECT_EQ(FormatGiB(17179869184), "16 GB");
}

TEST(LowDisk, Boundary) {
  const Budget def = DefaultBudget();
  struct Case {
    uint64_t free;
    Budget budget;
    std::string want;
  };
  // The first two rows sit on either side of the 35 GB threshold. One byte below it the message
  // shows 35 GB for both figures, again through rounding. An empty budget needs 0 bytes, so even a
  // full disk gives no message.
  const std::vector<Case> cases = {
      {35 * GB, def, ""},
      {35 * GB - 1, def, "low disk space: 35 GB free, need 35 GB"},
      {100 * GB, def, ""},
      {0, def, "low disk space: 0 GB free, need 35 GB"},
      {12345678901, def, "low disk space: 12.3 GB free, need 35 GB"},
      {0, Budget{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowDisk(c.free, c.budget), c.want) << c.free;
  }
}

}  // namespace
}  // namespace skeldrin::capacity
