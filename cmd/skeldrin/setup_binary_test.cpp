// The built program's setup as a child process: the real vault (a file, as the store is isolated)
// and the real `gh` lookup on PATH, against the fake GitHub API.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/config/config.h"
#include "internal/launchd/launchd.h"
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
  // A config a user has made their own: the dashboard kept local, an admin token LAN clients
  // hold, a name and a poll interval of their choosing.
  static nlohmann::ordered_json ownConfig() {
    return {{"listen", "127.0.0.1:1"},
            {"lanDashboard", false},
            {"bonjour", false},
            {"adminToken", std::string(43, 'a')},
            {"namePrefix", "box"},
            {"pollIntervalSeconds", 30},
            {"pools", {{{"targets", {"acme/web"}}, {"size", 1}, {"labels", {"fast"}}}}}};
  }
  void writeConfig(const nlohmann::ordered_json& doc) {
    testing::writeFile(home.ConfigPath(), doc.dump(2) + "\n");
  }
  // Setup with the token on standard input.
  Outcome setup(Args flags) {
    flags.insert(flags.begin(), "setup");
    flags.push_back("--token-stdin");
    return runProgram(flags, env, std::string(kChildToken) + "\n");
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
  // The config is written last, once everything passed.
  EXPECT_THAT(o.out, HasSubstr("\nToken OK: acme/web currently has 0 self-hosted runner(s).\n"));
  EXPECT_THAT(o.out, HasSubstr("\nStored GitHub token in Skeldrin's vault (file).\nWrote config " +
                               home.ConfigPath().string() + "\n"));
  EXPECT_THAT(o.out, Not(HasSubstr(kChildToken)));

  auto data = base::ReadFile(vaultFile(), base::FileBytes(64 << 20));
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

// setup --force over a config that another command changes meanwhile (admin-token --rotate,
// say) waits for that change and keeps what it wrote.
TEST_F(SetupProgram, AChangeOfTheConfigMeanwhileIsWaitedForAndKept) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  Args args = kBase;
  args.push_back("--token-stdin");
  ASSERT_EQ(runProgram(args, env, std::string(kChildToken) + "\n").code, 0);

  auto held = config::LockForChange(home.ConfigPath());
  ASSERT_TRUE(held) << held.error();
  args.push_back("--force");
  testsupport::process::Child setup(SKELDRIN_BINARY, args,
                                    {.env = env, .input = std::string(kChildToken) + "\n"});
  ASSERT_TRUE(testing::WaitsForALock(setup.PID())) << "it did not wait\n" << setup.Err();
  // The other change: a new admin token in the file.
  auto file = config::ReadFile(home.ConfigPath());
  ASSERT_TRUE(file);
  auto written = config::Decode(*file, home.ConfigPath());
  ASSERT_TRUE(written);
  const std::string token(43, 'r');
  written->AdminToken = token;
  ASSERT_TRUE(config::Save(home.ConfigPath(), *written));
  held->Reset();

  ASSERT_EQ(setup.Wait(std::chrono::seconds(60)), 0) << setup.Err();
  auto cfg = config::Load(home.ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->AdminToken, token);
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
  auto called = base::ReadFile(argsFile, base::FileBytes(64 << 20));
  ASSERT_TRUE(called);
  // github.com's login, whatever GH_HOST says.
  EXPECT_EQ(*called, "auth token --hostname github.com\n");
  auto data = base::ReadFile(vaultFile(), base::FileBytes(64 << 20));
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
      // Both end, so that a reader without a bound or a deadline takes it all and goes on.
      {"prints far more than a token",
       "head -c 200000000 /dev/zero | tr '\\0' x\n",
       {"skeldrin: get token from GitHub CLI (is `gh` installed and logged in? try `gh auth "
        "login`): gh: `gh auth token --hostname github.com` printed more than 64 KiB, far more "
        "than it ever should; run it in a terminal to see what it prints"}},
      {"never ends",
       "exec sleep 600\n",
       {"gh: `gh auth token --hostname github.com` did not finish within 30s; run it in a "
        "terminal to see what holds it up"}},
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
    // After "=": a next argument that begins with "--" would be taken for a flag.
    auto o = runProgram({"setup", "--target=" + h, "--size", "1", "--token-stdin"}, env,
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
      // Characters that show as nothing: the config is not written before they are refused.
      "tok\u200ben\n",
      "\ufefftoken\n",
      "tok\u202een\n",
      "tok\u2060en\n",
      "tok\u3164en\n",
      "tok\u115fen\n",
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

// A managed user's login holds "_": its repository is set up, and the daemon loads the config.
TEST_F(SetupProgram, AManagedUsersRepositoryIsATarget) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  gh.SetRepo("alice_acme/web", {.isPrivate = true});
  auto o = runProgram({"setup", "--target", "alice_acme/web", "--size", "1", "--token-stdin"}, env,
                      std::string(kChildToken) + "\n");
  ASSERT_EQ(o.code, 0) << o.err;
  // Setup read the config back as the daemon loads it.
  EXPECT_THAT(o.out, HasSubstr("Wrote config "));
  EXPECT_THAT(o.out, HasSubstr("Token OK: alice_acme/web currently has 0 self-hosted runner(s)."));
}

// One setting the config cannot hold (a label with a comma, the home folder as dataDir, a key
// this version does not know, a value of the wrong type) resets that setting alone, and says so:
// the dashboard stays local, the admin token stays, and so do the name and the poll interval.
TEST_F(SetupProgram, AConfigThatDoesNotLoadKeepsEverySettingThatDoes) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> spoil;
    std::string reset;  // the setting named as put back
  };
  const std::vector<Case> cases = {
      {"a label with a comma", [](auto& c) { c["pools"][0]["labels"] = {"fast,big"}; },
       "pools[0].labels: "},
      {"dataDir the home folder", [this](auto& c) { c["dataDir"] = home.Dir().string(); },
       "dataDir: "},
      {"an unknown key", [](auto& c) { c["colour"] = "blue"; }, "colour: "},
      {"a number of the wrong type", [](auto& c) { c["offlineGraceSeconds"] = "long"; },
       "offlineGraceSeconds: "},
      {"a capacity value out of range",
       [](auto& c) {
         c["capacity"] = {{"memoryPerSlotGB", 0.01}, {"reservedDiskGB", 7}};
       },
       "capacity.memoryPerSlotGB: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ownConfig();
    c.spoil(doc);
    writeConfig(doc);
    auto o = setup({"--force", "--target", "acme/web", "--labels", "gpu", "--size", "1"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("does not load; setup keeps every setting that does and puts "
                                 "these back to their defaults:\n  " +
                                 c.reset));
    auto file = config::ReadFile(home.ConfigPath());
    ASSERT_TRUE(file);
    auto cfg = config::Decode(*file, home.ConfigPath());
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->Listen, "127.0.0.1:1");
    EXPECT_EQ(cfg->LANDashboard, std::optional(false));
    EXPECT_EQ(cfg->Bonjour, std::optional(false));
    EXPECT_EQ(cfg->AdminToken, std::string(43, 'a'));
    EXPECT_EQ(cfg->NamePrefix, "box");
    EXPECT_EQ(cfg->PollSeconds, 30);
    EXPECT_EQ(cfg->DataDir, "");
    ASSERT_EQ(cfg->Pools.size(), 1u);
    EXPECT_EQ(cfg->Pools[0].Labels, config::List<std::string>({"gpu"}));
    EXPECT_TRUE(config::Load(home.ConfigPath()));
  }
}

