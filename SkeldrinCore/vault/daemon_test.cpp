// The app's vault with the real parts around it: gnome-keyring on a private bus, and the daemon's
// setup run as a child process writing the same item or file.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <string>
#include <vector>

#include "SkeldrinCore/vault/migration.h"
#include "SkeldrinCore/vault/secretvault.h"
#include "SkeldrinCore/vault/testing/vault.h"
#include "internal/vault/contents.h"
#include "internal/vault/keychain.h"
#include "internal/vault/store.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"
#include "tests/support/vault/secret_service.h"

namespace skeldrin::app {
namespace {

using testing::contentsOf;
using testing::fileBytes;
using testing::updateOk;
using testing::writeFileBytes;
using testsupport::FakeGitHub;
using testsupport::TempDir;
using testsupport::vault::RawClient;
using testsupport::vault::TestKeyring;

constexpr const char* kService = "com.skeldrin.vault.cli";  // the daemon outside any bundle

// Loads the item through the daemon's own backend rather than through a vault, so a match proves
// what the other program would read. A failed load comes back as its error text in parentheses, so
// the comparison fails and shows the reason instead of dereferencing an empty result.
std::string itemData(const std::string& bus, const char* service = kService) {
  auto data = vault::Keychain(service, "default", bus).Load();
  return data ? *data : "(" + data.error().Text() + ")";
}

// Each test gets its own keyring, bus and temporary directory, so an item or file left by one test
// can't reach the next.
class VaultWithSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start answers with an empty string on success and otherwise with the reason. A skip raised
    // in SetUp also keeps the test body from running, so the bodies can rely on a filled-in bus.
    if (std::string why = keyring.Start(tmp.path()); !why.empty()) GTEST_SKIP() << why;
    bus = keyring.bus.address;
  }

  // Every call builds a separate vault over the same item and file. A second one in a test
  // therefore acts like a new launch: it knows only what was stored, not what the first one holds
  // in memory.
  std::unique_ptr<SecretVault> vaultOnBus() {
    return std::make_unique<SecretVault>(
        VaultStorage::keychain(QString::fromLatin1(kService), file),
        std::make_shared<SecretServiceKeychain>(QString::fromStdString(bus)));
  }

  // Declared first for two reasons: the initializer of file below reads it, and members are
  // destroyed in reverse order, so the keyring goes before the directory it was started in.
  TempDir tmp{"vault-keyring"};
  TestKeyring keyring;
  std::string bus;
  QString file =
      QString::fromStdString((tmp / "data" / "com.skeldrin.cli" / "vault.json").string());
};

