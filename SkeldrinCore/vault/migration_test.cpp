/*
 * Checks the migration against an in-memory set of old items and a real vault, then the
 * once-per-process runner, alone and with the release step. FakeLegacy stands in for the keyring:
 * a test fills its items, names those whose read or deletion must fail, runs the migration, and
 * compares the report, the vault's contents and the items left behind. Memory and file-only
 * storage leave the keychain pointer unused, which is why the vaults can be built with nullptr.
 */
#include "SkeldrinCore/vault/migration.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QDir>
#include <QThread>
#include <atomic>

#include "SkeldrinCore/vault/secretvault.h"
#include "SkeldrinCore/vault/testing/vault.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

using testing::contentsOf;
using testing::updateOk;

// Old items in memory; each can be made to fail.
class FakeLegacy : public LegacyKeychain {
 public:
  // Lists the accounts of service alone, as the token item shares the same map. failList fails the
  // call before items is looked at.
  std::expected<QStringList, VaultKeychainError> accounts(const QString& service) override {
    EXPECT_EQ(service, LegacyItem::adminTokenService);
    if (failList) return std::unexpected(VaultKeychainError{"list", true, "refused"});
    QStringList out;
    for (const auto& [item, value] : items) {
      if (item.service == service) out << item.account;
    }
    return out;
  }
  std::expected<std::optional<QString>, VaultKeychainError> read(const LegacyItem& item) override {
    // Counted before the failure check, so a read that fails counts too; zero means the keyring
    // was not asked.
    reads++;
    if (failRead.contains(item)) {
      return std::unexpected(VaultKeychainError{"read " + item.description(), true, "refused"});
    }
    auto it = items.find(item);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, VaultKeychainError> remove(const LegacyItem& item) override {
    if (failDelete.contains(item)) {
      return std::unexpected(VaultKeychainError{"delete " + item.description(), true, "refused"});
    }
    // Erasing an absent key does nothing, so removing a missing item succeeds, as the interface
    // requires.
    items.erase(item);
    return {};
  }

  std::map<LegacyItem, QString> items;
  // An item named here may also be in items: accounts then still lists it, but reading or deleting
  // it fails.
  std::set<LegacyItem> failRead, failDelete;
  bool failList = false;
  int reads = 0;
};

// Also builds the key of the "*" entry that run records when the listing fails.
LegacyItem admin(const char* url) {
  return {LegacyItem::adminTokenService, QString::fromLatin1(url)};
}

TEST(LegacyItemTest, Description) {
  EXPECT_EQ(LegacyItem::githubToken().description(), QStringLiteral("skeldrin/github-token"));
}

TEST(VaultMigrationTest, NothingToMove) {
  SecretVault vault(VaultStorage::memory(QStringLiteral("t")), nullptr);
  FakeLegacy legacy;
  auto report = VaultMigration::run(vault, legacy);
  EXPECT_TRUE(report.didNothing());
  EXPECT_EQ(VaultMigration::message(report), std::nullopt);
  EXPECT_TRUE(contentsOf(vault).isEmpty());
}

// Account a:1 exists on both sides and b:2 only among the old items, so the vault ends with
// vault-a and old-b. The old a:1 item is deleted as well, although its value was not taken,
// because the vault already has a value for that key.
TEST(VaultMigrationTest, TheVaultsValuesWinAndOldItemsGo) {
  SecretVault vault(VaultStorage::memory(QStringLiteral("t")), nullptr);
  updateOk(vault, [](VaultContents& c) {
    c.githubToken = QString();  // present, even empty: kept
    c.adminTokens[QStringLiteral("http://a:1")] = QStringLiteral("vault-a");
  });
  FakeLegacy legacy;
  legacy.items = {{LegacyItem::githubToken(), "old-token"},
                  {admin("http://a:1"), "old-a"},
                  {admin("http://b:2"), "old-b"}};
  auto report = VaultMigration::run(vault, legacy);
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_TRUE(report.skipped.empty());
  // Deleted in the order of their descriptions.
  EXPECT_EQ(report.migrated, (std::vector<LegacyItem>{admin("http://a:1"), admin("http://b:2"),
                                                      LegacyItem::githubToken()}));
  EXPECT_TRUE(legacy.items.empty());
  VaultContents c = contentsOf(vault);
  EXPECT_EQ(c.githubToken, QString());
  EXPECT_EQ(c.adminTokens,
            (std::map<QString, QString>{{"http://a:1", "vault-a"}, {"http://b:2", "old-b"}}));
}

// The item is neither moved nor reported, and it is still there after the run.
TEST(VaultMigrationTest, AnEmptyOldTokenIsLeftAlone) {
  SecretVault vault(VaultStorage::memory(QStringLiteral("t")), nullptr);
  FakeLegacy legacy;
  legacy.items = {{LegacyItem::githubToken(), ""}};
  EXPECT_TRUE(VaultMigration::run(vault, legacy).didNothing());
  EXPECT_EQ(legacy.items.size(), 1u);
}

// The failed listing means z:9 is never read, so the token alone is found and moved. Its deletion
// then fails, which leaves two skipped entries: the "*" one and the token's.
TEST(VaultMigrationTest, FailedItemsStayAndAreNamedInTheMessage) {
  SecretVault vault(VaultStorage::memory(QStringLiteral("t")), nullptr);
  FakeLegacy legacy;
  legacy.items = {{LegacyItem::githubToken(), "tok"}, {admin("http://z:9"), "z"}};
  legacy.failList = true;
  legacy.failDelete = {LegacyItem::githubToken()};
  auto report = VaultMigration::run(vault, legacy);
  EXPECT_TRUE(report.migrated.empty());
  ASSERT_EQ(report.skipped.size(), 2u);
  EXPECT_EQ(report.skipped.at(admin("*")), QStringLiteral("Keyring list failed: refused"));
  EXPECT_EQ(report.skipped.at(LegacyItem::githubToken()),
            QStringLiteral("Keyring delete skeldrin/github-token failed: refused"));
  // The vault was updated before the deletion was tried, so both places hold the value until a
  // later run removes the old one.
  EXPECT_EQ(contentsOf(vault).githubToken, QStringLiteral("tok"));
  EXPECT_EQ(VaultMigration::message(report),
            QStringLiteral("Some old keyring items were left in place and will be retried next "
                           "launch: com.skeldrin.app.admin-token/*, skeldrin/github-token."));
}

TEST(VaultMigrationTest, AVaultThatCannotBeWrittenDeletesNothing) {
  testsupport::TempDir tmp("vault-migrate");
  const QString file = QString::fromStdString((tmp / "vault.json").string());
  QDir().mkpath(file);  // a folder where the file should be
  SecretVault vault(VaultStorage::fileOnly(file), nullptr);
  FakeLegacy legacy;
  legacy.items = {{LegacyItem::githubToken(), "tok"}};
  // The listing still returns x:1, so its read fails and it becomes the one skipped entry, while
  // the token is found and the error comes from the vault.
  legacy.failRead = {admin("http://x:1")};
  legacy.items[admin("http://x:1")] = "x";
  auto report = VaultMigration::run(vault, legacy);
  ASSERT_TRUE(report.error);
  EXPECT_TRUE(report.error->startsWith(QStringLiteral(
      "Couldn't move your secrets into Skeldrin's vault: Couldn't use Skeldrin's secrets file: ")))
      << report.error->toStdString();
  EXPECT_TRUE(report.migrated.empty());
  EXPECT_EQ(report.skipped.size(), 1u);
  // Neither item was deleted, and the message below is the error alone, without the skipped item.
  EXPECT_EQ(legacy.items.size(), 2u);
  EXPECT_EQ(VaultMigration::message(report), report.error);
}

TEST(VaultMigrationTest, OnlyTheReleaseAppMigrates) {
  StoreContext c;
  c.bundleID = QStringLiteral("com.skeldrin.app");
  c.flavor = BuildFlavor::release;
  c.processName = QStringLiteral("Skeldrin");
  c.arguments = {QStringLiteral("Skeldrin")};
  SecretVault vault(VaultStorage::memory(QStringLiteral("t")), nullptr);
  FakeLegacy legacy;
  legacy.items = {{LegacyItem::githubToken(), "tok"}};

  // Each variant differs from the accepted context in one field: flavor, bundle ID or environment.
  StoreContext dev = c;
  dev.flavor = BuildFlavor::developer;
  StoreContext other = c;
  other.bundleID = QStringLiteral("com.skeldrin.app.beta");
  StoreContext iso = c;
  iso.environment.insert(QStringLiteral("SKELDRIN_ISOLATED_STORE"), QStringLiteral("1"));
  for (const StoreContext& no : {dev, other, iso}) {
    EXPECT_EQ(VaultMigration::runIfReleaseApp(no, vault, legacy), std::nullopt);
  }
  // No read at all shows that the context is checked before the keyring is touched.
  EXPECT_EQ(legacy.reads, 0);
  auto report = VaultMigration::runIfReleaseApp(c, vault, legacy);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->migrated, std::vector<LegacyItem>{LegacyItem::githubToken()});
}