// A setting that keeps the dashboard closed is never put back to a default that may open it:
// setup refuses, names it and the way to fix it, and leaves the file as it was. A file that is
// not a config at all is refused too.
TEST_F(SetupProgram, AConfigWhoseGuardsCannotBeReadIsRefusedAndLeftAsItWas) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  struct Case {
    std::string name;
    std::string text;  // the file
    std::vector<std::string> wantInErr;
  };
  auto with = [](const char* key, nlohmann::ordered_json value) {
    auto doc = ownConfig();
    doc[key] = std::move(value);
    return doc.dump(2);
  };
  const std::vector<Case> cases = {
      {"listen", with("listen", "nonsense"), {"\n  listen: ", "(or pass --listen)"}},
      {"lanDashboard", with("lanDashboard", "no"), {"\n  lanDashboard: ", "--localhost-only"}},
      {"bonjour", with("bonjour", 0), {"\n  bonjour: "}},
      {"adminToken", with("adminToken", "short"), {"\n  adminToken: adminToken is 5 characters"}},
      {"not JSON", "{\"listen\": ", {"cannot be read", "move it away"}},
      {"not an object", "[1]", {"cannot be read", "want object, got array"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(home.ConfigPath(), c.text);
    auto o = setup({"--force", "--target", "acme/web", "--size", "1"});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_THAT(o.err, StartsWith("skeldrin: config " + home.ConfigPath().string()));
    for (const auto& want : c.wantInErr)
      EXPECT_THAT(o.err, HasSubstr(want));
    EXPECT_EQ(testing::readFile(home.ConfigPath()), c.text);
    EXPECT_FALSE(std::filesystem::exists(vaultFile()));
  }
  // The flag that names the setting replaces it.
  testing::writeFile(home.ConfigPath(), with("listen", "nonsense"));
  auto o = setup({"--force", "--target", "acme/web", "--size", "1", "--listen", "127.0.0.1:2"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto cfg = config::Load(home.ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->Listen, "127.0.0.1:2");
  EXPECT_FALSE(cfg->LANDashboardEnabled());
}

// Every file and folder under root with its mode and, for a file, its bytes.
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string what = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) what += " " + testing::readFile(e.path());
    out.emplace(std::filesystem::relative(e.path(), root).string(), std::move(what));
  }
  return out;
}

