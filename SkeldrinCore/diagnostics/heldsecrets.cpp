#include "SkeldrinCore/diagnostics/heldsecrets.h"

#include <string>
#include <vector>

#include "SkeldrinCore/vault/secretvault.h"
#include "internal/redact/redact.h"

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
  std::vector<std::string> values;
  for (const QString& secret : secrets)
    values.push_back(secret.toStdString());
  const std::string bytes = text.toStdString();
  const std::string cleaned = redact::Secrets(bytes, values);
  return cleaned == bytes ? text : QString::fromStdString(cleaned);
}

}  // namespace skeldrin::app
