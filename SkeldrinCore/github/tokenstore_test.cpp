/*
 * Runs the token store over a real vault kept in a temporary file and compares the file's bytes,
 * which show both what was saved and whether a save took place. The fixture's helpers block on the
 * store's coroutines and turn a failed read into text. Two tests make a second vault, one to read
 * the file afresh and one over a keyring that refuses to save.
 */
#include "SkeldrinCore/github/tokenstore.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QFileInfo>
#include <memory>

#include "SkeldrinCore/github/testing/printers.h"
#include "SkeldrinCore/vault/testing/vault.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::github_tokenstore_test {
namespace {

using testing::fileBytes;
using testing::writeFileBytes;
using testsupport::TempDir;

// A keyring that refuses every write with a text quoting what it was given, as some do.
class QuotingKeychain : public VaultKeychain {
 public:
  std::expected<std::optional<QByteArray>, VaultKeychainError> read(const QString&,
                                                                    const QString&) override {
    // Reports no stored item instead of a failure, so an update gets as far as the write that is
    // refused.
    return std::nullopt;
  }
  std::expected<void, VaultKeychainError> write(const QByteArray& data, const QString&,
                                                const QString&) override {
    // The data is the whole item as JSON, so this text contains the token.
    return std::unexpected(
        VaultKeychainError{"write", false, "cannot store " + QString::fromUtf8(data)});
  }
  std::expected<void, VaultKeychainError> remove(const QString&, const QString&) override {
    return {};
  }
};

class TokenStoreTest : public ::testing::Test {
 protected:
  // The token read, or the failure's text in brackets.
  std::optional<QString> read() { return textOf(QCoro::waitFor(store.read())); }
  static std::optional<QString> textOf(const GitHubTokenStore::Result<std::optional<QString>>& r) {
    // Brackets are not allowed in a well-formed token, so a failure cannot pass for one, and an
    // absent token stays absent.
    return r ? *r : std::optional<QString>("[" + r.error().message + "]");
  }
  GitHubTokenStore::Result<void> write(const QString& token, std::optional<QString> login) {
    return QCoro::waitFor(store.write(token, std::move(login)));
  }
  GitHubTokenStore::Result<void> remove() { return QCoro::waitFor(store.remove()); }

