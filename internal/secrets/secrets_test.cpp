/*
 * Exercises how the GitHub token is found, checked, stored and verified, and which vault a process
 * gets, without touching the user's own keyring. SecretsTest joins two FakeBackend storages to a
 * real vault::Store, so a case sets what a storage answers, calls Secrets, and then looks at the
 * storage's bytes and counters. GHTest puts a shell script named gh in a temporary folder and runs
 * it through the real ExecRunner. DefaultVaultTest lays out an app bundle on disk and inspects the
 * store that DefaultVaultFor builds for it.
 */
#include "internal/secrets/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/vault/errors.h"
#include "internal/vault/keychain.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::secrets {
namespace {

namespace fs = std::filesystem;

// A storage whose answers the test sets, counting its uses.
class FakeBackend : public vault::Backend {
 public:
  explicit FakeBackend(std::string name) : name_(std::move(name)) {}
  // The settings are tried in a fixed order: loadErr, then loadErrAfterStore once a store was
  // attempted, then readBack, then data. With none of them set, the answer is vault::ErrNotFound,
  // as from an empty storage. The call is counted even when it fails.
  base::Result<std::string> Load() override {
    loads++;
    if (loadErr) return base::Fail(loadErr);
    if (loadErrAfterStore && stores > 0) return base::Fail(loadErrAfterStore);
    if (readBack) return *readBack;
    if (!data) return base::Fail(vault::ErrNotFound);
    return *data;
  }
  std::string Name() const override { return name_; }
  // Counts attempts rather than successes, so a case can prove that a refused token never got this
  // far. On an error, data keeps its earlier value.
  base::Status Store(std::string_view bytes) override {
    stores++;
    if (storeErr) return base::Fail(storeErr(bytes));
    data = std::string(bytes);
    return {};
  }

  // No value means nothing is stored, which differs from an empty string.
  std::optional<std::string> data;
  std::optional<std::string> readBack;  // what Load answers regardless of what was stored
  base::Error loadErr;
  // Lets the load before a write succeed and the one that verifies it fail; it depends on stores,
  // which a case may have to set back to 0.
  base::Error loadErrAfterStore;
  // Receives the bytes being written, so that the error can quote them as a careless storage
  // would.
  std::function<base::Error(std::string_view)> storeErr;
  int loads = 0;
  int stores = 0;

 private:
  std::string name_;
};

// The returned function owns the map and answers from it alone, so variables of the real
// environment never leak into a case. A name not in the map gives nullopt, while one mapped to an
// empty string counts as set.
GetenvFunc Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Stands in where no command may run. ADD_FAILURE marks the test failed without ending it, so an
// empty result still has to be returned.
RunFunc NoRun() {
  return [](const std::string& name, const std::vector<std::string>&) {
    ADD_FAILURE() << "ran " << name;
    return RunResult{};
  };
}

// Both storages belong to the fixture, and each Secrets that Make builds shares them. A second
// Make within one test therefore sees what the first one stored, but has a store of its own with
// nothing cached.
class SecretsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> keychain = std::make_shared<FakeBackend>("keychain");
  std::shared_ptr<FakeBackend> file = std::make_shared<FakeBackend>("file");

  // The keychain is handed over only on request; otherwise the store has the file alone. The older
  // item goes in twice, as the store's fallback and to Secrets itself, so LoadToken and
  // LegacyToken reach the same storage.
  Secrets Make(GetenvFunc env = nullptr, bool withKeychain = false,
               std::shared_ptr<vault::Backend> legacyItem = nullptr) {
    vault::Store::LegacyFunc legacy;
    if (legacyItem) legacy = [legacyItem] { return ReadLegacyToken(*legacyItem); };
    auto store = std::make_shared<vault::Store>(withKeychain ? keychain : nullptr, file, legacy);
    return New(store, NoRun(), std::move(env), legacyItem);
  }
};

