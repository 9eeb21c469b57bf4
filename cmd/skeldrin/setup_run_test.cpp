// The whole setup command in this process: a fake machine, a vault file in a temporary home and
// the fake GitHub API on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "cmd/skeldrin/lan.h"
#include "cmd/skeldrin/setup.h"
#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "internal/vault/backend.h"
#include "internal/vault/store.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"

namespace skeldrin::cmd {
namespace {

using testing::readFile;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Outcome;
using testing::RunMain;
using ::testing::StartsWith;
using testing::TempHome;
using testing::writeFile;
using testsupport::FakeGitHub;

// The token most tests pass on standard input. It keeps to the characters the vault accepts, and
// expectNoToken looks for this exact text in the output.
constexpr std::string_view kToken = "ghp_setupTestToken123";

// Spelled out here rather than taken from the program, so a change to the help text has to be made
// in both places. The tests look for it as one unbroken block.
constexpr std::string_view kRepoHelp =
    "Required permissions for repo targets:\n"
    "  - classic PAT / gh token: `repo` scope\n"
    "  - fine-grained PAT: repository permissions \"Administration: read & write\" and \"Actions: "
    "read\"\n"
    "Store a new token with `skeldrin setup ... --force --token-stdin` (a running daemon picks it "
    "up on its next retry).";

constexpr std::string_view kOrgHelp =
    "Required permissions for org targets:\n"
    "  - classic PAT / gh token: `admin:org` scope (gh auth refresh -s admin:org), plus `repo` for "
    "watched private repos\n"
    "  - fine-grained PAT: organization permission \"Self-hosted runners: read & write\", and "
    "repository\n"
    "    permission \"Actions: read\" on every repo in watchRepos\n"
    "Store a new token with `skeldrin setup ... --force --token-stdin` (a running daemon picks it "
    "up on its next retry).";

// Explains a 401 and is expected between GitHub's own message and the permissions help.
constexpr std::string_view kRefused =
    "GitHub answered 401: it does not accept this token at all (mistyped, expired or revoked); "
    "the permissions below matter only once it does.";

// What setup prints for the fake machine behind FakeProbe. The 3 here is the figure the size tests
// lean on: it is the default size, and 4 is refused without --overcommit.
const std::string kCapacityLine =
    "This computer supports 3 sessions (limited by memory): 16 GB RAM, 8 performance cores, 100 GB "
    "free "
    "disk.\n";

// Runs setup through RunMain with the outside world replaced: the host probe, the secrets and the
// program's own path are globals of the command, swapped in SetUp and put back in TearDown. A test
// changes the fixture's members between runs, and the next run sees the change.
class SetupRun : public ::testing::Test {
 protected:
  // The server must be started before its URL goes into the environment, and vaultPath must be set
  // before resetVault opens a store on it.
  void SetUp() override {
    ASSERT_TRUE(gh.Start());
    api.emplace("SKELDRIN_GITHUB_API", gh.URL());
    // Registers the private repository most tests serve, so they need no public opt-in to pass the
    // guard.
    gh.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});