// Everything is checked before anything is written: a setup that fails over a working config
// leaves it and the stored token byte for byte; one that fails on a fresh home leaves the home
// as it found it.
TEST_F(SetupProgram, AFailedSetupChangesNothing) {
  // Another login's token, which GitHub accepts as well as the stored one.
  const std::string another = "ghp_anotherLoginsToken7";
  gh.SetAcceptedTokens({std::string(kChildToken), another});
  gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  gh.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
  // Public, and no approval policy can be read.
  gh.SetRepo("acme/open", {.isPrivate = false, .visibility = "public"});
  gh.ScriptAlways(FakeGitHub::Route::ListRunners, FakeGitHub::Reply::Error(404, "Not Found"),
                  "acme/wbe");
  gh.SetRepo("acme/locked", {.isPrivate = true});
  gh.ScriptAlways(FakeGitHub::Route::ListRunners,
                  FakeGitHub::Reply::Error(403, "Resource not accessible by integration"),
                  "acme/locked");
  const std::string unreachable =
      "SKELDRIN_GITHUB_API=http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  struct Case {
    std::string name;
    Args flags;
    std::string input;  // the token
    std::vector<std::string> env;
    std::vector<std::string> wantInErr;
  };
  const std::string other = "ghp_notAcceptedAnywhere9";
  const std::vector<Case> cases = {
      {"a mistyped target",
       {"--target", "acme/wbe"},
       another,
       {},
       {"GitHub answered 404 (not found) for acme/wbe: the name may be mistyped, or the token "
        "cannot see it"}},
      {"a token GitHub does not accept",
       {"--target", "acme/web"},
       other,
       {},
       {"GitHub answered 401: it does not accept this token at all (mistyped, expired or "
        "revoked); the permissions below matter only once it does.\nRequired permissions",
        "the token given was not stored, and any stored before is kept."}},
      {"a token that cannot manage runners",
       {"--target", "acme/locked"},
       another,
       {},
       {"token cannot manage self-hosted runners for acme/locked", "Required permissions"}},
      {"GitHub unreachable", {"--target", "acme/web"}, another, {unreachable}, {}},
      {"past the hard cap",
       {"--target", "acme/web", "--size", "40", "--overcommit"},
       another,
       {},
       {"--size 40 is more than one pool holds", "use --size 32 or less"}},
      {"a public repository not opted in",
       {"--target", "acme/site"},
       another,
       {},
       {"acme/site is a PUBLIC repository"}},
      {"a public repository whose approval policy cannot be read",
       {"--target", "acme/open", "--allow-public", "acme/open"},
       another,
       {},
       {"acme/open is public and Skeldrin cannot read its fork pull request approval policy"}},
  };
  for (const bool fresh : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (fresh ? " (fresh)" : ""));
      std::filesystem::remove_all(home.ConfigPath().parent_path());
      std::filesystem::remove(vaultFile());
      if (!fresh) {
        ASSERT_EQ(setup({"--target", "acme/web", "--size", "1", "--labels", "fast", "--listen",
                         "127.0.0.1:1"})
                      .code,
                  0);
      }
      const std::string config = testing::readFile(home.ConfigPath());
      const std::string vault = testing::readFile(vaultFile());
      const auto before = tree(home.Dir());
      Args args = c.flags;
      if (!fresh) args.push_back("--force");
      if (std::ranges::find(args, "--size") == args.end()) args.insert(args.end(), {"--size", "1"});
      args.insert(args.begin(), "setup");
      args.push_back("--token-stdin");
      std::vector<std::string> e = env;
      if (!c.env.empty())
        std::erase_if(e, [](const auto& v) { return v.starts_with("SKELDRIN_GITHUB_API="); });
      e.insert(e.end(), c.env.begin(), c.env.end());
      auto o = runProgram(args, e, c.input + "\n");
      EXPECT_EQ(o.code, 1) << o.out;
      for (const auto& want : c.wantInErr)
        EXPECT_THAT(o.err, HasSubstr(want));
      EXPECT_THAT(o.err, HasSubstr(fresh ? "No config was written" : "is left as it was"));
      EXPECT_THAT(o.err,
                  HasSubstr("the token given was not stored, and any stored before is kept"));
      EXPECT_THAT(o.out, Not(HasSubstr("Wrote config")));
      EXPECT_THAT(o.out, Not(HasSubstr("Stored GitHub token")));
      EXPECT_EQ(std::filesystem::exists(home.ConfigPath()), !fresh);
      EXPECT_EQ(testing::readFile(home.ConfigPath()), config);
      EXPECT_EQ(testing::readFile(vaultFile()), vault);
      EXPECT_EQ(tree(home.Dir()), before);
    }
  }
}

// A config that is a link stays one: setup writes where it points, also where nothing is yet (a
// dotfiles checkout), refuses where the folder it points into is not there, and keeps its own
// files (the lock) beside the path the user named. A setup that fails after writing takes away
// what it wrote, not the link.
TEST_F(SetupProgram, ALinkedConfigStaysALink) {
  namespace fs = std::filesystem;
  gh.SetAcceptedTokens({std::string(kChildToken)});
  const fs::path link = home.ConfigPath();
  const fs::path dotfiles = home.Dir() / "dotfiles";
  const fs::path target = dotfiles / "skeldrin.json";
  const std::string linkText = "../dotfiles/skeldrin.json";
  struct Case {
    std::string name;
    bool folder;            // the folder the link points into is there
    bool file;              // a config is there already
    bool vaultBroken;       // storing the token fails after the config was written
    std::string wantInErr;  // empty: setup succeeds
  };
  const std::vector<Case> cases = {
      {"to a file not there yet", true, false, false, ""},
      {"to a config", true, true, false, ""},
      {"into a folder not there", false, false, false,
       link.string() + " is a link to " + (link.parent_path() / linkText).string() +
           ", whose folder is not there: make the folder, or point the link elsewhere\nNo config "
           "was written; the token given was not stored"},
      {"to a file not there yet, and the token cannot be stored", true, false, true,
       "No config was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.Dir() / ".skeldrin");
    fs::remove_all(dotfiles);
    fs::remove_all(vaultFile());
    fs::create_directories(link.parent_path());
    fs::create_symlink(linkText, link);
    if (c.folder) fs::create_directories(dotfiles);
    if (c.file) {
      testing::writeFile(
          target,
          nlohmann::ordered_json{{"pools", {{{"targets", {"acme/web"}}, {"size", 1}}}}}.dump(2) +
              "\n");
    }
    // A folder where the vault file goes: the token cannot be stored, whoever runs the test.
    if (c.vaultBroken) fs::create_directories(vaultFile());
    const auto before = tree(home.Dir());
    Args flags = {"--target", "acme/web", "--size", "1"};
    if (c.file) flags.push_back("--force");
    auto o = setup(flags);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), linkText);
    if (!c.wantInErr.empty()) {
      EXPECT_EQ(o.code, 1) << o.out;
      EXPECT_THAT(o.err, HasSubstr(c.wantInErr));
      EXPECT_EQ(tree(home.Dir()), before);
      continue;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("Wrote config " + link.string() + "\n"));
    auto cfg = config::Load(target);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->Pools.front().Targets, std::vector<std::string>{"acme/web"});
    // Setup's lock is beside the link; the dotfiles folder holds the config alone.
    EXPECT_TRUE(fs::exists(link.string() + ".lock"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dotfiles))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"skeldrin.json"});
  }
}

