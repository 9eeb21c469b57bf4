#pragma once

// A Secret Service item in memory (service "com.skeldrin.vault.test", account "default") that
// can refuse, fail or be changed behind the vault's back.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <mutex>
#include <optional>
#include <set>

#include "SkeldrinCore/vault/keychain.h"

namespace skeldrin::app::testing {

class FakeKeychain : public VaultKeychain {
 public:
  std::expected<std::optional<QByteArray>, VaultKeychainError> read(
      const QString& service, const QString& account) override {
    std::lock_guard lock(mu);
    note(service, account);
    reads++;
    if (denyRead) return std::unexpected(VaultKeychainError{"read", true, "the item is locked"});
    if (failRead) return std::unexpected(VaultKeychainError{"read", false, "broken"});
    return item;
  }
  std::expected<void, VaultKeychainError> write(const QByteArray& data, const QString& service,
                                                const QString& account) override {
    std::lock_guard lock(mu);
    note(service, account);
    if (denyWrite) return std::unexpected(VaultKeychainError{"write", true, "the item is locked"});
    writes++;
    item = data;
    return {};
  }
  std::expected<void, VaultKeychainError> remove(const QString& service,
                                                 const QString& account) override {
    std::lock_guard lock(mu);
    note(service, account);
    item.reset();
    return {};
  }

  // Another program writes the item.
  void set(const QByteArray& data) {
    std::lock_guard lock(mu);
    item = data;
  }
  std::optional<QByteArray> get() {
    std::lock_guard lock(mu);
    return item;
  }
  bool calledOnMainThread() {
    std::lock_guard lock(mu);
    return threads.contains(QCoreApplication::instance()->thread());
  }

  std::mutex mu;
  std::optional<QByteArray> item;
  bool denyRead = false;
  bool denyWrite = false;
  bool failRead = false;
  int reads = 0;
  int writes = 0;

 private:
  void note(const QString& service, const QString& account) {
    EXPECT_EQ(service, QStringLiteral("com.skeldrin.vault.test"));
    EXPECT_EQ(account, QStringLiteral("default"));
    threads.insert(QThread::currentThread());
  }
  std::set<QThread*> threads;
};

}  // namespace skeldrin::app::testing