// The file holds a different token, so reading the wrong source would show in the value. The
// environment's token has a slash and a plus sign, which StoreToken refuses: from the environment
// it only has to be one word.
TEST_F(SecretsTest, EnvironmentTokenWinsAndIsUsedTrimmed) {
  file->data = R"({"githubToken":"from-vault","v":1})";
  auto s = Make(Env({{"SKELDRIN_GITHUB_TOKEN", "  not/a+pattern \n"}}), true);
  EXPECT_EQ(s.LoadToken().value(), "not/a+pattern");
  // An age of zero asks for the freshest vault, yet even then the environment answers first.
  EXPECT_EQ(s.FreshToken(base::Duration(0)).value(), "not/a+pattern");
  EXPECT_EQ(keychain->loads + file->loads, 0) << "the vault is not read";

  // White space alone trims to nothing and counts as unset, so the vault is asked. A null getenv
  // leads to the same place.
  auto blank = Make(Env({{"SKELDRIN_GITHUB_TOKEN", " \t\n"}}));
  EXPECT_EQ(blank.LoadToken().value(), "from-vault");
  auto unset = Make(nullptr);
  EXPECT_EQ(unset.LoadToken().value(), "from-vault");
}

// Each block shares the fixture's storages and builds a new Secrets, so it undoes its own setting
// where a later block could meet it.
TEST_F(SecretsTest, LoadErrors) {
  {
    SCOPED_TRACE("nothing stored");
    auto t = Make().LoadToken();
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrNotFound));
    // The two ErrNotFound values are distinct: callers of LoadToken must compare with the one of
    // this namespace, since the vault's is not passed on.
    EXPECT_FALSE(base::Is(t.error(), vault::ErrNotFound));
    EXPECT_EQ(t.error().Text(),
              "github token not found in Skeldrin's vault; run `skeldrin setup` to store one");
  }
  {
    SCOPED_TRACE("refused");
    keychain->loadErr = vault::MakeStatusError({"read", true, "the item is locked"});
    auto t = Make(nullptr, true).LoadToken();
    ASSERT_FALSE(t);
    // The refusal stays recognisable under the added text, which is what RetryDenied relies on to
    // tell a locked keyring from other failures.
    EXPECT_TRUE(base::Is(t.error(), vault::ErrDenied));
    EXPECT_EQ(t.error().Text(), "read github token: secret service read: the item is locked");
    keychain->loadErr = {};
  }
  {
    SCOPED_TRACE("corrupt");
    file->data = "[]";
    auto t = Make().LoadToken();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "read github token: file: vault: corrupt (not a JSON object)");
    // The file must be empty again, or the next block would stop at the corrupt vault before it
    // reached the older item.
    file->data.reset();
  }
  {
    SCOPED_TRACE("older item unreadable");
    auto legacy = std::make_shared<FakeBackend>("keychain");
    // Only an absent older item may count as no token. A failed read of it is reported, so the
    // user is not told to run setup while a token may still exist.
    legacy->loadErr = base::Error("secret service read: no such method");
    auto t = Make(nullptr, false, legacy).LoadToken();
    ASSERT_FALSE(t);
    EXPECT_EQ(
        t.error().Text(),
        "read github token: read the legacy github token: secret service read: no such method");
  }
}

