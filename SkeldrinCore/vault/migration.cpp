/*
 * Moves secrets from old keyring items into the vault and schedules that move once per process.
 * run reads the old items, merges them into the vault in one update, checks that the vault holds
 * them, and only then deletes the originals, so an earlier failure leaves the old copies in place.
 * Reads and deletions that failed go into a Report, which message turns into one line of text.
 * LaunchMigrations runs the step on a pool of one thread and keeps its future, which agent work
 * awaits before it starts.
 */
#include "SkeldrinCore/vault/migration.h"

#include <qcoro/qcorofuture.h>
#include <algorithm>

#include "SkeldrinCore/process/pool.h"
#include "SkeldrinCore/vault/location.h"
#include "SkeldrinCore/vault/secretvault.h"
#include "internal/vault/errors.h"
#include "internal/vault/keychain.h"

namespace skeldrin::app {
namespace {

VaultKeychainError legacyError(const QString& operation, const base::Error& err) {
  const auto* se = base::As<vault::StatusError>(err);
  return {operation, base::Is(err, vault::ErrDenied),
          QString::fromStdString(se ? se->Detail : err.Text())};
}

}  // namespace

// --- the older items -------------------------------------------------------------------------

std::expected<QStringList, VaultKeychainError> SystemLegacyKeychain::accounts(const QString&) {
  return QStringList{};
}

std::expected<std::optional<QString>, VaultKeychainError> SystemLegacyKeychain::read(
    const LegacyItem& item) {
  if (item != LegacyItem::githubToken()) return std::nullopt;
  vault::Keychain k(item.service.toStdString(), item.account.toStdString(), bus_.toStdString());
  auto data = k.Load();
  if (!data) {
    if (base::Is(data.error(), vault::ErrNotFound)) return std::nullopt;
    // Without a Secret Service there is no old item to move, and nothing to retry next launch.
    if (base::Is(data.error(), vault::ErrDenied) && !vault::SecretServiceAnswers(k.Bus)) {
      return std::nullopt;
    }
    return std::unexpected(legacyError(QStringLiteral("read ") + item.description(), data.error()));
  }
  // A stored "tok" with a trailing newline comes back as "tok"; one of whitespace alone counts as
  // no token, so it is neither moved nor deleted.
  QString token = QString::fromUtf8(QByteArray::fromStdString(*data)).trimmed();
  if (token.isEmpty()) return std::nullopt;
  return token;
}

std::expected<void, VaultKeychainError> SystemLegacyKeychain::remove(const LegacyItem& item) {
  if (item != LegacyItem::githubToken()) return {};
  vault::Keychain k(item.service.toStdString(), item.account.toStdString(), bus_.toStdString());
  if (auto st = k.Delete(); !st) {
    return std::unexpected(legacyError(QStringLiteral("delete ") + item.description(), st.error()));
  }
  return {};
}

// --- the migration ---------------------------------------------------------------------------

std::optional<VaultMigration::Report> VaultMigration::runIfReleaseApp(const StoreContext& context,
                                                                      SecretVault& vault,
                                                                      LegacyKeychain& legacy) {
  // Checked before any keyring access. An empty result means no migration was due, unlike a Report
  // with nothing in it.
  if (!VaultLocation::ownsLegacyItems(context)) return std::nullopt;
  return run(vault, legacy);
}

// run applies this twice, to write and then to verify, so repeating it on its own result must
// change nothing. With a vault token "new" and an old item "old", "new" stays both times.
void VaultMigration::merge(const std::map<LegacyItem, QString>& found, VaultContents& contents) {
  for (const auto& [item, value] : found) {
    if (item == LegacyItem::githubToken()) {
      if (!contents.githubToken) contents.githubToken = value;
    } else if (item.service == LegacyItem::adminTokenService) {
      contents.adminTokens.try_emplace(item.account, value);
    }
  }
}

VaultMigration::Report VaultMigration::run(SecretVault& vault, LegacyKeychain& legacy) {
  Report report;
  std::map<LegacyItem, QString> found;
  // An item has three outcomes: a failed read goes to skipped, a value goes to found, and a
  // missing or empty item is recorded nowhere and so is not deleted.
  auto take = [&](const LegacyItem& item) {
    auto value = legacy.read(item);
    if (!value) {
      report.skipped[item] = value.error().description();
    } else if (*value && !(*value)->isEmpty()) {
      found[item] = **value;
    }
  };

  take(LegacyItem::githubToken());
  if (auto accounts = legacy.accounts(LegacyItem::adminTokenService); !accounts) {
    // A failed listing names no accounts, so "*" stands in for them; the token, if found above,
    // still moves.
    report.skipped[{LegacyItem::adminTokenService, QStringLiteral("*")}] =
        accounts.error().description();
  } else {
    for (const QString& account : *accounts)
      take({LegacyItem::adminTokenService, account});
  }
  if (found.empty()) return report;

  auto failed = [&](const SecretVaultError& e) {
    report.error =
        QStringLiteral("Couldn't move your secrets into Skeldrin's vault: ") + e.description();
    return report;
  };
  if (auto st = vault.updateNow([&](VaultContents& c) { merge(found, c); }); !st) {
    return failed(st.error());
  }
  // The same merge on a copy of the vault's contents changes it if some found key has no value
  // there; an unchanged copy is the condition for deleting anything below.
  auto after = vault.contentsNow();
  if (!after) return failed(after.error());
  VaultContents copy = *after;
  merge(found, copy);
  if (!(copy == *after)) {
    return failed(
        SecretVaultError::ofFile(QStringLiteral("the vault did not keep the migrated values")));
  }

  std::vector<LegacyItem> items;
  for (const auto& [item, value] : found)
    items.push_back(item);
  std::sort(items.begin(), items.end(), [](const LegacyItem& a, const LegacyItem& b) {
    return a.description() < b.description();
  });
  // The vault has the values by now, so a failed deletion loses nothing: the next run finds the
  // item again, the vault's value wins, and the deletion is retried.
  for (const LegacyItem& item : items) {
    if (auto st = legacy.remove(item); st) {
      report.migrated.push_back(item);
    } else {
      report.skipped[item] = st.error().description();
    }
  }
  return report;
}

std::optional<QString> VaultMigration::message(const std::optional<Report>& report) {
  if (!report) return std::nullopt;
  if (report->error) return report->error;
  if (report->skipped.empty()) return std::nullopt;
  QStringList names;
  for (const auto& [item, reason] : report->skipped)
    names << item.description();
  names.sort();
  return QStringLiteral(
             "Some old keyring items were left in place and will be retried next launch: ") +
         names.join(QStringLiteral(", ")) + QLatin1Char('.');
}

// --- once per process --------------------------------------------------------------------------

LaunchMigrations::LaunchMigrations(VaultStep migrateVault)
    : migrateVault_(std::move(migrateVault)) {
  pool_.setMaxThreadCount(1);
}

LaunchMigrations::~LaunchMigrations() {
  pool_.waitForDone();
}

// vault is captured by reference and must outlive the step's run; legacy is shared, so the step
// keeps it alive itself.
LaunchMigrations::VaultStep LaunchMigrations::releaseAppStep(
    StoreContext context, SecretVault& vault, std::shared_ptr<LegacyKeychain> legacy) {
  return [context = std::move(context), &vault, legacy = std::move(legacy)] {
    return VaultMigration::message(VaultMigration::runIfReleaseApp(context, vault, *legacy));
  };
}

QCoro::Task<std::optional<QString>> LaunchMigrations::runVault() {
  // Used from the GUI thread only: the first call starts the step, every call awaits that run.
  if (!done_.isValid()) done_ = runOnPool(pool_, [this] { return migrateVault_(); });
  co_return co_await done_;
}

// work starts whatever the vault step reported; the message is dropped here and stays available
// through vaultIssue.
QCoro::Task<void> LaunchMigrations::agentTask(std::function<QCoro::Task<void>()> work) {
  co_await runVault();
  co_await work();
}

// Asking an unfinished future for its result would block the caller, so the state is checked
// first.
std::optional<QString> LaunchMigrations::vaultIssue() const {
  if (!vaultDone()) return std::nullopt;
  return done_.result();
}

}  // namespace skeldrin::app