    oldProbe = hostProbe;
    hostProbe = &probe;
    // Kept apart from the config's folder: tests delete that folder between cases and still expect
    // the stored token to be there.
    vaultPath = home.Dir() / "data" / "vault.json";
    resetVault();
    oldSecrets = setupSecrets;
    // Looks through the unique_ptr at the time of the call, so a Secrets object that resetVault or
    // a test puts in later is the one the next run uses.
    setupSecrets = [this]() -> secrets::Secrets& { return *secrets; };
    oldBinary = serviceBinary;
    serviceBinary = [this]() -> base::Result<std::string> { return binary; };
  }
  // A new, empty vault file and a fresh handle on it (no cached token).
  void resetVault() {
    // The old file goes before the new store is made. A new Secrets is needed as well, because a
    // token cached in the old one would hide the empty vault.
    std::filesystem::remove(vaultPath);
    // The first argument is the place for a keyring, which is empty here, so tokens go to the
    // vault file and the output says "(file)".
    store = std::make_shared<vault::Store>(nullptr, std::make_shared<vault::File>(vaultPath));
    secrets = std::make_unique<secrets::Secrets>(
        store,
        [this](const std::string& name, const std::vector<std::string>& args) {
          // Records the command and its arguments as one line, such as "gh auth token --hostname
          // github.com", and answers with whatever ghAnswer holds at that moment. No real gh is
          // run.
          ghCalls.push_back(name);
          for (const auto& a : args)
            ghCalls.back() += " " + a;
          return ghAnswer;
        },
        [this](std::string_view name) -> std::optional<std::string> {
          // Reads the env member and not the process environment, so a case can offer
          // SKELDRIN_GITHUB_TOKEN without setting it for the whole process.
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
  }
  // The replacements point into this fixture, so the globals must be restored before it is
  // destroyed; the next test would otherwise start with a dangling probe and captured this.
  void TearDown() override {
    hostProbe = oldProbe;
    setupSecrets = oldSecrets;
    serviceBinary = oldBinary;
    gh.Stop();
  }

  // Runs the command as main would, with "setup" put before the given arguments. input becomes the
  // standard input that --token-stdin reads.
  Outcome run(Args args, const std::string& input = "") {
    args.insert(args.begin(), "setup");
    return RunMain(args, input);
  }
  // The token a fresh vault handle finds in the file.
  std::string storedToken() {
    // Opens its own store, so the answer comes from the file and not from the cache of the handle
    // that setup used. An error comes back in angle brackets, which cannot be mistaken for a token
    // and shows the reason when a comparison fails.
    vault::Store fresh(nullptr, std::make_shared<vault::File>(vaultPath));
    auto t = fresh.Token();
    return t ? *t : "<" + t.error().Text() + ">";
  }
  std::string configPath() const { return home.ConfigPath().string(); }
  // Builds the closing text from its parts, with defaults that fit a dashboard on port 8825 and
  // the default label. Tests that change the address or the labels pass their own.
  std::string nextSteps(std::string_view dashboard, std::string_view status = "skeldrin status",
                        std::string_view runsOn = "self-hosted, skeldrin") const {
    const std::string p = configPath();
    return "\nNext steps:\n"
           "  1. Try it in the foreground:   skeldrin serve --config " +
           p +
           "\n"
           "  2. Run it at login (systemd):  skeldrin install-service --config " +
           p +
           "\n"
           "  3. Check on it:                " +
           std::string(status) + "   (dashboard: " + std::string(dashboard) +
           ")\n"
           "  4. Target the runners in workflows with: runs-on: [" +
           std::string(runsOn) + "]\n";
  }
  // Checks both streams, as a token could slip out in an error message as easily as in the normal
  // output.
  static void expectNoToken(const Outcome& o) {
    EXPECT_THAT(o.out, Not(HasSubstr(kToken)));
    EXPECT_THAT(o.err, Not(HasSubstr(kToken)));
  }

  TempHome home;
  FakeGitHub gh;
  // Optional because the variable can only be set once the server has started and its URL is
  // known. It is declared after gh, so it is destroyed first.
  std::optional<testsupport::process::ScopedEnv> api;
  testsupport::process::ScopedEnv noEnvToken{"SKELDRIN_GITHUB_TOKEN", nullptr};
  testing::FakeProbe probe{testing::kHost};
  // The values the globals had before SetUp, kept for TearDown; oldSecrets and oldBinary serve the
  // same purpose.
  capacity::Probe* oldProbe = nullptr;
  std::filesystem::path vaultPath;
  // The store that secrets works on, kept at hand so a test can put a token in the vault without
  // going through setup.
  std::shared_ptr<vault::Store> store;
  std::unique_ptr<secrets::Secrets> secrets;
  std::function<secrets::Secrets&()> oldSecrets;
  std::function<base::Result<std::string>()> oldBinary;
  // What serviceBinary answers. It lies outside an app bundle, so setup prints the numbered next
  // steps; one test moves it into a bundle.
  std::string binary = "/usr/local/bin/skeldrin";
  std::map<std::string, std::string> env;
  std::vector<std::string> ghCalls;
  // The result of the next gh call: what it prints, then its error if it has one.
  secrets::RunResult ghAnswer{};
};

// The full successful run, with the output compared whole, so that the order is checked too: size,
// access checks, storing the token, writing the config.
TEST_F(SetupRun, WritesTheConfigStoresTheTokenAndChecksIt) {
  // Only this token is accepted, so the run can pass only if the line break after it on standard
  // input was removed.
  gh.SetAcceptedTokens({std::string(kToken)});
  // One runner for the org and one queued run for the repository, so the counts in the output must
  // come from the right calls; zeros everywhere would prove little.
  gh.SetRunners("org:acme", {{.id = 7, .name = "old"}});
  gh.AddRun("acme/web", {.id = 1, .status = "queued"});
  // Mixes --target with --targets to check that the two end up in one list in the order given, and
  // puts a space after the comma in --labels, which must not become part of the label.
  auto o = run(
      {"--target", "acme/web", "--targets", "org:acme", "--labels", "mac, arm", "--token-stdin"},
      std::string(kToken) + "\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, kCapacityLine + "Using 3 slot(s); pass --size to change.\n" +
                       "Token OK: acme/web currently has 0 self-hosted runner(s).\n"
                       "Token OK: org:acme currently has 1 self-hosted runner(s).\n"
                       "Token OK: acme/web has 1 queued and 0 running workflow run(s).\n"
                       "Stored GitHub token in Skeldrin's vault (file).\n" +
                       "Wrote config " + configPath() + "\n" +
                       nextSteps(dashboardURLs("0.0.0.0:8825"), "skeldrin status",
                                 "self-hosted, mac, arm"));
  // The disk is measured once, at the default data folder, as no config exists that names another.
  EXPECT_THAT(probe.asked, ::testing::ElementsAre(home.Dir() / ".skeldrin"));

  // Only what setup decides is written; every other key is left for Load to fill in.
  EXPECT_EQ(readFile(home.ConfigPath()),
            "{\n"
            "  \"listen\": \"0.0.0.0:8825\",\n"
            "  \"dataDir\": \"\",\n"
            "  \"namePrefix\": \"\",\n"
            "  \"adminToken\": \"\",\n"
            "  \"pollIntervalSeconds\": 0,\n"
            "  \"offlineGraceSeconds\": 0,\n"
            "  \"pools\": [\n"
            "    {\n"
            "      \"targets\": [\n"
            "        \"acme/web\",\n"
            "        \"org:acme\"\n"
            "      ],\n"
            "      \"size\": 3,\n"
            "      \"labels\": [\n"
            "        \"mac\",\n"
            "        \"arm\"\n"
            "      ],\n"
            "      \"runnerGroupId\": 0,\n"
            "      \"watchRepos\": null\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The config can hold an admin token, so only its owner may read or write it.
  struct stat st {};
  ASSERT_EQ(::stat(home.ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read back through a new store, which shows that the token reached the file.
  EXPECT_EQ(storedToken(), kToken);
  expectNoToken(o);
  // The access checks and the public check both go to the fake server, so this covers the token
  // used by either.
  for (const auto& r : gh.Requests())
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + std::string(kToken)) << r.target;
}

// Walks through one path in three states: a file in the way without --force, a folder in the way,
// and the file again with --force.
TEST_F(SetupRun, AnExistingConfigNeedsForce) {
  std::filesystem::create_directories(home.ConfigPath().parent_path());
  std::ofstream(home.ConfigPath()) << "{\"old\": true}\n";

  // The refusal has to come first: the output is empty, the disk is not measured, GitHub is not
  // asked and the old file stays byte for byte.
  auto o = run({"--target", "acme/web", "--token-stdin"}, std::string(kToken));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "skeldrin: config " + configPath() +
                       " already exists; pass --force to change what the given flags name and "
                       "keep the rest of it (the targets too when no --target is given)\n");
  EXPECT_THAT(probe.asked, IsEmpty());
  EXPECT_EQ(readFile(home.ConfigPath()), "{\"old\": true}\n");
  EXPECT_EQ(gh.TotalCount(), 0);

  // Anything at the path counts, a folder too.
  const auto dirPath = home.Dir() / "folder";
  std::filesystem::create_directories(dirPath);
  o = run({"--target", "acme/web", "--config", dirPath.string(), "--token-stdin"}, "t\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("already exists; pass --force to change"));

  // With --force the same file is replaced although it does not load. The key that cannot be kept
  // is named in the output, so the user knows what was lost.
  o = run({"--target", "acme/web", "--token-stdin", "--force"}, std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\n  old: json: unknown field \"old\"\n"));
  EXPECT_THAT(readFile(home.ConfigPath()), HasSubstr("\"acme/web\""));
  struct stat st {};
  ASSERT_EQ(::stat(home.ConfigPath().c_str(), &st), 0);
  // The old file was made by a plain ofstream with ordinary permissions, so this shows that
  // replacing a config also narrows them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A path below a plain file makes stat fail with "not a directory", which is not the same as "does
// not exist". --force does not get past it, as setup cannot tell what it would overwrite.
TEST_F(SetupRun, AConfigPathThatCannotBeCheckedFails) {
  const auto file = home.Dir() / "plain";
  std::ofstream(file) << "x";
  const std::string path = (file / "config.json").string();
  auto o = run({"--target", "acme/web", "--config", path, "--force"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "skeldrin: check config: stat " + path + ": not a directory\n");
  EXPECT_THAT(probe.asked, IsEmpty());
}

TEST_F(SetupRun, NoTokenAnywhereFailsBeforeAnythingIsWritten) {
  // --size is given, so the "Using 3 slot(s)" line is not printed and the capacity line is the
  // whole output before the failure.
  auto o = run({"--target", "acme/web", "--size", "2"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, kCapacityLine);
  // It says what to pass, not to run setup, which is what the user did.
  EXPECT_EQ(o.err,
            "skeldrin: no token supplied and none stored (pass --token-from-gh or "
            "--token-stdin)\n");
  // Neither a config nor a request to GitHub: setup needs a token before it does either.
  EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
  EXPECT_EQ(gh.TotalCount(), 0);
}

TEST_F(SetupRun, TokenSources) {
  // One way of getting a token per case. The three want fields are checked separately, because a
  // token may be used without being stored, as those from the environment and from the vault are.
  struct Case {
    std::string name;
    Args flags;
    std::string input;
    std::map<std::string, std::string> env;
    std::string stored;    // in the vault beforehand
    std::string wantSent;  // the token GitHub sees
    bool wantStored;       // the run stores it
    std::string wantGH;    // the gh call made, if any
  };
  // The inputs carry stray spaces, carriage returns and blank lines where a real shell or tool
  // might leave them; wantSent is the bare token in each case.
  const std::vector<Case> cases = {
      {"standard input",
       {"--token-stdin"},
       "  ghp_fromStdin\r\n\n",
       {},
       "",
       "ghp_fromStdin",
       true,
       ""},
      {"gh tool",
       {"--token-from-gh"},
       "",
       {},
       "",
       "gho_fromGH",
       true,
       "gh auth token --hostname github.com"},
      {"gh tool over a stored token",
       {"--token-from-gh"},
       "",
       {},
       "ghp_old",
       "gho_fromGH",
       true,
       "gh auth token --hostname github.com"},
      {"standard input that begins with a line break",
       {"--token-stdin"},
       "\n \r\nghp_afterBreak\n",
       {},
       "",
       "ghp_afterBreak",
       true,
       ""},
      {"stored token is not stored again", {}, "", {}, "ghp_stored", "ghp_stored", false, ""},
      {"environment wins over the vault",
       {},
       "",
       {{"SKELDRIN_GITHUB_TOKEN", "  ghp_env  "}},
       "ghp_stored",
       "ghp_env",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a config in the way the cases need no --force, and the new vault keeps a token
    // stored by one case out of the next.
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    resetVault();
    ghCalls.clear();
    gh.ClearRequests();
    env = c.env;
    // Set for every case, also those that must not call gh. If one did, the recorded call would
    // fail the ghCalls check below.
    ghAnswer = {"gho_fromGH\n", {}};
    if (!c.stored.empty()) {
      // Stored through the handle that setup will use, as an earlier run would have left it.
      ASSERT_TRUE(secrets->StoreToken(c.stored));
    }

    Args args{"--target", "acme/web"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto o = run(args, c.input);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out.find("Stored GitHub token in Skeldrin's vault (file).\n") != std::string::npos,
              c.wantStored);
    // When the run stores nothing, the vault must still hold what was there before: in the
    // environment case GitHub sees ghp_env while the vault keeps ghp_stored.
    EXPECT_EQ(storedToken(), c.wantStored ? c.wantSent : c.stored);
    EXPECT_EQ(ghCalls,
              c.wantGH.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantGH});
    // Without this the loop below would pass on an empty list and prove nothing about the token
    // that was sent.
    ASSERT_FALSE(gh.Requests().empty());
    for (const auto& r : gh.Requests())
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + c.wantSent);
    // Holds for whichever source the token came from, also when it was stored.
    EXPECT_THAT(o.out + o.err, Not(HasSubstr(c.wantSent)));
  }
}

// Tokens that cannot be read or fail setup's own checks. In none of these cases may the config or
// the vault file be created.
TEST_F(SetupRun, TokenFailures) {
  // The shared ending for a token with something other than a visible character inside it. What
  // comes before it depends on the source, standard input or gh.
  const std::string oneWord =
      "the token has white space or a control character inside it; a GitHub token is one word";
  struct Case {
    std::string name;
    Args flags;
    std::string input;
    secrets::RunResult gh;
    std::string wantErr;
  };
  // The cases fall into three groups: the source fails or gives nothing, the token has characters
  // the vault refuses, and the token has invisible characters in it. The last must be caught with
  // a message of their own, as the user cannot see what is wrong.
  const std::vector<Case> cases = {
      {"gh fails",
       {"--token-from-gh"},
       "",
       {"", base::Error("exit status 1")},
       "get token from GitHub CLI (is `gh` installed and logged in? try `gh auth login`): exit "
       "status 1"},
      {"gh prints nothing",
       {"--token-from-gh"},
       "",
       {"\n", {}},
       "`gh auth token` returned an empty token; run `gh auth login`"},
      {"no input", {"--token-stdin"}, "", {}, "read token from stdin: no input"},
      {"blank line", {"--token-stdin"}, "   \n", {}, "read token from stdin: empty token"},
      // The vault's rule is applied before anything is written.
      {"not a token",
       {"--token-stdin"},
       "ghp/abc\n",
       {},
       "refusing to store github token with unexpected characters (want letters, digits, _ - .)"},
      {"gh token that is not a token",
       {"--token-from-gh"},
       "",
       {"gho_a/b\n", {}},
       "refusing to store github token with unexpected characters (want letters, digits, _ - .)"},
      // Characters that show as nothing are no part of a word.
      {"a zero-width space from gh",
       {"--token-from-gh"},
       "",
       {"gho_a\u200bb\n", {}},
       "`gh auth token`: " + oneWord},
      {"a byte order mark on standard input",
       {"--token-stdin"},
       "\ufeffghp_abc\n",
       {},
       "read token from stdin: " + oneWord},
      {"a right-to-left override on standard input",
       {"--token-stdin"},
       "ghp_a\u202ebc\n",
       {},
       "read token from stdin: " + oneWord},
      {"a Hangul filler on standard input",
       {"--token-stdin"},
       "ghp_a\u3164bc\n",
       {},
       "read token from stdin: " + oneWord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    // Empty for the standard input cases, where gh is not called.
    ghAnswer = c.gh;
    Args args{"--target", "acme/web", "--size", "1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto o = run(args, c.input);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "skeldrin: " + c.wantErr + "\n");
    EXPECT_THAT(o.out, StartsWith(kCapacityLine));
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
    // The vault is not reset between the cases, so this also shows that none of the earlier ones
    // left a file behind.
    EXPECT_FALSE(std::filesystem::exists(vaultPath));
  }
}

// A token GitHub refuses fails before the config is written, and is not stored: a working token
// stored before stays.
TEST_F(SetupRun, ARejectedTokenIsNotStoredOverAWorkingOne) {
  // The targets decide which help is due: a repository target brings the one for repositories, an
  // org target the one for orgs, and both kinds bring both, repositories first.
  struct Case {
    std::vector<std::string> targets;
    std::string help;  // every help text the error ends with, each once
  };
  const std::vector<Case> cases = {
      // Denied for the target and again for its runs: one help.
      {{"acme/web"}, std::string(kRepoHelp)},
      {{"org:acme"}, std::string(kOrgHelp)},
      {{"acme/web", "org:acme"}, std::string(kRepoHelp) + "\n" + std::string(kOrgHelp)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets.size() == 1 ? c.targets[0] : "both kinds");
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    resetVault();
    // The vault starts with a token that GitHub accepts, and the one on standard input is refused.
    // Storing before checking would replace the good one, which the storedToken check at the end
    // would show.
    ASSERT_TRUE(secrets->StoreToken("ghp_working"));
    gh.SetAcceptedTokens({"ghp_working"});
    Args args{"--size", "1", "--token-stdin"};
    for (const auto& t : c.targets) {
      args.push_back("--target");
      args.push_back(t);
    }
    auto o = run(args, std::string(kToken) + "\n");
    EXPECT_EQ(o.code, 1);
    // The first failure in the message is about the first target, whatever other targets follow.
    EXPECT_THAT(o.err, StartsWith("skeldrin: verify token: token cannot manage self-hosted "
                                  "runners for " +
                                  c.targets[0] + ": "));
    // After the last denial and what a 401 means, before the public check's failures.
    EXPECT_THAT(o.err,
                HasSubstr("Bad credentials\n" + std::string(kRefused) + "\n" + c.help + "\n"));
    // Counts the help blocks by their opening words. Searching on from at + 1 moves past the match
    // just found; without it the loop would not end.
    size_t blocks = 0;
    for (size_t at = o.err.find("Required permissions"); at != std::string::npos;
         at = o.err.find("Required permissions", at + 1))
      ++blocks;
    // Comparing with the number of targets works because no case lists two targets of the same
    // kind: 1, 1 and 2 blocks.
    EXPECT_EQ(blocks, c.targets.size()) << o.err;
    EXPECT_THAT(o.err, EndsWith("\nNo config was written; the token given was not stored, and any "
                                "stored before is kept.\n"));
    // None of the lines that report progress may appear, so the output cannot suggest that
    // anything was saved or that a token passed.
    EXPECT_THAT(o.out, Not(HasSubstr("Wrote config ")));
    EXPECT_THAT(o.out, Not(HasSubstr("Stored GitHub token")));
    EXPECT_THAT(o.out, Not(HasSubstr("Token OK")));
    EXPECT_THAT(o.out, Not(HasSubstr("Next steps")));
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
    EXPECT_EQ(storedToken(), "ghp_working");
    expectNoToken(o);

    // The advice works.
    gh.SetAcceptedTokens({"ghp_newToken456"});
    // The help text tells the user to add --force, so the command must also work with it when the
    // failed run has left no config to replace.
    args.push_back("--force");
    o = run(args, "ghp_newToken456\n");
    EXPECT_EQ(o.code, 0) << o.err;
    // The token that passed replaces the one stored before.
    EXPECT_EQ(storedToken(), "ghp_newToken456");
  }
}

// Setup measures the disk where the daemon will keep its runners: the kept config's dataDir.
TEST_F(SetupRun, MeasuresTheDiskOfTheKeptDataFolder) {
  gh.SetAcceptedTokens({std::string(kToken)});
  // No --target is passed below, so this also relies on --force keeping the configured target. The
  // "~" in dataDir must be expanded before the disk is measured.
  writeFile(home.ConfigPath(),
            R"({"dataDir":"~/elsewhere","pools":[{"targets":["acme/web"],"size":1}]})");
  auto o = run({"--force", "--size", "1", "--token-stdin"}, std::string(kToken) + "\n");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(probe.asked, ::testing::ElementsAre(home.Dir() / "elsewhere"));
}

TEST_F(SetupRun, AnAnswerThatEchoesTheTokenIsMasked) {
  // The server repeats the token in its error text, and setup quotes that text. The token must
  // come out as [REDACTED] while the rest of the message stays readable.
  gh.ScriptAlways(FakeGitHub::Route::ListRunners,
                  FakeGitHub::Reply::Error(401, "Bad credentials: " + std::string(kToken)));
  auto o = run({"--target", "acme/web", "--token-stdin"}, std::string(kToken));
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("Bad credentials: [REDACTED]\n" + std::string(kRefused) + "\n" +
                               std::string(kRepoHelp)));
  expectNoToken(o);
}

TEST_F(SetupRun, AnyFailedCallIsFatal) {
  // Only the listing of workflow runs fails; nothing makes the runners call fail. Even so no
  // "Token OK" line is printed, as those wait until the access checks have passed.
  gh.ScriptAlways(FakeGitHub::Route::ListRuns, FakeGitHub::Reply::Error(502, "Server Error"));
  auto o = run({"--target", "acme/web", "--token-stdin"}, std::string(kToken));
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("skeldrin: verify token: read workflow runs of acme/web: "));
  EXPECT_THAT(o.err, HasSubstr("502"));
  EXPECT_THAT(o.out, Not(HasSubstr("Token OK")));
}

TEST_F(SetupRun, SizeAboveWhatTheMachineSupports) {
  // One more than the fake machine's 3 sessions. The refusal names both ways out, a smaller size
  // or --overcommit.
  auto o = run({"--target", "acme/web", "--size", "4", "--token-stdin"}, std::string(kToken));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, kCapacityLine);
  EXPECT_EQ(
      o.err,
      "skeldrin: --size 4 is more than this computer supports (3 sessions, limited by memory); "
      "use --size 3 or less, or pass --overcommit to run 4 anyway\nNo config was written; the "
      "token given was not stored, and any stored before is kept.\n");
  EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
  // A token was given on standard input, yet no vault file exists: the size is settled before the
  // token is stored.
  EXPECT_FALSE(std::filesystem::exists(vaultPath));
}

// Past the cap nothing is overcommitted: the refusal says the size that works, and names the
// config once.
TEST_F(SetupRun, OvercommitPastTheLimitIsRefusedBeforeAnythingIsWritten) {
  // 33 is one above the 32 slots a pool may have, and the message must offer 32, not the 3 that
  // the machine supports, since --overcommit was passed.
  const std::string refusal =
      "skeldrin: --size 33 is more than one pool holds, with --overcommit too (at most 32 "
      "slots); use --size 32 or less\n";
  const std::string tokenKept =
      "; the token given was not stored, and any stored before is kept.\n";
  // The last sentence of the error depends on whether a config is there: none was written, or the
  // old one is left as it was.
  struct Case {
    std::string name;
    bool existing;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"no config yet", false, "No config was written" + tokenKept},
      {"over a config", true, "Config " + configPath() + " is left as it was" + tokenKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    if (c.existing) {
      std::filesystem::create_directories(home.ConfigPath().parent_path());
      std::ofstream(home.ConfigPath())
          << R"({"pools": [{"targets": ["acme/web"], "size": 1, "labels": ["gpu"]}]})"
          << "\n";
    }
    // Taken before the run and compared afterwards, so even a rewrite that kept the meaning would
    // be noticed.
    const std::string before = c.existing ? readFile(home.ConfigPath()) : "";
    // --force is passed in both cases. Over the existing config it is needed to get as far as the
    // size check, and without one it changes nothing.
    auto o =
        run({"--target", "acme/web", "--size", "33", "--overcommit", "--token-stdin", "--force"},
            std::string(kToken));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, kCapacityLine);
    EXPECT_EQ(o.err, refusal + c.kept);
    EXPECT_EQ(c.existing ? readFile(home.ConfigPath()) : "", before);
    EXPECT_EQ(std::filesystem::exists(home.ConfigPath()), c.existing);
    EXPECT_FALSE(std::filesystem::exists(vaultPath));
  }
  // Neither case reached GitHub, so the size is judged before the token is tried.
  EXPECT_EQ(gh.TotalCount(), 0);

  // Public and private targets split the size: two pools that each fit are no refusal.
  gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  gh.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
  std::filesystem::remove_all(home.ConfigPath().parent_path());
  // 40 slots over one public and one private target split into (1 * 40 + 1) / 2 = 20 and 20, each
  // below 32. The limit therefore applies to a pool and not to the sum.
  auto o = run({"--target", "acme/web", "--target", "acme/site", "--allow-public", "acme/site",
                "--size", "40", "--overcommit", "--token-stdin"},
               std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Overcommitting: running 40 slots"));
}

TEST_F(SetupRun, OvercommitWithinTheLimitIsRecorded) {
  // 5 lies between the 3 the machine supports and the limit of 32, the range in which --overcommit
  // makes the difference.
  auto o = run({"--target", "acme/web", "--size", "5", "--overcommit", "--token-stdin"},
               std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Overcommitting: running 5 slots on a computer that supports 3.\n"));
  auto cfg = config::Load(home.ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error();
  // The choice has to be in the file, not only in this run's output, so that whoever loads the
  // config later knows the size was meant.
  EXPECT_TRUE(cfg->Overcommit());
  EXPECT_EQ(cfg->Pools[0].Size, 5);
}

// The listen address is written as given, and the separate lanDashboard key is what closes it to
// the network. The printed addresses must follow the effective state, which is loopback.
TEST_F(SetupRun, LocalhostOnlyKeepsTheDashboardOnThisMachine) {
  auto o =
      run({"--target", "acme/web", "--listen", "0.0.0.0:9000", "--localhost-only", "--token-stdin"},
          std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  // The status command needs --url here because port 9000 is not the default.
  EXPECT_THAT(o.out, EndsWith(nextSteps("http://127.0.0.1:9000",
                                        "skeldrin status --url http://127.0.0.1:9000")));
  const std::string written = readFile(home.ConfigPath());
  EXPECT_THAT(written, HasSubstr("\"listen\": \"0.0.0.0:9000\""));
  EXPECT_THAT(written, HasSubstr("\"lanDashboard\": false"));
  // --overcommit was not given, so no capacity section may show up in the file.
  EXPECT_THAT(written, Not(HasSubstr("capacity")));
}

// Inside the app bundle, the app runs the service (it starts it after the setup it runs, a user
// who runs setup by hand starts it there), and workflows are told what to name.
TEST_F(SetupRun, InsideTheAppBundleTheAppRunsTheService) {
  // The path has the layout of an app bundle, which is how setup recognizes it. The numbered steps
  // for serve and install-service are then replaced by a pointer to the app.
  binary = "/opt/Skeldrin.app/Contents/Resources/bin/skeldrin";
  auto o = run(
      {"--target", "acme/web", "--listen", "127.0.0.1:8825", "--token-stdin", "--labels", "fast"},
      std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out,
              EndsWith("Token OK: acme/web has 0 queued and 0 running workflow run(s).\n"
                       "Stored GitHub token in Skeldrin's vault (file).\n"
                       "Wrote config " +
                       configPath() +
                       "\n"
                       "\nSkeldrin.app manages the background service (Settings › Fleet). "
                       "Dashboard: http://127.0.0.1:8825\n"
                       "Target the runners in workflows with: runs-on: [self-hosted, fast]\n"));

  // A program that cannot find itself prints the next steps.
  std::filesystem::remove_all(home.ConfigPath().parent_path());
  // TearDown restores the original function, so replacing the lambda here does not reach other
  // tests. Failing to find the program is no error for setup; it only falls back to the general
  // text.
  serviceBinary = []() -> base::Result<std::string> {
    return base::Fail(base::Error("locate skeldrin binary: cannot find executable path"));
  };
  o = run({"--target", "acme/web", "--listen", "127.0.0.1:8825", "--token-stdin"},
          std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, EndsWith(nextSteps("http://127.0.0.1:8825")));
}

// Calls printNextSteps directly, without a run. The address listens on all interfaces, so the
// dashboard text has a loopback address beside the one for the network.
TEST_F(SetupRun, NextStepsText) {
  std::ostringstream out;
  printNextSteps(out, "/home/u/.skeldrin/config.json", "0.0.0.0:8825");
  const std::string text = out.str();
  // 291 bytes with "%s" standing for each of the three values and "<your labels>" for the
  // default label.
  const std::string path = "/home/u/.skeldrin/config.json";
  // The machine's name may not resolve here; the loopback address opens.
  EXPECT_THAT(text, HasSubstr(", http://127.0.0.1:8825 on this computer)\n"));
  // Computes the length apart from the literal below. The three "%s" take away 6, the 29-character
  // path comes in twice, and "skeldrin" (8) replaces "<your labels>" (13): 291 - 6 + 58 - 13 + 8 =
  // 338, plus the length of the dashboard text.
  EXPECT_EQ(text.size(), 291 - 3 * 2 + 2 * path.size() + dashboardURLs("0.0.0.0:8825").size() -
                             std::string_view("<your labels>").size() +
                             std::string_view("skeldrin").size());
  EXPECT_EQ(text,
            "\nNext steps:\n"
            "  1. Try it in the foreground:   skeldrin serve --config "
            "/home/u/.skeldrin/config.json\n"
            "  2. Run it at login (systemd):  skeldrin install-service --config "
            "/home/u/.skeldrin/config.json\n"
            "  3. Check on it:                skeldrin status   (dashboard: " +
                dashboardURLs("0.0.0.0:8825") +
                ")\n"
                "  4. Target the runners in workflows with: runs-on: [self-hosted, skeldrin]\n");
}

TEST_F(SetupRun, NextStepsNameTheAddressStatusMustAsk) {
  struct Case {
    std::string listen;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:8825", "skeldrin status"},
      {"127.0.0.1:8825", "skeldrin status"},
      {":8825", "skeldrin status"},
      {"127.0.0.1:18825", "skeldrin status --url http://127.0.0.1:18825"},
      {"0.0.0.0:18825", "skeldrin status --url http://127.0.0.1:18825"},
      // The brackets would be a pattern to the shell.
      {"[::]:9000", "skeldrin status --url 'http://[::1]:9000'"},
      {"[::1]:8825", "skeldrin status --url 'http://[::1]:8825'"},
      {"192.168.1.5:8825", "skeldrin status --url http://192.168.1.5:8825"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    std::ostringstream out;
    printNextSteps(out, configPath(), c.listen);
    EXPECT_EQ(out.str(), nextSteps(dashboardURLs(c.listen), c.status));
  }
}

// A configuration with every setting set, as a user or an earlier setup left it.
config::Config fullConfig() {
  // The values differ from what a fresh setup would write, so a setting that gets lost on the way
  // shows up when the files are compared. Overcommit is left out; the cases that need it set it
  // themselves.
  config::Config c;
  c.Listen = "127.0.0.1:18825";
  c.DataDir = "/srv/skeldrin-data";
  c.NamePrefix = "buildbox";
  // Long enough to load; an admin token of 5 characters is refused, as a later test shows.
  c.AdminToken = std::string(40, 'a');
  c.PollSeconds = 30;
  c.OfflineGrace = 300;
  config::Pool p;
  p.Targets = {"acme/api", "acme/web"};
  p.Size = 2;
  p.Labels = std::vector<std::string>{"gpu", "arm"};
  p.RunnerGroupID = 7;
  // Includes acme/docs, which is not a target, so the list cannot be confused with one derived
  // from the targets.
  p.WatchRepos = std::vector<std::string>{"acme/api", "acme/web", "acme/docs"};
  c.Pools = std::vector<config::Pool>{p};
  c.AllowedHosts = {"ci.example.test"};
  c.LANDashboard = false;
  c.Capacity = config::Capacity{.MemoryPerSlotGB = 2, .ReservedDiskGB = 10};
  c.Bonjour = false;
  c.BonjourName = "build-box";
  return c;
}

// Saves a config, runs setup over it with a few flags and compares the whole file with the same
// config after just the named changes. Anything else setup touched would be a difference.
TEST_F(SetupRun, ForceKeepsWhatNoFlagNames) {
  // The repositories that the targets and the watch list name, all private so that the public
  // guard has nothing to refuse.
  gh.SetRepo("acme/api", {.isPrivate = true, .visibility = "private"});
  gh.SetRepo("acme/docs", {.isPrivate = true, .visibility = "private"});
  gh.SetRepo("acme/ops", {.isPrivate = true, .visibility = "private"});
  // before adjusts the starting config and change then describes what the flags should do to it. A
  // case without a before starts from fullConfig as it is.
  struct Case {
    std::string name;
    Args flags;                                   // besides --token-stdin --force
    std::function<void(config::Config&)> change;  // what the flags name
    std::function<void(config::Config&)> before = [](config::Config&) {};
  };
  const std::vector<Case> cases = {
      // The app's Save & Restart: the targets and a new count. 4 fits only under the kept
      // memory per slot (the defaults allow 3 here).
      {"the same targets, a new size",
       {"--target", "acme/api", "--target", "acme/web", "--size", "4"},
       [](config::Config& c) { c.Pools[0].Size = 4; }},
      {"no size: the configured one",
       {"--target", "acme/web", "--target", "acme/api"},
       [](config::Config& c) {
         // The same two targets in another order: the file takes the new order, but the size and
         // the watched repositories stay, because the set of targets has not changed.
         c.Pools[0].Targets = {"acme/web", "acme/api"};
       }},
      {"labels and listen named",
       {"--target", "acme/api", "--target", "acme/web", "--labels", "big", "--listen",
        "0.0.0.0:9000", "--size", "1"},
       [](config::Config& c) {
         c.Pools[0].Labels = std::vector<std::string>{"big"};
         c.Listen = "0.0.0.0:9000";
         c.Pools[0].Size = 1;
       }},
      {"overcommit named",
       {"--target", "acme/api", "--target", "acme/web", "--size", "6", "--overcommit"},
       [](config::Config& c) {
         c.Pools[0].Size = 6;
         c.Capacity->Overcommit = true;
       }},
      // What the app's form sends when its labels are blank and its count needs no overcommit.
      {"blank labels: the default label",
       {"--target", "acme/api", "--target", "acme/web", "--labels", ""},
       [](config::Config& c) { c.Pools[0].Labels = config::List<std::string>(); }},
      {"overcommit turned off",
       {"--target", "acme/api", "--target", "acme/web", "--size", "2", "--overcommit=false"},
       [](config::Config& c) { c.Capacity->Overcommit = false; },
       [](config::Config& c) { c.Capacity->Overcommit = true; }},
      {"overcommit kept",
       {"--target", "acme/api", "--target", "acme/web", "--size", "2"},
       [](config::Config&) {},
       [](config::Config& c) { c.Capacity->Overcommit = true; }},
      {"the LAN dashboard given back",
       {"--target", "acme/api", "--target", "acme/web", "--localhost-only=false"},
       [](config::Config& c) { c.LANDashboard = std::nullopt; }},
      {"the LAN dashboard closed",
       {"--target", "acme/api", "--target", "acme/web", "--localhost-only"},
       [](config::Config& c) { c.LANDashboard = false; },
       [](config::Config& c) { c.LANDashboard = std::nullopt; }},
      // Other targets: the watched repositories were chosen for the old ones.
      {"other targets",
       {"--target", "acme/api", "--target", "acme/ops", "--size", "2"},
       [](config::Config& c) {
         c.Pools[0].Targets = {"acme/api", "acme/ops"};
         // One target was replaced, so the watch list becomes unset, while labels, runner group
         // and the remaining settings are kept.
         c.Pools[0].WatchRepos = config::List<std::string>();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    std::filesystem::create_directories(home.ConfigPath().parent_path());
    config::Config before = fullConfig();
    c.before(before);
    ASSERT_TRUE(config::Save(home.ConfigPath(), before));
    // Shows that the starting config loads. Otherwise the run would take the path for broken
    // configs and the case would test something else.
    ASSERT_TRUE(config::Load(home.ConfigPath()));
    // Starts from the adjusted config, so the expectation holds the case's own starting point as
    // well as its change.
    config::Config want = before;
    c.change(want);
    const auto wantPath = home.Dir() / "want.json";
    // Written by the same Save as the starting config, so the two files can be compared as text
    // without regard to formatting.
    ASSERT_TRUE(config::Save(wantPath, want));

    Args args = c.flags;
    args.insert(args.end(), {"--token-stdin", "--force"});
    auto o = run(args, std::string(kToken));
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(readFile(home.ConfigPath()), readFile(wantPath));
  }
}

// Over a config that does not load, what reads is kept and the rest named; an admin token that
// LAN clients may hold is never dropped.
TEST_F(SetupRun, ForceOverAConfigThatDoesNotLoadKeepsWhatItCan) {
  std::filesystem::create_directories(home.ConfigPath().parent_path());
  // The unknown key is dropped and named in the output, the readable namePrefix survives, and the
  // empty pools are replaced by the one built from the flags.
  std::ofstream(home.ConfigPath()) << "{\"pools\": [], \"unknownKey\": 1, \"namePrefix\": \"box\"}";
  auto o =
      run({"--target", "acme/web", "--size", "1", "--token-stdin", "--force"}, std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\n  unknownKey: json: unknown field \"unknownKey\"\n"));
  auto cfg = config::Load(home.ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->NamePrefix, "box");

  // Here the part that does not load is the admin token itself. Dropping it as the unknown key was
  // dropped would shut out the clients that use it, so setup refuses even with --force.
  const std::string shortToken =
      "{\"adminToken\": \"short\", \"pools\": [{\"targets\": [\"acme/web\"], \"size\": 1}]}";
  std::ofstream(home.ConfigPath()) << shortToken;
  o = run({"--target", "acme/web", "--size", "1", "--token-stdin", "--force"}, std::string(kToken));
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("\n  adminToken: adminToken is 5 characters"));
  // The refused run leaves the file exactly as it was, for the user to repair.
  EXPECT_EQ(readFile(home.ConfigPath()), shortToken);
}

// The runs-on lines setup prints name labels the runners carry: the given ones, the kept ones
// over an existing configuration, the default label when there are none.
TEST_F(SetupRun, RunsOnLinesNameTheLabelsTheRunnersCarry) {
  gh.SetRepo("acme/api", {.isPrivate = true, .visibility = "private"});
  gh.SetRepo("acme/docs", {.isPrivate = true, .visibility = "private"});
  gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  // With this policy the public repository passes the guard, so the cases can get as far as the
  // closing text.
  gh.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
  // nextSteps is the very end of the output and publicNote the label list in the earlier note on
  // public targets; checking both keeps the two lines from drifting apart.
  struct Case {
    std::string name;
    Args flags;  // besides --token-stdin --force
    bool existing;
    std::string nextSteps;   // after "runs-on: "
    std::string publicNote;  // empty: no public targets
  };
  // The case with "self-hosted,Linux,X64,skeldrin" shows that labels which runners carry anyway
  // are not repeated: only skeldrin is left after self-hosted. The cases over an existing config
  // pass no --labels, so gpu and arm must come from the file.
  const std::vector<Case> cases = {
      {"none given", {"--target", "acme/web", "--size", "1"}, false, "[self-hosted, skeldrin]", ""},
      {"labels of the user's own",
       {"--target", "acme/web", "--size", "1", "--labels", "fast,gpu"},
       false,
       "[self-hosted, fast, gpu]",
       ""},
      {"the labels every runner carries left out",
       {"--target", "acme/web", "--size", "1", "--labels", "self-hosted,Linux,X64,skeldrin"},
       false,
       "[self-hosted, skeldrin]",
       ""},
      {"kept over an existing config",
       {"--target", "acme/api", "--target", "acme/web", "--size", "1"},
       true,
       "[self-hosted, gpu, arm]",
       ""},
      // The public targets' runners carry "public" too, as the note on them says.
      {"a public pool",
       {"--target", "acme/web", "--target", "acme/site", "--allow-public", "acme/site", "--size",
        "2", "--labels", "fast"},
       false,
       "[self-hosted, fast] (public targets: runs-on: [self-hosted, fast, public])",
       "self-hosted, fast, public"},
      {"a public pool alone",
       {"--target", "acme/site", "--allow-public", "acme/site", "--size", "1"},
       false,
       "[self-hosted, skeldrin, public]",
       "self-hosted, skeldrin, public"},
      {"a public pool over an existing config",
       {"--target", "acme/site", "--allow-public", "acme/site", "--size", "1"},
       true,
       "[self-hosted, gpu, arm, public]",
       "self-hosted, gpu, arm, public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    if (c.existing) {
      std::filesystem::create_directories(home.ConfigPath().parent_path());
      // Brings the labels gpu and arm, which the runs below do not pass.
      config::Config existing = fullConfig();
      existing.Listen = "0.0.0.0:8825";
      ASSERT_TRUE(config::Save(home.ConfigPath(), existing));
    }
    Args args = c.flags;
    args.insert(args.end(), {"--token-stdin", "--force"});
    auto o = run(args, std::string(kToken));
    ASSERT_EQ(o.code, 0) << o.err;
    // EndsWith makes sure that nothing follows the label list, such as a remark on public targets
    // where there are none.
    EXPECT_THAT(
        o.out,
        EndsWith("  4. Target the runners in workflows with: runs-on: " + c.nextSteps + "\n"));
    if (c.publicNote.empty()) {
      EXPECT_THAT(o.out, Not(HasSubstr("Public targets")));
    } else {
      EXPECT_THAT(o.out,
                  HasSubstr("so their workflows must use runs-on: [" + c.publicNote + "].\n"));
    }
  }
}

TEST_F(SetupRun, PublicAndPrivateTargetsGetPoolsOfTheirOwn) {
  gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  gh.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
  // The opt-in is spelled Acme/Site on purpose: it must match the target acme/site, and the
  // target's spelling is the one written. The public target is also given first, though its pool
  // is written second.
  auto o = run({"--target", "acme/site", "--target", "acme/web", "--allow-public", "Acme/Site",
                "--size", "3", "--token-stdin"},
               std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out,
              HasSubstr("Public targets acme/site: their runners also carry the label \"public\", "
                        "so their workflows must use runs-on: [self-hosted, skeldrin, public].\n"
                        "Public and private targets never share runner slots: 2 slot(s) for public "
                        "acme/site, 1 for private acme/web (two pools; edit the config to change "
                        "the split).\n"
                        "Token OK: "));
  auto cfg = config::Load(home.ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->Pools.size(), 2u);
  EXPECT_EQ(cfg->Pools[0].Targets, std::vector<std::string>{"acme/web"});
  // One public of two targets with size 3 gives (1 * 3 + 1) / 2 = 2 public slots, which leaves 1
  // for the private pool.
  EXPECT_EQ(cfg->Pools[0].Size, 1);
  EXPECT_EQ(cfg->Pools[1].Targets, std::vector<std::string>{"acme/site"});
  EXPECT_EQ(cfg->Pools[1].PublicTargets, std::vector<std::string>{"acme/site"});
  EXPECT_EQ(cfg->Pools[1].Size, 2);
  // The guard read the public repository's policy and workflows; the private one only its
  // visibility.
  EXPECT_EQ(gh.Count(FakeGitHub::Route::ForkPRApproval), 1);
}

// Over an existing configuration, a public target's opt-ins stay with it when no public flag
// is given (the app's Save & Restart passes none), and go with a target that goes.
TEST_F(SetupRun, ForceKeepsThePublicOptInsOfTheTargetsThatStay) {
  gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  gh.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
  // The first run sets up both opt-ins and two pools, which the later runs then work over.
  auto first = run({"--target", "acme/site", "--target", "acme/web", "--allow-public", "acme/site",
                    "--allow-risky-triggers", "acme/site", "--size", "3", "--token-stdin"},
                   std::string(kToken));
  ASSERT_EQ(first.code, 0) << first.err;

  // No public flag this time. If the opt-ins were not carried over, the guard would refuse
  // acme/site and the run would fail.
  auto again = run(
      {"--target", "acme/site", "--target", "acme/web", "--size", "2", "--token-stdin", "--force"},
      std::string(kToken));
  ASSERT_EQ(again.code, 0) << again.err;
  auto cfg = config::Load(home.ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->Pools.size(), 2u);
  EXPECT_EQ(cfg->Pools[1].PublicTargets, std::vector<std::string>{"acme/site"});
  EXPECT_EQ(cfg->Pools[1].AllowRiskyTriggers, std::vector<std::string>{"acme/site"});

  // Dropping acme/site must take its opt-ins along, so what remains is a single private pool.
  auto without =
      run({"--target", "acme/web", "--size", "1", "--token-stdin", "--force"}, std::string(kToken));
  ASSERT_EQ(without.code, 0) << without.err;
  cfg = config::Load(home.ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->Pools.size(), 1u);
  EXPECT_TRUE(cfg->Pools[0].PublicTargets.empty());
}

TEST_F(SetupRun, PublicTargetsThatFailTheGuardFailSetup) {
  // script changes the fake GitHub after the common setup, and wantInErr lists pieces that must
  // appear in the error, in any order.
  struct Case {
    std::string name;
    Args flags;
    std::function<void(FakeGitHub&)> script;
    std::vector<std::string> wantInErr;
  };
  const std::vector<Case> cases = {
      {"not opted in",
       {},
       [](FakeGitHub&) {},
       {"skeldrin: acme/site is a PUBLIC repository",
        "including reading the GitHub token in Skeldrin's vault file. ",
        "opt in explicitly with `skeldrin setup --allow-public acme/site`"}},
      {"weak approval policy",
       {"--allow-public", "acme/site"},
       [](FakeGitHub& g) { g.SetForkPRApprovalPolicy("acme/site", "first_time_contributors"); },
       {"skeldrin: acme/site is public and its fork pull request approval policy is "
        "\"first_time_contributors\""}},
      {"risky workflow",
       {"--allow-public", "acme/site"},
       [](FakeGitHub& g) {
         g.SetFile("acme/site", ".github/workflows/ci.yml",
                   "on: pull_request_target\njobs:\n  build:\n    runs-on: self-hosted\n"
                   "    steps:\n      - run: make\n");
       },
       {"pull_request_target"}},
      {"visibility unreadable for now",
       {"--allow-public", "acme/site"},
       [](FakeGitHub& g) {
         // An answer that may be different in a minute still fails setup, as nothing is known
         // about the repository's visibility.
         g.ScriptAlways(FakeGitHub::Route::Repo, FakeGitHub::Reply::Error(503, "Unavailable"),
                        "acme/site");
       },
       {"skeldrin: check visibility of acme/site: "}},
  };
  // A token stored before, which the refused one does not replace.
  ASSERT_TRUE(store->SetToken("ghp_storedBefore1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.ConfigPath().parent_path());
    // Clears what an earlier case scripted and puts the repository back to public with a strict
    // policy. The case's own script has to run after these lines, or its changes would be
    // overwritten.
    gh.ClearScripts();
    gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
    gh.SetForkPRApprovalPolicy("acme/site", "all_external_contributors");
    c.script(gh);
    Args args{"--target", "acme/site", "--token-stdin"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto o = run(args, std::string(kToken));
    EXPECT_EQ(o.code, 1);
    for (const auto& want : c.wantInErr)
      EXPECT_THAT(o.err, HasSubstr(want));
    // The access check passed and printed; neither the config nor the token is written.
    EXPECT_THAT(o.out, HasSubstr("Token OK: acme/site currently has 0 self-hosted runner(s).\n"));
    EXPECT_THAT(o.out, Not(HasSubstr("Next steps")));
    // The token passed the access check and was refused by the public check alone, and even so it
    // must not replace the stored one.
    EXPECT_THAT(o.err, EndsWith("\nNo config was written; the token given was not stored, and "
                                "any stored before is kept.\n"));
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
    EXPECT_EQ(storedToken(), "ghp_storedBefore1");
  }
}

TEST_F(SetupRun, NamesTheKeyringThatHoldsTheToken) {
  // The Secret Service item, as the vault names it.
  struct Keyring : vault::Memory {
    // The backend calls itself "keychain", but the texts for the user must say "keyring"; that
    // translation is what this test is after.
    std::string Name() const override { return "keychain"; }
  };
  // Rebuilt with a keyring before the file, so the token goes there. The file backend is still
  // present and must not be the one named.
  store = std::make_shared<vault::Store>(std::make_shared<Keyring>(),
                                         std::make_shared<vault::File>(vaultPath));
  // No gh runner and no environment lookup are given, as the runs below take the token from
  // standard input or from the store.
  secrets = std::make_unique<secrets::Secrets>(store, nullptr, nullptr);
  gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  gh.SetRepo("acme/site2", {.isPrivate = true, .visibility = "private"});
  auto o = run({"--target", "acme/site2", "--token-stdin"}, std::string(kToken));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Stored GitHub token in Skeldrin's vault (keyring).\n"));
  // No token flag, so the one stored by the run before is used, and --force because that run wrote
  // a config. The target is public and not opted in, which brings up the warning that names where
  // the token is kept.
  o = run({"--force", "--target", "acme/site"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("anyone could run code on this computer through a fork pull "
                               "request, including reading the GitHub token in your keyring. "));
}

TEST_F(SetupRun, AccessAndPublicFailuresAreReportedTogether) {
  gh.SetRepo("acme/site", {.isPrivate = false, .visibility = "public"});
  // The runners call is refused with 403, and the public repository has no opt-in, so both checks
  // fail in the same run.
  gh.ScriptAlways(FakeGitHub::Route::ListRunners,
                  FakeGitHub::Reply::Error(403, "Resource not accessible by integration"));
  auto o = run({"--target", "acme/site", "--token-stdin"}, std::string(kToken));
  EXPECT_EQ(o.code, 1);
  const size_t access = o.err.find(
      "verify token: token cannot manage self-hosted runners for "
      "acme/site");
  const size_t pub = o.err.find("\nacme/site is a PUBLIC repository");
  ASSERT_NE(access, std::string::npos) << o.err;
  ASSERT_NE(pub, std::string::npos) << o.err;
  // The access failure comes first, and the last check below shows its help directly before the
  // public refusal, so the advice stays next to the problem it belongs to.
  EXPECT_LT(access, pub);
  EXPECT_THAT(o.err, HasSubstr(std::string(kRepoHelp) + "\nacme/site is a PUBLIC"));
}

}  // namespace
}  // namespace skeldrin::cmd
