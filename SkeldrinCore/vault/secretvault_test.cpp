#include "SkeldrinCore/vault/secretvault.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "SkeldrinCore/process/testing/hostilefiles.h"
#include "SkeldrinCore/vault/testing/keychain.h"
#include "SkeldrinCore/vault/testing/vault.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {
namespace {

using testing::contentsOf;
using testing::FakeKeychain;
using testing::fileBytes;
using testing::updateOk;
using testing::writeFileBytes;
using testsupport::TempDir;

class SecretVaultTest : public ::testing::Test {
 protected:
  TempDir tmp{"secret-vault"};
  QString file = QString::fromStdString((tmp / "com.skeldrin.app.test" / "vault.json").string());
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();

  std::unique_ptr<SecretVault> keychainVault() {
    return std::make_unique<SecretVault>(
        VaultStorage::keychain(QStringLiteral("com.skeldrin.vault.test"), file), keychain);
  }
};

TEST_F(SecretVaultTest, NoItemNoFileThenPrepareMakesTheItem) {
  auto v = keychainVault();
  EXPECT_TRUE(contentsOf(*v).isEmpty());
  EXPECT_EQ(v->mode(), SecretVault::Mode::keychain);
  EXPECT_FALSE(v->isUsingFileFallback());
  EXPECT_FALSE(v->secretsInFile());
  EXPECT_EQ(v->fileNotice(), std::nullopt);

  ASSERT_TRUE(QCoro::waitFor(v->prepare()));
  EXPECT_EQ(keychain->get(), QByteArray(R"({"v":1})"));
  EXPECT_FALSE(QFileInfo::exists(file));
  // An item that exists is left as it is.
  keychain->set(R"({"githubToken":"t","v":1})");
  const int writes = keychain->writes;
  ASSERT_TRUE(QCoro::waitFor(v->prepare()));
  EXPECT_EQ(keychain->writes, writes);
  EXPECT_FALSE(keychain->calledOnMainThread());
}

TEST_F(SecretVaultTest, MissingItemWithAFileUsesTheFile) {
  writeFileBytes(file, R"({"githubToken":"from-file","v":1})");
  auto v = keychainVault();
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("from-file"));
  EXPECT_EQ(v->mode(), SecretVault::Mode::file);
  EXPECT_TRUE(v->isUsingFileFallback());
  EXPECT_TRUE(v->secretsInFile());

  updateOk(*v, [](VaultContents& c) { c.githubLogin = QStringLiteral("octo"); });
  EXPECT_EQ(fileBytes(file),
            QByteArray(R"({"githubLogin":"octo","githubToken":"from-file","v":1})"));
  EXPECT_EQ(keychain->get(), std::nullopt);
  // prepare leaves a vault that already left the item alone.
  ASSERT_TRUE(QCoro::waitFor(v->prepare()));
  EXPECT_EQ(keychain->get(), std::nullopt);
}

TEST_F(SecretVaultTest, DeniedReadSwitchesToTheFile) {
  keychain->set(R"({"githubToken":"in-item","v":1})");
  keychain->denyRead = true;
  auto v = keychainVault();
  EXPECT_TRUE(contentsOf(*v).isEmpty()) << "no file yet";
  EXPECT_EQ(v->mode(), SecretVault::Mode::file);
  EXPECT_TRUE(v->isUsingFileFallback());
  EXPECT_TRUE(v->secretsInFile());

  updateOk(*v, [](VaultContents& c) { c.githubToken = QStringLiteral("new"); });
  EXPECT_EQ(fileBytes(file), QByteArray(R"({"githubToken":"new","v":1})"));
  EXPECT_EQ(keychain->get(), QByteArray(R"({"githubToken":"in-item","v":1})"));
  EXPECT_EQ(keychain->writes, 0);

  // Once switched, the item is no longer asked, even when it would answer again.
  keychain->denyRead = false;
  const int reads = keychain->reads;
  updateOk(*v, [](VaultContents& c) { c.githubLogin = QStringLiteral("octo"); });
  EXPECT_EQ(keychain->reads, reads);
  EXPECT_EQ(v->mode(), SecretVault::Mode::file);
}