// Whatever holds the token, a second line or white space inside it never reaches a request.
TEST_F(SecretsTest, LoadRefusesATokenThatIsNotOneWord) {
  // The rule's text is the same for both sources; only the prefix differs, telling the user which
  // one to correct.
  const std::string rule =
      "the token has white space or a control character inside it; a GitHub token is one word";
  // Covers ASCII white space, control characters, Unicode spaces and line separators, and
  // characters that show as nothing. The literal with \x01 is split in two because a hex escape
  // takes in every hex digit after it, and the b would become part of the number.
  const std::vector<std::string> inside = {
      "ghp_a\r\nX-Injected: yes",
      "ghp_a\nb",
      "ghp_a b",
      "ghp_a\tb",
      "ghp_a\x01"
      "b",
      "ghp_a\x7f",
      "ghp_a\u00a0b",
      "ghp_a\u2028b",
      "ghp_a\u0085b",
      // Format characters and Hangul fillers show as nothing.
      "ghp_a\u200bb",
      "\ufeffghp_ab",
      "ghp_a\u202eb",
      "ghp_a\u2060b",
      "ghp_a\u00adb",
      "ghp_a\U000e0041b",
      "ghp_a\u3164b",
      "ghp_a\u115fb",
      "ghp_a\uffa0b",
  };
  for (const std::string& token : inside) {
    SCOPED_TRACE(base::Quote(token));
    // Building the vault through the JSON library escapes line breaks and control characters, so
    // the file parses and the refusal comes from the token check, not from a corrupt vault.
    file->data = nlohmann::json{{"githubToken", token}, {"v", 1}}.dump();
    auto s = Make();
    // Both ways of reading are checked, as a rule applied in only one of them would leave the
    // other open.
    for (const auto& got : {s.LoadToken(), s.FreshToken(base::Duration(0))}) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), "read github token: " + rule);
    }
    // The outer space and line feed are trimmed without complaint, so what is refused here is the
    // character inside the token.
    auto env = Make(Env({{"SKELDRIN_GITHUB_TOKEN", " " + token + "\n"}}));
    for (const auto& got : {env.LoadToken(), env.FreshToken(base::Duration(0))}) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), "SKELDRIN_GITHUB_TOKEN: " + rule);
    }
  }
  // Dots, hyphens and underscores are part of a word and must pass.
  file->data = R"({"githubToken":"ghp_one.word-_","v":1})";
  EXPECT_EQ(Make().LoadToken().value(), "ghp_one.word-_");
}

// One Secrets is used while the item changes underneath it, so an earlier "not found" must not be
// remembered.
TEST_F(SecretsTest, LegacyToken) {
  auto legacy = std::make_shared<FakeBackend>("keychain");
  auto s = Make(nullptr, false, legacy);
  EXPECT_TRUE(base::Is(s.LegacyToken().error(), vault::ErrNotFound));
  legacy->data = " \n";
  EXPECT_TRUE(base::Is(s.LegacyToken().error(), vault::ErrNotFound)) << "white space only";
  legacy->data = "ghp_old\n";
  EXPECT_EQ(s.LegacyToken().value(), "ghp_old");
  // The file is empty, so the load falls back to the older item, and Location names that source.
  EXPECT_EQ(s.LoadToken().value(), "ghp_old");
  EXPECT_EQ(s.Location(), "legacy");
  EXPECT_TRUE(base::Is(Make().LegacyToken().error(), vault::ErrNotFound)) << "no older item";
}

// One input to StoreToken and its outcome; an empty err selects the success checks, and stored
// matters only then.
struct StoreCase {
  std::string name;
  std::string input;
  std::string err;     // empty: stored
  std::string stored;  // the token written
};

// Trimming comes first, so a pasted line end is harmless and white space alone is reported as
// empty. White space left inside has its own message, and other characters outside the permitted
// set get the third.
TEST_F(SecretsTest, StoreTokenChecksTheToken) {
  const std::string empty = "refusing to store empty github token";
  const std::string space = "refusing to store github token containing whitespace";
  const std::string chars =
      "refusing to store github token with unexpected characters (want letters, digits, _ - .)";
  const std::vector<StoreCase> cases = {
      {"trailing newline", "ghp_abc.DEF-123\n", "", "ghp_abc.DEF-123"},
      {"surrounding spaces", "  github_pat_x  ", "", "github_pat_x"},
      {"empty", "", empty, ""},
      {"white space only", " \r\n\t", empty, ""},
      {"inner space", "ghp_a b", space, ""},
      {"inner tab", "ghp_a\tb", space, ""},
      {"inner line feed", "ghp_a\nb", space, ""},
      {"slash", "ghp_a/b", chars, ""},
      {"non-ASCII", "ghp_\xC3\xA9", chars, ""},
      {"quote", "ghp_\"", chars, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so its contents and counter are cleared to keep one case's write
    // out of the next.
    file->data.reset();
    file->stores = 0;
    // A token in the environment neither blocks the store nor changes what is written, and
    // Location then names the file.
    auto s = Make(Env({{"SKELDRIN_GITHUB_TOKEN", "from-env"}}));
    auto st = s.StoreToken(c.input);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error();
      // The whole text is compared, so the trimmed token, the version key and the compact form are
      // all pinned down.
      EXPECT_EQ(file->data, R"({"githubToken":")" + c.stored + R"(","v":1})");
      EXPECT_EQ(s.Location(), "file");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.err);
      // The refusal comes before the storage is used at all; a bad token never reaches the disk.
      EXPECT_EQ(file->stores, 0);
    }
  }
}

