/*
 * Checks the usage arithmetic, the labels and the probes, in three layers. Pure functions run over
 * tables of cases with hand-computed results. The parsers then read small fixture files through
 * procRoot, where both the figures and the exact error texts are compared. Last, the probes run
 * against the real machine and are held against /proc and df read independently. Since the machine
 * keeps changing, those tests bracket the independent reading between two probes or allow some
 * slack.
 */
#include "SkeldrinCore/host/probe.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {

// GoogleTest finds PrintTo by the argument's namespace, so this must stay in skeldrin::app and
// outside the unnamed namespace below; otherwise failures would print raw bytes.
void PrintTo(const CPUTicks& t, std::ostream* os) {
  *os << "{user " << t.user << ", system " << t.system << ", idle " << t.idle << ", nice " << t.nice
      << "}";
}

void PrintTo(const MemoryBytes& m, std::ostream* os) {
  *os << "{total " << m.total << ", available " << m.available << "}";
}

namespace {

constexpr uint64_t kGiBytes = uint64_t{1} << 30;
// Used to push the busy sum over 64 bits: kMax - 9 plus 20 wraps to 10, and plus 40 to 30. With
// idle going from 100 to 160 the totals are 110 and 190, so the share is still 20 / 80 = 0.25.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(CPUFraction, SharesAndCountersThatWentDown) {
  struct Case {
    const char* name;
    CPUTicks from, to;
    std::optional<double> want;
  };
  // The common starting point has 150 busy ticks and 800 idle. The first case adds 50 busy and 150
  // idle, hence 50 / 200; the second adds 10 nice and 30 idle, hence 10 / 40.
  const CPUTicks a{.user = 100, .system = 50, .idle = 800, .nice = 0};
  const Case cases[] = {
      {"busy share of the ticks between",
       a,
       {.user = 130, .system = 70, .idle = 950, .nice = 0},
       0.25},
      {"nice counts as busy", a, {.user = 100, .system = 50, .idle = 830, .nice = 10}, 0.25},
      {"no time passed", a, a, std::nullopt},
      {"idle went down while busy rose",
       a,
       {.user = 200, .system = 50, .idle = 799, .nice = 0},
       std::nullopt},
      {"busy went down while idle rose",
       a,
       {.user = 99, .system = 50, .idle = 900, .nice = 0},
       std::nullopt},
      {"only idle ticks", a, {.user = 100, .system = 50, .idle = 900, .nice = 0}, 0.0},
      {"only busy ticks", a, {.user = 150, .system = 50, .idle = 800, .nice = 0}, 1.0},
      // The sums wrap alike in both readings, so the differences still hold.
      {"sums wrapping in 64 bits",
       {.user = kMax - 9, .system = 20, .idle = 100, .nice = 0},
       {.user = kMax - 9, .system = 40, .idle = 160, .nice = 0},
       0.25},
  };
  // Exact comparison of doubles works here because the expected shares, 0, 0.25 and 1, have exact
  // binary forms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SystemUsage::cpuFraction(c.from, c.to), c.want);
  }
}

TEST(SystemUsageArithmetic, MemoryAndDiskFractions) {
  EXPECT_EQ(SystemUsage::memoryUsed({.total = 16 * kGiBytes, .available = 6 * kGiBytes}),
            10 * kGiBytes);
  // More available than total must give 0, not a number wrapped to nearly 2^64.
  EXPECT_EQ(SystemUsage::memoryUsed({.total = 4 * kGiBytes, .available = 5 * kGiBytes}), 0u);

  struct Case {
    const char* name;
    SystemUsage usage;
    double memory;
    std::optional<double> disk;
  };
  // The usage fields are, in order, CPU, memory used, memory total, disk free and disk total. In
  // the first case 100 of 500 are free, so the used share is 400 / 500 = 0.8. A missing or zero
  // disk total has no share at all, while a zero memory total gives 0.
  const Case cases[] = {
      {"half and a fifth", {std::nullopt, 8, 16, 100, 500}, 0.5, 0.8},
      {"memory total 0, disk total 0", {std::nullopt, 8, 0, 100, 0}, 0.0, std::nullopt},
      {"used above total, free above total", {std::nullopt, 20, 16, 600, 500}, 1.0, 0.0},
      {"no free figure", {std::nullopt, 0, 16, std::nullopt, 500}, 0.0, std::nullopt},
      {"no total figure", {std::nullopt, 0, 16, 100, std::nullopt}, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.usage.memoryFraction(), c.memory);
    EXPECT_EQ(c.usage.diskUsedFraction(), c.disk);
  }
}

