/*
 * Runs the token store over a vault file in a temporary directory, waiting for each task so that a
 * test reads as plain steps. Where the stored form matters, a test compares the file's exact
 * bytes, so key order and slash escaping count too. Some tests plant the file before the first
 * store call and so decide what the vault finds.
 */
#include "SkeldrinCore/vault/admintokens.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <memory>

#include "SkeldrinCore/vault/testing/vault.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::admintokens_test {
namespace {

using testing::fileBytes;
using testing::writeFileBytes;
using testsupport::TempDir;

class AdminTokenStoreTest : public ::testing::Test {
 protected:
  // The token read, or the failure's text in brackets.
  static std::optional<QString> textOf(const AdminTokenStore::Result<std::optional<QString>>& r) {
    // The brackets keep a failure apart from a token with the same text, so one comparison covers
    // value, absence and error.
    return r ? *r : std::optional<QString>("[" + r.error().message + "]");
  }
  std::optional<QString> read(const QString& url) {
    return textOf(QCoro::waitFor(store.read(QUrl(url))));
  }
  AdminTokenStore::Result<void> write(const QString& token, const QString& url) {
    return QCoro::waitFor(store.write(token, QUrl(url)));
  }

  // The order of these members matters: file is built from tmp, vault from file and store from
  // vault, and they are destroyed in reverse.
  TempDir tmp{"admin-tokens"};
  QString file = QString::fromStdString((tmp / "vault.json").string());
  SecretVault vault{VaultStorage::fileOnly(file), std::make_shared<SecretServiceKeychain>()};
  AdminTokenStore store{&vault};
};

TEST_F(AdminTokenStoreTest, RoundTripKeepsEveryOtherKey) {
  // The planted object has unsorted keys, plain slashes and a key the app does not know; the save
  // below must sort, escape and keep them.
  writeFileBytes(file, R"({"v":1,"githubToken":"ghp_kept","githubLogin":"octo",)"
                       R"("adminTokens":{"http://mini.local:8825":"other"},"later":{"x":[1]}})");
  ASSERT_TRUE(write("  adm-secret-1\n", "http://127.0.0.1:8825"));
  EXPECT_EQ(fileBytes(file),
            QByteArray(R"({"adminTokens":{"http:\/\/127.0.0.1:8825":"adm-secret-1",)"
                       R"("http:\/\/mini.local:8825":"other"},"githubLogin":"octo",)"
                       R"("githubToken":"ghp_kept","later":{"x":[1]},"v":1})"));

  // A second vault over the same file, as the next launch of the app sees it.
  SecretVault next(VaultStorage::fileOnly(file), std::make_shared<SecretServiceKeychain>());
  const AdminTokenStore again(&next);
  EXPECT_EQ(textOf(QCoro::waitFor(again.read(QUrl("http://127.0.0.1:8825")))),
            std::optional<QString>("adm-secret-1"));
  EXPECT_EQ(textOf(again.readNow(QUrl("http://mini.local:8825"))), std::optional<QString>("other"));
}

TEST_F(AdminTokenStoreTest, AnEmptyTokenRemovesOnlyItsAddress) {
  ASSERT_TRUE(write("one", "http://127.0.0.1:8825"));
  ASSERT_TRUE(write("two", "http://mini.local:8825"));
  for (const QString& empty : {QString(""), QString(" \t\n")}) {
    // On the second pass the entry is already gone, so this also shows that removing a missing
    // address succeeds.
    ASSERT_TRUE(write(empty, "http://127.0.0.1:8825"));
    EXPECT_EQ(read("http://127.0.0.1:8825"), std::nullopt);
    EXPECT_EQ(read("http://mini.local:8825"), std::optional<QString>("two"));
  }
  EXPECT_EQ(fileBytes(file),
            QByteArray(R"({"adminTokens":{"http:\/\/mini.local:8825":"two"},"v":1})"));
}

TEST_F(AdminTokenStoreTest, AddressesAreKeysAsWritten) {
  EXPECT_EQ(read("http://127.0.0.1:8825"), std::nullopt) << "never written";
  ASSERT_TRUE(write("plain", "http://127.0.0.1:8825"));
  // The trailing slash makes a second key, so this write must not replace "plain".
  ASSERT_TRUE(write("slash", "http://127.0.0.1:8825/"));
  EXPECT_EQ(read("http://127.0.0.1:8825"), std::optional<QString>("plain"));
  EXPECT_EQ(read("http://127.0.0.1:8825/"), std::optional<QString>("slash"));
  EXPECT_EQ(read("https://127.0.0.1:8825"), std::nullopt);
}

TEST_F(AdminTokenStoreTest, AStoredTokenIsReadAsStored) {
  // Trimming happens in write alone, so spaces that another writer stored come back unchanged.
  writeFileBytes(file, R"({"v":1,"adminTokens":{"http://127.0.0.1:8825":" spaced "}})");
  EXPECT_EQ(read("http://127.0.0.1:8825"), std::optional<QString>(" spaced "));
}

TEST_F(AdminTokenStoreTest, VaultFailuresBecomeTheStoresMessages) {
  writeFileBytes(file, "not json");
  // A read that wrongly found no token would give an empty text here and fail the prefix check.
  EXPECT_TRUE(
      read("http://127.0.0.1:8825").value_or("").startsWith("[Couldn't read the admin token: "));
  const auto w = write("adm-secret-1", "http://127.0.0.1:8825");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().description().startsWith("Couldn't save the admin token: "))
      << w.error().message.toStdString();
  // A failed save must leave the unreadable file as it was, byte for byte.
  EXPECT_EQ(fileBytes(file), QByteArray("not json"));
}

}  // namespace
}  // namespace skeldrin::app::admintokens_test