  TempDir tmp{"token-store"};
  // The members build on each other in this order: the vault needs the path, and the store keeps
  // the vault's address.
  QString file = QString::fromStdString((tmp / "vault.json").string());
  SecretVault vault{VaultStorage::fileOnly(file), std::make_shared<SecretServiceKeychain>()};
  GitHubTokenStore store{&vault};
};

TEST(TokenShape, LettersDigitsAndThreeMarksOnly) {
  for (const char* ok : {"ghp_ABCdef123", "gho_x-y.z", "a", "0"})
    EXPECT_TRUE(GitHubTokenStore::isWellFormed(ok)) << ok;
  // The newline and leading space cases show that the check does not trim. The last-but-one case
  // ends in Arabic digits, which are digits in Unicode but not in ASCII.
  for (const QString& bad :
       {QString(""), QString("ghp_abc\n"), QString(" ghp"), QString("a b"), QString("a/b"),
        QString("a\"b"), QString::fromUtf8("tökén"), QString::fromUtf8("abc١٢٣"), QString("a+b")})
    EXPECT_FALSE(GitHubTokenStore::isWellFormed(bad)) << bad.toStdString();
}

TEST_F(TokenStoreTest, WriteTrimsAndReadReturnsTheTrimmedToken) {
  EXPECT_EQ(read(), std::optional<QString>());
  ASSERT_TRUE(write(" ghp_pasted\n", "octo"));
  EXPECT_EQ(read(), std::optional<QString>("ghp_pasted"));
  EXPECT_EQ(fileBytes(file),
            QByteArray(R"({"githubLogin":"octo","githubToken":"ghp_pasted","v":1})"));
}

TEST_F(TokenStoreTest, AMalformedTokenTouchesNothing) {
  const GitHubTokenStoreError malformed{
      "That doesn't look like a GitHub token (letters, digits, _ - . only)."};
  // The last text is only white space: it trims to nothing and is refused as empty.
  for (const QString& bad : {QString("ghp abc"), QString("ghp/abc"), QString("ghp\"abc"),
                             QString::fromUtf8("ghp_é"), QString("  \n")}) {
    SCOPED_TRACE(bad.toStdString());
    EXPECT_EQ(write(bad, "octo"), std::unexpected(malformed));
  }
  // The shape is checked before the vault is asked for an update, so not even an empty item was
  // created.
  EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(TokenStoreTest, SavesOnlyAChange) {
  ASSERT_TRUE(write("ghp_one", "octo"));
  // The same item as another writer spelled it: an unchanged write leaves its bytes alone.
  const QByteArray spaced = R"({ "v": 1, "githubToken": "ghp_one", "githubLogin": "octo" })";
  writeFileBytes(file, spaced);
  // The newline is trimmed before the comparison, so this counts as the token already stored. A
  // save would have replaced the spaced text with the compact form.
  ASSERT_TRUE(write("ghp_one\n", "octo"));
  EXPECT_EQ(fileBytes(file), spaced);

  // An absent login removes the stored one and keeps the token.
  ASSERT_TRUE(write("ghp_one", std::nullopt));
  EXPECT_EQ(fileBytes(file), QByteArray(R"({"githubToken":"ghp_one","v":1})"));
}

TEST_F(TokenStoreTest, RemoveWhenNothingIsStoredWritesNothing) {
  ASSERT_TRUE(remove());
  EXPECT_FALSE(QFileInfo::exists(file));
  // An item with neither token nor login; its spacing would be lost if remove() saved it again.
  const QByteArray other = R"({ "v": 1, "later": true })";
  writeFileBytes(file, other);
  ASSERT_TRUE(remove());
  EXPECT_EQ(fileBytes(file), other);
}

TEST_F(TokenStoreTest, KeysItDoesNotOwnSurviveWriteAndRemove) {
  writeFileBytes(file, R"({"adminTokens":{"http://127.0.0.1:8825":"adm"},"later":[1,"x"],"v":1})");
  ASSERT_TRUE(write("ghp_new", "octo"));
  // The vault writes slashes as \/, which is the same JSON value as the plain slash planted above.
  // The unknown "later" key must come through with its array whole.
  EXPECT_EQ(fileBytes(file),
            QByteArray(R"({"adminTokens":{"http:\/\/127.0.0.1:8825":"adm"},"githubLogin":"octo",)"
                       R"("githubToken":"ghp_new","later":[1,"x"],"v":1})"));
  ASSERT_TRUE(remove());
  EXPECT_EQ(
      fileBytes(file),
      QByteArray(R"({"adminTokens":{"http:\/\/127.0.0.1:8825":"adm"},"later":[1,"x"],"v":1})"));
}

TEST_F(TokenStoreTest, ABlankStoredTokenReadsAsAbsent) {
  // The raw string keeps the backslashes, so JSON decodes them to a real newline and tab. The
  // stored token is therefore not empty until it is trimmed.
  writeFileBytes(file, R"({"githubToken":" \n\t","v":1})");
  EXPECT_EQ(read(), std::optional<QString>());
  writeFileBytes(file, R"({"githubToken":"\n ghp_saved ","v":1})");
  // A second vault, so the answer cannot come from anything the fixture's vault kept from the
  // first read.
  SecretVault fresh(VaultStorage::fileOnly(file), std::make_shared<SecretServiceKeychain>());
  EXPECT_EQ(textOf(QCoro::waitFor(GitHubTokenStore(&fresh).read())),
            std::optional<QString>("ghp_saved"));
}

TEST_F(TokenStoreTest, VaultFailuresBecomeTheStoresMessages) {
  writeFileBytes(file, "not json");
  // An absent token becomes an empty string here and fails the check, so damage cannot be reported
  // as "no token".
  EXPECT_TRUE(read().value_or("").startsWith("[Couldn't read the GitHub token: "));
  const auto w = write("ghp_x", "octo");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.startsWith("Couldn't save the GitHub token: "));
  const auto d = remove();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.startsWith("Couldn't remove the GitHub token: "));
  // Neither the write nor the remove may replace an item that could not be parsed.
  EXPECT_EQ(fileBytes(file), QByteArray("not json"));
}

TEST_F(TokenStoreTest, ASaveFailureNeverShowsTheToken) {
  SecretVault keyring(VaultStorage::keychain("com.skeldrin.vault.test", file),
                      std::make_shared<QuotingKeychain>());
  const auto w = QCoro::waitFor(GitHubTokenStore(&keyring).write(" ghp_secret123\n", "octo"));
  ASSERT_FALSE(w);
  // The item holds the trimmed token, so that is the text to be replaced; the login and the rest
  // of the keyring's message stay readable.
  EXPECT_EQ(w.error().message,
            QString(R"(Couldn't save the GitHub token: Keyring write failed: cannot store )"
                    R"({"githubLogin":"octo","githubToken":"[REDACTED]","v":1})"));
}

}  // namespace
}  // namespace skeldrin::app::github_tokenstore_test
