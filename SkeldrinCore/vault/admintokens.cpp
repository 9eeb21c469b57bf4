/*
 * Reads and edits one daemon's admin token inside the vault's contents. Both ways of reading end
 * in lookUp, with contents either awaited or taken at once; a write hands the vault an edit of the
 * contents to apply and save. A vault failure comes back as an AdminTokenError with a prefix that
 * tells a failed read from a failed save.
 */
#include "SkeldrinCore/vault/admintokens.h"

namespace skeldrin::app {

AdminTokenStore::Result<std::optional<QString>> AdminTokenStore::lookUp(
    const VaultResult<VaultContents>& contents, const QUrl& url) {
  if (!contents) {
    return std::unexpected(AdminTokenError{QStringLiteral("Couldn't read the admin token: ") +
                                           contents.error().errorDescription()});
  }
  auto it = contents->adminTokens.find(keyOf(url));
  if (it == contents->adminTokens.end()) return std::nullopt;
  return it->second;
}

QCoro::Task<AdminTokenStore::Result<std::optional<QString>>> AdminTokenStore::read(QUrl url) const {
  return readFrom(vault_, std::move(url));
}

AdminTokenStore::Result<std::optional<QString>> AdminTokenStore::readNow(const QUrl& url) const {
  return lookUp(vault_->contentsNow(), url);
}

QCoro::Task<AdminTokenStore::Result<void>> AdminTokenStore::write(QString token, QUrl url) const {
  return writeTo(vault_, std::move(token), std::move(url));
}

// The vault pointer and url are the coroutine's own copies, so a pending task needs the vault but
// not the store that started it.
QCoro::Task<AdminTokenStore::Result<std::optional<QString>>> AdminTokenStore::readFrom(
    SecretVault* vault, QUrl url) {
  co_return lookUp(co_await vault->contents(), url);
}

QCoro::Task<AdminTokenStore::Result<void>> AdminTokenStore::writeTo(SecretVault* vault,
                                                                    QString token, QUrl url) {
  const QString trimmed = token.trimmed();
  const QString key = keyOf(url);
  SecretVault::Body body = [trimmed, key](VaultContents& c) {
    if (trimmed.isEmpty()) {
      c.adminTokens.erase(key);
    } else {
      c.adminTokens[key] = trimmed;
    }
  };
  const auto saved = co_await vault->update(std::move(body));
  if (!saved) {
    QString reason = saved.error().errorDescription();
    // Cuts the token out of the vault's error text before it can reach a message. An empty token
    // is skipped, because replacing an empty string would insert the marker between all
    // characters.
    if (!trimmed.isEmpty()) reason.replace(trimmed, QStringLiteral("[REDACTED]"));
    co_return std::unexpected(
        AdminTokenError{QStringLiteral("Couldn't save the admin token: ") + reason});
  }
  co_return Result<void>{};
}

}  // namespace skeldrin::app
