#pragma once

// The app's one object for the secrets it shares with the daemon. It reads and writes the one
// vault item in the right store (the Secret Service item, its fallback file, or memory), always
// re-reads before it writes, and keeps every key it does not know.
//
// Every store call runs on the vault's own worker thread; the *Now methods are the same steps on
// the calling thread, for code that already runs off the GUI thread. A vault may be made before
// its storage is known: then deciding it (the Secret Service probe) is the first call on the
// worker, and every store call waits behind it.

#include <QFuture>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/vault/contents.h"
#include "SkeldrinCore/vault/keychain.h"
#include "SkeldrinCore/vault/location.h"

namespace skeldrin::app {

struct SecretVaultError {
  enum class Kind { keychain, coding, file };
  Kind kind = Kind::file;
  VaultKeychainError keychain;
  VaultCodingError coding;
  QString file;  // the file system's description of the failure

  static SecretVaultError ofKeychain(VaultKeychainError e) {
    return {Kind::keychain, std::move(e), {}, {}};
  }
  static SecretVaultError ofCoding(VaultCodingError e) {
    return {Kind::coding, {}, std::move(e), {}};
  }
  static SecretVaultError ofFile(QString text) { return {Kind::file, {}, {}, std::move(text)}; }

  QString description() const;
  friend bool operator==(const SecretVaultError&, const SecretVaultError&) = default;
};

template <class T>
using VaultResult = std::expected<T, SecretVaultError>;

// What the settings say while the secrets are kept in the plain file.
struct VaultFileNotice {
  QString title;
  QString text;
  QString footer;
  // The action that moves the secrets into the Secret Service; absent when there is none to
  // move them to.
  std::optional<QString> action;
  friend bool operator==(const VaultFileNotice&, const VaultFileNotice&) = default;
};

class SecretVault {
 public:
  enum class Mode { keychain, file, memory };
  using Body = std::function<void(VaultContents&)>;

  SecretVault(VaultStorage storage, std::shared_ptr<VaultKeychain> keychain);
  // The storage is what decide answers on the worker thread.
  SecretVault(std::function<VaultStorage()> decide, std::shared_ptr<VaultKeychain> keychain);
  // Waits for the calls still running on the worker thread.
  ~SecretVault();
  SecretVault(const SecretVault&) = delete;
  SecretVault& operator=(const SecretVault&) = delete;

  // The process's vault, made once on first use; the Secret Service probe runs off the calling
  // thread. shared() answers once the probe has; sharedAtOnce() at once, its store calls
  // waiting for the probe.
  static QCoro::Task<SecretVault*> shared();
  static SecretVault* sharedAtOnce();
  // A vault for this context: the Secret Service on the session bus decides item or file, and an
  // isolated process never gets the release app's stores.
  static QCoro::Task<std::unique_ptr<SecretVault>> forCurrentProcess(
      StoreContext context, std::function<void(const QString&)> onViolation = {});

  // Waits for the storage to be decided.
  const VaultStorage& storage() const;
  // Whether the storage is decided; ready() answers once it is.
  bool isReady() const { return decided_.load(std::memory_order_acquire); }
  QCoro::Task<void> ready() const;
  // These three read flags only: they never wait for a store call, nor for the storage to be
  // decided (until then, the secrets count as nowhere: memory, no file).
  Mode mode() const { return mode_.load(); }
  // The Secret Service item was meant, but the secrets are in the fallback file.
  bool isUsingFileFallback() const;
  // The secrets are kept in the plain file, for whatever reason.
  bool secretsInFile() const;
  // The settings' notice while secretsInFile is true; absent otherwise.
  std::optional<VaultFileNotice> fileNotice() const;

  QCoro::Task<VaultResult<VaultContents>> contents();
  // body runs on the worker thread on the freshly read contents and must not call the vault.
  QCoro::Task<VaultResult<void>> update(Body body);
  QCoro::Task<VaultResult<void>> prepare();
  QCoro::Task<VaultResult<void>> useKeychain();
  QCoro::Task<void> reloadIfChanged();

  VaultResult<VaultContents> contentsNow();
  VaultResult<void> updateNow(const Body& body);
  VaultResult<void> prepareNow();
  VaultResult<void> useKeychainNow();
  void reloadIfChangedNow();

 private:
  // What the store held when this process last read or wrote it: its bytes, or nothing when
  // there was no item or file (or it could not be read).
  using Seen = std::optional<QByteArray>;

  VaultResult<VaultContents> loadLocked();
  VaultResult<void> saveLocked(const VaultContents& next, const VaultContents& before);
  VaultResult<VaultContents> readFile(const QString& path);
  VaultResult<void> writeFile(const QString& path, const QByteArray& bytes);
  Seen currentLocked();
  QString fallbackFile() const;
  bool keychainStorage() const { return isReady() && storage_.asKeychain() != nullptr; }
  void waitUntilReady() const;

  // Set once, before ready_ finishes; read only after it has.
  VaultStorage storage_;
  const std::shared_ptr<VaultKeychain> keychain_;

  std::mutex mu_;
  std::optional<VaultContents> cache_;
  Seen seen_;
  // Keys this process changed while the secrets were in the fallback file; useKeychain takes
  // these from the file and everything else from the item.
  std::set<QString> changedInFile_;
  std::atomic<Mode> mode_;
  std::atomic<bool> denied_{false};
  std::atomic<bool> decided_{false};

  // Last, so it is joined before anything above goes.
  QThreadPool pool_;
  // Finished once storage_ is decided.
  mutable QFuture<void> ready_;
};

}  // namespace skeldrin::app