TEST(SystemUsageLabels, Texts) {
  struct Case {
    SystemUsage usage;
    QString cpu, memory, disk;
  };
  // Disk gigabytes are decimal and memory is binary: 245.6 * 10^9 bytes show as 246 GB, and 13 *
  // 2^30 / 2 bytes as 6.5. In the last case 0.5 GB of disk rounds up to 1, but 24.5 GiB of memory
  // goes to the even 24. A free figure of 0 is a measurement and shows as "0 GB free", not as a
  // dash.
  const Case cases[] = {
      {{0.5, 13 * kGiBytes / 2, 16 * kGiBytes, 245'600'000'000, 500'000'000'000},
       "50%",
       "6.5 / 16 GB",
       "246 GB free"},
      {{1.0, 0, 0, std::nullopt, std::nullopt}, "100%", "0.0 / 0 GB", "\u2013"},
      {{std::nullopt, 3 * kGiBytes / 10, 8 * kGiBytes, 0, 0}, "\u2013", "0.3 / 8 GB", "0 GB free"},
      // CPU and disk halves round away from zero; memory rounds as printf does, an exact half
      // to even.
      {{0.125, 0, 24 * kGiBytes + kGiBytes / 2, 500'000'000, 1}, "13%", "0.0 / 24 GB", "1 GB free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memory.toStdString());
    EXPECT_EQ(c.usage.cpuLabel(), c.cpu);
    EXPECT_EQ(c.usage.memoryLabel(), c.memory);
    EXPECT_EQ(c.usage.diskLabel(), c.disk);
  }
}

TEST(SystemUsageLabels, DecimalPointWhateverTheLocale) {
  // A default-constructed QLocale copies the current default, which is kept here to be put back.
  QLocale before;
  // German writes a decimal comma, so a label formatted through the default locale would read
  // "6,5".
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  SystemUsage usage{std::nullopt, 13 * kGiBytes / 2, 16 * kGiBytes, std::nullopt, std::nullopt};
  QString label = usage.memoryLabel();
  // Restored before the check, so that the changed default does not outlast the one call it is
  // meant for.
  QLocale::setDefault(before);
  EXPECT_EQ(label, "6.5 / 16 GB");
}

// A /proc of fixture files.
class FakeProc {
 public:
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a probe opens it.
    std::ofstream(dir_ / name, std::ios::trunc) << text;
  }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_{"skeldrin-proc"};
};

// A probe's outcome against the figures or the error text wanted.
template <class T>
void expectOutcome(const std::expected<T, ProbeError>& got,
                   const std::expected<T, std::string>& want) {
  if (want) {
    // A failed ASSERT returns from this helper only, so the caller's loop goes on to its remaining
    // cases. It also keeps the next line from dereferencing a result that holds an error.
    ASSERT_TRUE(got) << got.error().description().toStdString();
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().description().toStdString(), want.error());
  }
}

