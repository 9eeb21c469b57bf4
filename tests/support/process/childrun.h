#pragma once

// Tests that need another environment run in a process of their own. setenv in a test process
// races every thread that reads the environment (GLib's D-Bus worker does, while it words an error
// about a bus that went away), and glibc may free the array under it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process/process.h"

extern char** environ;

namespace skeldrin::testsupport::process {

inline constexpr const char* kChildRunVariable = "SKELDRIN_TEST_CHILD_RUN";

// The run's name when this process is a child run of the current test.
inline std::optional<std::string> ChildRun() {
  const char* v = std::getenv(kChildRunVariable);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Runs the current test again in a child process of this test program, under the name `run`
// (ChildRun() there), with this process's environment changed by `changes`: "NAME=value" sets
// NAME, a bare "NAME" removes it. Fails the test here when the child's run does not pass.
inline void ExpectChildRunPasses(const std::string& run, const std::vector<std::string>& changes) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(test, nullptr);
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> removed = {kChildRunVariable, "GTEST_OUTPUT", "ASAN_OPTIONS",
                                      "UBSAN_OPTIONS",   "LSAN_OPTIONS", "TSAN_OPTIONS"};
  for (const std::string& c : changes)
    removed.push_back(nameOf(c));
  Options opts;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (std::ranges::find(removed, nameOf(entry)) == removed.end()) opts.env.push_back(entry);
  }
  for (const std::string& c : changes) {
    if (c.find('=') != std::string::npos) opts.env.push_back(c);
  }
  opts.env.push_back(std::string(kChildRunVariable) + "=" + run);
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  Outcome o = Run(std::filesystem::read_symlink("/proc/self/exe"), {filter}, opts);
  EXPECT_EQ(o.code, 0) << "the child run \"" << run << "\":\n" << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos)
      << "the child run \"" << run << "\" passed no test:\n"
      << o.out;
}

}  // namespace skeldrin::testsupport::process