TEST(LaunchMigrationsTest, TheVaultStepRunsOnceOffTheGUIThreadBeforeAgentWork) {
  // Written by the pool's worker and read by the test's thread, hence atomic.
  std::atomic<int> runs = 0;
  std::atomic<bool> onMain = false;
  QThread* main = QThread::currentThread();
  LaunchMigrations m([&]() -> std::optional<QString> {
    runs++;
    if (QThread::currentThread() == main) onMain = true;
    return QStringLiteral("note");
  });
  EXPECT_FALSE(m.vaultDone());

  std::vector<QString> order;
  // agentTask starts the vault step itself, as nothing has called runVault yet.
  QCoro::waitFor(m.agentTask([&]() -> QCoro::Task<void> {
    order.push_back(m.vaultDone() ? "agent after vault" : "agent first");
    co_return;
  }));
  EXPECT_EQ(order, std::vector<QString>{"agent after vault"});
  EXPECT_EQ(QCoro::waitFor(m.runVault()), QStringLiteral("note"));
  EXPECT_EQ(QCoro::waitFor(m.runVault()), QStringLiteral("note"));
  EXPECT_EQ(m.vaultIssue(), QStringLiteral("note"));
  // One agentTask and two runVault calls shared a single run.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(onMain);
}

TEST(LaunchMigrationsTest, TheReleaseAppStepReportsItsMessage) {
  StoreContext c;
  c.bundleID = QStringLiteral("com.skeldrin.app");
  c.flavor = BuildFlavor::release;
  c.processName = QStringLiteral("Skeldrin");
  c.arguments = {QStringLiteral("Skeldrin")};
  SecretVault vault(VaultStorage::memory(QStringLiteral("t")), nullptr);
  auto legacy = std::make_shared<FakeLegacy>();
  legacy->items = {{LegacyItem::githubToken(), "tok"}};
  legacy->failDelete = {LegacyItem::githubToken()};
  // The step holds a reference to vault, so vault is declared first and destroyed after m has
  // joined its pool.
  LaunchMigrations m(LaunchMigrations::releaseAppStep(c, vault, legacy));
  EXPECT_EQ(QCoro::waitFor(m.runVault()),
            QStringLiteral("Some old keyring items were left in place and will be retried next "
                           "launch: skeldrin/github-token."));
  EXPECT_EQ(contentsOf(vault).githubToken, QStringLiteral("tok"));
}

}  // namespace
}  // namespace skeldrin::app
