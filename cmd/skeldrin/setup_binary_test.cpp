// The built program's setup as a child process: the real vault (a file, as the store is isolated)
// and the real `gh` lookup on PATH, against the fake GitHub API.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "cmd/skeldrin/cmd_testing.h"
#include "internal/base/file.h"
#include "tests/support/github/fake_github.h"

extern char** environ;

namespace skeldrin::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using ::testing::StartsWith;
using testing::TempHome;
using testsupport::FakeGitHub;

constexpr std::string_view kToken = "ghp_childProcessToken42";

// Runs the program with exactly this environment, input on its standard input.
Outcome runProgram(const Args& args, const std::map<std::string, std::string>& env,
                   const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  std::vector<std::string> argStore{SKELDRIN_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env)
    envStore.push_back(k + "=" + v);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) envStore.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, SKELDRIN_BINARY, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  // The input is small, so it fits in the pipe before the program reads it.
  if (!input.empty()) (void)!::write(inPipe[1], input.data(), input.size());
  ::close(inPipe[1]);

  Outcome o;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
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
    env = {{"HOME", home.Dir().string()},
           {"SKELDRIN_ISOLATED_STORE", "1"},
           {"SKELDRIN_GITHUB_API", gh.URL()},
           {"PATH", (home.Dir() / "bin").string() + ":/usr/bin:/bin"}};
  }
  std::filesystem::path vaultFile() const {
    return home.Dir() / ".local" / "share" / "com.skeldrin.cli" / "vault.json";
  }

  TempHome home;
  FakeGitHub gh;
  std::map<std::string, std::string> env;
};

// --size 1 fits on every machine, whatever this one supports.
const Args kBase{"setup", "--target", "acme/web", "--size", "1"};

TEST_F(SetupProgram, TokenFromStandardInputLandsInTheVaultFile) {
  gh.SetAcceptedTokens({std::string(kToken)});
  Args args = kBase;
  args.push_back("--token-stdin");
  auto o = runProgram(args, env, std::string(kToken) + "\nnot read\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, StartsWith("This Mac supports "));
  EXPECT_THAT(o.out, HasSubstr("\nWrote config " + home.ConfigPath().string() +
                               "\nStored GitHub token in Skeldrin's vault (file).\n"
                               "Token OK: acme/web currently has 0 self-hosted runner(s).\n"));
  EXPECT_THAT(o.out, Not(HasSubstr(kToken)));

  auto data = base::ReadFile(vaultFile());
  ASSERT_TRUE(data) << data.error();
  EXPECT_THAT(*data, HasSubstr("\"githubToken\":\"" + std::string(kToken) + "\""));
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
  EXPECT_EQ(*called, "auth token\n");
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
    EXPECT_THAT(o.out, StartsWith("This Mac supports "));
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
    EXPECT_FALSE(std::filesystem::exists(vaultFile()));
  }
}

}  // namespace
}  // namespace skeldrin::cmd
