#pragma once

// A real file system that runs out of room: the test runs again in a copy of its program inside
// a user and mount namespace of its own, with a 64 KiB tmpfs mounted at a folder of the
// original's. Nothing outside the copy sees the mount; a machine that allows no user namespaces
// skips the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process/process.h"

extern char** environ;

namespace skeldrin::app::testing {

inline constexpr std::uintmax_t kSmallFileSystemBytes = 64 * 1024;

// body runs with the folder where the small file system is mounted; dir must exist.
inline void onSmallFileSystem(const std::filesystem::path& dir,
                              const std::function<void(const std::filesystem::path&)>& body) {
  constexpr const char* kInside = "SKELDRIN_TEST_SMALL_FS";
  if (const char* mounted = std::getenv(kInside)) {
    body(mounted);
    return;
  }
  const auto unshare = testsupport::process::FindProgram("unshare");
  const auto sh = testsupport::process::FindProgram("sh");
  if (!unshare || !sh || !testsupport::process::FindProgram("mount")) {
    GTEST_SKIP() << "unshare, sh or mount (util-linux) is not installed";
  }
  const auto probe = testsupport::process::Run(*unshare, {"-Urm", "true"});
  if (probe.code != 0) {
    GTEST_SKIP() << "user and mount namespaces are not allowed here: " << probe.err;
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    env.emplace_back(*e);
  env.push_back(std::string(kInside) + "=" + dir.string());
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const auto inside = testsupport::process::Run(
      *unshare,
      {"-Urm", sh->string(), "-c",
       "mount -t tmpfs -o size=" + std::to_string(kSmallFileSystemBytes) +
           " skeldrin-test \"$0\" && exec \"$@\"",
       dir.string(), std::filesystem::read_symlink("/proc/self/exe").string(), filter},
      {.env = env});
  EXPECT_EQ(inside.code, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
}

}  // namespace skeldrin::app::testing