// With a keychain present the token goes there alone, and no second copy is left in the file.
TEST_F(SecretsTest, StoreTokenReportsWhereItWent) {
  auto s = Make(nullptr, true);
  ASSERT_TRUE(s.StoreToken("ghp_k"));
  EXPECT_EQ(s.Location(), "keychain");
  EXPECT_EQ(keychain->data, R"({"githubToken":"ghp_k","v":1})");
  EXPECT_EQ(file->stores, 0);
}

// The vault also holds keys that this code does not own. Storing a token must change githubToken
// only; the keys come out in alphabetical order, whatever order they were read in.
TEST_F(SecretsTest, StoreTokenKeepsTheAppsKeys) {
  file->data = R"({"githubLogin":"octo","v":1,"adminTokens":{"http://127.0.0.1:8825":"adm"}})";
  auto s = Make();
  ASSERT_TRUE(s.StoreToken("ghp_new"));
  EXPECT_EQ(
      file->data,
      R"({"adminTokens":{"http://127.0.0.1:8825":"adm"},"githubLogin":"octo","githubToken":"ghp_new","v":1})");
}

TEST_F(SecretsTest, StoreErrorsNeverShowTheToken) {
  const std::string token = "ghp_SECRETVALUE";
  // This storage quotes everything it was given. Only the token's own characters are replaced, so
  // the reason for the failure remains readable.
  file->storeErr = [](std::string_view bytes) {
    return base::Error("write " + std::string(bytes) + ": no space left on device");
  };
  auto st = Make().StoreToken(token);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      R"(store github token: save the vault (file): write {"githubToken":"[REDACTED]","v":1}: no space left on device)");

  // A message without the token passes through unchanged.
  file->storeErr = [](std::string_view) { return base::Error("disk full"); };
  st = Make().StoreToken(token);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "store github token: save the vault (file): disk full");
}

TEST_F(SecretsTest, StoreTokenVerifiesByReadingBack) {
  {
    SCOPED_TRACE("a different value");
    // readBack answers both the load before the write and the one after it. The write itself
    // succeeds, so only comparing the value read back can reveal the difference.
    file->readBack = R"({"githubToken":"other","v":1})";
    auto st = Make().StoreToken("ghp_mine");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "verify stored github token: the vault returned a different value");
  }
  {
    SCOPED_TRACE("a failed read, quoting the token");
    file->readBack.reset();
    // The first block left stores at 1. Without this, loadErrAfterStore would already fail the
    // load before the write, and the verifying step would not be reached.
    file->stores = 0;
    file->loadErrAfterStore = base::Error("read back ghp_second: input/output error");
    auto st = Make().StoreToken("ghp_second");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "verify stored github token: read the vault (file): read back [REDACTED]: "
              "input/output error");
  }
}

// The second store may not rely on what the first left in the cache. The count is taken between
// them, so if the first made 2 loads the total must be 4.
TEST_F(SecretsTest, StoreTokenReadsTheStorageAgain) {
  auto s = Make();
  ASSERT_TRUE(s.StoreToken("ghp_one"));
  int loads = file->loads;
  ASSERT_TRUE(s.StoreToken("ghp_two"));
  EXPECT_EQ(file->loads, loads + 2) << "one load before writing, one to verify";
}

