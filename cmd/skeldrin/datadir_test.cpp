// serve makes private only a data folder of its own: what it finds at the configured path decides
// whether it may change it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "internal/base/testutil.h"
#include "tests/support/process/childrun.h"
#include "tests/support/process/process.h"

namespace skeldrin::cmd {
namespace {

namespace fs = std::filesystem;
namespace process = testsupport::process;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Apart from the helpers of the other tests built in the same unit.
namespace datadir {

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names in a folder, sorted; a folder's with a trailing "/".
std::vector<std::string> entriesOf(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// serve with the data folder dir, against a GitHub it never reaches before the folder is judged.
class DataDir {
 public:
  explicit DataDir(const fs::path& dir) {
    const std::string text = R"({"listen":"127.0.0.1:)" + std::to_string(process::UnusedPort()) +
                             R"(","dataDir":")" + dir.string() +
                             R"(","pools":[{"targets":["acme/web"],"size":1}]})";
    EXPECT_TRUE(base::WriteFileAtomic(config(), text));
  }

  std::unique_ptr<process::Child> serve(bool logFiles = false) const {
    std::vector<std::string> args = {"serve", "--config", config().string()};
    if (logFiles) args.push_back("--log-files");
    return std::make_unique<process::Child>(
        SKELDRIN_BINARY, args,
        process::Options{
            .env = {"HOME=" + home_.Dir().string(), "SKELDRIN_ISOLATED_STORE=1",
                    "SKELDRIN_GITHUB_TOKEN=tok",
                    "SKELDRIN_GITHUB_API=http://127.0.0.1:" + std::to_string(process::UnusedPort()),
                    "SKELDRIN_DNSSD=" + (home_.Dir() / "no-dns-sd").string()}});
  }

  // serve's error output when it refuses the folder at once; fails the test when it starts.
  std::string refusal(bool logFiles = false) const {
    auto d = serve(logFiles);
    auto code = d->Wait(60s);
    EXPECT_TRUE(code) << "serve started:\n" << d->Err();
    if (code) {
      EXPECT_EQ(*code, 1) << d->Err();
    }
    return d->Err();
  }

  const fs::path& home() const { return home_.Dir(); }

