// config.json as every command that reads it meets it: the built program on a hostile file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/skeldrin/testutil.h"
#include "internal/launchd/launchd.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"

namespace skeldrin::cmd {
namespace {

using ::testing::HasSubstr;
using testing::TempHome;
using testing::writeFile;

// A document nested 200,000 deep: each command ends with an error of its own instead of dying
// while it copies the document, and the file stays as it was.
TEST(ConfigInput, ADeeplyNestedConfigEndsEveryCommandWithAnError) {
  TempHome home;
  testsupport::FakeGitHub gh;
  ASSERT_TRUE(gh.Start());
  gh.SetRepo("acme/web", {.isPrivate = true});
  constexpr size_t depth = 200000;
  const std::string text = "{\"pools\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  writeFile(home.ConfigPath(), text);
  const std::string refusal = "parse config " + home.ConfigPath().string() +
                              ": line 1, column 73: nested more than 64 levels deep";
  struct Case {
    Args args;
    std::string wantErr;  // part of the error; empty: the command may go on without the file
  };
  const std::vector<Case> cases = {
      {{"serve"}, refusal},
      {{"admin-token"}, refusal},
      {{"admin-token", "--rotate"}, refusal},
      {{"capacity"}, refusal},
      {{"status"}, ""},
      {{"setup", "--force", "--target", "acme/web", "--size", "1", "--token-stdin"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    writeFile(home.ConfigPath(), text);
    auto o = testsupport::process::Run(
        SKELDRIN_BINARY, c.args,
        {.env = {"HOME=" + home.Dir().string(), "SKELDRIN_ISOLATED_STORE=1",
                 "SKELDRIN_GITHUB_API=" + gh.URL()},
         .input = "ghp_nestedConfigToken\n"});
    EXPECT_LT(o.code, 128) << "ended by signal " << o.code - 128 << "\n" << o.err.substr(0, 2000);
    if (c.wantErr.empty()) continue;
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr(c.wantErr));
    EXPECT_EQ(testing::readFile(home.ConfigPath()), text);
  }
}

// Without a config, each command that needs one names its path once and the command that writes
// it.
TEST(ConfigInput, AMissingConfigIsNamedOnceWithTheSetupCommand) {
  TempHome home;
  const std::string usual = home.ConfigPath().string();
  const std::string elsewhere = (home.Dir() / "other" / "config.json").string();
  struct Case {
    Args args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"serve"}, "skeldrin: no config at " + usual + ": run `skeldrin setup` to write one\n"},
      {{"admin-token"},
       "skeldrin: no config at " + usual + ": run `skeldrin setup` to write one\n"},
      {{"serve", "--config", elsewhere},
       "skeldrin: no config at " + elsewhere + ": run `skeldrin setup --config " + elsewhere +
           "` to write one\n"},
      {{"install-service", "--config", elsewhere},
       "skeldrin: no config at " + elsewhere + ": run `skeldrin setup --config " + elsewhere +
           "` to write one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto o = testing::RunBinary(c.args, home.Dir());
    EXPECT_EQ(o.code, 1);
    // A build in a temporary folder is refused for its place before install-service reads the
    // config.
    if (c.args.front() == "install-service" && launchd::IsTransientPlace(SKELDRIN_BINARY)) {
      EXPECT_THAT(o.err, ::testing::HasSubstr("running from a temporary folder")) << o.err;
      continue;
    }
    EXPECT_EQ(o.err, c.want);
  }
}

}  // namespace
}  // namespace skeldrin::cmd