// --force without --target keeps the configured targets, whatever else it changes; without a
// config a target is still required, and without --force the refusal says what --force does.
TEST_F(SetupProgram, ForceWithoutATargetKeepsTheConfiguredOnes) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  gh.SetRepo("acme/api", {.isPrivate = true});
  const std::vector<Args> changes = {
      {"--labels="},
      {"--labels", "gpu"},
      // Allowed on any machine.
      {"--size", "2", "--overcommit"},
      {"--localhost-only"},
      {"--target", "", "--listen", "127.0.0.1:3"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(::testing::PrintToString(change));
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    ASSERT_EQ(setup({"--target", "acme/web", "--target", "acme/api", "--size", "1", "--listen",
                     "127.0.0.1:1"})
                  .code,
              0);
    Args args = change;
    args.push_back("--force");
    auto o = setup(args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("Token OK: acme/web"));
    EXPECT_THAT(o.out, HasSubstr("Token OK: acme/api"));
    auto cfg = config::Load(home.ConfigPath());
    ASSERT_TRUE(cfg) << cfg.error();
    ASSERT_EQ(cfg->Pools.size(), 1u);
    EXPECT_EQ(cfg->Pools[0].Targets, (std::vector<std::string>{"acme/web", "acme/api"}));
  }

  auto o = setup({"--target", "acme/web"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("already exists; pass --force to change what the given flags "
                               "name and keep the rest of it (the targets too when no --target "
                               "is given)"));

  std::filesystem::remove_all(home.ConfigPath().parent_path());
  o = setup({"--force", "--labels="});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "skeldrin: usage error: setup: --target is required\n");
  EXPECT_FALSE(std::filesystem::exists(home.ConfigPath().parent_path()));
}

// One pool as the pool tests compare them.
struct PoolSpec {
  std::vector<std::string> targets;
  int64_t size = 1;
  std::vector<std::string> labels{};  // none: the default label
  std::vector<std::string> publicTargets{};
};

// A config of these pools, whose slots may outnumber what the machine supports.
nlohmann::ordered_json poolsConfig(const std::vector<PoolSpec>& pools) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : pools) {
    nlohmann::ordered_json pool = {{"targets", p.targets}, {"size", p.size}};
    if (!p.labels.empty()) pool["labels"] = p.labels;
    if (!p.publicTargets.empty()) pool["publicTargets"] = p.publicTargets;
    list.push_back(std::move(pool));
  }
  return {{"listen", "127.0.0.1:1"}, {"pools", list}, {"capacity", {{"overcommit", true}}}};
}

std::string describe(const std::vector<std::string>& targets, int64_t size,
                     const std::vector<std::string>& labels,
                     const std::vector<std::string>& publicTargets) {
  return fmt::format("[{}] size {} labels [{}] public [{}]", fmt::join(targets, " "), size,
                     labels.empty() ? "skeldrin" : fmt::format("{}", fmt::join(labels, " ")),
                     fmt::join(publicTargets, " "));
}
std::vector<std::string> describe(const std::vector<PoolSpec>& pools) {
  std::vector<std::string> out;
  for (const auto& p : pools)
    out.push_back(describe(p.targets, p.size, p.labels, p.publicTargets));
  return out;
}
// The pools of the config at path, after its defaults.
std::vector<std::string> describe(const std::filesystem::path& path) {
  auto cfg = config::Load(path);
  if (!cfg) return {"<" + cfg.error().Text() + ">"};
  std::vector<std::string> out;
  for (const auto& p : cfg->Pools)
    out.push_back(describe(p.Targets, p.Size, p.Labels, p.PublicTargets));
  return out;
}

