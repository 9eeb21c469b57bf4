#pragma once

// Shared pieces of the runner package's tests, compiled once in testutil.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/fleet/interfaces.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::runner::testutil {

// A folder below the system's temporary folder, removed with everything in it.
using testsupport::TempDir;

std::string readText(const std::filesystem::path& p);
void writeText(const std::filesystem::path& p, const std::string& s);

// Names in the folder, sorted; empty when it does not exist.
std::vector<std::string> listNames(const std::filesystem::path& dir);

unsigned modeOf(const std::filesystem::path& p);

// Lowers this process's limit on open descriptors for its lifetime, as a service manager's usual
// 1024 would, only lower, so that a walk that holds one per level shows at a modest depth.
class FdLimit {
 public:
  explicit FdLimit(rlim_t soft);
  ~FdLimit();
  FdLimit(const FdLimit&) = delete;
  FdLimit& operator=(const FdLimit&) = delete;

 private:
  struct rlimit old_ {};
};

// Makes a chain of `depth` folders named `name` below dir (made when missing), holding one
// descriptor at a time; returns the deepest folder, open.
base::UniqueFd makeDeepTree(const std::filesystem::path& dir, int depth,
                            const std::string& name = "d");

// A daemon killed in the middle of its work: runs body in a forked child and kills the child
// once body calls ready(). Whether ready() was called before the child ended by itself; the
// child's wait status goes to *status.
bool killWhenReady(const std::function<void(const std::function<void()>& ready)>& body,
                   int* status);

// Whether the process is gone or only waits to be collected.
bool processEnded(int pid);

bool waitEnded(int pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Our children by /proc, the ones that were handed to us as the subreaper included.
std::vector<int> childrenOfThisProcess();

// Collects every ended child; children that still run after the limit are killed and reported.
void reapChildren(std::chrono::milliseconds limit = std::chrono::seconds(60));

// Makes this test process the subreaper of what its children leave behind (the system's first
// process here does not collect orphans), and gives the tests a temporary HOME.
class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::optional<testsupport::TempHome> home_;
};

// A GitHub that answers RunnerDownload from a script of results and fails everything else.
class FakeGitHub : public fleet::GitHub {
 public:
  struct Call {
    std::string target, os, arch;
  };

  // Answers every later lookup with this download.
  void Answer(fleet::Download dl);
  // Fails every later lookup.
  void Fail(base::Error err);
  std::vector<Call> Calls() const;
  size_t CallCount() const { return Calls().size(); }

  base::Result<fleet::Download> RunnerDownload(const base::Context&, const fleet::Target& target,
                                               const std::string& os,
                                               const std::string& arch) override;
  base::Status DeleteRunner(const base::Context&, const fleet::Target&, int64_t) override;
  base::Result<fleet::JITConfig> GenerateJITConfig(const base::Context&, const fleet::Target&,
                                                   const fleet::JITRequest&) override;
  base::Result<fleet::ActiveRuns> ListActiveRuns(const base::Context&, const std::string&,
                                                 const std::string&) override;
  base::Result<fleet::RunnerList> ListRunners(const base::Context&, const fleet::Target&) override;

 private:
  mutable std::mutex mu_;
  fleet::Download answer_;
  base::Error failure_;
  std::vector<Call> calls_;
};

// A clock that tests move by hand.
class FakeClock {
 public:
  FakeClock() : now_(base::Time::FromUnixNano(1'700'000'000'000'000'000)) {}
  base::Time Now() const;
  void Advance(base::Duration d);

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

}  // namespace skeldrin::runner::testutil
