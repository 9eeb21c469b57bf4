/*
 * Drives the sampler by hand and compares each published reading with worked figures. A test puts
 * answers into the fake probes and starts the sampler, which takes its first sample inside
 * start(); it then changes the answers and fires the fake timer, so one fire is one more sample
 * with no real waiting. The last tests drop the fakes step by step: the CPU probe over a written
 * stat file, the real timer on the event loop, then the whole sampler on the computer running the
 * test.
 */
#include "SkeldrinCore/host/sampler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp/temp.h"

namespace skeldrin::app {

// Lets GoogleTest print a reading when a check fails. It stands outside the unnamed namespace
// because GoogleTest finds it by argument-dependent lookup in the namespace of SystemUsage.
void PrintTo(const SystemUsage& u, std::ostream* os) {
  *os << "{cpu " << testing::PrintToString(u.cpu) << ", memory " << u.memoryUsedBytes << "/"
      << u.memoryTotalBytes << ", disk " << testing::PrintToString(u.diskFreeBytes) << "/"
      << testing::PrintToString(u.diskTotalBytes) << "}";
}

namespace {

using namespace std::chrono_literals;

// The fake memory probe reports a total of 16, so a reading that shows this figure took its total
// from the constructor and not from the probe.
constexpr uint64_t kMemoryTotal = 32ull << 30;

// Holds the one pending wait until the test fires it.
class FakeTimer : public PauseTimer {
 public:
  void wait(std::chrono::milliseconds after, std::function<void()> done) override {
    lastWait = after;
    pending = std::move(done);
  }
  void cancel() override { pending = nullptr; }

  // Ends the pending wait; false when there was none.
  bool fire() {
    // The slot is emptied before the call because the sample run by done asks for the next wait;
    // emptying it afterwards would drop that wait and end the run after one fire.
    auto done = std::exchange(pending, nullptr);
    if (!done) return false;
    done();
    return true;
  }

  std::function<void()> pending;
  std::chrono::milliseconds lastWait{-1};
};

ProbeError probeFailure(const char* text) {
  return ProbeError{QString::fromUtf8(text)};
}

// Probes that answer what the test put in, counting their calls.
struct FakeProbes {
  std::expected<CPUTicks, ProbeError> cpu = CPUTicks{};
  std::expected<MemoryBytes, ProbeError> memory = MemoryBytes{.total = 16, .available = 6};
  std::expected<DiskSpace, ProbeError> disk = DiskSpace{.free = 100, .total = 500};
  int cpuCalls = 0, memoryCalls = 0, diskCalls = 0;

  // The lambdas hold this and read the fields when called, so a test changes the next sample by
  // assigning a field. The object must stay where it is and outlive the sampler's last sample.
  UsageProbes probes() {
    return {
        .cpu =
            [this] {
              ++cpuCalls;
              return cpu;
            },
        .memory =
            [this] {
              ++memoryCalls;
              return memory;
            },
        .startupDisk =
            [this] {
              ++diskCalls;
              return disk;
            },
    };
  }
};

// Records the sampler's change signals in order.
struct Changes {
  // The connections have no context object and the lambdas hold this, so the recorder must stay in
  // place and the sampler must not emit after it is gone.
  explicit Changes(SystemUsageSampler& s) {
    QObject::connect(&s, &SystemUsageSampler::usageChanged, [this] { seen.push_back("usage"); });
    QObject::connect(&s, &SystemUsageSampler::errorChanged, [this] { seen.push_back("error"); });
  }
  std::vector<std::string> seen;
};

class SamplerTest : public testing::Test {
 protected:
  SamplerTest()
      : timer(new FakeTimer),
        sampler(SystemUsageSampler::defaultInterval, kMemoryTotal, fake.probes(),
                std::unique_ptr<PauseTimer>(timer)) {}

  // Puts all the busy time in user, so the share between two readings is the rise of busy over the
  // rise of both: from (100, 900) to (150, 1050) that is 50 / 200 = 0.25.
  static CPUTicks ticks(uint64_t busy, uint64_t idle) {
    return {.user = busy, .system = 0, .idle = idle, .nice = 0};
  }
  // An empty answer makes the sampler measure the startup disk with its own probe.
  static SystemUsageSampler::DiskReading noDisk() {
    return [] { return std::optional<DiskSpace>(); };
  }

