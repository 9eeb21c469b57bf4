#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"
#include "internal/bonjour/testutil.h"

extern char** environ;

namespace skeldrin::bonjour {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Starts registration-tool stand-ins the way a daemon would leave them: the test process takes
// in orphaned descendants (as the service manager or process 1 would), so a stand-in whose
// shell has exited has the test as its parent.
class ReapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    tool_ = dir_ / "skeldrin-dnssd";
    otherTool_ = dir_ / "other-dnssd";
    fs::copy_file(BONJOUR_IDLE_TOOL, tool_);
    fs::copy_file(BONJOUR_IDLE_TOOL, otherTool_);
  }

  void TearDown() override {
    for (pid_t pid : started_)
      ::kill(pid, SIGKILL);
    for (pid_t pid : started_)
      ::waitpid(pid, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  pid_t shell(const std::string& script, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all = {"sh", "-c", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Starts the tool registering service in the background; with keepParent its shell stays and
  // waits for it, otherwise the shell exits and leaves it behind.
  pid_t startTool(const fs::path& tool, const std::string& service, bool keepParent) {
    fs::path pidFile = dir_ / ("pid" + std::to_string(n_++));
    std::string script =
        R"("$0" -P "$1" _http._tcp local 8825 b.local 10.0.0.1 path=/ & echo $! > "$2".tmp; )"
        R"(mv "$2".tmp "$2")";
    if (keepParent) script += "; wait";
    pid_t sh = shell(script, {tool.string(), service, pidFile.string()});
    if (keepParent) {
      started_.push_back(sh);
    } else {
      ::waitpid(sh, nullptr, 0);
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(pidFile); }));
    pid_t pid = std::stoi(readText(pidFile));
    started_.push_back(pid);
    // Past the exec: the command line is the tool's.
    EXPECT_TRUE(eventually([&] {
      return readText("/proc/" + std::to_string(pid) + "/cmdline").starts_with(tool.string());
    }));
    return pid;
  }

  TempDir dir_;
  fs::path tool_, otherTool_;
  std::vector<pid_t> started_;
  int n_ = 0;
};

TEST_F(ReapTest, StopsOnlyLeftoverRegistrationsOfThisTool) {
  pid_t orphan = startTool(tool_, "Skeldrin (box)", false);
  pid_t owned = startTool(tool_, "Skeldrin (box)", true);
  pid_t otherService = startTool(tool_, "Printer", false);
  pid_t otherTool = startTool(otherTool_, "Skeldrin (box)", false);

  pid_t me = ::getpid();
  ReapResult r = detail::reapOrphans(tool_.string(), ::getuid(), [me](pid_t p) { return p == me; });
  EXPECT_FALSE(r.Err) << r.Err;
  EXPECT_THAT(r.PIDs, ElementsAre(orphan));

  int status = 0;
  ASSERT_EQ(::waitpid(orphan, &status, 0), orphan);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(alive(owned));
  EXPECT_TRUE(alive(otherService));
  EXPECT_TRUE(alive(otherTool));
}

TEST_F(ReapTest, AnotherUsersProcessesAreLeftAlone) {
  pid_t orphan = startTool(tool_, "Skeldrin (box)", false);
  pid_t me = ::getpid();
  ReapResult r =
      detail::reapOrphans(tool_.string(), ::getuid() + 1, [me](pid_t p) { return p == me; });
  EXPECT_FALSE(r.Err) << r.Err;
  EXPECT_TRUE(r.PIDs.empty());
  EXPECT_TRUE(alive(orphan));
}

TEST_F(ReapTest, NothingLeftBehindIsNoError) {
  // Whatever the parent, nothing runs from this fresh path.
  ReapResult r = ReapOrphans(tool_.string());
  EXPECT_FALSE(r.Err) << r.Err;
  EXPECT_TRUE(r.PIDs.empty());
}

}  // namespace
}  // namespace skeldrin::bonjour
