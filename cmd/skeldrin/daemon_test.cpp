// The daemon in this process, against the fake GitHub API, with a supervisor whose workspace
// misbehaves: how a failed or stuck main task ends the run.

#include "cmd/skeldrin/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "tests/support/github/fake_github.h"

namespace skeldrin::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A workspace whose reaping, the first thing the supervisor's run does, is the test's.
class scriptedWorkspace : public fleet::Workspace {
 public:
  explicit scriptedWorkspace(std::function<fleet::Reaped()> reap) : reap_(std::move(reap)) {}
  base::Status CleanSlot(const std::string&) override { return {}; }
  base::Result<fleet::Dist> EnsureDist(const base::Context&, const fleet::Target&) override {
    return base::Fail(base::Error("no distribution here"));
  }
  base::Result<std::string> PrepareSlot(const std::string&, const std::string&) override {
    return base::Fail(base::Error("no slots here"));
  }
  fleet::Reaped ReapOrphans() override { return reap_(); }

 private:
  std::function<fleet::Reaped()> reap_;
};

class noLauncher : public fleet::Launcher {
 public:
  base::Result<std::shared_ptr<fleet::Process>> Start(const base::Context&, const std::string&,
                                                      const std::string&) override {
    return base::Fail(base::Error("no runners here"));
  }
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gh_.Start());
    gh_.SetAcceptedTokens({"tok"});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    const std::string config = R"({"listen":"127.0.0.1:)" + std::to_string(testing::UnusedPort()) +
                               R"(","dataDir":")" + (home_.Dir() / "data").string() +
                               R"(","pools":[{"targets":["acme/web"],"size":1}]})";
    ASSERT_TRUE(base::WriteFileAtomic(home_.Dir() / "config.json", config));
  }

  // A daemon on the fake API whose supervisor reaps with reap.
  daemonOptions options(std::function<fleet::Reaped()> reap) {
    daemonOptions o;
    o.configPath = (home_.Dir() / "config.json").string();
    o.githubURL = gh_.URL();
    o.loadToken = [](const base::Context&, const base::Logger&) { return base::Status(); };
    o.tokenSource = [] { return base::Result<std::string>("tok"); };
    o.tokenHome = [] { return std::string("the test"); };
    o.newSupervisor = [reap](const config::Config& cfg, std::shared_ptr<github::Client> gh,
                             const base::Logger& log) {
      return std::shared_ptr<supervisor::Manager>(supervisor::New(
          cfg, gh, std::make_shared<scriptedWorkspace>(reap), std::make_shared<noLauncher>(),
          std::make_shared<testing::FakeProbe>(testing::kHost), log));
    };
    return o;
  }

  testing::TempHome home_;
  testsupport::FakeGitHub gh_;
};

TEST_F(DaemonTest, AMainTaskThatThrowsEndsTheRunWithAnError) {
  Daemon d;
  auto opened =
      d.Open(options([]() -> fleet::Reaped { throw std::runtime_error("disk on fire"); }));
  ASSERT_TRUE(opened) << opened.error();
  // No signal comes: the failed supervisor ends the run.
  d.Run();
  auto st = d.Shutdown(10s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "supervisor: stopped by an unexpected failure (see \"background task failed\")");
  std::ostringstream err;
  EXPECT_EQ(exitStatus(st, err), 1);
}

TEST_F(DaemonTest, AStuckSupervisorEndsTheProcessAtTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Daemon d;
        // The supervisor never gets past reaping (for longer than the test would wait).
        auto opened = d.Open(options([] {
          std::this_thread::sleep_for(60s);
          return fleet::Reaped{};
        }));
        if (!opened) std::abort();
        ::raise(SIGTERM);
        d.Run();
        (void)d.Shutdown(200ms);
        std::abort();  // not reached: the shutdown ends the process
      },
      ::testing::ExitedWithCode(1),
      "\"msg\":\"skeldrin exited with error\",\"err\":\"supervisor did not stop within 200ms; "
      "exiting anyway \\(leftover runners are killed at the next start\\)\"}\n"
      "skeldrin: supervisor did not stop within 200ms; exiting anyway \\(leftover runners are "
      "killed at the next start\\)\n$");
}

}  // namespace
}  // namespace skeldrin::cmd
