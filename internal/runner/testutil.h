#pragma once

// Shared pieces of the runner package's tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/fleet/interfaces.h"
#include "tests/support/process/process.h"

namespace skeldrin::runner::testutil {

// A folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skeldrin-runner-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<unreadable>");
}

inline void writeText(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Names in the folder, sorted; empty when it does not exist.
inline std::vector<std::string> listNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whether the process is gone or only waits to be collected.
inline bool processEnded(int pid) {
  return testsupport::process::Ended(pid);
}

inline bool waitEnded(int pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return testsupport::process::Eventually([pid] { return processEnded(pid); }, limit);
}

// Our children by /proc, the ones that were handed to us as the subreaper included.
inline std::vector<int> childrenOfThisProcess() {
  std::vector<int> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(it->path() / "stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

// Collects every ended child; children that still run after the limit are killed and reported.
inline void reapChildren(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) continue;
    if (r < 0) return;  // no children left
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int pid : childrenOfThisProcess()) {
    ADD_FAILURE() << "child process " << pid << " was left running";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

// Makes this test process the subreaper of what its children leave behind (the system's first
// process here does not collect orphans), and gives the tests a temporary HOME.
class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testsupport::process::BecomeSubreaper();
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/skeldrin-runner-home-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      home_ = tmpl;
      ::setenv("HOME", tmpl, 1);
    }
  }
  void TearDown() override {
    reapChildren();
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

 private:
  std::string home_;
};

// A GitHub that answers RunnerDownload from a script of results and fails everything else.
class FakeGitHub : public fleet::GitHub {
 public:
  struct Call {
    std::string target, os, arch;
  };

  // Answers every later lookup with this download.
  void Answer(fleet::Download dl) {
    std::lock_guard lock(mu_);
    answer_ = std::move(dl);
    failure_ = {};
  }
  // Fails every later lookup.
  void Fail(base::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t CallCount() const { return Calls().size(); }

  base::Result<fleet::Download> RunnerDownload(const base::Context&, const fleet::Target& target,
                                               const std::string& os,
                                               const std::string& arch) override {
    std::lock_guard lock(mu_);
    calls_.push_back({target.String(), os, arch});
    if (failure_) return base::Fail(failure_);
    return answer_;
  }
  base::Status DeleteRunner(const base::Context&, const fleet::Target&, int64_t) override {
    return base::Fail(base::Error("not used"));
  }
  base::Result<fleet::JITConfig> GenerateJITConfig(const base::Context&, const fleet::Target&,
                                                   const fleet::JITRequest&) override {
    return base::Fail(base::Error("not used"));
  }
  base::Result<fleet::ActiveRuns> ListActiveRuns(const base::Context&, const std::string&,
                                                 const std::string&) override {
    return base::Fail(base::Error("not used"));
  }
  base::Result<std::vector<fleet::RemoteRunner>> ListRunners(const base::Context&,
                                                             const fleet::Target&) override {
    return base::Fail(base::Error("not used"));
  }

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
  base::Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_;
};

}  // namespace skeldrin::runner::testutil