TEST_F(SecretVaultTest, DeniedWriteSwitchesToTheFile) {
  keychain->denyWrite = true;
  auto v = keychainVault();
  updateOk(*v, [](VaultContents& c) { c.githubToken = QStringLiteral("t"); });
  EXPECT_EQ(v->mode(), SecretVault::Mode::file);
  EXPECT_EQ(fileBytes(file), QByteArray(R"({"githubToken":"t","v":1})"));
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("t"));
}

TEST_F(SecretVaultTest, NoticeWhileTheSecretsAreInTheFile) {
  keychain->denyRead = true;
  auto denied = keychainVault();
  contentsOf(*denied);
  auto withAction = denied->fileNotice();
  ASSERT_TRUE(withAction);
  EXPECT_EQ(withAction->title, QStringLiteral("Secrets"));
  EXPECT_EQ(withAction->text, QStringLiteral("Secrets are stored in a protected file."));
  EXPECT_EQ(withAction->footer,
            QStringLiteral("The file can only be read by your user account. It is not encrypted, "
                           "so apps running as you can read it."));
  EXPECT_EQ(withAction->action, QStringLiteral("Use Keyring"));

  // No Secret Service at all: the file is the store, and there is nowhere to move it.
  SecretVault fileOnly(VaultStorage::fileOnly(file), keychain);
  EXPECT_TRUE(fileOnly.secretsInFile());
  EXPECT_FALSE(fileOnly.isUsingFileFallback());
  auto plain = fileOnly.fileNotice();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, withAction->text);
  EXPECT_EQ(plain->action, std::nullopt);
  for (const QString& t : {plain->title, plain->text, plain->footer}) {
    EXPECT_FALSE(t.contains(QStringLiteral("eychain"), Qt::CaseInsensitive)) << t.toStdString();
    EXPECT_FALSE(t.contains(QStringLiteral("keyring"), Qt::CaseInsensitive)) << t.toStdString();
  }

  SecretVault memory(VaultStorage::memory(QStringLiteral("test")), keychain);
  EXPECT_FALSE(memory.secretsInFile());
  EXPECT_EQ(memory.fileNotice(), std::nullopt);
}

// A vault made before its storage is known (the Secret Service still being asked): every call,
// on the worker or on another thread, waits for the answer and then uses the storage it names;
// until then the flags say the secrets are nowhere in particular.
TEST_F(SecretVaultTest, ACallMadeBeforeTheStorageIsDecidedWaitsForIt) {
  keychain->set(R"({"githubToken":"in-item","v":1})");
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  bool asked = false;
  auto v = std::make_unique<SecretVault>(
      [&] {
        std::unique_lock lock(mu);
        asked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return answer; });
        return VaultStorage::keychain(QStringLiteral("com.skeldrin.vault.test"), file);
      },
      keychain);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
  }
  EXPECT_FALSE(v->isReady());
  EXPECT_EQ(v->mode(), SecretVault::Mode::memory);
  EXPECT_FALSE(v->isUsingFileFallback());
  EXPECT_EQ(v->fileNotice(), std::nullopt);

  auto task = [](SecretVault* vault) -> QCoro::Task<QString> {
    auto c = co_await vault->contents();
    co_return c ? c->githubToken.value_or(QString()) : c.error().description();
  }(v.get());
  std::optional<QString> onThread;
  QThread* other = QThread::create([&] {
    auto c = v->contentsNow();
    onThread = c ? c->githubToken.value_or(QString()) : c.error().description();
  });
  other->start();
  QCoreApplication::processEvents();
  EXPECT_FALSE(task.isReady());
  EXPECT_FALSE(other->wait(QDeadlineTimer(0)));
  EXPECT_EQ(keychain->reads, 0);

  {
    std::lock_guard lock(mu);
    answer = true;
  }
  cv.notify_all();
  EXPECT_EQ(QCoro::waitFor(task), QStringLiteral("in-item"));
  ASSERT_TRUE(other->wait());
  delete other;
  EXPECT_EQ(onThread, QStringLiteral("in-item"));
  EXPECT_TRUE(v->isReady());
  EXPECT_EQ(v->mode(), SecretVault::Mode::keychain);
  EXPECT_EQ(v->storage(), VaultStorage::keychain(QStringLiteral("com.skeldrin.vault.test"), file));
}

