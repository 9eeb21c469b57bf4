#pragma once

// The admin token of each daemon the app talks to, kept in the vault item under the daemon's
// address exactly as the address is written; every other key of the item is left as it is.

#include <qcoro/qcorotask.h>
#include <QString>
#include <QUrl>
#include <expected>
#include <optional>

#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {

struct AdminTokenError {
  QString message{};
  QString description() const { return message; }
  friend bool operator==(const AdminTokenError&, const AdminTokenError&) = default;
};

// A small value over a vault that outlives it; it keeps nothing of its own.
class AdminTokenStore {
 public:
  template <class T>
  using Result = std::expected<T, AdminTokenError>;

  explicit AdminTokenStore(SecretVault* vault) : vault_(vault) {}

  // The token as stored for url; none when none is.
  QCoro::Task<Result<std::optional<QString>>> read(QUrl url) const;
  // The same on the calling thread, from the vault's cache when it has one.
  Result<std::optional<QString>> readNow(const QUrl& url) const;
  // Stores the trimmed token for url; an empty one removes url's entry. Saves only a change.
  QCoro::Task<Result<void>> write(QString token, QUrl url) const;

  // The vault key of a daemon's address.
  static QString keyOf(const QUrl& url) { return url.toString(); }

 private:
  static Result<std::optional<QString>> lookUp(const VaultResult<VaultContents>& contents,
                                               const QUrl& url);
  static QCoro::Task<Result<std::optional<QString>>> readFrom(SecretVault* vault, QUrl url);
  static QCoro::Task<Result<void>> writeTo(SecretVault* vault, QString token, QUrl url);

  SecretVault* vault_;
};

}  // namespace skeldrin::app