 private:
  fs::path config() const { return home_.Dir() / "config.json"; }
  testing::TempHome home_;
};

using base::testutil::Premade;

// A data folder made by hand, or by an earlier version that left it open, holds only what the
// daemon and its commands keep there; serve makes it private. Anything else there is someone
// else's, and the folder stays as it is.
TEST(DataDirRule, ServeTightensOnlyAFolderOfItsOwn) {
  testsupport::TempDir tmp("skeldrin-datadir");
  const std::vector<std::string> own = {
      "downloads/", "dist/",      "slots/",      ".slots-removing/", ".slots-copying/",
      "logs/",      "state.json", "config.json", "config.json.lock", ".state.json.tmp-1a2b",
  };
  std::vector<std::string> withForeign = own;
  withForeign.push_back("notes.txt");
  struct Case {
    std::string name;
    fs::path dir;
    std::string refusal;  // empty: made private
  };
  const std::vector<Case> cases = {
      {"empty", Premade(tmp / "empty", 0755, {}), ""},
      {"holding what the daemon keeps", Premade(tmp / "ours", 0755, own), ""},
      {"holding a file of someone else's", Premade(tmp / "foreign", 0755, withForeign),
       "holds \"notes.txt\", which the daemon did not make"},
      {"writable by everyone", Premade(tmp / "shared", 01777, {}),
       "is open for other users to write (mode 1777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mode_t before = modeOf(c.dir);
    const auto entries = entriesOf(c.dir);
    DataDir data(c.dir);
    if (c.refusal.empty()) {
      auto d = data.serve();
      EXPECT_TRUE(process::Eventually(
          [&] { return modeOf(c.dir) == 0700 || process::Ended(d->PID()); }, 60s));
      EXPECT_EQ(modeOf(c.dir), 0700u) << d->Err();
      EXPECT_THAT(d->Err(), Not(HasSubstr("create data dir")));
      d->Signal(SIGTERM);
      EXPECT_TRUE(d->Wait(60s));
      continue;
    }
    EXPECT_THAT(data.refusal(),
                HasSubstr("create data dir: " + c.dir.string() + " " + c.refusal +
                          "; the daemon makes private only a folder of its own: name a folder "
                          "that does not exist yet"));
    EXPECT_EQ(modeOf(c.dir), before);
    EXPECT_EQ(entriesOf(c.dir), entries);
  }
}

// The log folder of the app's service follows the same rule.
TEST(DataDirRule, ServeTightensOnlyALogFolderOfItsOwn) {
  testsupport::TempDir tmp("skeldrin-logdir");
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    bool missing;
    std::string refusal;  // empty: made private
  };
  const std::vector<Case> cases = {
      {"missing", {}, true, ""},
      {"holding the daemon's logs",
       {"skeldrin.out.log", "skeldrin.err.log", "skeldrin.err.log.1"},
       false,
       ""},
      {"holding a file of someone else's",
       {"skeldrin.err.log", "notes.txt"},
       false,
       "holds \"notes.txt\", which the daemon did not make"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir data(tmp / c.name / "data");
    const fs::path logs = data.home() / ".skeldrin" / "logs";
    if (!c.missing) Premade(logs, 0755, c.entries);
    if (c.refusal.empty()) {
      auto d = data.serve(true);
      const auto isPrivate = [&] {
        struct stat st {};
        return ::stat(logs.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700;
      };
      EXPECT_TRUE(
          process::Eventually([&] { return isPrivate() || process::Ended(d->PID()); }, 60s));
      EXPECT_EQ(modeOf(logs), 0700u) << d->Err();
      d->Signal(SIGTERM);
      EXPECT_TRUE(d->Wait(60s));
      continue;
    }
    const auto entries = entriesOf(logs);
    EXPECT_THAT(data.refusal(true),
                HasSubstr("create log dir: " + logs.string() + " " + c.refusal));
    EXPECT_EQ(modeOf(logs), 0755u);
    EXPECT_EQ(entriesOf(logs), entries);
  }
}

// The folder at path made a private copy of itself in this mount namespace: a file system of its
// own with the original's owner, mode and names. A missing path is made as a mounted EFI system
// partition would show it, in a copy of its parent.
void privateCopy(const fs::path& path) {
  if (!fs::exists(path)) {
    privateCopy(path.parent_path());
    fs::create_directory(path);
    fs::create_directory(path / "EFI");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    return;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  const auto entries = entriesOf(path);
  ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0)
      << path << ": " << base::ErrnoText(errno);
  ASSERT_EQ(::chown(path.c_str(), st.st_uid, st.st_gid), 0);
  Premade(path, st.st_mode & 07777, entries);
}

// The system's own folders, one level below those a list of names once held, are refused and keep
// their mode. Each is probed on a private copy in a mount namespace of the test's own, never on
// the system itself.
TEST(DataDirRule, SystemFoldersAreRefusedAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
  const std::vector<std::string> folders = {"/usr/local/bin", "/etc/ssl",  "/etc/systemd/system",
                                            "/var/lib/dpkg",  "/boot/efi", "/dev/shm"};
  if (!process::ChildRun()) {
    // The one test runs there whatever shard this one is.
    process::ExpectChildRunPasses("probe", {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"});
    return;
  }
  // Nothing mounted here reaches the system's namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << base::ErrnoText(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << base::ErrnoText(errno);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    privateCopy(folder);
    if (::testing::Test::HasFatalFailure()) return;
    const mode_t before = modeOf(folder);
    const auto entries = entriesOf(folder);
    const std::string err = DataDir(folder).refusal();
    EXPECT_THAT(err, HasSubstr("create data dir: " + folder));
    EXPECT_THAT(err, HasSubstr("the daemon makes private only a folder of its own"));
    EXPECT_EQ(modeOf(folder), before);
    EXPECT_EQ(entriesOf(folder), entries);
  }
}

}  // namespace datadir
}  // namespace
}  // namespace skeldrin::cmd