TEST_F(SecretVaultTest, UpdateRereadsKeepsUnknownKeysAndWritesOnlyChanges) {
  keychain->set(R"({"githubToken":"old","v":1})");
  auto v = keychainVault();
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("old"));

  // The daemon rewrites the item with a key the app does not know.
  keychain->set(R"({"future":{"k":[1,"x"]},"githubToken":"daemon","v":1})");
  std::optional<QString> seen;
  updateOk(*v, [&](VaultContents& c) {
    seen = c.githubToken;
    c.githubLogin = QStringLiteral("octo");
  });
  EXPECT_EQ(seen, QStringLiteral("daemon"));
  EXPECT_EQ(
      keychain->get(),
      QByteArray(R"({"future":{"k":[1,"x"]},"githubLogin":"octo","githubToken":"daemon","v":1})"));

  const int writes = keychain->writes;
  updateOk(*v, [](VaultContents& c) { c.githubLogin = QStringLiteral("octo"); });
  EXPECT_EQ(keychain->writes, writes);
}

TEST_F(SecretVaultTest, UpdateOfAFileVaultWritesNothingWhenNothingChanged) {
  writeFileBytes(file, R"({"v":1,"githubToken":"t"})");
  SecretVault v(VaultStorage::fileOnly(file), keychain);
  updateOk(v, [](VaultContents& c) { c.githubToken = QStringLiteral("t"); });
  EXPECT_EQ(fileBytes(file), QByteArray(R"({"v":1,"githubToken":"t"})")) << "not rewritten";
  updateOk(v, [](VaultContents& c) { c.githubToken = QStringLiteral("u"); });
  EXPECT_EQ(fileBytes(file), QByteArray(R"({"githubToken":"u","v":1})"));
  EXPECT_EQ(std::filesystem::status(file.toStdString()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(keychain->reads + keychain->writes, 0);
}

TEST_F(SecretVaultTest, AnUpdateBodyKeepsWhatItCaptured) {
  SecretVault v(VaultStorage::memory(QStringLiteral("isolated")), keychain);
  const QString token = QStringLiteral("ghp_captured_by_the_body");
  const QString login = QStringLiteral("octo");
  updateOk(v, [token, login](VaultContents& c) {
    c.githubToken = token;
    c.githubLogin = login;
  });
  EXPECT_EQ(contentsOf(v).githubToken, token);
  EXPECT_EQ(contentsOf(v).githubLogin, login);
}

TEST_F(SecretVaultTest, MemoryVaultKeepsItsContents) {
  SecretVault v(VaultStorage::memory(QStringLiteral("isolated")), keychain);
  updateOk(v, [](VaultContents& c) { c.githubToken = QStringLiteral("t"); });
  QCoro::waitFor(v.reloadIfChanged());
  EXPECT_EQ(contentsOf(v).githubToken, QStringLiteral("t"));
  updateOk(v, [](VaultContents& c) { c.githubLogin = QStringLiteral("l"); });
  EXPECT_EQ(contentsOf(v).githubToken, QStringLiteral("t"));
  EXPECT_EQ(v.mode(), SecretVault::Mode::memory);
  EXPECT_EQ(keychain->reads + keychain->writes, 0);
}

TEST_F(SecretVaultTest, ReloadIfChangedNoticesAnotherWriter) {
  keychain->set(R"({"githubToken":"one","v":1})");
  auto v = keychainVault();
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("one"));

  // Unchanged: the cache stays, and contents asks the item nothing.
  QCoro::waitFor(v->reloadIfChanged());
  const int reads = keychain->reads;
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("one"));
  EXPECT_EQ(keychain->reads, reads);

  keychain->set(R"({"githubToken":"two","v":1})");
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("one")) << "cached until reloaded";
  QCoro::waitFor(v->reloadIfChanged());
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("two"));

  // A file that appears beside the missing item is noticed too.
  keychain->item.reset();
  QCoro::waitFor(v->reloadIfChanged());
  EXPECT_TRUE(contentsOf(*v).isEmpty());
  writeFileBytes(file, R"({"githubToken":"three","v":1})");
  QCoro::waitFor(v->reloadIfChanged());
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("three"));
  EXPECT_EQ(v->mode(), SecretVault::Mode::file);
}