  // Members are built in this order and destroyed in reverse. The sampler takes probes that point
  // into fake, and the timer pointer, so both must come before it.
  FakeProbes fake;
  FakeTimer* timer;  // owned by the sampler
  SystemUsageSampler sampler;
};

TEST_F(SamplerTest, FirstSampleAtOnceWithoutCPUThenTheShareOfEachInterval) {
  EXPECT_EQ(sampler.usage(), std::nullopt);
  EXPECT_FALSE(sampler.isRunning());
  fake.cpu = ticks(100, 900);
  sampler.start(noDisk());

  EXPECT_TRUE(sampler.isRunning());
  EXPECT_EQ(sampler.usage(), (SystemUsage{std::nullopt, 10, kMemoryTotal, 100, 500}));
  EXPECT_EQ(sampler.error(), std::nullopt);
  EXPECT_EQ(timer->lastWait, 2000ms);

  fake.cpu = ticks(150, 1050);
  ASSERT_TRUE(timer->fire());
  ASSERT_TRUE(sampler.usage());
  EXPECT_EQ(sampler.usage()->cpu, 0.25);

  fake.cpu = ticks(350, 1050);
  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(sampler.usage()->cpu, 1.0);
  EXPECT_EQ(fake.cpuCalls, 3);
  EXPECT_TRUE(timer->pending);
}

TEST_F(SamplerTest, StartingTwiceKeepsOneRunAndTheFirstDiskReading) {
  int firstCalls = 0, secondCalls = 0;
  sampler.start([&] {
    ++firstCalls;
    return std::optional<DiskSpace>({.free = 1, .total = 2});
  });
  sampler.start([&] {
    ++secondCalls;
    return std::optional<DiskSpace>({.free = 3, .total = 4});
  });
  EXPECT_EQ(fake.cpuCalls, 1);

  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(firstCalls, 2);
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(sampler.usage()->diskFreeBytes, 1u);
  EXPECT_EQ(sampler.usage()->diskTotalBytes, 2u);
  // Given a pair, the sampler never measures the startup disk.
  EXPECT_EQ(fake.diskCalls, 0);
}

TEST_F(SamplerTest, TheDiskReadingIsAskedBeforeEverySample) {
  // One answer for the sample inside start() and one for the fire. The callback pops without a
  // check, so a third sample would read an empty deque.
  std::deque<std::optional<DiskSpace>> readings = {DiskSpace{.free = 7, .total = 9}, std::nullopt};
  sampler.start([&] {
    auto r = readings.front();
    readings.pop_front();
    return r;
  });
  EXPECT_EQ(sampler.usage()->diskFreeBytes, 7u);
  EXPECT_EQ(fake.diskCalls, 0);

  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(sampler.usage()->diskFreeBytes, 100u);
  EXPECT_EQ(sampler.usage()->diskTotalBytes, 500u);
  EXPECT_EQ(fake.diskCalls, 1);
}

TEST_F(SamplerTest, StoppingKeepsTheLastValuesAndEndsTheRun) {
  fake.cpu = ticks(100, 900);
  sampler.start(noDisk());
  fake.cpu = ticks(150, 1050);
  fake.disk = std::unexpected(probeFailure("measure free disk at /: gone"));
  ASSERT_TRUE(timer->fire());
  const auto usage = sampler.usage();
  const auto error = sampler.error();
  ASSERT_TRUE(error);
  // Copied before stop(), since cancelling empties the timer's slot.
  auto pendingWait = timer->pending;

  Changes changes(sampler);
  sampler.stop();
  EXPECT_FALSE(sampler.isRunning());
  EXPECT_EQ(sampler.usage(), usage);
  EXPECT_EQ(sampler.error(), error);
  EXPECT_FALSE(timer->pending);
  // A wait of the ended run that comes through anyway samples nothing.
  pendingWait();
  sampler.stop();
  EXPECT_FALSE(sampler.isRunning());
  EXPECT_EQ(fake.cpuCalls, 2);
  EXPECT_TRUE(changes.seen.empty());
}

TEST_F(SamplerTest, ANewRunShowsTheLastShareUntilItMeasuresItsOwn) {
  fake.cpu = ticks(100, 900);
  sampler.start(noDisk());
  fake.cpu = ticks(150, 1050);
  ASSERT_TRUE(timer->fire());
  ASSERT_EQ(sampler.usage()->cpu, 0.25);
  sampler.stop();

  // The new run starts without a baseline: its first sample keeps the share published last
  // instead of measuring against the old run's ticks.
  fake.cpu = ticks(1150, 1050);
  // Against the old run's (150, 1050) this reading would give 1000 / 1000 = 1.0, so a share of
  // 0.25 shows that the old baseline is gone.
  sampler.start(noDisk());
  EXPECT_EQ(sampler.usage()->cpu, 0.25);
  fake.cpu = ticks(1200, 1100);
  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(sampler.usage()->cpu, 0.5);
  fake.cpu = ticks(1300, 1100);
  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(sampler.usage()->cpu, 1.0);
}

TEST_F(SamplerTest, EveryProbeFailingOnTheFirstSample) {
  fake.cpu = std::unexpected(probeFailure("read /proc/stat: no cpu line"));
  fake.memory = std::unexpected(probeFailure("read /proc/meminfo: no MemAvailable line"));
  fake.disk = std::unexpected(probeFailure("measure free disk at /: permission denied"));
  Changes changes(sampler);
  sampler.start(noDisk());

  // With no earlier figure to keep, the memory used reads 0, while the total is still there
  // because it does not come from a probe.
  EXPECT_EQ(sampler.usage(),
            (SystemUsage{std::nullopt, 0, kMemoryTotal, std::nullopt, std::nullopt}));
  EXPECT_EQ(sampler.error(),
            "CPU: read /proc/stat: no cpu line\n"
            "Memory: read /proc/meminfo: no MemAvailable line\n"
            "Disk: measure free disk at /: permission denied");
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"usage", "error"}));
  // Failures never end sampling.
  EXPECT_TRUE(sampler.isRunning());
  EXPECT_TRUE(timer->pending);
}