TEST_F(VaultWithSecretService, TheItemIsSharedWithTheDaemonsBackend) {
  EXPECT_TRUE(SecretServiceKeychain::serviceAnswers(QString::fromStdString(bus)));
  auto v = vaultOnBus();
  ASSERT_TRUE(QCoro::waitFor(v->prepare()));
  // Preparing a vault on an empty keyring already creates the item, holding nothing but the
  // version.
  EXPECT_EQ(itemData(bus), R"({"v":1})");
  auto [items, locked] = RawClient(bus).Search(kService, "default");
  // Exactly one hit shows that both programs address the same item; differing attributes would
  // have left a second one or none under this search.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(RawClient(bus).Label(items[0]), kService);

  // Only the app sets the login here, so finding it again after the daemon's write shows that
  // SetToken merges into the stored JSON instead of replacing it.
  updateOk(*v, [](VaultContents& c) { c.githubLogin = QStringLiteral("octo"); });
  // The daemon's store writes its token and keeps the app's key.
  vault::Store daemon(std::make_shared<vault::Keychain>(kService, "default", bus),
                      std::make_shared<vault::File>(file.toStdString()));
  ASSERT_TRUE(daemon.SetToken("ghp_daemon"));
  // The vault still holds the contents from before the daemon's write, so the reload must come
  // before contentsOf.
  QCoro::waitFor(v->reloadIfChanged());
  VaultContents c = contentsOf(*v);
  EXPECT_EQ(c.githubToken, QStringLiteral("ghp_daemon"));
  EXPECT_EQ(c.githubLogin, QStringLiteral("octo"));
  EXPECT_EQ(v->mode(), SecretVault::Mode::keychain);
  EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(VaultWithSecretService, ALockedCollectionSendsTheVaultToTheFile) {
  auto before = vaultOnBus();
  // The token goes in while the collection is still unlocked. The empty contents seen below then
  // mean that the item could not be read, not that it held nothing.
  updateOk(*before, [](VaultContents& c) { c.githubToken = QStringLiteral("in-item"); });
  RawClient(bus).LockDefaultCollection();

  auto v = vaultOnBus();
  EXPECT_TRUE(contentsOf(*v).isEmpty());
  EXPECT_TRUE(v->isUsingFileFallback());
  updateOk(*v, [](VaultContents& c) { c.githubLogin = QStringLiteral("octo"); });
  // The file holds the login alone: the token in the locked item is neither copied nor guessed at.
  EXPECT_EQ(fileBytes(file), QByteArray(R"({"githubLogin":"octo","v":1})"));

  // Nothing unlocks the collection, so the move back is refused, says how to mend it, and the
  // file stays.
  auto st = QCoro::waitFor(v->useKeychain());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().keychain.isDenied());
  EXPECT_TRUE(st.error().description().startsWith(QStringLiteral("Keyring write failed: ")));
  EXPECT_TRUE(st.error().description().contains(QStringLiteral("Unlock your default keyring")))
      << st.error().description().toStdString();
  EXPECT_TRUE(QFileInfo::exists(file));
  EXPECT_EQ(v->mode(), SecretVault::Mode::file);
}

// A keyring without a default collection: preparing the vault sends it to the file at once, and
// the move back says what the user can do.
TEST_F(VaultWithSecretService, WithoutADefaultCollectionTheFileIsUsedAndTheMoveBackSaysWhy) {
  RawClient(bus).DeleteDefaultCollection();
  auto v = vaultOnBus();
  // Which store is used gets settled by the first access, so the answer is still false here and
  // turns true after prepare, though the test itself stores no secret.
  EXPECT_FALSE(v->secretsInFile()) << "nothing has been written yet";
  ASSERT_TRUE(QCoro::waitFor(v->prepare()));
  EXPECT_TRUE(v->secretsInFile());

  auto st = QCoro::waitFor(v->useKeychain());
  ASSERT_FALSE(st);
  // The text has two halves: the failed operation with the backend's message, then the advice that
  // VaultKeychainError::description picks for exactly that message.
  EXPECT_EQ(st.error().description(),
            "Keyring write failed: no default collection. Create a default keyring, for example "
            "in your desktop's passwords app, then try again.");
  EXPECT_EQ(v->mode(), SecretVault::Mode::file);
}

