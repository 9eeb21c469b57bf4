#pragma once

// Shared helpers of the bonjour tests, compiled once in testutil.cpp.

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
#include "tests/support/temp/temp.h"

namespace skeldrin::bonjour::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder, removed with everything in it.
using testsupport::TempDir;

fs::path writeScript(const fs::path& path, const std::string& body);
std::string readText(const fs::path& path);
std::vector<std::string> readLines(const fs::path& path);

// Waits until cond holds; false when it still does not after a generous time.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s);

// Whether pid names a process that has not exited (a zombie counts as exited).
bool alive(pid_t pid);

// Collects the advertiser's events.
class Events {
 public:
  void Add(fleet::EventKind kind, const std::string& message);
  void Clear();
  std::vector<std::pair<fleet::EventKind, std::string>> All() const;
  std::vector<std::string> Of(fleet::EventKind kind) const;
  // Every event, one per line, for failure messages.
  std::string Dump() const;
  bool WaitFor(fleet::EventKind kind, const std::string& message) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<fleet::EventKind, std::string>> events_;
};

}  // namespace skeldrin::bonjour::testing
