#include "SkeldrinCore/diagnostics/heldsecrets.h"

#include "SkeldrinCore/diagnostics/secretredactor.h"
#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {

QList<QString> secretsIn(const VaultContents& contents) {
  QList<QString> secrets;
  if (contents.githubToken) secrets.append(*contents.githubToken);
  for (const auto& [url, token] : contents.adminTokens)
    secrets.append(token);
  return secrets;
}

QCoro::Task<QList<QString>> vaultSecrets(SecretVault* vault, QList<QString> alsoHeld) {
  if (vault == nullptr) co_return alsoHeld;
  const VaultResult<VaultContents> contents = co_await vault->contents();
  if (contents) alsoHeld.append(secretsIn(*contents));
  co_return alsoHeld;
}

QCoro::Task<QList<QString>> sharedVaultSecrets() {
  SecretVault* vault = co_await SecretVault::shared();
  co_return co_await vaultSecrets(vault);
}

QString withoutSecrets(QString text, const QList<QString>& secrets) {
  for (const QString& secret : secrets) {
    if (secret.size() >= 8) text.replace(secret, SecretRedactor::marker, Qt::CaseSensitive);
  }
  return text;
}

}  // namespace skeldrin::app