TEST_F(VaultWithSecretService, UseKeychainKeepsWhatTheDaemonStoredInTheItem) {
  // A file left by an earlier run, no item: the vault works from the file.
  writeFileBytes(file, R"({"adminTokens":{"http://h:1":"adm"},"v":1})");
  auto v = vaultOnBus();
  EXPECT_EQ(contentsOf(*v).adminTokens.size(), 1u);
  // The rest of the test needs a vault that has already settled on the file; otherwise useKeychain
  // would have nothing to move.
  ASSERT_TRUE(v->isUsingFileFallback());

  // The daemon then stores its token in the item.
  ASSERT_TRUE(vault::Keychain(kService, "default", bus).Store(R"({"githubToken":"ghp_d","v":1})"));
  ASSERT_TRUE(QCoro::waitFor(v->useKeychain()));
  // The move unites both sides. The slashes went in plain and come out escaped, which shows that
  // the app encoded the contents anew rather than copying the file's bytes.
  EXPECT_EQ(itemData(bus), R"({"adminTokens":{"http:\/\/h:1":"adm"},"githubToken":"ghp_d","v":1})");
  EXPECT_FALSE(QFileInfo::exists(file));
  EXPECT_FALSE(v->secretsInFile());
}

TEST_F(VaultWithSecretService, TheDaemonsOldTokenItemMovesIntoTheVault) {
  // The blank and the newline around the token check that the read trims: " ghp_old\n" must arrive
  // as "ghp_old".
  ASSERT_TRUE(vault::Keychain("skeldrin", "github-token", bus).Store(" ghp_old\n"));
  auto v = vaultOnBus();
  SystemLegacyKeychain legacy(QString::fromStdString(bus));
  EXPECT_EQ(legacy.read(LegacyItem::githubToken()).value(), QStringLiteral("ghp_old"));
  // No admin tokens is a success with an empty list, not an error, so the migration has nothing to
  // skip on their account.
  EXPECT_EQ(legacy.accounts(LegacyItem::adminTokenService).value(), QStringList());

  auto report = VaultMigration::run(*v, legacy);
  EXPECT_EQ(report.migrated, std::vector<LegacyItem>{LegacyItem::githubToken()});
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_EQ(itemData(bus), R"({"githubToken":"ghp_old","v":1})");
  // The old item is gone once its token is in the vault, which is why the second run below finds
  // nothing to do.
  EXPECT_EQ(legacy.read(LegacyItem::githubToken()).value(), std::nullopt);
  EXPECT_TRUE(VaultMigration::run(*v, legacy).didNothing());
}

TEST_F(VaultWithSecretService, OldItemsOnlyWhereASecretServiceAnswers) {
  // A bus with no Secret Service on it holds no old item: nothing to move or retry.
  std::filesystem::create_directories(tmp / "bare");
  testsupport::vault::PrivateBus bare;
  ASSERT_TRUE(bare.Start(tmp / "bare"));
  auto vault = vaultOnBus();
  SystemLegacyKeychain none(QString::fromStdString(bare.address));
  EXPECT_EQ(none.read(LegacyItem::githubToken()).value(), std::nullopt);
  // A bus without the service counts as having no item, so the report is empty rather than listing
  // a skipped one.
  EXPECT_TRUE(VaultMigration::run(*vault, none).didNothing());

  // A locked one may hold it: the item stays for the next launch.
  ASSERT_TRUE(vault::Keychain("skeldrin", "github-token", bus).Store("ghp_old"));
  RawClient(bus).LockDefaultCollection();
  SystemLegacyKeychain locked(QString::fromStdString(bus));
  auto read = locked.read(LegacyItem::githubToken());
  // Unlike the bare bus, a locked collection must yield an error and not an empty value; an empty
  // value would make the migration treat the item as absent.
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().isDenied());
  EXPECT_EQ(read.error().operation, QStringLiteral("read skeldrin/github-token"));
  EXPECT_EQ(VaultMigration::run(*vault, locked).skipped.size(), 1u);
}

// The daemon's setup as a child process, storing its token where the app reads it.
class DaemonSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gh.Start());
    gh.SetRepo("acme/web", {.isPrivate = true});
    // Must stay the same token that setup feeds to the child's standard input, and the repository
    // above the same as its --target.
    gh.SetAcceptedTokens({"ghp_fromSetup"});
  }

  // Callers pass only what decides between item and file. The data directory added here makes the
  // child arrive at the same path as the file member, keeps it out of the user's own home, and the
  // API address sends it to the fake GitHub.
  testsupport::process::Outcome setup(std::vector<std::string> env) {
    env.push_back("HOME=" + (tmp / "home").string());
    env.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
    env.push_back("SKELDRIN_GITHUB_API=" + gh.URL());
    return testsupport::process::Run(
        SKELDRIN_BINARY,
        {"setup", "--target", "acme/web", "--size", "1", "--token-stdin", "--force"},
        {.env = env, .input = "ghp_fromSetup\n"});
  }

  TempDir tmp{"vault-daemon"};
  FakeGitHub gh;
  QString file =
      QString::fromStdString((tmp / "data" / "com.skeldrin.cli" / "vault.json").string());
};

