#pragma once

// Where a process of the app keeps its vault: the Secret Service item with a fallback file, the
// file alone, or memory only. The names come from the same table the daemon uses.

#include <QString>
#include <functional>
#include <optional>
#include <variant>

#include "SkeldrinCore/process/context.h"

namespace skeldrin::app {

struct VaultStorage {
  // The Secret Service item of this service (account "default"); file takes the same contents
  // when the item cannot be used.
  struct Keychain {
    QString service;
    QString file;
    friend bool operator==(const Keychain&, const Keychain&) = default;
  };
  struct File {
    QString file;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Memory {
    QString reason;
    friend bool operator==(const Memory&, const Memory&) = default;
  };

  std::variant<Keychain, File, Memory> value;

  static VaultStorage keychain(QString service, QString file) {
    return {Keychain{std::move(service), std::move(file)}};
  }
  static VaultStorage fileOnly(QString file) { return {File{std::move(file)}}; }
  static VaultStorage memory(QString reason) { return {Memory{std::move(reason)}}; }

  const Keychain* asKeychain() const { return std::get_if<Keychain>(&value); }
  const File* asFile() const { return std::get_if<File>(&value); }
  const Memory* asMemory() const { return std::get_if<Memory>(&value); }

  friend bool operator==(const VaultStorage&, const VaultStorage&) = default;
};

struct VaultIdentity {
  QString service;
  QString directory;
  friend bool operator==(const VaultIdentity&, const VaultIdentity&) = default;
};

struct VaultLocation {
  static inline const QString releaseService = QStringLiteral("com.skeldrin.vault");
  static inline const QString account = QStringLiteral("default");
  static inline const QString fileName = QStringLiteral("vault.json");

  // serviceAnswers: whether a Secret Service answers on the session bus; the daemon decides the
  // same way, so both programs of one bundle meet in one item.
  static VaultStorage resolve(const StoreContext& context, bool serviceAnswers);
  // Never lets an isolated process reach the release app's item or file.
  static VaultStorage guarded(const VaultStorage& storage, const StoreContext& context,
                              const std::function<void(const QString&)>& onViolation);
  static VaultIdentity identity(const std::optional<QString>& bundleID, BuildFlavor flavor);
  static QString fileURL(const QString& directory, const QString& appSupport);
  static bool ownsLegacyItems(const StoreContext& context);
};

}  // namespace skeldrin::app