TEST_F(SamplerTest, AFailedProbeKeepsItsLastFigureUntilItWorksAgain) {
  fake.cpu = ticks(100, 900);
  fake.memory = MemoryBytes{.total = 16, .available = 4};
  sampler.start(noDisk());
  fake.cpu = ticks(150, 1050);
  ASSERT_TRUE(timer->fire());
  ASSERT_EQ(sampler.usage(), (SystemUsage{0.25, 12, kMemoryTotal, 100, 500}));

  fake.cpu = std::unexpected(probeFailure("read /proc/stat: busy"));
  fake.memory = std::unexpected(probeFailure("read /proc/meminfo: busy"));
  fake.disk = std::unexpected(probeFailure("measure free disk at /: busy"));
  ASSERT_TRUE(timer->fire());
  // CPU and memory keep their figures; the disk's are gone.
  EXPECT_EQ(sampler.usage(), (SystemUsage{0.25, 12, kMemoryTotal, std::nullopt, std::nullopt}));
  EXPECT_EQ(sampler.usage()->diskLabel(), "\u2013");
  EXPECT_EQ(sampler.error(),
            "CPU: read /proc/stat: busy\nMemory: read /proc/meminfo: busy\n"
            "Disk: measure free disk at /: busy");

  // The baseline stayed at the last good reading, so this share spans both intervals.
  fake.cpu = ticks(250, 1150);
  fake.memory = MemoryBytes{.total = 16, .available = 8};
  fake.disk = DiskSpace{.free = 50, .total = 500};
  Changes changes(sampler);
  ASSERT_TRUE(timer->fire());
  // The CPU rose by 100 busy and 100 idle since (150, 1050), which gives 0.5; memory is 16 - 8 = 8
  // bytes used.
  EXPECT_EQ(sampler.usage(), (SystemUsage{0.5, 8, kMemoryTotal, 50, 500}));
  EXPECT_EQ(sampler.error(), std::nullopt);
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"usage", "error"}));
}

