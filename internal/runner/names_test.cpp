/*
 * Checks the small helpers that turn text into paths, names and environments, without unpacking or
 * starting anything. Most tests walk a table in which an empty field decides whether success or
 * refusal is expected, and refusals are compared by their full error text, so rewording a message
 * means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/testutil.h"

namespace skeldrin::runner::detail {
namespace {

// Registered once for the whole test program.
const auto* const kProcessEnvironment =
    ::testing::AddGlobalTestEnvironment(new testutil::ProcessEnvironment);

TEST(SafeRel, TurnsEntryNamesIntoPathsBelowTheRoot) {
  struct Case {
    std::string name;
    std::string want;  // when ok
    std::string err;   // when failing
  };
  // ".." is fine as long as it stays below the root, so "a/../b" gives "b". The root itself is a
  // valid result, an empty path from "." or "./", while an empty name is refused; that is why err
  // and not want decides what is expected.
  const std::vector<Case> cases = {
      {"run.sh", "run.sh", ""},
      {"a/./b", "a/b", ""},
      {"a//b/", "a/b", ""},
      {"a/../b", "b", ""},
      {"./", "", ""},
      {".", "", ""},
      {"", "", "absolute or empty path not allowed"},
      {"/etc/x", "", "absolute or empty path not allowed"},
      {"../x", "", "path escapes extraction root"},
      {"a/../../x", "", "path escapes extraction root"},
      {"..", "", "path escapes extraction root"},
  };
  for (const Case& c : cases) {
    auto got = safeRel(c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
    }
  }
}

TEST(CleanPath, CollapsesLikeALexicalClean) {
  // A rooted path cannot climb above "/", so "/../a" gives "/a". A relative one keeps what it
  // cannot cancel: in "a/b/../../.." two steps remove b and a, and the third stays as "..".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},         {"/", "/"},        {"/../a", "/a"},        {"a/b/../../..", ".."},
      {"/x/y/", "/x/y"}, {"x//./y", "x/y"}, {"../../a", "../../a"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(DistName, AcceptsOnlyPlainTarGzNames) {
  struct Case {
    std::string file;
    std::string want;  // empty: refused
  };
  // The last three refused names still end in ".tar.gz" or hold a slash. Taking off the ending
  // from "..tar.gz" leaves "." and from "...tar.gz" leaves "..", which would name a folder itself
  // or its parent.
  const std::vector<Case> cases = {
      {"runner-1.0.tar.gz", "runner-1.0"},
      {"actions-runner-linux-x64-2.321.0.tar.gz", "actions-runner-linux-x64-2.321.0"},
      {"runner-1.0.tgz", ""},
      {".tar.gz", ""},
      {"a/b.tar.gz", ""},
      {"..tar.gz", ""},
      {"...tar.gz", ""},
  };
  for (const Case& c : cases) {
    auto got = distName(c.file);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.file;
      EXPECT_EQ(got.error().Text(), "unexpected runner tarball filename " + base::Quote(c.file));
    } else {
      ASSERT_TRUE(got.has_value()) << c.file;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RunnerArch, NamesTheRunnerPlatform) {
  EXPECT_EQ(runnerArch("amd64").value(), "x64");
  EXPECT_EQ(runnerArch("arm64").value(), "arm64");
  auto bad = runnerArch("riscv64");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unsupported architecture \"riscv64\" for actions runner");
  // Fails on a build for an architecture that runnerArch does not know, before any runner is asked
  // for.
  EXPECT_TRUE(runnerArch(buildArch()).has_value()) << "this build's architecture has no runner";
}

TEST(SlotName, OnlyLettersDigitsUnderscoreAndHyphen) {
  for (const std::string ok : {"a-b_1", "X", "fleet-pool-12"}) {
    EXPECT_TRUE(validateSlotName(ok).has_value()) << ok;
  }
  // The line feed and the non-ASCII letter also check that the name is quoted in the error.
  for (const std::string bad : {"", "a/b", "..", "bad name", "sl\u00f6t", "a\nb"}) {
    auto got = validateSlotName(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(),
              "invalid slot name " + base::Quote(bad) + ": want [A-Za-z0-9_-]+");
  }
}

TEST(RunnerEnv, DropsSecretsAndAddsTheConfigurationOnce) {
  // Token variables go only on their exact name, so GH_TOKENS and GITHUB_TOKEN_X stay, while both
  // SKELDRIN_ and both ACTIONS_RUNNER_INPUT_ entries go.
  const std::vector<std::string> env = {
      "PATH=/usr/bin",
      "SKELDRIN_GITHUB_TOKEN=secret",
      "SKELDRIN_X=1",
      "GH_TOKEN=t",
      "GH_TOKENS=kept",
      "GITHUB_TOKEN=t",
      "GITHUB_TOKEN_X=kept",
      "GH_ENTERPRISE_TOKEN=t",
      "GITHUB_ENTERPRISE_TOKEN=t",
      "ACTIONS_RUNNER_INPUT_JITCONFIG=old",
      "ACTIONS_RUNNER_INPUT_OTHER=x",
      "HOME=/home/u",
  };
  // Compares the order too: what is kept stays in its order and the new configuration comes last,
  // with the old value gone.
  EXPECT_EQ(runnerEnv(env, "CFG"),
            (std::vector<std::string>{"PATH=/usr/bin", "GH_TOKENS=kept", "GITHUB_TOKEN_X=kept",
                                      "HOME=/home/u", "ACTIONS_RUNNER_INPUT_JITCONFIG=CFG"}));
}

}  // namespace
}  // namespace skeldrin::runner::detail