// --force changes the pool its flags name and keeps every other as it is; a flag that could
// only apply by merging pools or by choosing between them is refused, and nothing is written.
TEST_F(SetupProgram, ForceKeepsEveryPoolNoFlagNames) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  for (const char* repo : {"acme/api", "acme/ops", "acme/new"})
    gh.SetRepo(repo, {.isPrivate = true});
  gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  gh.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
  const std::vector<PoolSpec> two = {{{"acme/web"}, 1, {"linux"}}, {{"acme/api"}, 2, {"gpu"}}};
  const std::vector<PoolSpec> one = {{{"acme/web", "acme/api"}, 2, {"gpu"}}};
  const std::vector<PoolSpec> three = {
      {{"acme/web"}, 1, {"linux"}}, {{"acme/api"}, 2, {"gpu"}}, {{"acme/ops"}, 1}};
  // What one setup makes of a private and a public target.
  const std::vector<PoolSpec> split = {{{"acme/web"}, 2, {"fast"}},
                                       {{"acme/site"}, 1, {"fast"}, {"acme/site"}}};
  const std::string mergeAdvice =
      "name the targets of the pool to change with --target, or edit the file";
  struct Case {
    std::string name;
    std::vector<PoolSpec> layout;
    Args flags;                        // besides --force
    std::vector<PoolSpec> want;        // the pools afterwards
    std::vector<std::string> refusal;  // in the error; the file stays as it was
    bool legacyPublic = false;         // the file opens every repository the legacy way
  };
  const std::vector<Case> cases = {
      {"no pool named", two, {"--listen", "127.0.0.1:5"}, two, {}},
      {"--size over two pools",
       two,
       {"--size", "3"},
       {},
       {"has 2 pools (pools[0]: acme/web; pools[1]: acme/api), and --size would make them one",
        mergeAdvice}},
      {"--labels over two pools", two, {"--labels", "x"}, {}, {"--labels would make them one"}},
      {"blank --labels over two pools", two, {"--labels="}, {}, {"--labels would make them one"}},
      {"--target from two pools",
       two,
       {"--target", "acme/web", "--target", "acme/api"},
       {},
       {"--target names targets of 2 pools of config ",
        "(pools[0]: acme/web; pools[1]: acme/api), and setup does not merge pools: name the "
        "targets of one pool to change it, or edit the file"}},
      {"--target of no pool among two",
       two,
       {"--target", "acme/new", "--size", "1"},
       {},
       {"--target names no target of config ", "does not choose the pool for new targets"}},
      {"one pool's targets and a size",
       two,
       {"--target", "acme/web", "--size", "3"},
       {{{"acme/web"}, 3, {"linux"}}, {{"acme/api"}, 2, {"gpu"}}},
       {}},
      {"one pool's target, another target and labels",
       two,
       {"--target", "acme/api", "--target", "acme/new", "--labels", "l"},
       {{{"acme/web"}, 1, {"linux"}}, {{"acme/api", "acme/new"}, 2, {"l"}}},
       {}},
      {"the middle pool of three",
       three,
       {"--target", "acme/api", "--labels="},
       {{{"acme/web"}, 1, {"linux"}}, {{"acme/api"}, 2}, {{"acme/ops"}, 1}},
       {}},
      {"--size over three pools", three, {"--size", "1"}, {}, {"has 3 pools", mergeAdvice}},
      {"--size over one pool", one, {"--size", "3"}, {{{"acme/web", "acme/api"}, 3, {"gpu"}}}, {}},
      {"other targets for one pool",
       one,
       {"--target", "acme/new"},
       {{{"acme/new"}, 2, {"gpu"}}},
       {}},
      {"setup's own split kept", split, {"--listen", "127.0.0.1:5"}, split, {}},
      {"setup's own split sized anew",
       split,
       {"--size", "4"},
       {{{"acme/web"}, 2, {"fast"}}, {{"acme/site"}, 2, {"fast"}, {"acme/site"}}},
       {}},
      {"setup's own split, its targets named",
       split,
       {"--target", "acme/web", "--target", "acme/site"},
       split,
       {}},
      {"pools opted in the legacy way",
       {{{"acme/web"}, 1, {"linux"}}, {{"acme/site"}, 1, {"gpu"}}},
       {"--listen", "127.0.0.1:5"},
       {{{"acme/web"}, 1, {"linux"}, {"acme/web"}}, {{"acme/site"}, 1, {"gpu"}, {"acme/site"}}},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = poolsConfig(c.layout);
    if (c.legacyPublic) doc["allowPublicRepos"] = true;
    writeConfig(doc);
    const std::string before = testing::readFile(home.ConfigPath());
    Args args = c.flags;
    args.push_back("--force");
    auto o = setup(args);
    if (!c.refusal.empty()) {
      EXPECT_EQ(o.code, 1) << o.out;
      for (const auto& want : c.refusal)
        EXPECT_THAT(o.err, HasSubstr(want));
      EXPECT_THAT(o.err, HasSubstr("is left as it was"));
      EXPECT_EQ(testing::readFile(home.ConfigPath()), before);
      continue;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(describe(home.ConfigPath()), describe(c.want));
  }
}

// Over random pool layouts and flag sets: setup changes the one pool its flags name, keeps every
// other as it is, and refuses (leaving the file as it was) where that pool is not one.
TEST_F(SetupProgram, ForceKeepsThePoolsOfRandomLayouts) {
  constexpr uint32_t kSeed = 85;
  std::mt19937 rng(kSeed);
  const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
  gh.SetAcceptedTokens({std::string(kChildToken)});
  std::vector<std::string> universe;
  for (int i = 0; i < 6; ++i) {
    universe.push_back("acme/p" + std::to_string(i));
    gh.SetRepo(universe.back(), {.isPrivate = true});
  }
  const std::vector<std::vector<std::string>> labelSets = {{}, {"linux"}, {"gpu"}, {"a", "b"}};

  struct Failure {
    size_t weight;  // pools and flags: the smallest is the one reported
    std::string text;
  };
  std::vector<Failure> failures;
  for (int round = 0; round < 16; ++round) {
    std::vector<std::string> names = universe;
    std::shuffle(names.begin(), names.end(), rng);
    std::vector<PoolSpec> layout(static_cast<size_t>(pick(1, 3)));
    const int wide = pick(-1, static_cast<int>(layout.size()) - 1);  // the pool with two targets
    size_t next = 0;
    for (size_t i = 0; i < layout.size(); ++i) {
      layout[i].targets.push_back(names[next++]);
      if (static_cast<int>(i) == wide) layout[i].targets.push_back(names[next++]);
      layout[i].size = pick(1, 3);
      layout[i].labels = labelSets[static_cast<size_t>(pick(0, 3))];
    }
    const std::string fresh = names[next];  // in no pool

    Args flags;
    std::vector<std::string> targets;
    const size_t first = static_cast<size_t>(pick(0, static_cast<int>(layout.size()) - 1));
    switch (round % 5) {
      case 0:  // no --target
        break;
      case 1:  // some of one pool's targets
        targets = {layout[first].targets.back()};
        break;
      case 2:  // one pool's targets and another
        targets = layout[first].targets;
        targets.push_back(fresh);
        break;
      case 3:  // targets of two pools
        targets = {layout[first].targets.front(),
                   layout[(first + 1) % layout.size()].targets.front()};
        if (targets[0] == targets[1]) targets.pop_back();
        break;
      default:  // none of any pool's
        targets = {fresh};
    }
    for (const auto& t : targets)
      flags.insert(flags.end(), {"--target", t});
    std::optional<int64_t> size;
    if (pick(0, 1) == 0) {
      size = pick(1, 3);
      flags.insert(flags.end(), {"--size", std::to_string(*size)});
    }
    std::optional<std::vector<std::string>> labels;
    if (pick(0, 2) == 0) {
      labels = labelSets[static_cast<size_t>(pick(0, 3))];
      flags.push_back(fmt::format("--labels={}", fmt::join(*labels, ",")));
    }
    if (pick(0, 1) == 0) flags.insert(flags.end(), {"--listen", "127.0.0.1:7"});

    // What setup must do: the pool the flags name, if there is exactly one.
    std::optional<size_t> named;
    bool refused = false;
    if (!targets.empty()) {
      std::set<size_t> touched;
      for (size_t i = 0; i < layout.size(); ++i) {
        for (const auto& t : targets) {
          if (std::ranges::find(layout[i].targets, t) != layout[i].targets.end()) touched.insert(i);
        }
      }
      if (touched.size() == 1) named = *touched.begin();
      if (touched.empty() && layout.size() == 1) named = 0;
      refused = !named;
    } else if (size || labels) {
      if (layout.size() == 1) named = 0;
      refused = !named;
    }
    std::vector<PoolSpec> want = layout;
    if (named) {
      PoolSpec& p = want[*named];
      if (!targets.empty()) p.targets = targets;
      if (size) p.size = *size;
      if (labels) p.labels = *labels;
    }
    // Two pools of several targets each would share their slot names.
    if (std::ranges::count_if(want, [](const PoolSpec& p) { return p.targets.size() > 1; }) > 1)
      refused = true;

    const std::string text = fmt::format("round {}: pools {} flags {}", round,
                                         fmt::join(describe(layout), ", "), fmt::join(flags, " "));
    writeConfig(poolsConfig(layout));
    const std::string before = testing::readFile(home.ConfigPath());
    Args args = flags;
    args.push_back("--force");
    auto o = setup(args);
    std::string wrong;
    if (refused && (o.code != 1 || testing::readFile(home.ConfigPath()) != before)) {
      wrong = fmt::format("want a refusal and the file as it was; got exit {}: {}", o.code, o.err);
    } else if (!refused && o.code != 0) {
      wrong = fmt::format("want success; got exit {}: {}", o.code, o.err);
    } else if (!refused && describe(home.ConfigPath()) != describe(want)) {
      wrong = fmt::format("want pools {}; got {}", fmt::join(describe(want), ", "),
                          fmt::join(describe(home.ConfigPath()), ", "));
    }
    if (!wrong.empty()) failures.push_back({layout.size() + flags.size(), text + ": " + wrong});
  }
  if (!failures.empty()) {
    const auto smallest = std::ranges::min_element(failures, {}, &Failure::weight);
    ADD_FAILURE() << failures.size() << " round(s) failed with seed " << kSeed
                  << "; the smallest: " << smallest->text;
  }
}

// A daemon that answers at the configured address goes on with what it read at its start:
// setup and admin-token both say so, and how to restart it the way it runs.
TEST_F(SetupProgram, ARunningDaemonIsToldToRestart) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  testing::FakeDaemon daemon;
  daemon.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/healthz" ? 200 : 404;
    res.set_content("ok", "text/plain");
  });
  const std::string port = daemon.URL().substr(daemon.URL().rfind(':') + 1);
  const auto unit =
      std::filesystem::path(launchd::UserUnitDir(home.Dir().string(), "")) / launchd::UnitName;
  const std::string serveAgain =
      "stop the `skeldrin serve` that runs it (Ctrl+C in its terminal) "
      "and start it again: skeldrin serve --config " +
      home.ConfigPath().string();
  const std::string systemctl = "systemctl --user restart " + std::string(launchd::UnitName);
  struct Case {
    std::string name;
    std::string listen;  // as configured
    bool unitInstalled;
    std::string how;  // empty: no daemon answers, nothing is said
  };
  const std::vector<Case> cases = {
      {"in the foreground", "0.0.0.0:" + port, false, serveAgain},
      {"as the user service", "127.0.0.1:" + port, true, systemctl},
      {"none answers", "127.0.0.1:" + std::to_string(testing::UnusedPort()), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    std::filesystem::remove(unit);
    if (c.unitInstalled) testing::writeFile(unit, "[Unit]\n");
    ASSERT_EQ(setup({"--target", "acme/web", "--size", "1", "--listen", c.listen}).code, 0);

    auto o = setup({"--force", "--labels", "fast,gpu"});
    ASSERT_EQ(o.code, 0) << o.err;
    auto r = runProgram({"admin-token", "--rotate"}, env, "");
    ASSERT_EQ(r.code, 0) << r.err;
    if (c.how.empty()) {
      EXPECT_THAT(o.out, Not(HasSubstr("A daemon is running")));
      EXPECT_EQ(r.err, "Saved to " + home.ConfigPath().string() + " (mode 0600).\n");
      continue;
    }
    const std::string url = "http://127.0.0.1:" + port;
    // A restart ends running jobs: the note drains first, and resumes after.
    const std::string restart =
        " until it is restarted. A restart ends running jobs, so first "
        "let them finish: skeldrin drain --wait --url " +
        url + ". Then restart it: " + c.how + "; then run skeldrin resume --url " + url + "\n";
    EXPECT_THAT(o.out, HasSubstr("Wrote config " + home.ConfigPath().string() +
                                 "\nA daemon is running at " + url + "; it keeps the old settings" +
                                 restart));
    EXPECT_THAT(r.err, HasSubstr("A daemon is running at " + url +
                                 "; it keeps the old admin token" + restart));
  }
}