TEST_F(SecretVaultTest, ReloadIfChangedComparesTheFileNotItsTime) {
  writeFileBytes(file, R"({"githubToken":"aaaa","v":1})");
  SecretVault v(VaultStorage::fileOnly(file), keychain);
  EXPECT_EQ(contentsOf(v).githubToken, QStringLiteral("aaaa"));
  // Same size, same second, same modification time.
  const QDateTime stamp = QFileInfo(file).lastModified();
  writeFileBytes(file, R"({"githubToken":"bbbb","v":1})");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
  f.close();
  QCoro::waitFor(v.reloadIfChanged());
  EXPECT_EQ(contentsOf(v).githubToken, QStringLiteral("bbbb"));
}

TEST_F(SecretVaultTest, UseKeychainMergesTheFileIntoTheItem) {
  // The daemon's item, then the app is refused and keeps its changes in the file.
  keychain->set(R"({"future":1,"githubToken":"daemon-1","v":1})");
  writeFileBytes(file, R"({"fileOnly":true,"githubLogin":"stale","githubToken":"old","v":1})");
  keychain->denyRead = true;
  auto v = keychainVault();
  updateOk(*v, [](VaultContents& c) {
    c.githubLogin = QStringLiteral("octo");
    c.adminTokens[QStringLiteral("http://h:1")] = QStringLiteral("adm");
  });
  ASSERT_TRUE(v->isUsingFileFallback());

  // Meanwhile the daemon stores a new token in the item.
  keychain->set(R"({"future":1,"githubToken":"daemon-2","v":1})");
  keychain->denyRead = false;
  auto st = QCoro::waitFor(v->useKeychain());
  ASSERT_TRUE(st) << st.error().description().toStdString();
  // The app's changes from the file, the item's token and keys, the file's extra key.
  EXPECT_EQ(keychain->get(),
            QByteArray(R"({"adminTokens":{"http:\/\/h:1":"adm"},"fileOnly":true,"future":1,)"
                       R"("githubLogin":"octo","githubToken":"daemon-2","v":1})"));
  EXPECT_FALSE(QFileInfo::exists(file));
  EXPECT_EQ(v->mode(), SecretVault::Mode::keychain);
  EXPECT_FALSE(v->isUsingFileFallback());
  EXPECT_FALSE(v->secretsInFile());
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("daemon-2"));
}

