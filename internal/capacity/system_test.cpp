/*
 * Runs the System probe against small imitation /proc and /sys trees in temporary folders, then
 * against the real machine. A Topology describes a fixture, writeTree lays it out below a root,
 * and a System built on that root must report the expected cores, model and memory, or the
 * expected error text. Disk figures come from the real file system even in fixture runs, so they
 * are checked by bounds or against a direct statvfs call. The path walk behind the disk figures
 * has a table of its own.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/capacity/capacity.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::capacity {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

void writeFile(const fs::path& p, const std::string& text) {
  // An ofstream does not create folders, so the parents must exist before it opens the file.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// One logical CPU of a fixture topology.
struct CPU {
  // Not explicit, so a table row can write a CPU as {0, ""}.
  CPU(int id, std::string siblings, std::optional<int> capacity = std::nullopt)
      : id(id), siblings(std::move(siblings)), capacity(capacity) {}
  int id;
  std::string siblings;  // core_cpus_list; empty leaves the topology out
  // Unset writes no cpu_capacity file; a single online CPU without one makes bigCPUs give up on
  // the ratings.
  std::optional<int> capacity;
};

// Each setter assigns and then yields *this through the comma operator, so a row can chain calls
// on a temporary. The row copies the result before that temporary is destroyed.
struct Topology {
  Topology& Online(std::string v) { return online = std::move(v), *this; }
  Topology& CPUs(std::vector<CPU> v) { return cpus = std::move(v), *this; }
  Topology& CoreCPUs(std::string v) { return coreCPUs = std::move(v), *this; }
  Topology& Product(std::string v) { return productName = std::move(v), *this; }
  Topology& Meminfo(std::optional<std::string> v) { return meminfo = std::move(v), *this; }
  Topology& LegacySiblings() { return legacySiblings = true, *this; }

  // Empty writes no online file, which measureHost reports as an error.
  std::string online;
  std::vector<CPU> cpus;
  std::optional<std::string> coreCPUs;  // /sys/devices/cpu_core/cpus of an Intel hybrid
  std::optional<std::string> productName;
  // The default lets rows that are not about memory get past memTotal, which runs first.
  std::optional<std::string> meminfo = "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n";
  bool legacySiblings = false;  // only thread_siblings_list, as older kernels have it
};

// Writes only what the Topology sets, so an unset field becomes a file the probe cannot find.
// Nothing is removed, so each case needs a fresh root.
void writeTree(const fs::path& root, const Topology& t) {
  if (t.meminfo) writeFile(root / "proc/meminfo", *t.meminfo);
  const fs::path cpuDir = root / "sys/devices/system/cpu";
  fs::create_directories(cpuDir);
  if (!t.online.empty()) writeFile(cpuDir / "online", t.online + "\n");
  for (const CPU& c : t.cpus) {
    const fs::path dir = cpuDir / ("cpu" + std::to_string(c.id));
    fs::create_directories(dir);
    if (!c.siblings.empty()) {
      // Just one of the two names is written. With the legacy one, the read of core_cpus_list
      // fails and physicalCores has to fall back.
      writeFile(dir / "topology" / (t.legacySiblings ? "thread_siblings_list" : "core_cpus_list"),
                c.siblings + "\n");
      // core_id restarts in every Arm cluster, so it must not identify a core.
      writeFile(dir / "topology/core_id", std::to_string(c.id % 4) + "\n");
      // The package is the same for every CPU, so adding it to core_id does not tell cores apart
      // either: CPUs 0 and 4 both read as package 0, core 0.
      writeFile(dir / "topology/physical_package_id", "0\n");
    }
    if (c.capacity) writeFile(dir / "cpu_capacity", std::to_string(*c.capacity) + "\n");
  }
  if (t.coreCPUs) writeFile(root / "sys/devices/cpu_core/cpus", *t.coreCPUs + "\n");
  // Written as given, with no newline added, so a row can supply its own white space to test the
  // trimming.
  if (t.productName) writeFile(root / "sys/class/dmi/id/product_name", *t.productName);
}

// count CPUs from first, each its own core, all with the same capacity (or none).
std::vector<CPU> plainCPUs(int first, int count, std::optional<int> capacity = std::nullopt) {
  std::vector<CPU> out;
  for (int i = first; i < first + count; ++i)
    out.emplace_back(i, std::to_string(i), capacity);
  return out;
}

// Ids are kept as they are, so callers pass ranges that do not overlap; a repeated id would
// overwrite the files of the earlier CPU.
std::vector<CPU> concat(std::vector<std::vector<CPU>> parts) {
  std::vector<CPU> out;
  for (auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SMT pairs: CPU i and i+half share a core, as x86 numbers them.
std::vector<CPU> smtCPUs(int cores, std::optional<int> capacity = std::nullopt) {
  std::vector<CPU> out;
  for (int i = 0; i < 2 * cores; ++i) {
    // With 4 cores, CPUs 1 and 5 both get core 1 and list "1,5". physicalCores takes the lowest
    // CPU of that set, so the pair counts once.
    int core = i % cores;
    out.emplace_back(i, std::to_string(core) + "," + std::to_string(core + cores), capacity);
  }
  return out;
}

TEST(SystemHost, FixtureTopologies) {
  struct Case {
    std::string name;
    Topology topo;
    int64_t cores, perfCores;
    std::string model;
  };
  // Intel hybrid: 6 P-cores with SMT (CPUs 0-11), 8 E-cores (12-19).
  std::vector<CPU> intel;
  // Rounds down to the even CPU of each pair: 6 and 7 both list "6-7", so twelve CPUs make six
  // cores. The dash form also takes parseCPUList through its range branch.
  for (int i = 0; i < 12; ++i)
    intel.emplace_back(i, fmt::format("{}-{}", i - i % 2, i - i % 2 + 1));
  for (int i = 12; i < 20; ++i)
    intel.emplace_back(i, std::to_string(i));
  // Favoured P-cores rate a little higher and E-cores not far below; the P-core list decides.
  std::vector<CPU> intelRated = intel;
  // Ratings alone would give the wrong answer here: 840 * 5 = 4200 is not below 1024 * 4 = 4096,
  // so all 20 CPUs would count as big and the result would be 6 + 8 = 14 cores instead of 6.
  for (auto& c : intelRated)
    c.capacity = c.id < 4 ? 1024 : c.id < 12 ? 990 : 840;

  // A rating is big when five times it reaches 4096, four times the top rating of 1024. So 870
  // (4350) is big while 446 (2230) and 380 (1900) are not, and 960 (4800) leaves every CPU big,
  // which means not hybrid. In the row with "0-1,4-5" online, the pairs are 0 with 4 and 1 with 5,
  // giving four CPUs but two cores.
  const std::vector<Case> cases = {
      {"non-hybrid with SMT counts physical cores",
       Topology().Online("0-7").CPUs(smtCPUs(4)).Product("ThinkPad X1 Carbon\n"), 8, 4,
       "ThinkPad X1 Carbon"},
      {"older kernels name siblings thread_siblings_list",
       Topology().Online("0-7").CPUs(smtCPUs(4)).Product("Box").LegacySiblings(), 8, 4, "Box"},
      {"equal capacities are not hybrid",
       Topology().Online("0-7").CPUs(smtCPUs(4, 1024)).Product("Box"), 8, 4, "Box"},
      {"Intel hybrid counts the P-cores",
       Topology().Online("0-19").CPUs(intel).CoreCPUs("0-11").Product("NUC"), 20, 6, "NUC"},
      {"Intel hybrid counts its P-cores even where E-cores rate close to them",
       Topology().Online("0-19").CPUs(intelRated).CoreCPUs("0-11").Product("NUC"), 20, 6, "NUC"},
      {"Arm big.LITTLE counts the big cluster",
       Topology()
           .Online("0-7")
           .CPUs(concat({plainCPUs(0, 4, 446), plainCPUs(4, 4, 1024)}))
           .Product("Board"),
       8, 4, "Board"},
      {"Arm with prime, big and little cores counts prime and big",
       Topology()
           .Online("0-7")
           .CPUs(concat({plainCPUs(0, 4, 380), plainCPUs(4, 3, 870), plainCPUs(7, 1, 1024)}))
           .Product("Phone"),
       8, 4, "Phone"},
      {"Arm clusters without ratings restart core_id yet count every core",
       Topology().Online("0-7").CPUs(plainCPUs(0, 8)).Product("Board"), 8, 8, "Board"},
      {"small rating differences are not hybrid",
       Topology()
           .Online("0-3")
           .CPUs(concat({plainCPUs(0, 2, 1024), plainCPUs(2, 2, 960)}))
           .Product("Box"),
       4, 4, "Box"},
      {"a CPU without a rating makes the ratings unusable",
       Topology()
           .Online("0-3")
           .CPUs(concat({plainCPUs(0, 2, 1024), plainCPUs(2, 2)}))
           .Product("Box"),
       4, 4, "Box"},
      {"only online CPUs count", Topology().Online("0-1,4-5").CPUs(smtCPUs(4)).Product("Box"), 4, 2,
       "Box"},
      {"missing topology counts each CPU as a core",
       Topology()
           .Online("0-5")
           .CPUs({{0, ""}, {1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, ""}})
           .Product("Box"),
       6, 6, "Box"},
      {"missing product name is unknown", Topology().Online("0-7").CPUs(smtCPUs(4)), 8, 4,
       "unknown"},
      {"blank product name is unknown", Topology().Online("0-7").CPUs(smtCPUs(4)).Product(" \n"), 8,
       4, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture root and the data folder are separate because the disk is measured at a real
    // path, not below the root.
    TempDir root, data;
    writeTree(root.path(), c.topo);
    System probe(root.path());
    // The folder does not exist, so the disk step has to climb to its parent.
    auto host = probe.Host(data.path() / "not-yet");
    // Must be an ASSERT: the lines below dereference host. A failure ends the whole test, not just
    // this row.
    ASSERT_TRUE(host.has_value()) << host.error();
    EXPECT_EQ(host->Model, c.model);
    // The figure in the default Meminfo text, converted from kB; no row in this table replaces it.
    EXPECT_EQ(host->MemoryBytes, 16384000ull * 1024);
    EXPECT_EQ(host->CPUCores, c.cores);
    EXPECT_EQ(host->PerformanceCores, c.perfCores);
    EXPECT_GT(host->DiskTotalBytes, 0u);
    EXPECT_LE(host->DiskFreeBytes, host->DiskTotalBytes);
  }
}

TEST(SystemHost, Failures) {
  struct Case {
    std::string name;
    Topology topo;
    std::string dir;   // relative to the data folder; "-" for an empty directory
    std::string want;  // "{root}" stands for the fixture root
    // Whether ErrNotExist can still be recognised after the outer messages have been put in front.
    bool notExist;
  };
  // measureHost stops at its first failure, in the order memory, online list, disk. Each row
  // therefore keeps the earlier inputs valid to reach the step it is about; the last one needs a
  // complete fixture.
  const std::vector<Case> cases = {
      {"no meminfo", Topology().Online("0-1").CPUs(plainCPUs(0, 2)).Meminfo(std::nullopt), "d",
       "detect host resources: read /proc/meminfo: open {root}/proc/meminfo: no such file or "
       "directory",
       true},
      {"meminfo without MemTotal",
       Topology().Online("0-1").CPUs(plainCPUs(0, 2)).Meminfo("MemFree: 1 kB\n"), "d",
       "detect host resources: read /proc/meminfo: no MemTotal line", false},
      {"MemTotal in another unit",
       Topology().Online("0-1").CPUs(plainCPUs(0, 2)).Meminfo("MemTotal: 12 MB\n"), "d",
       "detect host resources: read /proc/meminfo: unexpected MemTotal line \"MemTotal: 12 MB\"",
       false},
      {"no online list", Topology().CPUs(plainCPUs(0, 2)), "d",
       "detect host resources: read /sys/devices/system/cpu/online: open "
       "{root}/sys/devices/system/cpu/online: no "
       "such file or directory",
       true},
      {"garbled online list", Topology().Online("0-x").CPUs(plainCPUs(0, 2)), "d",
       "detect host resources: read /sys/devices/system/cpu/online: invalid CPU list \"0-x\"",
       false},
      {"no directory", Topology().Online("0-1").CPUs(plainCPUs(0, 2)), "-",
       "detect host resources: measure free disk: no directory given", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, data;
    writeTree(root.path(), c.topo);
    // "-" is needed because joining an empty string to the data folder would still name that
    // existing folder, not an empty path.
    auto host = System(root.path()).Host(c.dir == "-" ? fs::path() : data.path() / c.dir);
    ASSERT_FALSE(host.has_value());
    std::string want = c.want;
    // The root is known only at run time. The first "{root}", six characters long, is replaced, so
    // a row may use it once.
    if (auto at = want.find("{root}"); at != std::string::npos)
      want.replace(at, 6, root.path().string());
    EXPECT_EQ(host.error().Text(), want);
    EXPECT_EQ(base::Is(host.error(), base::ErrNotExist), c.notExist);
  }
}

TEST(NearestExistingAncestor, Table) {
  TempDir tmp;
  const fs::path t = tmp.path();
  fs::create_directories(t / "a/b");
  writeFile(t / "file", "x");
  struct Case {
    fs::path dir;
    fs::path want;
  };
  // Dots and trailing slashes are resolved before the walk: "a/../x/./y" becomes "x/y", neither
  // part exists, and the result is t. An existing regular file is returned as it is. The relative
  // path is resolved against the current directory, which must not contain a folder of that name.
  const std::vector<Case> cases = {
      {t, t},
      {t / "a/b", t / "a/b"},
      {t / "a/b/c/d/e", t / "a/b"},
      {t / "x/y/", t},
      {t / "a/../x/./y", t},
      {t / "file", t / "file"},
      {"relative-that-does-not-exist/sub", fs::current_path()},
  };
  for (const auto& c : cases) {
    auto got = detail::nearestExistingAncestor(c.dir);
    ASSERT_TRUE(got.has_value()) << c.dir << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.dir;
  }

  auto empty = detail::nearestExistingAncestor("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "measure free disk: no directory given");

  // A path through a regular file is not a missing directory: the failure is reported as is.
  auto underFile = detail::nearestExistingAncestor(t / "file/sub");
  // Here stat fails with ENOTDIR, and the walk climbs only on ENOENT, so it stops instead of
  // returning the file.
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().Text(), "stat " + (t / "file/sub").string() + ": not a directory");
}

TEST(SystemDisk, MeasuresTheNearestExistingAncestor) {
  TempDir tmp;
  struct statvfs want {};
  // Taken on the folder the probe should climb to, to compare with its result below.
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &want), 0);
  System probe;
  auto disk = probe.Disk(tmp.path() / "data/not/yet/made");
  ASSERT_TRUE(disk.has_value()) << disk.error();
  // The total can be compared exactly, but free space may change between the two calls, so it is
  // only checked against the total.
  EXPECT_EQ(disk->TotalBytes, static_cast<uint64_t>(want.f_blocks) * want.f_frsize);
  EXPECT_LE(disk->FreeBytes, disk->TotalBytes);
  EXPECT_FALSE(fs::exists(tmp.path() / "data")) << "measuring must not create the directory";

  auto bad = probe.Disk("");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "measure free disk: no directory given");
}

TEST(SystemHost, RealMachine) {
  TempDir data;
  // The default root is "/", so this reads the real /proc and /sys and needs a Linux machine that
  // provides them.
  System probe;
  auto host = probe.Host(data.path() / "runners");
  ASSERT_TRUE(host.has_value()) << host.error();
  EXPECT_FALSE(host->Model.empty());
  EXPECT_GT(host->MemoryBytes, 0u);
  EXPECT_GE(host->CPUCores, 1);
  EXPECT_EQ(host->CPUCores, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(host->PerformanceCores, 1);
  // Each CPU adds at most one core to the set, so cores cannot outnumber online CPUs.
  EXPECT_LE(host->PerformanceCores, host->CPUCores);
  // Needs some free space on the file system that holds the temporary folder.
  EXPECT_GT(host->DiskFreeBytes, 0u);
  EXPECT_GE(host->DiskTotalBytes, host->DiskFreeBytes);

  // The plan over real figures always lands inside its bounds.
  Capacity plan = Plan(*host, DefaultBudget());
  EXPECT_GE(plan.MaxSlots, MinSlots);
  EXPECT_LE(plan.MaxSlots, MaxSlots);
}

}  // namespace
}  // namespace skeldrin::capacity
