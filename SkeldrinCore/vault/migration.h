#pragma once

// Secrets that older versions kept in items of their own, moved into the shared vault at launch:
// each old item is deleted only once the vault is known to hold its value.

#include <QFuture>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/vault/contents.h"
#include "SkeldrinCore/vault/keychain.h"

namespace skeldrin::app {

class SecretVault;

struct LegacyItem {
  QString service;
  QString account;

  // service/account
  QString description() const { return service + QLatin1Char('/') + account; }

  // The daemon's token item of earlier versions.
  static LegacyItem githubToken() {
    return {QStringLiteral("skeldrin"), QStringLiteral("github-token")};
  }
  static inline const QString adminTokenService = QStringLiteral("com.skeldrin.app.admin-token");

  friend bool operator==(const LegacyItem&, const LegacyItem&) = default;
  friend bool operator<(const LegacyItem& a, const LegacyItem& b) {
    return std::tie(a.service, a.account) < std::tie(b.service, b.account);
  }
};

class LegacyKeychain {
 public:
  virtual ~LegacyKeychain() = default;
  [[nodiscard]] virtual std::expected<QStringList, VaultKeychainError> accounts(
      const QString& service) = 0;
  // The item's secret; nothing when there is no such item.
  [[nodiscard]] virtual std::expected<std::optional<QString>, VaultKeychainError> read(
      const LegacyItem& item) = 0;
  // A missing item is no failure.
  [[nodiscard]] virtual std::expected<void, VaultKeychainError> remove(const LegacyItem& item) = 0;
};

// The older items on this system: only the daemon's token item ever lived in the Secret Service,
// so every other listing is empty.
class SystemLegacyKeychain : public LegacyKeychain {
 public:
  // bus: a D-Bus address; empty means the session bus.
  explicit SystemLegacyKeychain(QString bus = {}) : bus_(std::move(bus)) {}

  [[nodiscard]] std::expected<QStringList, VaultKeychainError> accounts(
      const QString& service) override;
  [[nodiscard]] std::expected<std::optional<QString>, VaultKeychainError> read(
      const LegacyItem& item) override;
  [[nodiscard]] std::expected<void, VaultKeychainError> remove(const LegacyItem& item) override;

 private:
  QString bus_;
};

struct VaultMigration {
  struct Report {
    std::vector<LegacyItem> migrated;       // in the order they were deleted
    std::map<LegacyItem, QString> skipped;  // left in place, with why
    std::optional<QString> error;           // why the vault did not take the values

    bool didNothing() const { return migrated.empty() && skipped.empty() && !error; }
    friend bool operator==(const Report&, const Report&) = default;
  };

  // Only the release app itself, never isolated, migrates. Blocks: run it off the GUI thread.
  static std::optional<Report> runIfReleaseApp(const StoreContext& context, SecretVault& vault,
                                               LegacyKeychain& legacy);
  static Report run(SecretVault& vault, LegacyKeychain& legacy);
  // The vault's own values win.
  static void merge(const std::map<LegacyItem, QString>& found, VaultContents& contents);
  // The one message the app shows for a report, if any.
  static std::optional<QString> message(const std::optional<Report>& report);
};

// Runs the vault step at most once per process, off the GUI thread, before any agent work.
class LaunchMigrations {
 public:
  using VaultStep = std::function<std::optional<QString>()>;

  explicit LaunchMigrations(VaultStep migrateVault);
  ~LaunchMigrations();
  LaunchMigrations(const LaunchMigrations&) = delete;
  LaunchMigrations& operator=(const LaunchMigrations&) = delete;

  // The release app's vault step: the migration of the old items into vault, with its message.
  static VaultStep releaseAppStep(StoreContext context, SecretVault& vault,
                                  std::shared_ptr<LegacyKeychain> legacy);

  // The vault step's message; every call after the first returns the first run's.
  QCoro::Task<std::optional<QString>> runVault();
  // Runs the vault step (once), then work.
  QCoro::Task<void> agentTask(std::function<QCoro::Task<void>()> work);

  bool vaultDone() const { return done_.isValid() && done_.isFinished(); }
  std::optional<QString> vaultIssue() const;

 private:
  const VaultStep migrateVault_;
  QFuture<std::optional<QString>> done_;
  QThreadPool pool_;  // last: joined first
};

}  // namespace skeldrin::app