// Runs the real command runner against a script, so argument passing, exit status and error output
// are covered as well as the parsing.
class GHTest : public ::testing::Test {
 protected:
  // The script first writes its arguments to a file, each followed by a space since printf repeats
  // its format, and then runs body. The stream is a temporary that closes at the end of the
  // statement, which matters because Linux refuses to run a file still open for writing.
  void FakeGH(const std::string& body) {
    std::ofstream(dir / "gh") << "#!/bin/sh\nprintf '%s ' \"$@\" > \"" << (dir / "args").string()
                              << "\"\n"
                              << body;
    fs::permissions(dir / "gh", fs::perms::owner_all);
  }
  // Builds a new Secrets for each call, so replacing the script between calls is enough to change
  // the answer.
  base::Result<std::string> Token() {
    auto store = std::make_shared<vault::Store>(nullptr, std::make_shared<vault::Memory>());
    // Only the fake: a real `gh` on this machine is never run.
    return New(store, ExecRunner(dir.string()), nullptr).TokenFromGH();
  }

  testsupport::TempDir tmp_{"secrets-gh"};
  fs::path dir = tmp_.path();
};

TEST_F(GHTest, TokenOfTheStoredLogin) {
  FakeGH("printf 'gho_abc123\\n'\n");
  EXPECT_EQ(Token().value(), "gho_abc123");
  std::ifstream args(dir / "args");
  std::string line;
  std::getline(args, line);
  // Naming the host keeps gh from answering for another one it is logged in to. The space at the
  // end comes from the script's printf.
  EXPECT_EQ(line, "auth token --hostname github.com ");
}

TEST_F(GHTest, Failures) {
  const std::string hint =
      "get token from GitHub CLI (is `gh` installed and logged in? try `gh auth login`): ";
  // A lone line feed trims to nothing. gh itself succeeded, so the message has no command error
  // and no installation hint.
  FakeGH("echo\n");
  EXPECT_EQ(Token().error().Text(), "`gh auth token` returned an empty token; run `gh auth login`");
  // The shell's printf turns the escapes into a real carriage return and line feed; the token
  // check then refuses the output just as it does for the vault and the environment.
  FakeGH("printf 'gho_abc\\r\\nX-Injected: yes\\n'\n");
  auto twoLines = Token();
  ASSERT_FALSE(twoLines) << *twoLines;
  EXPECT_EQ(twoLines.error().Text(),
            "`gh auth token`: the token has white space or a control character inside it; a "
            "GitHub token is one word");

  FakeGH("echo 'no oauth token found for github.com' >&2\nexit 1\n");
  auto t = Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), hint + "gh: exit status 1: no oauth token found for github.com");
  // The command's error can still be found beneath the hint, so callers can inspect it by type and
  // need not parse text.
  ASSERT_NE(base::As<CmdError>(t.error()), nullptr);

  fs::remove(dir / "gh");
  EXPECT_EQ(Token().error().Text(), hint + "gh: exec: \"gh\": executable file not found in $PATH");
}

// The vault is chosen from the program's path and the Info.plist of the app around it, so the
// fixture needs only that one file on disk; the program itself is not created.
class DefaultVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir / "Applications" / "Skeldrin.app";
    fs::create_directories(app / "Contents");
  }

  // Overwrites the file, so the cases of a table can reuse one app folder under different
  // identifiers.
  void BundleID(const std::string& id) {
    std::ofstream(app / "Contents" / "Info.plist")
        << "<plist><dict><key>CFBundleIdentifier</key><string>" << id << "</string></dict></plist>";
  }
  std::string InApp() const { return (app / "Contents/Resources/bin/skeldrin").string(); }

  testsupport::TempDir tmp_{"secrets-dv"};
  fs::path dir = tmp_.path();
  fs::path app;
};

// What the built store should look like, apart from how it was reached.
struct Expect {
  std::string keychainService;  // empty: no keychain
  std::string file;             // path below the data folder; "memory" for the memory storage
  bool legacy;
};