// The health check behind the restart note reads the daemon through the command line's one
// bounded exchange: an answer that never ends is read only to its bound, and is no daemon's.
TEST_F(SetupProgram, AHealthAnswerThatNeverEndsIsReadWithinItsBound) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  testing::HostilePeer peer([](const std::string&, const std::string&) {
    return testing::HostilePeer::Answer{.head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain",
                                        .body = "ok" + std::string(64 << 10, 'k'),
                                        .then = testing::HostilePeer::Then::Flood};
  });
  ASSERT_EQ(setup({"--target", "acme/web", "--size", "1", "--listen",
                   "127.0.0.1:" + std::to_string(peer.Port())})
                .code,
            0);
  auto o = setup({"--force", "--labels", "fast"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("A daemon is running")));
  auto r = runProgram({"admin-token", "--rotate"}, env, "");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Saved to " + home.ConfigPath().string() + " (mode 0600).\n");
  // What the sockets' buffers hold at most; a reader without a bound takes hundreds of MiB.
  EXPECT_LT(peer.Flooded(), size_t{64} << 20);
}

// The real daemon, run in the foreground, is found where the config says it serves.
TEST_F(SetupProgram, TheRealDaemonInTheForegroundIsTold) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  const std::string port = std::to_string(testing::UnusedPort());
  ASSERT_EQ(setup({"--target", "acme/web", "--size", "1", "--listen", "127.0.0.1:" + port}).code,
            0);
  std::vector<std::string> serveEnv = env;
  serveEnv.push_back("SKELDRIN_DNSSD=" + (home.Dir() / "no-dns-sd").string());
  testsupport::process::Child daemon(SKELDRIN_BINARY, {"serve"}, {.env = serveEnv});
  httplib::Client api("127.0.0.1", std::stoi(port));
  api.set_connection_timeout(std::chrono::seconds(5));
  ASSERT_TRUE(testsupport::process::Eventually(
      [&] {
        auto res = api.Get("/healthz");
        return res && res->status == 200;
      },
      std::chrono::seconds(60)))
      << daemon.Err();

  auto o = setup({"--force", "--labels", "fast,gpu"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("A daemon is running at http://127.0.0.1:" + port +
                               "; it keeps the old settings until it is restarted. A restart ends "
                               "running jobs, so first let them finish: skeldrin drain --wait "
                               "--url http://127.0.0.1:" +
                               port + ". Then restart it: stop the `skeldrin serve` that runs it"));
  // The drain the note names works on that daemon as written.
  auto drained = runProgram({"drain", "--wait", "--url", "http://127.0.0.1:" + port}, env, "");
  EXPECT_EQ(drained.code, 0) << drained.out << drained.err;
  daemon.Signal(SIGTERM);
  EXPECT_TRUE(daemon.Wait(std::chrono::seconds(60))) << daemon.Err();
}

