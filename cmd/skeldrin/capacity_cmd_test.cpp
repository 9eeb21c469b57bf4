/*
 * Checks the capacity command: which budget it applies, which folder it has the probe measure, and
 * what it prints or returns on failure. Most cases call runCapacity in-process through runCap with
 * a fake probe, so the machine's figures are fixed and the folders asked about are recorded. One
 * case runs the built program instead, because it needs a real file system mounted for that
 * process alone. Expected JSON is compared as text, which pins the key order too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/testutil.h"
#include "tests/support/process/process.h"

namespace skeldrin::cmd {
namespace {

using testing::writeFile;

using testing::FakeProbe;
using testing::kHost;
using ::testing::StartsWith;
using testing::TempHome;

// Keeps the returned status apart from both streams, so a failure is checked by its error text
// before any program prefix or exit code is added.
struct Outcome {
  base::Status result;
  std::string out;
  std::string err;
};

// The probe is the caller's and outlives the call, so its asked list grows over repeated runs with
// the same probe.
Outcome runCap(const Args& args, capacity::Probe& probe) {
  std::ostringstream out, err;
  Outcome o;
  o.result = runCapacity(args, probe, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(Capacity, JSONWithTheDefaultBudgetWhenThereIsNoConfig) {
  TempHome home;
  FakeProbe probe(kHost);
  auto o = runCap({"--json"}, probe);
  ASSERT_TRUE(o.result) << o.result.error();
  // Disk gives 5 because 100 GB less the 20 GB kept free, at 15 GB per session, is 5.33, rounded
  // down. Memory has the smallest count, 3, and so sets maxSlots.
  EXPECT_EQ(o.out,
            "{\"maxSlots\":3,\"limitedBy\":\"memory\",\"perResource\":{\"cpu\":4,\"disk\":5,"
            "\"memory\":3},\"warnings\":[],\"memoryBytes\":17179869184,\"performanceCores\":8,"
            "\"diskFreeBytes\":100000000000}\n");
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(probe.asked.size(), 1u);
  EXPECT_EQ(probe.asked[0], home.Dir() / ".skeldrin");
}

// The disk measured is the one the config's dataDir lies on, here a 64 MiB file system of its
// own in a mount namespace of the test's, not the home folder's.
TEST(Capacity, MeasuresTheDiskOfTheConfiguredDataFolder) {
  TempHome home;
  const auto unshare = testsupport::process::FindProgram("unshare");
  // A trial run with the same flags: having unshare installed does not mean the kernel lets this
  // user create namespaces.
  if (!unshare || testsupport::process::Run(*unshare, {"-Urm", "true"}).code != 0) {
    GTEST_SKIP() << "user and mount namespaces are not allowed here";
  }
  const auto disk = home.Dir() / "other-disk";
  std::filesystem::create_directories(disk);
  writeFile(home.ConfigPath(), R"({"dataDir":")" + (disk / "data").string() +
                                   R"(","pools":[{"targets":["acme/web"],"size":1}]})");
  // The word sh after the script becomes $0, so $1 is the mount point and $2 the program. With &&
  // a failed mount ends the run instead of measuring the wrong disk.
  const std::string script =
      "mount -t tmpfs -o size=64m none \"$1\" && exec \"$2\" capacity --json";
  const auto o = testsupport::process::Run(
      *unshare, {"-Urm", "/bin/sh", "-c", script, "sh", disk.string(), SKELDRIN_BINARY},
      {.env = {"HOME=" + home.Dir().string()}});
  ASSERT_EQ(o.code, 0) << o.err;
  // 64 MiB is 67108864 bytes. The test never creates the data folder itself, so the figure has to
  // come from the file system it would lie on.
  EXPECT_THAT(o.out, ::testing::HasSubstr("\"diskFreeBytes\":67108864}"));
}

TEST(Capacity, TextLineAndWarnings) {
  TempHome home;
  FakeProbe probe(kHost);
  auto o = runCap({}, probe);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(
      o.out,
      "This computer supports 3 sessions (limited by memory): 16 GB RAM, 8 performance cores, "
      "100 GB free disk.\n");

  // A small machine: the JSON lists the plan's warning, the text line leaves it out.
  FakeProbe small({"pc", 8 * capacity::GiB, 8, 8, 30 * capacity::GB, 60 * capacity::GB});
  // Disk: 30 GB less 20 GB leaves 10, under the 15 GB for one session, so its count is 0; maxSlots
  // is still 1.
  o = runCap({"--json"}, small);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.out,
            "{\"maxSlots\":1,\"limitedBy\":\"disk\",\"perResource\":{\"cpu\":4,\"disk\":0,"
            "\"memory\":1},\"warnings\":[\"only 30 GB free disk (20 GB kept free, 15 GB per "
            "session); jobs may fail\"],\"memoryBytes\":8589934592,\"performanceCores\":8,"
            "\"diskFreeBytes\":30000000000}\n");
  o = runCap({}, small);
  EXPECT_EQ(
      o.out,
      "This computer supports 1 sessions (limited by disk): 8 GB RAM, 8 performance cores, 30 "
      "GB free disk.\n");
}

TEST(Capacity, TakesTheBudgetFromTheConfig) {
  TempHome home;
  // The probe measures the data folder named here, where the runners will live.
  writeFile(
      home.ConfigPath(),
      R"({"namePrefix":"t","dataDir":"/srv/elsewhere","pools":[{"targets":["acme/web"],"size":1}],)"
      R"("capacity":{"memoryPerSlotGB":8,"perfCoresPerSlot":1}})");
  FakeProbe probe(kHost);
  auto o = runCap({"--json"}, probe);
  ASSERT_TRUE(o.result) << o.result.error();
  // One core per slot turns 8 cores into 8 slots; disk stays at 5, since keys the config omits
  // keep their defaults.
  EXPECT_THAT(o.out, StartsWith("{\"maxSlots\":1,\"limitedBy\":\"memory\",\"perResource\":{"
                                "\"cpu\":8,\"disk\":5,\"memory\":1},"));
  ASSERT_EQ(probe.asked.size(), 1u);
  EXPECT_EQ(probe.asked[0], "/srv/elsewhere");

  // --config names another file.
  auto other = home.Dir() / "other.json";
  // A reserve of 0 counts as a set value, not as a missing one: memory now gives 4 slots instead
  // of 3.
  writeFile(
      other,
      R"({"namePrefix":"t","pools":[{"targets":["acme/web"],"size":1}],"capacity":{"reservedMemoryGB":0}})");
  o = runCap({"--config", other.string(), "--json"}, probe);
  ASSERT_TRUE(o.result) << o.result.error();
  EXPECT_THAT(o.out, StartsWith("{\"maxSlots\":4,\"limitedBy\":\"memory\",\"perResource\":{"
                                "\"cpu\":4,\"disk\":5,\"memory\":4},"));
}

TEST(Capacity, Failures) {
  TempHome home;
  FakeProbe probe(kHost);

  writeFile(home.ConfigPath(), R"({"pools":[],"pollIntervalSecs":5})");
  auto o = runCap({}, probe);
  ASSERT_FALSE(o.result);
  EXPECT_THAT(o.result.error().Text(),
              StartsWith("capacity: parse config " + home.ConfigPath().string() + ": "));
  // The config is loaded before the probe is used, so a bad one ends the command with nothing
  // measured.
  EXPECT_TRUE(probe.asked.empty());

  // With the broken config still there, its error would come first and the probe's failure would
  // not be reached.
  std::filesystem::remove(home.ConfigPath());
  probe.fail = true;
  o = runCap({}, probe);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().Text(), "capacity: detect host resources: no /proc");

  // A path that cannot be looked at is not "no config".
  probe.fail = false;
  // A regular file as parent makes stat fail with ENOTDIR; only ENOENT lets the command go on with
  // the default budget.
  writeFile(home.Dir() / "file", "x");
  auto below = home.Dir() / "file" / "config.json";
  o = runCap({"--config", below.string()}, probe);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().Text(),
            "capacity: read config: stat " + below.string() + ": not a directory");
}

}  // namespace
}  // namespace skeldrin::cmd