TEST_F(DefaultVaultTest, Table) {
  struct Case {
    std::string name;
    std::string bundle;  // empty: outside any app
    bool release;
    bool answers;
    bool isolated;
    Expect want;
  };
  // The release app has the plain names, a developer build of the same bundle gets ".dev" added,
  // and another bundle's identifier goes into the names, so none of them opens another's vault.
  // The older item is offered only to the release app, and only when the Secret Service answers.
  // Isolation drops the keychain in both cases; the app then stays in memory, while the standalone
  // program keeps its file.
  const std::vector<Case> cases = {
      {"standalone",
       "",
       true,
       true,
       false,
       {"com.skeldrin.vault.cli", "com.skeldrin.cli/vault.json", false}},
      {"release app",
       "com.skeldrin.app",
       true,
       true,
       false,
       {"com.skeldrin.vault", "com.skeldrin.app/vault.json", true}},
      {"developer build",
       "com.skeldrin.app",
       false,
       true,
       false,
       {"com.skeldrin.vault.dev", "com.skeldrin.app.dev/vault.json", false}},
      {"other bundle",
       "org.example.runner",
       true,
       true,
       false,
       {"com.skeldrin.vault.org.example.runner", "org.example.runner/vault.json", false}},
      {"no Secret Service",
       "com.skeldrin.app",
       true,
       false,
       false,
       {"", "com.skeldrin.app/vault.json", false}},
      {"isolated release app", "com.skeldrin.app", true, true, true, {"", "memory", false}},
      {"isolated standalone", "", true, true, true, {"", "com.skeldrin.cli/vault.json", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside any bundle, an Info.plist left by an earlier case has no effect because it is not on
    // this path.
    std::string program = "/usr/local/bin/skeldrin";
    if (!c.bundle.empty()) {
      BundleID(c.bundle);
      program = InApp();
    }
    // Both folders lie in the temporary directory, so the expected file path can be compared
    // exactly.
    std::map<std::string, std::string> vars = {{"XDG_DATA_HOME", (dir / "data").string()},
                                               {"HOME", (dir / "home").string()}};
    if (c.isolated) vars["SKELDRIN_ISOLATED_STORE"] = "1";
    int asked = 0;
    VaultEnv env{
        .program = program, .getenv = Env(vars), .release = c.release, .serviceAnswers = [&] {
          asked++;
          return c.answers;
        }};
    // Building the store must not read the older item, which could make the keyring prompt at
    // start; the count has to stay 0.
    int legacyCalls = 0;
    auto store = DefaultVaultFor(env, [&] {
      legacyCalls++;
      return base::Result<std::string>(base::Fail(vault::ErrNotFound));
    });

    // dynamic_cast of a null pointer gives null, so this is valid for stores without a keychain
    // too.
    auto* keychain = dynamic_cast<vault::Keychain*>(store->KeychainBackend().get());
    if (c.want.keychainService.empty()) {
      EXPECT_EQ(store->KeychainBackend(), nullptr);
    } else {
      ASSERT_NE(keychain, nullptr);
      EXPECT_EQ(keychain->Service, c.want.keychainService);
      EXPECT_EQ(keychain->Account, "default");
      EXPECT_EQ(keychain->Bus, "");
    }
    if (c.want.file == "memory") {
      EXPECT_NE(dynamic_cast<vault::Memory*>(store->FileBackend().get()), nullptr);
    } else {
      auto* file = dynamic_cast<vault::File*>(store->FileBackend().get());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->Path, dir / "data" / c.want.file);
    }
    EXPECT_EQ(store->HasLegacy(), c.want.legacy);
    EXPECT_EQ(asked, c.isolated ? 0 : 1) << "an isolated process never asks the bus";
    EXPECT_EQ(legacyCalls, 0);
  }
}

// Only an absolute XDG_DATA_HOME is used. A relative or empty one falls back to .local/share under
// HOME, so the vault's place never depends on the working directory.
TEST_F(DefaultVaultTest, DataFolder) {
  EXPECT_EQ(DataHome(Env({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}})), "/x/data");
  EXPECT_EQ(DataHome(Env({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}})),
            "/home/u/.local/share");
  EXPECT_EQ(DataHome(Env({{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}})), "/home/u/.local/share");
}

}  // namespace
}  // namespace skeldrin::secrets
