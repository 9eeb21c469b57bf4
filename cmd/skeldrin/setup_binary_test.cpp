// The built program's setup as a child process: the real vault (a file, as the store is isolated)
// and the real `gh` lookup on PATH, against the fake GitHub API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/skeldrin/cmd_testing.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"

namespace skeldrin::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using ::testing::StartsWith;
using testing::TempHome;
using testsupport::FakeGitHub;

constexpr std::string_view kChildToken = "ghp_childProcessToken42";

// Runs the program with this environment ("NAME=value"), input on its standard input.
Outcome runProgram(const Args& args, const std::vector<std::string>& env,
                   const std::string& input) {
  return testsupport::process::Run(SKELDRIN_BINARY, args, {.env = env, .input = input});
}

void writeScript(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

class SetupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gh.Start());
    gh.SetRepo("acme/web", {.isPrivate = true});
    env = {"HOME=" + home.Dir().string(), "SKELDRIN_ISOLATED_STORE=1",
           "SKELDRIN_GITHUB_API=" + gh.URL(),
           "PATH=" + (home.Dir() / "bin").string() + ":/usr/bin:/bin"};
  }
  std::filesystem::path vaultFile() const {
    return home.Dir() / ".local" / "share" / "com.skeldrin.cli" / "vault.json";
  }

  TempHome home;
  FakeGitHub gh;
  std::vector<std::string> env;
};

// --size 1 fits on every machine, whatever this one supports.
const Args kBase{"setup", "--target", "acme/web", "--size", "1"};

TEST_F(SetupProgram, TokenFromStandardInputLandsInTheVaultFile) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  Args args = kBase;
  args.push_back("--token-stdin");
  auto o = runProgram(args, env, "  " + std::string(kChildToken) + "\r\n\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, StartsWith("This computer supports "));
  EXPECT_THAT(o.out, HasSubstr("\nWrote config " + home.ConfigPath().string() +
                               "\nStored GitHub token in Skeldrin's vault (file).\n"
                               "Token OK: acme/web currently has 0 self-hosted runner(s).\n"));
  EXPECT_THAT(o.out, Not(HasSubstr(kChildToken)));

  auto data = base::ReadFile(vaultFile());
  ASSERT_TRUE(data) << data.error();
  EXPECT_THAT(*data, HasSubstr("\"githubToken\":\"" + std::string(kChildToken) + "\""));
  struct stat st {};
  ASSERT_EQ(::stat(vaultFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next run finds the stored token and does not store it again.
  args = kBase;
  args.push_back("--force");
  o = runProgram(args, env, "");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("Stored GitHub token")));
  EXPECT_THAT(o.out, HasSubstr("Token OK: acme/web"));
}

TEST_F(SetupProgram, TokenFromTheGHTool) {
  const auto argsFile = home.Dir() / "gh-args";
  writeScript(home.Dir() / "bin" / "gh",
              "echo \"$@\" > '" + argsFile.string() + "'\necho 'gho_fromTheTool'\n");
  gh.SetAcceptedTokens({"gho_fromTheTool"});
  Args args = kBase;
  args.push_back("--token-from-gh");
  auto o = runProgram(args, env, "");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Stored GitHub token in Skeldrin's vault (file).\n"));
  EXPECT_THAT(o.out + o.err, Not(HasSubstr("gho_fromTheTool")));
  auto called = base::ReadFile(argsFile);
  ASSERT_TRUE(called);
  // github.com's login, whatever GH_HOST says.
  EXPECT_EQ(*called, "auth token --hostname github.com\n");
  auto data = base::ReadFile(vaultFile());
  ASSERT_TRUE(data);
  EXPECT_THAT(*data, HasSubstr("gho_fromTheTool"));
}

TEST_F(SetupProgram, GHToolFailures) {
  struct Case {
    std::string name;
    std::string script;  // empty: no gh on PATH
    std::vector<std::string> wantInErr;
  };
  const std::vector<Case> cases = {
      {"not logged in",
       "echo 'You are not logged into any GitHub hosts.' >&2\nexit 1\n",
       {"skeldrin: get token from GitHub CLI (is `gh` installed and logged in? try `gh auth "
        "login`): ",
        "You are not logged into any GitHub hosts."}},
      {"no gh at all",
       "",
       {"skeldrin: get token from GitHub CLI (is `gh` installed and logged in? try `gh auth "
        "login`): "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.Dir() / "bin");
    if (!c.script.empty()) writeScript(home.Dir() / "bin" / "gh", c.script);
    Args args = kBase;
    args.push_back("--token-from-gh");
    auto o = runProgram(args, env, "");
    EXPECT_EQ(o.code, 1);
    for (const auto& want : c.wantInErr)
      EXPECT_THAT(o.err, HasSubstr(want));
    EXPECT_THAT(o.out, StartsWith("This computer supports "));
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
    EXPECT_FALSE(std::filesystem::exists(vaultFile()));
  }
}

// A name GitHub cannot hold is a usage error: nothing is asked of GitHub, nothing is written.
TEST_F(SetupProgram, RefusesTargetsGitHubCannotName) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  const std::vector<std::string> hostile = {
      "../..",       "--token=x/y", "acme/web?x=1#f", "acme\n--force/web",
      "org:--force", "acme/..",     "\u0430cme/web",
  };
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    auto o = runProgram({"setup", "--target", h, "--size", "1", "--token-stdin"}, env,
                        std::string(kChildToken) + "\n");
    EXPECT_EQ(o.code, 2) << o.out << o.err;
    EXPECT_THAT(o.err,
                StartsWith("skeldrin: usage error: setup: 1 invalid target(s):\n  invalid "));
    EXPECT_THAT(o.err, HasSubstr(base::Quote(h)));
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
    EXPECT_FALSE(std::filesystem::exists(vaultFile()));
  }
  EXPECT_EQ(gh.TotalCount(), 0);
}

// A token is one word: a second line, or white space inside, fails before GitHub sees it.
TEST_F(SetupProgram, RefusesATokenThatIsNotOneWord) {
  gh.SetAcceptedTokens({std::string(kChildToken), "tok"});
  const std::vector<std::string> inputs = {
      "tok\r\nX: y",
      "tok\r\nX: y\n",
      std::string(kChildToken) + "\nsecond line\n",
      "tok\rX-Injected: yes\n",
      "to k\n",
      "tok\x7f\n",
      "tok\u00a0en\n",
  };
  Args args = kBase;
  args.push_back("--token-stdin");
  for (const std::string& input : inputs) {
    SCOPED_TRACE(base::Quote(input));
    auto o = runProgram(args, env, input);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_THAT(o.err, HasSubstr("skeldrin: read token from stdin: the token has white space or a "
                                 "control character inside it"));
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
    EXPECT_FALSE(std::filesystem::exists(vaultFile()));
  }
  EXPECT_EQ(gh.TotalCount(), 0);
}

}  // namespace
}  // namespace skeldrin::cmd
