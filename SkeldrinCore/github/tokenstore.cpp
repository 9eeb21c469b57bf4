/*
 * Reads, writes and removes the GitHub token and login through the vault, turning vault failures
 * into messages for the user. The public methods pass the vault pointer to static coroutines that
 * own their other arguments, so a suspended call does not need the store object, which may be a
 * temporary. The vault itself must last until the call ends.
 */
#include "SkeldrinCore/github/tokenstore.h"

namespace skeldrin::app {

bool GitHubTokenStore::isWellFormed(const QString& text) {
  if (text.isEmpty()) return false;
  // Compares UTF-16 units with ASCII ranges, so accented letters, other scripts' digits and both
  // halves of a surrogate pair are refused.
  for (QChar c : text) {
    const char16_t u = c.unicode();
    const bool ok = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
                    (u >= u'0' && u <= u'9') || u == u'_' || u == u'-' || u == u'.';
    if (!ok) return false;
  }
  return true;
}

QCoro::Task<GitHubTokenStore::Result<std::optional<QString>>> GitHubTokenStore::read() const {
  return readFrom(vault_);
}

QCoro::Task<GitHubTokenStore::Result<void>> GitHubTokenStore::write(
    QString token, std::optional<QString> login) const {
  return writeTo(vault_, std::move(token), std::move(login));
}

QCoro::Task<GitHubTokenStore::Result<void>> GitHubTokenStore::remove() const {
  return removeFrom(vault_);
}

QCoro::Task<GitHubTokenStore::Result<std::optional<QString>>> GitHubTokenStore::readFrom(
    SecretVault* vault) {
  const auto contents = co_await vault->contents();
  if (!contents) {
    co_return std::unexpected(GitHubTokenStoreError{
        QStringLiteral("Couldn't read the GitHub token: ") + contents.error().description()});
  }
  if (!contents->githubToken) co_return std::nullopt;
  QString token = contents->githubToken->trimmed();
  if (token.isEmpty()) co_return std::nullopt;
  co_return token;
}

QCoro::Task<GitHubTokenStore::Result<void>> GitHubTokenStore::writeTo(
    SecretVault* vault, QString token, std::optional<QString> login) {
  const QString trimmed = token.trimmed();
  if (!isWellFormed(trimmed)) {
    co_return std::unexpected(GitHubTokenStoreError{
        QStringLiteral("That doesn't look like a GitHub token (letters, digits, _ - . only).")});
  }
  // Captures copies, and assigns the login even when absent, which clears a stored one.
  SecretVault::Body body = [trimmed, login](VaultContents& c) {
    c.githubToken = trimmed;
    c.githubLogin = login;
  };
  const auto saved = co_await vault->update(std::move(body));
  if (!saved) {
    QString reason = saved.error().description();
    // The vault's error may quote the item. The shape check guarantees that the text searched for
    // is not empty and has no character JSON would escape, so a quoted token matches as it stands.
    reason.replace(trimmed, QStringLiteral("[REDACTED]"));
    co_return std::unexpected(
        GitHubTokenStoreError{QStringLiteral("Couldn't save the GitHub token: ") + reason});
  }
  co_return Result<void>{};
}

QCoro::Task<GitHubTokenStore::Result<void>> GitHubTokenStore::removeFrom(SecretVault* vault) {
  SecretVault::Body body = [](VaultContents& c) {
    c.githubToken.reset();
    c.githubLogin.reset();
  };
  const auto saved = co_await vault->update(std::move(body));
  if (!saved) {
    co_return std::unexpected(GitHubTokenStoreError{
        QStringLiteral("Couldn't remove the GitHub token: ") + saved.error().description()});
  }
  co_return Result<void>{};
}

}  // namespace skeldrin::app
