#pragma once

// Shared pieces of the base package's tests of child processes and folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/random.h"

namespace skeldrin::base::testutil {

// A folder as someone left it: its entries (a trailing "/" makes a folder) and its mode.
inline std::filesystem::path Premade(const std::filesystem::path& path, mode_t mode,
                                     const std::vector<std::string>& entries = {}) {
  std::filesystem::create_directories(path);
  for (const auto& e : entries) {
    if (e.ends_with('/')) {
      std::filesystem::create_directory(path / e.substr(0, e.size() - 1));
    } else {
      std::ofstream(path / e) << "x";
    }
  }
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// The state letter of a process in /proc ('Z' for one that exited and is not collected); 0 once
// it is gone.
inline char StateOf(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return 0;
  return (*stat)[close + 2];
}

// Whether pid names a process that has not exited (a zombie counts as exited).
inline bool Alive(pid_t pid) {
  char state = StateOf(pid);
  return state != 0 && state != 'Z';
}

inline bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A test with a temporary folder for its scripts and the files they write.
class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("skeldrin-exec-" + RandomHex(6).value());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
  std::string PathOf(const std::string& name) { return (dir_ / name).string(); }

  // The pid a script wrote to the file, once it has.
  pid_t PidIn(const std::string& name) {
    std::string text;
    EXPECT_TRUE(Eventually([&] {
      auto t = ReadFile(dir_ / name);
      if (!t || t->empty() || t->back() != '\n') return false;
      text = *t;
      return true;
    }));
    return text.empty() ? 0 : std::stoi(text);
  }

  std::filesystem::path dir_;
};

}  // namespace skeldrin::base::testutil
