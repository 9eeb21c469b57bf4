// What the built program says for each cause of a failed setup: the cause, where it lies and
// the next step, each once, and nothing said that does not hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cmd/skeldrin/testutil.h"
#include "tests/support/github/fake_github.h"

namespace skeldrin::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeGitHub;

constexpr std::string_view kAdviceToken = "ghp_adviceTestToken0042";

// How often needle stands in text.
size_t timesSaid(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

class SetupAdvice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gh.Start());
    gh.SetAcceptedTokens({std::string(kAdviceToken)});
    gh.SetRepo("acme/web", {.isPrivate = true});
  }
  testing::Outcome setup(const Args& flags, const std::string& api) {
    Args args{"setup"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--token-stdin");
    const std::vector<std::string> env = {"HOME=" + home.Dir().string(),
                                          "SKELDRIN_ISOLATED_STORE=1", "SKELDRIN_GITHUB_API=" + api,
                                          "PATH=/usr/bin:/bin"};
    return testsupport::process::Run(SKELDRIN_BINARY, args,
                                     {.env = env, .input = std::string(kAdviceToken) + "\n"});
  }

  testing::TempHome home;
  FakeGitHub gh;
};

// The first line of the error output names the cause and the next step; the names in once are
// said exactly once in all the output, and nothing in never is said.
TEST_F(SetupAdvice, EachCauseIsNamedOnceWithItsNextStep) {
  // Line 5 is indented past the job's other keys.
  const std::string broken =
      "on: push\njobs:\n  build:\n    runs-on: [self-hosted]\n     steps: []\n";
  struct Case {
    std::string name;
    std::function<void(FakeGitHub&)> arrange;
    Args flags;
    bool reachable;                  // false: nothing listens where GitHub should be
    std::string first;               // the first line of the error output; {api}: GitHub's URL
    std::vector<std::string> once;   // said exactly once in both outputs
    std::vector<std::string> never;  // texts that do not fit the cause
  };
  const std::vector<Case> cases = {
      {"a repository GitHub does not show",
       [](FakeGitHub& g) {
         // GitHub's answer for a repository the token cannot see, to every request about it.
         for (auto route : {FakeGitHub::Route::ListRunners, FakeGitHub::Route::ListRuns})
           g.ScriptAlways(route, FakeGitHub::Reply::Error(404, "Not Found"), "acme/gone");
       },
       {"--target", "acme/gone", "--size", "1"},
       true,
       "skeldrin: verify token: GitHub answered 404 (not found) for acme/gone: the name may be "
       "mistyped, or the token cannot see it (a fine-grained token must include the repository, "
       "or be allowed by the organization).",
       {"acme/gone", "404"},
       {}},
      {"a public repository whose workflow does not parse",
       [&](FakeGitHub& g) {
         g.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
         g.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
         g.SetFile("acme/site", ".github/workflows/ci.yml", broken);
       },
       {"--target", "acme/site", "--allow-public", "acme/site", "--size", "1"},
       true,
       "skeldrin: acme/site is public and Skeldrin cannot check its workflows for "
       "pull_request_target, issue_comment or workflow_run triggers (.github/workflows/ci.yml: "
       "parse workflow: line 5, column 6: end of map not found); it refuses public repos it cannot "
       "verify. To serve it, correct the YAML of .github/workflows/ci.yml at line 5 on the default "
       "branch, or accept the risk with `skeldrin setup --allow-risky-triggers acme/site`",
       {},
       {"Contents: read", "`repo` scope"}},
      {"GitHub unreachable",
       [](FakeGitHub&) {},
       {"--target", "acme/web", "--size", "1"},
       false,
       "skeldrin: can't reach GitHub at {api} (Failed to connect to 127.0.0.1 port {port} after 0 "
       "ms: Couldn't connect to server): check this computer's network connection and proxy "
       "settings (https_proxy), and SKELDRIN_GITHUB_API, which sends setup to {api} instead of "
       "https://api.github.com, then run setup again",
       {"Couldn't connect to server"},
       {"verify token", "Token OK"}},
      {"a size past the cap with --overcommit",
       [](FakeGitHub&) {},
       {"--target", "acme/web", "--size", "40", "--overcommit"},
       true,
       "skeldrin: --size 40 is more than one pool holds, with --overcommit too (at most 32 slots); "
       "use --size 32 or less",
       {},
       {"Overcommitting", "config.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(gh);
    const std::string port = std::to_string(c.reachable ? gh.Port() : testing::UnusedPort());
    const std::string api = "http://127.0.0.1:" + port;
    testing::Outcome o = setup(c.flags, api);
    EXPECT_EQ(o.code, 1);
    std::string first = c.first;
    for (const auto& [from, to] : {std::pair{"{api}", api}, std::pair{"{port}", port}}) {
      for (size_t at = first.find(from); at != std::string::npos; at = first.find(from))
        first.replace(at, std::string_view(from).size(), to);
    }
    // How long the refused connection took is the machine's business.
    std::string err = o.err.substr(0, o.err.find('\n'));
    if (const size_t after = err.find(" after "); after != std::string::npos) {
      const size_t ms = err.find(" ms", after);
      if (ms != std::string::npos) err.replace(after + 7, ms - after - 7, "0");
    }
    EXPECT_EQ(err, first);
    for (const std::string& text : c.once)
      EXPECT_EQ(timesSaid(o.out + o.err, text), 1u) << text << " in\n" << o.out << o.err;
    for (const std::string& text : c.never)
      EXPECT_THAT(o.out + o.err, Not(HasSubstr(text)));
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
  }
}

// uninstall-service where nothing is installed says so and succeeds, whether or not systemd's
// user manager answers (here: no systemctl at all, or one without a bus).
TEST_F(SetupAdvice, UninstallingNothingSaysNoServiceIsInstalled) {
  const std::filesystem::path bin = home.Dir() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "systemctl");
    script << "#!/bin/sh\necho 'Failed to connect to bus: No medium found'\nexit 1\n";
  }
  std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
  const std::string unit =
      (home.Dir() / ".config" / "systemd" / "user" / "com.skeldrin.daemon.service").string();
  for (const std::string& path : {std::string("/nowhere"), bin.string() + ":/usr/bin:/bin"}) {
    SCOPED_TRACE(path);
    auto o = testsupport::process::Run(
        SKELDRIN_BINARY, {"uninstall-service"},
        {.env = {"HOME=" + home.Dir().string(), "SKELDRIN_ISOLATED_STORE=1", "PATH=" + path}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "No systemd user service com.skeldrin.daemon.service is installed (there is "
              "no " +
                  unit + ")\n");
    EXPECT_EQ(o.err, "");
  }
}

// A systemctl that prints far more than systemd ever does ends the service commands with a
// sentence naming it, instead of its output being read whole.
TEST_F(SetupAdvice, ServiceCommandsRefuseASystemctlThatPrintsWithoutEnd) {
  ASSERT_EQ(setup({"--target", "acme/web", "--size", "1"}, gh.URL()).code, 0);
  const std::filesystem::path bin = home.Dir() / "bin";
  std::filesystem::create_directories(bin);
  {
    // It ends, so that a reader without a bound takes it all and goes on.
    std::ofstream script(bin / "systemctl");
    script << "#!/bin/sh\nhead -c 200000000 /dev/zero | tr '\\0' x\n";
  }
  std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
  const std::filesystem::path unitDir = home.Dir() / ".config" / "systemd" / "user";
  const std::vector<std::string> env = {"HOME=" + home.Dir().string(), "SKELDRIN_ISOLATED_STORE=1",
                                        "PATH=" + bin.string() + ":/usr/bin:/bin"};
  for (const std::string command : {"install-service", "uninstall-service"}) {
    SCOPED_TRACE(command);
    if (command == "uninstall-service") {
      std::filesystem::create_directories(unitDir);
      std::ofstream(unitDir / "com.skeldrin.daemon.service")
          << "[Service]\nExecStart=" << SKELDRIN_BINARY << " serve\n";
    }
    auto o = testsupport::process::Run(SKELDRIN_BINARY, {command}, {.env = env});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_THAT(o.err, HasSubstr("` printed more than 64 KiB, far more than it ever should; run "
                                 "it in a terminal to see what it prints"));
    EXPECT_THAT(o.err, HasSubstr("`systemctl --user "));
    EXPECT_LT(o.err.size(), 4096u);
  }
}

// A running service whose config cannot be read counts as busy, and the refusal says why the
// config cannot be read.
TEST_F(SetupAdvice, UninstallSaysWhyTheServicesConfigCannotBeRead) {
  const std::filesystem::path bin = home.Dir() / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "systemctl");
    script << "#!/bin/sh\ncase \"$2\" in is-active) echo active;; esac\nexit 0\n";
  }
  std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
  // Not a file at all.
  const std::filesystem::path config = home.Dir() / "config-folder";
  std::filesystem::create_directories(config);
  const std::filesystem::path unitDir = home.Dir() / ".config" / "systemd" / "user";
  std::filesystem::create_directories(unitDir);
  std::ofstream(unitDir / "com.skeldrin.daemon.service")
      << "[Service]\nExecStart=" << SKELDRIN_BINARY << " serve --config " << config.string()
      << "\n";
  auto o =
      testsupport::process::Run(SKELDRIN_BINARY, {"uninstall-service"},
                                {.env = {"HOME=" + home.Dir().string(), "SKELDRIN_ISOLATED_STORE=1",
                                         "PATH=" + bin.string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_THAT(o.err, HasSubstr("its config " + config.string() + " can't be read: " +
                               config.string() + " is a directory, not a regular file"));
  EXPECT_TRUE(std::filesystem::exists(unitDir / "com.skeldrin.daemon.service"));
}

}  // namespace
}  // namespace skeldrin::cmd
