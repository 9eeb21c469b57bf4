/*
 * Checks how a capacity plan moves from JSON to the runner choice a view offers. The
 * CapacityDecode tests feed literal documents, and one real run of the command, through
 * Capacity::decode, and the encode test sends records out and back in. The RunnerCapacity tests
 * then cover the second half: resolve picks between the daemon's plan and the local estimate, and
 * the estimate rests on installed memory read from a meminfo file. Most tests are tables of cases,
 * each with a trace that names the failing row. The tests share no state, so they can run in any
 * order.
 */
#include "SkeldrinCore/status/capacity.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <vector>

#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

// Shifting a quint64 keeps the products below in unsigned 64-bit arithmetic, so 64 * GiB does not
// overflow an int.
constexpr quint64 GiB = quint64{1} << 30;

// Runs the lazy options() view to its end and keeps the values, so a test can compare the whole
// sequence, its order included, with a plain vector.
std::vector<qint64> choices(const RunnerCapacity& c) {
  std::vector<qint64> out;
  for (qint64 n : c.options())
    out.push_back(n);
  return out;
}

// A missing field and a null one both leave the default, and an empty limitedBy counts as no
// reason. An empty host object is different from an absent one: it yields a host whose three byte
// counts are 0, not nullopt.
TEST(CapacityDecode, Defaults) {
  struct Case {
    const char* body;
    Capacity want;
  };
  const Case cases[] = {
      {R"({"maxSlots":4,"limitedBy":""})", Capacity{.maxSlots = 4}},
      {R"({"warnings":null})", Capacity{}},
      {R"({"maxSlots":null,"limitedBy":null,"host":null,"configuredSlots":null,
           "effectiveSlots":null,"warnings":null})",
       Capacity{}},
      {R"({"host":{}})", Capacity{.host = CapacityHost{0, 0, 0}}},
      // The status block: budget, perResource, overcommit and the host's model and cores are
      // the daemon's alone.
      {R"({"host":{"model":"ThinkStation P3","memoryBytes":68719476736,"cpuCores":16,
                   "performanceCores":8,"diskFreeBytes":400000000000,
                   "diskTotalBytes":1000000000000},
           "budget":{"memoryPerSlotBytes":8589934592},"maxSlots":6,"limitedBy":"memory",
           "perResource":{"cpu":8,"disk":40,"memory":6},"configuredSlots":8,
           "effectiveSlots":6,"overcommit":false,"warnings":["2 slots parked"]})",
       Capacity{.maxSlots = 6,
                .limitedBy = "memory",
                .host = CapacityHost{68719476736, 400000000000, 1000000000000},
                .configuredSlots = 8,
                .effectiveSlots = 6,
                .warnings = {"2 slots parked"}}},
      // Byte counts beyond the signed range stay exact.
      {R"({"host":{"memoryBytes":18446744073709551615}})",
       Capacity{.host = CapacityHost{18446744073709551615ull, 0, 0}}},
      // A negative plan is taken as sent; only the snapshot drops it.
      {R"({"maxSlots":-2})", Capacity{.maxSlots = -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Capacity::decode(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().description().toStdString();
    EXPECT_EQ(*got, c.want);
  }
}

// One bad field fails the record even when others are good: maxSlots 2 is lost along with a host
// whose diskFreeBytes is -1. The description ends with the path to the value, with array positions
// counted from 0, so the second warning is warnings.[1].
TEST(CapacityDecode, WrongTypesFailTheWholeRecord) {
  struct Case {
    const char* body;
    DecodeError::Kind kind;
    const char* description;
  };
  const Case cases[] = {
      {R"({"maxSlots":"4"})", DecodeError::Kind::typeMismatch,
       "expected a 64-bit integer but found a string at maxSlots"},
      {R"({"maxSlots":2,"host":{"diskFreeBytes":-1}})", DecodeError::Kind::typeMismatch,
       "expected an unsigned 64-bit integer but found the number -1 at host.diskFreeBytes"},
      {R"({"warnings":["a",{}]})", DecodeError::Kind::typeMismatch,
       "expected a string but found an object at warnings.[1]"},
      {R"({"effectiveSlots":true})", DecodeError::Kind::typeMismatch,
       "expected a 64-bit integer but found a boolean at effectiveSlots"},
      {"[1]", DecodeError::Kind::notObject, "expected an object but found an array"},
      {"maxSlots: 4", DecodeError::Kind::notJSON, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Capacity::decode(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    // The row for text that is not JSON has no expected description, so only its kind is compared.
    if (c.description) {
      EXPECT_EQ(got.error().description(), c.description);
    }
  }
}

TEST(CapacityDecode, CapacityCommandOutputOfTheRealDaemon) {
  // The command's own top-level memoryBytes and diskFreeBytes are not the host record.
  testsupport::TempDir home("skeldrin-capacity");
  // HOME points into the temporary directory, which keeps the command away from the home of the
  // user who runs the test.
  auto out = testsupport::process::Run(
      SKELDRIN_BINARY, {"capacity", "--json"},
      {.env = {"HOME=" + home.path().string(), "SKELDRIN_ISOLATED_STORE=1"}});
  ASSERT_EQ(out.code, 0) << out.err;
  // Parsed a second time by Qt alone, so the expected values come from the same output without
  // passing through Capacity::decode.
  auto raw = QJsonDocument::fromJson(QByteArray::fromStdString(out.out)).object();
  ASSERT_TRUE(raw.contains("memoryBytes")) << out.out;
  ASSERT_TRUE(raw.contains("diskFreeBytes")) << out.out;

  auto got = Capacity::decode(QByteArray::fromStdString(out.out));
  ASSERT_TRUE(got.has_value()) << got.error().description().toStdString();
  EXPECT_EQ(got->maxSlots, raw.value("maxSlots").toInteger());
  EXPECT_GE(got->maxSlots, 1);
  // This also requires a reason to be present: decode turns an empty limitedBy into nullopt, which
  // would not equal the empty string.
  EXPECT_EQ(got->limitedBy, raw.value("limitedBy").toString());
  EXPECT_EQ(got->host, std::nullopt);
  EXPECT_EQ(got->configuredSlots, std::nullopt);
  EXPECT_EQ(got->effectiveSlots, std::nullopt);
  EXPECT_EQ(qsizetype(got->warnings.size()), raw.value("warnings").toArray().size());
}

// Writing a record and reading it back must give an equal one, both with all the optional fields
// set and with none.
TEST(CapacityEncode, WritesOptionalFieldsOnlyWhenPresentAndReadsBack) {
  const Capacity bare{.maxSlots = 3};
  const QJsonObject bareJSON = bare.encode();
  // QJsonObject lists its keys in sorted order, so the expected lists here and below are
  // alphabetical and not in order of declaration.
  EXPECT_EQ(bareJSON.keys(), (QStringList{"maxSlots", "warnings"}));
  EXPECT_EQ(bareJSON.value("warnings"), QJsonArray());

  // The disk total is the largest signed 64-bit value, which a detour through a double would round
  // up to 2^63, so equality after the round trip shows that the integer stays exact.
  const Capacity full{.maxSlots = 5,
                      .limitedBy = "disk",
                      .host = CapacityHost{34359738368, 1, 9223372036854775807ull},
                      .configuredSlots = 7,
                      .effectiveSlots = 5,
                      .warnings = {"low disk", "parked"}};
  for (const Capacity& c : {bare, full}) {
    auto back = Capacity::decode(QJsonDocument(c.encode()).toJson());
    ASSERT_TRUE(back.has_value()) << back.error().description().toStdString();
    EXPECT_EQ(*back, c);
  }
  EXPECT_EQ(full.host->encode().keys(),
            (QStringList{"diskFreeBytes", "diskTotalBytes", "memoryBytes"}));
}

// The source is chosen first and the bounds come after it. A plan of 40 under a cap of 32 gives 32
// and keeps its reason, while a plan of 0 with 24 GiB falls back to the estimate of 5 and reports
// memory. The floor of 1 is applied last, so a cap of 0 or -5 still leaves one runner.
TEST(RunnerCapacity, Resolve) {
  struct Case {
    const char* name;
    std::optional<Capacity> daemon;
    quint64 memory;
    qint64 hardCap;
    RunnerCapacity want;
  };
  const Case cases[] = {
      {"plan above the cap", Capacity{.maxSlots = 40, .limitedBy = "disk"}, 64 * GiB, 32,
       RunnerCapacity(32, "disk", false)},
      {"plan without a reason", Capacity{.maxSlots = 5}, 64 * GiB, 32,
       RunnerCapacity(5, std::nullopt, false)},
      {"plan of one", Capacity{.maxSlots = 1, .limitedBy = "cpu"}, 0, 32,
       RunnerCapacity(1, "cpu", false)},
      {"plan of zero is no plan", Capacity{.maxSlots = 0, .limitedBy = "disk"}, 24 * GiB, 32,
       RunnerCapacity(5, "memory", true)},
      {"negative plan is no plan", Capacity{.maxSlots = -3}, 16 * GiB, 32,
       RunnerCapacity(3, "memory", true)},
      {"no plan", std::nullopt, 64 * GiB, 32, RunnerCapacity(8, "memory", true)},
      {"no plan, estimate above the cap", std::nullopt, 64 * GiB, 4,
       RunnerCapacity(4, "memory", true)},
      {"no plan, no memory measured", std::nullopt, 0, 32, RunnerCapacity(1, "memory", true)},
      {"cap of zero with a plan", Capacity{.maxSlots = 6}, 0, 0,
       RunnerCapacity(1, std::nullopt, false)},
      {"negative cap without a plan", std::nullopt, 64 * GiB, -5,
       RunnerCapacity(1, "memory", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerCapacity got = RunnerCapacity::resolve(c.daemon, c.memory, c.hardCap);
    // Compared field by field instead of with ==, so a failure shows which of the three values is
    // off.
    EXPECT_EQ(got.maxSlots(), c.want.maxSlots());
    EXPECT_EQ(got.limitedBy(), c.want.limitedBy());
    EXPECT_EQ(got.isEstimate(), c.want.isEstimate());
  }
}

// The rows sit on both sides of each step: 12 GiB less one byte gives 1, and 12 GiB gives (12 - 4)
// / 4 = 2. With 0 bytes, an unguarded unsigned subtraction of the first 4 GiB would wrap to a huge
// number, and the result must still be 1. From 36 GiB on, the cap of 8 holds, up to the largest
// quint64.
TEST(RunnerCapacity, LocalEstimate) {
  const std::pair<quint64, qint64> cases[] = {
      {0, 1},        {8 * GiB - 1, 1}, {8 * GiB, 1},      {12 * GiB - 1, 1},
      {12 * GiB, 2}, {16 * GiB, 3},    {20 * GiB - 1, 3}, {24 * GiB, 5},
      {32 * GiB, 7}, {36 * GiB, 8},    {64 * GiB, 8},     {~quint64{0}, 8},
  };
  for (auto [memory, want] : cases) {
    EXPECT_EQ(RunnerCapacity::localEstimate(memory), want) << memory;
  }
}

// A stored maximum is at least 1, so the choices are never empty. The recommendation works on that
// stored value: 0 becomes 1 and recommends 1, while 9 recommends 5.
TEST(RunnerCapacity, BoundsChoicesAndLabels) {
  const RunnerCapacity zero(0, std::nullopt, false);
  EXPECT_EQ(zero.maxSlots(), 1);
  EXPECT_EQ(choices(zero), std::vector<qint64>{1});
  EXPECT_EQ(RunnerCapacity(-7, std::nullopt, true).maxSlots(), 1);
  const RunnerCapacity five(5, "cpu", false);
  EXPECT_EQ(choices(five), (std::vector<qint64>{1, 2, 3, 4, 5}));

  const std::pair<qint64, qint64> recommended[] = {{0, 1}, {1, 1}, {2, 1},  {3, 2},
                                                   {8, 4}, {9, 5}, {32, 16}};
  for (auto [max, want] : recommended) {
    EXPECT_EQ(RunnerCapacity(max, std::nullopt, false).recommended(), want) << max;
  }

  EXPECT_EQ(RunnerCapacity::label(1), "1 runner");
  EXPECT_EQ(RunnerCapacity::label(2), "2 runners");
  // Only exactly 1 takes the singular, and label does not clamp its count as the constructor does.
  EXPECT_EQ(RunnerCapacity::label(0), "0 runners");
  EXPECT_EQ(RunnerCapacity::label(-1), "-1 runners");
  EXPECT_EQ(RunnerCapacity::label(32), "32 runners");
}

// Half way between 7 and 8 GiB is 7.5 * 1048576 = 7864320 kB, which rounds up, and one kB less
// rounds down. A readable but small total gives 0, which is not the same as nullopt for a line
// that is absent or malformed.
TEST(RunnerCapacity, PhysicalMemoryIsMemTotalRoundedToTheNearestGiB) {
  struct Case {
    const char* name;
    const char* meminfo;
    std::optional<quint64> want;
  };
  const Case cases[] = {
      // A 16 GB machine: the kernel keeps back about half a GiB.
      {"16 GB machine", "MemTotal:       16314588 kB\nMemFree:         1000000 kB\n", 16 * GiB},
      {"8 GB machine", "MemFree: 5 kB\nMemTotal:        7990000 kB\n", 8 * GiB},
      {"exactly half way rounds up", "MemTotal: 7864320 kB\n", 8 * GiB},
      {"just below half way", "MemTotal: 7864319 kB\n", 7 * GiB},
      {"less than half a GiB", "MemTotal: 400000 kB\n", 0},
      {"no MemTotal line", "MemFree: 1000 kB\n", std::nullopt},
      {"another unit", "MemTotal: 12 MB\n", std::nullopt},
      {"not a number", "MemTotal: lots kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunnerCapacity::physicalMemoryFromMeminfo(c.meminfo), c.want);
  }
  // Rounding is what keeps such a machine at its 16 GiB estimate: the raw figure gives 2.
  const quint64 raw = 16314588ull * 1024;
  // The raw figure is about 15.56 GiB, and (15.56 - 4) / 4 is cut down to 2. Rounded to 16 GiB
  // first, it gives 3.
  EXPECT_EQ(RunnerCapacity::localEstimate(raw), 2);
  EXPECT_EQ(RunnerCapacity::localEstimate(
                *RunnerCapacity::physicalMemoryFromMeminfo("MemTotal: 16314588 kB\n")),
            3);
}

TEST(RunnerCapacity, PhysicalMemoryReadsTheMeminfoFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile file(dir.filePath("meminfo"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("MemTotal:       32600000 kB\n");
  // Closing flushes the buffered text to disk; without it the read by name below could find an
  // empty file.
  file.close();
  // 32600000 / 1048576 is about 31.09, hence 31 GiB.
  EXPECT_EQ(RunnerCapacity::physicalMemory(file.fileName()), 31 * GiB);
  // A missing file gives 0, since this overload has no optional to return.
  EXPECT_EQ(RunnerCapacity::physicalMemory(dir.filePath("missing")), 0u);

  // This machine's own figure: whole GiB, and some of them.
  const quint64 here = RunnerCapacity::physicalMemory();
  EXPECT_GT(here, 0u);
  EXPECT_EQ(here % GiB, 0u);
}

}  // namespace
}  // namespace skeldrin::app
