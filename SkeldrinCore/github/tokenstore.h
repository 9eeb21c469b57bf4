#pragma once

// The GitHub token and the login it belongs to, kept in the vault item the app shares with the
// daemon, so that the daemon's setup and serve find the token the app signed in with. Every
// other key of the item is left as it is. The vault does its work off the calling thread.

#include <qcoro/qcorotask.h>
#include <QString>
#include <expected>
#include <optional>

#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {

struct GitHubTokenStoreError {
  QString message{};
  QString description() const { return message; }
  friend bool operator==(const GitHubTokenStoreError&, const GitHubTokenStoreError&) = default;
};

// A small value over a vault that outlives it; it keeps nothing of its own.
class GitHubTokenStore {
 public:
  template <class T>
  using Result = std::expected<T, GitHubTokenStoreError>;

  explicit GitHubTokenStore(SecretVault* vault) : vault_(vault) {}

  SecretVault* vault() const { return vault_; }

  // The stored token without white space at its ends; absent when nothing remains.
  QCoro::Task<Result<std::optional<QString>>> read() const;
  // Stores the trimmed token and the login (an absent login removes the stored one); a token
  // that is not well formed touches nothing. Saves only a change.
  QCoro::Task<Result<void>> write(QString token, std::optional<QString> login) const;
  // Removes the token and the login; saves only when something was there.
  QCoro::Task<Result<void>> remove() const;

  // Not empty, and only ASCII letters and digits, "_", "-" and ".". Not trimmed first.
  static bool isWellFormed(const QString& text);

 private:
  static QCoro::Task<Result<std::optional<QString>>> readFrom(SecretVault* vault);
  static QCoro::Task<Result<void>> writeTo(SecretVault* vault, QString token,
                                           std::optional<QString> login);
  static QCoro::Task<Result<void>> removeFrom(SecretVault* vault);

  SecretVault* vault_;
};

}  // namespace skeldrin::app