// The text in text between after and the first before that follows; empty when either is not
// there.
std::string between(const std::string& text, const std::string& after, const std::string& before) {
  const size_t from = text.find(after);
  if (from == std::string::npos) return "";
  const size_t start = from + after.size();
  const size_t end = text.find(before, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// In a home whose name holds blanks, quotes and glob characters, every command setup and
// admin-token print pastes back into a shell as the words it means, and those that end at once run
// there as printed.
TEST_F(SetupProgram, EveryPrintedCommandPastesBack) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  // Blanks, quotes and what a shell would expand.
  const std::filesystem::path spaced = home.Dir() / "my 'home' [x]* $y";
  std::filesystem::create_directories(spaced);
  for (auto& e : env) {
    if (e.starts_with("HOME=")) e = "HOME=" + spaced.string();
  }
  const std::string config = (spaced / ".skeldrin" / "config.json").string();
  // A daemon answers where the config says it serves, so that the restart note is printed.
  testing::FakeDaemon daemon;
  daemon.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/healthz" ? 200 : 404;
    res.set_content("ok", "text/plain");
  });
  const std::string port = daemon.URL().substr(daemon.URL().rfind(':') + 1);
  const std::string url = "http://127.0.0.1:" + port;
  // skeldrin on PATH is the built program; systemctl finds no user manager.
  std::filesystem::create_directories(home.Dir() / "bin");
  std::filesystem::create_symlink(SKELDRIN_BINARY, home.Dir() / "bin" / "skeldrin");
  writeScript(home.Dir() / "bin" / "systemctl",
              "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");

  auto first = setup({"--target", "acme/web", "--size", "1", "--listen", "0.0.0.0:" + port});
  ASSERT_EQ(first.code, 0) << first.err;
  auto again = setup({"--force", "--labels", "fast"});
  ASSERT_EQ(again.code, 0) << again.err;
  auto rotated = runProgram({"admin-token", "--rotate"}, env, "");
  ASSERT_EQ(rotated.code, 0) << rotated.err;

  struct Printed {
    std::string where;
    std::string command;  // as printed
    Args words;           // what it means
    bool runs;            // ends at once: run it as printed
  };
  const Args serve = {"skeldrin", "serve", "--config", config};
  const std::string restart = again.out + rotated.err;
  const std::vector<Printed> printed = {
      {"next steps 1", between(first.out, "  1. Try it in the foreground:   ", "\n"), serve, false},
      {"next steps 2",
       between(first.out, "  2. Run it at login (systemd):  ", "\n"),
       {"skeldrin", "install-service", "--config", config},
       true},
      {"next steps 3",
       between(first.out, "  3. Check on it:                ", "   (dashboard"),
       {"skeldrin", "status", "--url", url},
       true},
      {"restart note, drain",
       between(restart, "first let them finish: ", ". Then restart it"),
       {"skeldrin", "drain", "--wait", "--url", url},
       false},
      {"restart note, serve", between(restart, "start it again: ", "; then run"), serve, false},
      {"restart note, resume",
       between(again.out, "; then run ", "\n"),
       {"skeldrin", "resume", "--url", url},
       false},
  };
  for (const auto& p : printed) {
    SCOPED_TRACE(p.where + ": " + p.command);
    EXPECT_EQ(testsupport::process::ShellWords(p.command), p.words);
    if (!p.runs) continue;
    auto o = testsupport::process::Run("/bin/sh", {"-c", p.command}, {.env = env});
    // Not a usage error: the command ran as meant (the daemon here answers nothing else).
    EXPECT_NE(o.code, 2) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("usage")));
    // Without a user manager, install-service says to run serve instead.
    const std::string instead = between(o.err, "; or run ", " yourself");
    if (!instead.empty()) {
      EXPECT_EQ(testsupport::process::ShellWords(instead), serve);
    }
  }
}

