#pragma once

// Shared helpers of the bonjour tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/fleet/fleet.h"
#include "tests/support/process/process.h"

namespace skeldrin::bonjour::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "skeldrin-bonjour-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline fs::path writeScript(const fs::path& path, const std::string& body) {
  EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, {.mode = 0755}));
  return path;
}

inline std::string readText(const fs::path& path) {
  return base::ReadFile(path).value_or("");
}

inline std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Waits until cond holds; false when it still does not after a generous time.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  return testsupport::process::Eventually(cond, limit);
}

// Whether pid names a process that has not exited (a zombie counts as exited).
inline bool alive(pid_t pid) {
  return !testsupport::process::Ended(pid);
}

// Collects the advertiser's events.
class Events {
 public:
  void Add(fleet::EventKind kind, const std::string& message) {
    std::lock_guard lock(mu_);
    events_.emplace_back(kind, message);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::pair<fleet::EventKind, std::string>> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Of(fleet::EventKind kind) const {
    std::vector<std::string> out;
    for (const auto& [k, m] : All()) {
      if (k == kind) out.push_back(m);
    }
    return out;
  }
  // Every event, one per line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const auto& [k, m] : All())
      out += std::string(fleet::ToString(k)) + ": " + m + "\n";
    return out;
  }
  bool WaitFor(fleet::EventKind kind, const std::string& message) const {
    return eventually([&] {
      for (const auto& m : Of(kind)) {
        if (m == message) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<fleet::EventKind, std::string>> events_;
};

}  // namespace skeldrin::bonjour::testing
