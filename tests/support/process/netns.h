#pragma once

// A test body run again inside a user and network namespace of its own, where the loopback device
// also carries an address that is not loopback: a daemon may listen on every address there, and
// nothing leaves the namespace. Header only; the including test links gtest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process/process.h"

extern char** environ;

namespace skeldrin::testsupport::process {

// The address the namespace gives its loopback device besides 127.0.0.1.
inline constexpr std::string_view kOtherAddress = "10.99.0.1";

// Runs body in a copy of this test program, running only the current test, inside a user and
// network namespace of its own whose loopback device also carries kOtherAddress; nothing
// leaves the namespace. Skips the test where such namespaces are not allowed.
inline void inNetworkNamespace(const std::function<void()>& body) {
  // Set in the copy of this program that runs inside the namespace.
  constexpr const char* kInside = "SKELDRIN_TEST_INSIDE_NETNS";
  if (std::getenv(kInside)) {
    const auto ip = FindProgram("ip");
    ASSERT_TRUE(ip);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"link", "set", "lo", "up"},
          std::vector<std::string>{"addr", "add", std::string(kOtherAddress) + "/8", "dev",
                                   "lo"}}) {
      const auto o = Run(*ip, args);
      ASSERT_EQ(o.code, 0) << "ip failed: " << o.err;
    }
    body();
    return;
  }
  const auto unshare = FindProgram("unshare");
  if (!unshare) GTEST_SKIP() << "unshare (util-linux) is not installed";
  ASSERT_TRUE(FindProgram("ip")) << "ip (iproute2) is not installed; scripts/install-deps adds it";
  const auto probe = Run(*unshare, {"-Urn", "true"});
  if (probe.code != 0) {
    GTEST_SKIP() << "user and network namespaces are not allowed here: " << probe.err;
  }

  // The copy runs the one test whatever shard of the program this is.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GTEST_SHARD_") || entry.starts_with("GTEST_TOTAL_SHARDS=") ||
        entry.starts_with("SKELDRIN_TEST_SHARD=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back(std::string(kInside) + "=1");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const auto inside =
      Run(*unshare, {"-Urn", std::filesystem::read_symlink("/proc/self/exe").string(), filter},
          {.env = env});
  EXPECT_EQ(inside.code, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
}

}  // namespace skeldrin::testsupport::process