TEST_F(SecretVaultTest, UseKeychainWithTheItemStillUnreadableWritesTheFile) {
  keychain->set(R"({"githubToken":"unreadable","v":1})");
  keychain->denyRead = true;
  auto v = keychainVault();
  updateOk(*v, [](VaultContents& c) { c.githubToken = QStringLiteral("mine"); });

  // A denied write: refused, still in the file.
  keychain->denyWrite = true;
  auto st = QCoro::waitFor(v->useKeychain());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, SecretVaultError::Kind::keychain);
  // A refusal the user can mend says how.
  EXPECT_EQ(st.error().description(),
            QStringLiteral("Keyring write failed: the item is locked. Unlock your default keyring, "
                           "for example in your desktop's passwords app, then try again."));
  EXPECT_EQ(v->mode(), SecretVault::Mode::file);
  EXPECT_TRUE(QFileInfo::exists(file));

  // The read is still refused but the write goes through: the file's contents as they are.
  keychain->denyWrite = false;
  ASSERT_TRUE(QCoro::waitFor(v->useKeychain()));
  EXPECT_EQ(keychain->get(), QByteArray(R"({"githubToken":"mine","v":1})"));
  EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(SecretVaultTest, UseKeychainDoesNothingWithoutAnItem) {
  writeFileBytes(file, R"({"githubToken":"f","v":1})");
  SecretVault fileOnly(VaultStorage::fileOnly(file), keychain);
  SecretVault memory(VaultStorage::memory(QStringLiteral("m")), keychain);
  EXPECT_TRUE(QCoro::waitFor(fileOnly.useKeychain()));
  EXPECT_TRUE(QCoro::waitFor(memory.useKeychain()));
  EXPECT_TRUE(QCoro::waitFor(fileOnly.prepare()));
  EXPECT_TRUE(QFileInfo::exists(file));
  EXPECT_EQ(keychain->get(), std::nullopt);
}

TEST_F(SecretVaultTest, FailuresAreThrownAndNotCached) {
  keychain->set("garbage");
  auto v = keychainVault();
  auto c = QCoro::waitFor(v->contents());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), SecretVaultError::ofCoding(
                           VaultCodingError::corrupt(QStringLiteral("not a JSON object"))));
  bool ran = false;
  auto st = QCoro::waitFor(v->update([&](VaultContents&) { ran = true; }));
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(keychain->get(), QByteArray("garbage"));

  keychain->set(R"({"v":1,"githubToken":"fixed"})");
  EXPECT_EQ(contentsOf(*v).githubToken, QStringLiteral("fixed"));

  // A plain failure is neither a denial nor a switch.
  keychain->failRead = true;
  st = QCoro::waitFor(v->update([](VaultContents&) {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().description(), QStringLiteral("Keyring read failed: broken"));
  EXPECT_EQ(v->mode(), SecretVault::Mode::keychain);

  // A file that cannot be written.
  QDir().mkpath(file);
  SecretVault blocked(VaultStorage::fileOnly(file), keychain);
  st =
      QCoro::waitFor(blocked.update([](VaultContents& c) { c.githubToken = QStringLiteral("x"); }));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, SecretVaultError::Kind::file);
  EXPECT_TRUE(
      st.error().description().startsWith(QStringLiteral("Couldn't use Skeldrin's secrets file: ")))
      << st.error().description().toStdString();
}

// The daemon's rules for the secrets file: a file it would refuse is refused with its reason, at
// once, and the worker stays free for the next call.
TEST_F(SecretVaultTest, HostileFilesAreRefusedWithTheirReason) {
  for (const auto& f : testing::makeHostileFiles(tmp.path(), "vault.json")) {
    SecretVault v(VaultStorage::fileOnly(QString::fromStdString(f.path.string())), keychain);
    auto c = QCoro::waitFor(v.contents());
    ASSERT_FALSE(c) << f.name;
    EXPECT_TRUE(c.error().description().contains(QString::fromStdString(f.reason)))
        << f.name << ": " << c.error().description().toStdString();
    // What it keeps in memory stays, and the next call is answered too.
    auto again = QCoro::waitFor(v.contents());
    EXPECT_FALSE(again) << f.name;
  }
  // Held in the Secret Service item, a deep nesting is refused the same way.
  keychain->set(QByteArray(R"({"v": 1, "x": )") + QByteArray(100'000, '[') +
                QByteArray(100'000, ']') + '}');
  auto deep = QCoro::waitFor(keychainVault()->contents());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), SecretVaultError::ofCoding(VaultCodingError::corrupt(
                              QStringLiteral("nested more than 64 levels deep"))));
}

}  // namespace
}  // namespace skeldrin::app