TEST(SystemProbeFixtures, CPUTicksFromTheAggregateLine) {
  struct Case {
    const char* name;
    std::string stat;
    std::expected<CPUTicks, std::string> want;
  };
  // Follows the aggregate line in the first case, to show that per-CPU ticks are not added in, and
  // stands alone in a later one, where "cpu0" must not pass for the aggregate.
  const std::string perCPU = "cpu0 1 1 1 1 1 1 1 1 0 0\nintr 12345 0 0\nctxt 99\n";
  // In the first case system is 30 + 6 + 7 + 8 = 51 and idle 40 + 50 = 90, while the guest columns
  // 9 and 1 are left out. The "beyond 64 bits" figure is 2^64, one more than the largest value
  // that fits.
  const Case cases[] = {
      {"all ten columns", "cpu  10 20 30 40 50 6 7 8 9 1\n" + perCPU,
       CPUTicks{.user = 10, .system = 30 + 6 + 7 + 8, .idle = 40 + 50, .nice = 20}},
      {"columns of a later kernel ignored", "cpu 1 2 3 4 5 6 7 8 9 10 11 12\n",
       CPUTicks{.user = 1, .system = 3 + 6 + 7 + 8, .idle = 4 + 5, .nice = 2}},
      {"an old kernel's four columns", "cpu 1 2 3 4\n",
       CPUTicks{.user = 1, .system = 3, .idle = 4, .nice = 2}},
      {"the aggregate line after others", "intr 1\ncpu\t5 0 5 10\n",
       CPUTicks{.user = 5, .system = 5, .idle = 10, .nice = 0}},
      {"too few columns", "cpu  1 2 3\n",
       std::unexpected("read /proc/stat: cpu line \"cpu  1 2 3\" has 3 values, want at least 4")},
      {"garbage", "cpu  1 x 3 4\n",
       std::unexpected("read /proc/stat: unexpected cpu line \"cpu  1 x 3 4\"")},
      {"negative", "cpu  1 -2 3 4\n",
       std::unexpected("read /proc/stat: unexpected cpu line \"cpu  1 -2 3 4\"")},
      {"beyond 64 bits", "cpu  18446744073709551616 0 0 0\n",
       std::unexpected("read /proc/stat: unexpected cpu line \"cpu  18446744073709551616 0 0 0\"")},
      {"only per-CPU lines", perCPU, std::unexpected("read /proc/stat: no cpu line")},
      {"empty", "\n", std::unexpected("read /proc/stat: no cpu line")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no file is left over from the one before.
    FakeProc proc;
    proc.write("stat", c.stat);
    expectOutcome(SystemProbe::cpuTicks(proc.root()), c.want);
  }
}

TEST(SystemProbeFixtures, MemoryFromMeminfo) {
  struct Case {
    const char* name;
    std::string meminfo;
    std::expected<MemoryBytes, std::string> want;
  };
  // Figures in the file are in units of 1024 bytes despite the "kB". Either line missing is an
  // error of its own, and a missing MemAvailable is not replaced by MemFree.
  const Case cases[] = {
      {"total and available",
       "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n"
       "MemAvailable:    8192000 kB\nBuffers:          300000 kB\n",
       MemoryBytes{.total = 16384000ull * 1024, .available = 8192000ull * 1024}},
      {"no MemAvailable", "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n",
       std::unexpected("read /proc/meminfo: no MemAvailable line")},
      {"no MemTotal", "MemAvailable:    8192000 kB\n",
       std::unexpected("read /proc/meminfo: no MemTotal line")},
      {"garbage figure", "MemTotal: 16384000 kB\nMemAvailable: lots\n",
       std::unexpected("read /proc/meminfo: unexpected MemAvailable line \"MemAvailable: lots\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.write("meminfo", c.meminfo);
    expectOutcome(SystemProbe::memoryBytes(proc.root()), c.want);
  }
}

TEST(SystemProbeFixtures, MissingFilesNameWhatFailed) {
  // Nothing is written, so the directory exists but both files are missing. The message holds the
  // logical name and then the path actually opened.
  FakeProc proc;
  auto ticks = SystemProbe::cpuTicks(proc.root());
  ASSERT_FALSE(ticks);
  EXPECT_EQ(
      ticks.error().description().toStdString(),
      "read /proc/stat: open " + (proc.root() / "stat").string() + ": no such file or directory");
  auto memory = SystemProbe::memoryBytes(proc.root());
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().description().toStdString(), "read /proc/meminfo: open " +
                                                            (proc.root() / "meminfo").string() +
                                                            ": no such file or directory");
}

// The kernel's figures as this test reads them: the named /proc/meminfo lines in bytes.
uint64_t meminfoLine(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The colon in the match below keeps a key from matching a longer name that begins with it.
    // The scan starts just behind that colon, and %llu skips the padding before the number.
    unsigned long long kib = 0;
    if (line.starts_with(key + ":") &&
        std::sscanf(line.c_str() + key.size() + 1, "%llu kB", &kib) == 1)
      return kib * 1024;
  }
  ADD_FAILURE() << "no " << key << " in /proc/meminfo";
  // Reached after the failure is recorded; the 0 merely lets the caller finish its comparisons.
  return 0;
}

TEST(SystemProbeReal, MemoryAgreesWithMeminfo) {
  auto memory = SystemProbe::memoryBytes();
  ASSERT_TRUE(memory) << memory.error().description().toStdString();
  uint64_t total = meminfoLine("MemTotal");
  EXPECT_EQ(memory->total, total);
  // Two separate routes to the same number: sysconf's page count times page size, and the MemTotal
  // line. They must agree to the byte, because the total does not move between the readings. The
  // available figure does move, so it is allowed 512 MiB either way.
  EXPECT_EQ(SystemProbe::physicalMemory(), total);
  // Other programs allocate meanwhile.
  EXPECT_NEAR(static_cast<double>(memory->available),
              static_cast<double>(meminfoLine("MemAvailable")), 512.0 * (1 << 20));
  EXPECT_GT(memory->available, 0u);
  EXPECT_LE(memory->available, memory->total);
}

TEST(SystemProbeReal, StartupDiskAgreesWithDf) {
  // One probe on each side of df gives a range in which its free figure should fall.
  auto before = SystemProbe::startupDisk();
  auto df = testsupport::process::Run("/usr/bin/df", {"-B1", "--output=size,avail", "/"});
  auto after = SystemProbe::startupDisk();
  // error() may be called only on a result without a value, so the message picks after when before
  // succeeded.
  ASSERT_TRUE(before && after) << (before ? after : before).error().description().toStdString();
  ASSERT_EQ(df.code, 0) << df.err;
  // "   1B-blocks       Avail\n270553174016 70241337344\n"
  std::istringstream out(df.out);
  std::string heading1, heading2;
  uint64_t size = 0, avail = 0;
  // Skips the two column headings, then reads the figures, which -B1 makes plain bytes.
  ASSERT_TRUE(out >> heading1 >> heading2 >> size >> avail) << df.out;
  EXPECT_EQ(before->total, size);
  EXPECT_EQ(after->total, size);
  // Others write to the disk meanwhile: df's figure lies between the probe's two, give or take.
  constexpr uint64_t slack = 64 << 20;
  // The slack is added to avail instead of being taken from the minimum, since an unsigned
  // subtraction would wrap on a nearly full disk. The range takes min and max because free space
  // can go either way between the probes.
  EXPECT_GE(avail + slack, std::min(before->free, after->free));
  EXPECT_LE(avail, std::max(before->free, after->free) + slack);
}

TEST(SystemProbeReal, CPUTicksAgreeWithProcStat) {
  auto before = SystemProbe::cpuTicks();
  std::ifstream in("/proc/stat");
  std::string label;
  uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
  // Reads the columns in the kernel's order and stops after steal; the guest columns are not
  // needed.
  ASSERT_TRUE(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal);
  ASSERT_EQ(label, "cpu");
  auto after = SystemProbe::cpuTicks();
  ASSERT_TRUE(before && after) << (before ? after : before).error().description().toStdString();
  // Each counter only grows, so the file read in between lies between the probe's readings.
  const struct {
    // Each row folds the raw columns as the probe does, so irq, softirq and steal go to system and
    // iowait to idle.
    const char* name;
    uint64_t before, file, after;
  } counters[] = {
      {"user", before->user, user, after->user},
      {"nice", before->nice, nice, after->nice},
      {"system", before->system, system + irq + softirq + steal, after->system},
      {"idle", before->idle, idle + iowait, after->idle},
  };
  for (const auto& c : counters) {
    EXPECT_LE(c.before, c.file) << c.name;
    EXPECT_LE(c.file, c.after) << c.name;
  }
  // Rules out a probe that returns zeros throughout, which the comparisons above might not make
  // plain.
  EXPECT_GT(after->user + after->system + after->nice, 0u);
}

}  // namespace
}  // namespace skeldrin::app
