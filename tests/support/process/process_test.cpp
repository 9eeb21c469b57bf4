#include "tests/support/process/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace skeldrin::testsupport::process {
namespace {

using namespace std::chrono_literals;

// What a program wrote before it ended is all there once Wait has seen it end, however late the
// reader gets to it: tests read a command's error right after its exit.
TEST(Child, AfterWaitTheOutputIsWhole) {
  struct Case {
    std::string name;
    size_t out, err;
    bool leavesAChild;  // a process left behind keeps the pipes open
  };
  std::vector<Case> cases = {
      {"nothing", 0, 0, false},
      {"one byte of error", 0, 1, false},
      {"more than a pipe holds", 200 << 10, 200 << 10, false},
      {"a child left behind", 3000, 70 << 10, true},
  };
  // Sizes around the pipe's buffer and the reader's reads, from a seed printed on failure.
  const uint32_t seed = 20261217;
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> size(0, 150 << 10);
  for (int i = 0; i < 12; ++i)
    cases.push_back({"generated " + std::to_string(i), size(gen), size(gen), i % 4 == 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (seed " + std::to_string(seed) + ", out " + std::to_string(c.out) +
                 ", err " + std::to_string(c.err) + ")");
    const std::string script = std::string(c.leavesAChild ? "sleep 1 & " : "") + "head -c " +
                               std::to_string(c.out) + " /dev/zero | tr '\\0' o; head -c " +
                               std::to_string(c.err) + " /dev/zero | tr '\\0' e >&2";
    Child child("/bin/sh", {"-c", script});
    const auto code = child.Wait(60s);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(child.Out(), std::string(c.out, 'o'));
    EXPECT_EQ(child.Err(), std::string(c.err, 'e'));
  }
}

}  // namespace
}  // namespace skeldrin::testsupport::process