// The real CPU probe over a fixture /proc/stat whose counters go back: the share stays as it was
// and the lower reading becomes the baseline.
TEST(SamplerOverProcFixtures, CountersGoingDownKeepTheShareAndResetTheBaseline) {
  testsupport::TempDir proc("skeldrin-proc");
  auto writeStat = [&](const std::string& cpuLine) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the probe can read the file.
    std::ofstream(proc / "stat", std::ios::trunc) << cpuLine << "\ncpu0 0 0 0 0\n";
  };
  FakeProbes fake;
  UsageProbes probes = fake.probes();
  probes.cpu = [&] { return SystemProbe::cpuTicks(proc.path()); };
  auto* timer = new FakeTimer;
  SystemUsageSampler sampler(SystemUsageSampler::defaultInterval, kMemoryTotal, probes,
                             std::unique_ptr<PauseTimer>(timer));

  //         user nice system idle iowait irq softirq steal guest guest_nice
  writeStat("cpu  100 0 40 800 100 5 5 0 0 0");
  // The baseline: busy is user, system, irq and softirq, 100 + 40 + 5 + 5 = 150, and idle is idle
  // and iowait, 800 + 100 = 900.
  sampler.start([] { return std::optional<DiskSpace>(); });
  writeStat("cpu  130 0 50 920 130 10 10 0 0 0");  // busy +50, idle +150
  ASSERT_TRUE(timer->fire());
  ASSERT_TRUE(sampler.usage() && sampler.usage()->cpu);
  EXPECT_DOUBLE_EQ(*sampler.usage()->cpu, 0.25);

  // Idle goes from 920 + 130 = 1050 down to 925 + 40 = 965, so this sample yields no share
  // although busy rose by 10.
  writeStat("cpu  140 0 50 925 40 10 10 0 0 0");  // iowait fell more than idle rose
  ASSERT_TRUE(timer->fire());
  EXPECT_DOUBLE_EQ(*sampler.usage()->cpu, 0.25);

  // Had the baseline stayed at the reading before the drop, idle would still be behind, 1015
  // against 1050, and the share would not move.
  writeStat("cpu  190 0 50 975 40 10 10 0 0 0");  // against the lower reading: busy +50, idle +50
  ASSERT_TRUE(timer->fire());
  EXPECT_DOUBLE_EQ(*sampler.usage()->cpu, 0.5);
  EXPECT_EQ(sampler.error(), std::nullopt);
}

// Runs the event loop until cond holds; false when the deadline passed first.
bool processEventsUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  QDeadlineTimer deadline(limit);
  while (!cond()) {
    // Checked only after cond, so a condition met during the last round still counts even if the
    // time has run out.
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

TEST(ContinuousPauseTimer, CallsBackOnceAfterTheWait) {
  ContinuousPauseTimer timer;
  std::vector<std::string> calls;
  timer.wait(0ms, [&] { calls.push_back("zero"); });
  ASSERT_TRUE(processEventsUntil([&] { return !calls.empty(); }));

  // A cancelled wait and a replaced one never call back; the later wait does.
  timer.wait(1ms, [&] { calls.push_back("cancelled"); });
  timer.cancel();
  timer.wait(1ms, [&] { calls.push_back("replaced"); });
  // Longer than the two waits before it: had either of them survived, its name would be in the
  // list ahead of this one.
  timer.wait(30ms, [&] { calls.push_back("last"); });
  ASSERT_TRUE(processEventsUntil([&] { return calls.size() >= 2; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"zero", "last"}));
}

TEST(SamplerOnTheSystem, MeasuresThisComputer) {
  SystemUsageSampler sampler(20ms, SystemProbe::physicalMemory());
  sampler.start([] { return std::optional<DiskSpace>(); });
  ASSERT_TRUE(processEventsUntil([&] { return sampler.usage() && sampler.usage()->cpu; }))
      << testing::PrintToString(sampler.usage());
  sampler.stop();
  const SystemUsage usage = *sampler.usage();
  // The message is built only when the check fails, and then there is an error to dereference.
  EXPECT_EQ(sampler.error(), std::nullopt) << sampler.error()->toStdString();
  EXPECT_GT(usage.memoryUsedBytes, 0u);
  EXPECT_EQ(usage.memoryTotalBytes, SystemProbe::physicalMemory());
  ASSERT_TRUE(usage.diskTotalBytes && usage.diskFreeBytes);
  EXPECT_GT(*usage.diskTotalBytes, 0u);
  EXPECT_LE(*usage.diskFreeBytes, *usage.diskTotalBytes);
}

}  // namespace
}  // namespace skeldrin::app