// A config path that begins with a dash is printed as --config=path: every command that prints
// it reads it back as the path, where "--config path" would be a flag without its argument.
TEST_F(SetupProgram, APrintedConfigThatBeginsWithADashParsesBack) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  // The path is relative: the commands run from the home folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.Dir());
  struct back {
    std::filesystem::path to;
    ~back() { std::filesystem::current_path(to); }
  } restore{cwd};
  testing::FakeDaemon daemon;
  daemon.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/healthz" ? 200 : 404;
    res.set_content("ok", "text/plain");
  });
  const std::string port = daemon.URL().substr(daemon.URL().rfind(':') + 1);
  std::filesystem::create_directories(home.Dir() / "bin");
  std::filesystem::create_symlink(SKELDRIN_BINARY, home.Dir() / "bin" / "skeldrin");

  const std::string flag = "--config=--cfg/config.json";
  auto first =
      setup({flag, "--target", "acme/web", "--size", "1", "--listen", "127.0.0.1:" + port});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(std::filesystem::exists(home.Dir() / "--cfg" / "config.json"));
  auto again = setup({flag, "--force", "--labels", "fast"});
  ASSERT_EQ(again.code, 0) << again.err;
  const Args serve = {"skeldrin", "serve", flag};
  const Args install = {"skeldrin", "install-service", flag};
  for (const auto& [where, command, words] :
       std::vector<std::tuple<std::string, std::string, Args>>{
           {"next steps 1", between(first.out, "  1. Try it in the foreground:   ", "\n"), serve},
           {"next steps 2", between(first.out, "  2. Run it at login (systemd):  ", "\n"), install},
           {"restart note", between(again.out, "start it again: ", "; then run"), serve}}) {
    SCOPED_TRACE(where + ": " + command);
    EXPECT_EQ(testsupport::process::ShellWords(command), words);
  }
  // The printed install-service runs as meant: no usage error, and where no user manager
  // answers, the serve it names instead reads back too.
  auto o = testsupport::process::Run(
      "/bin/sh", {"-c", between(first.out, "  2. Run it at login (systemd):  ", "\n")},
      {.env = env});
  EXPECT_NE(o.code, 2) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("flag needs an argument")));
  const std::string instead = between(o.err, "; or run ", " yourself");
  if (!instead.empty()) {
    EXPECT_EQ(
        testsupport::process::ShellWords(instead),
        (Args{"skeldrin", "serve", "--config", (home.Dir() / "--cfg" / "config.json").string()}));
  }
}

// What a pseudo-terminal's other side shows while the program runs, and what it wrote to its
// standard output, which is a pipe.
class Terminal {
 public:
  // Starts the program on a new pseudo-terminal as its standard input and error.
  bool Start(const Args& args, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe(out) != 0) return false;
    std::vector<std::string> argv{SKELDRIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy)
      cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    return pid_ > 0;
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (master_ >= 0) ::close(master_);
    if (out_ >= 0) ::close(out_);
  }

  // Reads the terminal until it has shown text; false when the program ended first or a
  // minute passed.
  bool WaitFor(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (ReadSome(master_, shown_, 1000) == Read::end) return false;
    }
    return true;
  }
  void Type(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), std::ssize(text));
  }
  // Reads both sides to their end and returns the exit status.
  int Finish() {
    while (ReadSome(master_, shown_, 60000) == Read::some) {
    }
    while (ReadSome(out_, stdout_, 60000) == Read::some) {
    }
    return Wait();
  }
  const std::string& Shown() const { return shown_; }
  const std::string& Stdout() const { return stdout_; }
  // Whether the terminal shows what is typed.
  bool Echoes() const {
    termios now{};
    return ::tcgetattr(master_, &now) == 0 && (now.c_lflag & ECHO) != 0;
  }

 private:
  enum class Read { some, nothing, end };
  static Read ReadSome(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return Read::nothing;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return Read::end;  // the terminal reads EIO once the program is gone
    into.append(buf, static_cast<size_t>(n));
    return Read::some;
  }
  int Wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int out_ = -1;
  std::string shown_;
  std::string stdout_;
};

// At a terminal the token is asked for and the paste is not shown; the question stays off the
// standard output that scripts read.
TEST_F(SetupProgram, AtATerminalTheTokenIsAskedForAndNotShown) {
  gh.SetAcceptedTokens({std::string(kChildToken)});
  Args args = kBase;
  args.push_back("--token-stdin");
  Terminal term;
  ASSERT_TRUE(term.Start(args, env));
  const std::string prompt = "Paste a GitHub token, then press Return:";
  ASSERT_TRUE(term.WaitFor(prompt)) << term.Shown();
  term.Type(std::string(kChildToken) + "\r");
  EXPECT_EQ(term.Finish(), 0) << term.Shown();
  EXPECT_THAT(term.Shown(), Not(HasSubstr(kChildToken)));
  EXPECT_THAT(term.Stdout(), Not(HasSubstr(prompt)));
  EXPECT_THAT(term.Stdout(), HasSubstr("Token OK: acme/web"));
  auto data = base::ReadFile(vaultFile(), base::FileBytes(64 << 20));
  ASSERT_TRUE(data) << data.error();
  EXPECT_THAT(*data, HasSubstr(std::string(kChildToken)));

  EXPECT_TRUE(term.Echoes());

  // Piped, nothing is asked: the output is what it always was.
  std::filesystem::remove(home.ConfigPath());
  auto piped = runProgram(args, env, std::string(kChildToken) + "\n");
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_THAT(piped.out, Not(HasSubstr(prompt)));
}

// Ctrl+C at the prompt ends setup and leaves the terminal showing what is typed again.
TEST_F(SetupProgram, AnInterruptedPromptGivesTheTerminalItsEchoBack) {
  Args args = kBase;
  args.push_back("--token-stdin");
  Terminal term;
  ASSERT_TRUE(term.Start(args, env));
  ASSERT_TRUE(term.WaitFor("Paste a GitHub token")) << term.Shown();
  EXPECT_FALSE(term.Echoes());
  term.Type("\x03");
  EXPECT_NE(term.Finish(), 0) << term.Shown();
  EXPECT_TRUE(term.Echoes());
  EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
}

}  // namespace
}  // namespace skeldrin::cmd