TEST_F(DaemonSetup, TheAppSeesTheTokenAndKeepsItThroughItsUpdate) {
  SecretVault v(VaultStorage::fileOnly(file), std::make_shared<SecretServiceKeychain>());
  updateOk(v, [](VaultContents& c) {
    c.githubLogin = QStringLiteral("octo");
    // A key the app has no field for, with a number and a string in one array. It has to survive
    // the daemon's rewrite as well as the app's.
    c.unknown[QStringLiteral("later")] = JSONValue(JSONValue::Array{1.0, QStringLiteral("x")});
  });
  EXPECT_EQ(contentsOf(v).githubToken, std::nullopt);

  // With the isolation variable set, the daemon reports the file as its store, which is the file
  // this vault was given.
  auto o = setup({"SKELDRIN_ISOLATED_STORE=1"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Stored GitHub token in Skeldrin's vault (file)."), std::string::npos)
      << o.out;

  EXPECT_EQ(contentsOf(v).githubToken, std::nullopt) << "cached until reloaded";
  QCoro::waitFor(v.reloadIfChanged());
  VaultContents c = contentsOf(v);
  EXPECT_EQ(c.githubToken, QStringLiteral("ghp_fromSetup"));
  EXPECT_EQ(c.githubLogin, QStringLiteral("octo"));
  EXPECT_EQ(c.unknown.size(), 1u);

  updateOk(v, [](VaultContents& c) {
    c.adminTokens[QStringLiteral("http://127.0.0.1:8825")] = QStringLiteral("adm");
  });
  // Comparing whole bytes proves that nothing was lost over three writes by two programs: the
  // app's login and unknown key, the daemon's token, then the app's admin token. The 1.0 put in
  // above is written as 1.
  EXPECT_EQ(fileBytes(file),
            QByteArray(R"({"adminTokens":{"http:\/\/127.0.0.1:8825":"adm"},"githubLogin":"octo",)"
                       R"("githubToken":"ghp_fromSetup","later":[1,"x"],"v":1})"));
}

TEST_F(DaemonSetup, BothProgramsChooseTheSecretServiceItem) {
  TestKeyring keyring;
  // The keyring is local because the other test of this fixture does without one, and it gets its
  // own subdirectory beside the child's home and data.
  if (std::string why = keyring.Start(tmp / "keyring"); !why.empty()) GTEST_SKIP() << why;
  const std::string bus = keyring.bus.address;
  // The child makes the same check to choose its store. Asserting it first separates a silent
  // keyring from a wrong choice by the daemon.
  ASSERT_TRUE(SecretServiceKeychain::serviceAnswers(QString::fromStdString(bus)));
  SecretVault v(VaultStorage::keychain(QString::fromLatin1(kService), file),
                std::make_shared<SecretServiceKeychain>(QString::fromStdString(bus)));
  updateOk(v, [](VaultContents& c) { c.githubLogin = QStringLiteral("octo"); });

  // Not isolated: the daemon finds the Secret Service on its session bus.
  auto o = setup({"DBUS_SESSION_BUS_ADDRESS=" + bus});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Stored GitHub token in Skeldrin's vault (keyring)."), std::string::npos)
      << o.out << o.err;
  // The child was told the data directory as before, so a missing file shows that it chose the
  // item and did not write to both places.
  EXPECT_FALSE(QFileInfo::exists(file));
  QCoro::waitFor(v.reloadIfChanged());
  VaultContents c = contentsOf(v);
  EXPECT_EQ(c.githubToken, QStringLiteral("ghp_fromSetup"));
  EXPECT_EQ(c.githubLogin, QStringLiteral("octo"));
}

}  // namespace
}  // namespace skeldrin::app
