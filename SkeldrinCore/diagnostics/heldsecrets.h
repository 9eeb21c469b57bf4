#pragma once

// The secrets this app holds, which nothing it writes for others to read may carry: they are
// removed by value from the diagnostics file and the bug report, whatever their shape.

#include <qcoro/qcorotask.h>
#include <QList>
#include <QString>
#include <functional>

namespace skeldrin::app {

class SecretVault;
struct VaultContents;

using HeldSecrets = std::function<QCoro::Task<QList<QString>>()>;

// The GitHub token and every admin token in contents.
QList<QString> secretsIn(const VaultContents& contents);
// The same from vault (none when it cannot be read), after alsoHeld: the secrets held in memory.
QCoro::Task<QList<QString>> vaultSecrets(SecretVault* vault, QList<QString> alsoHeld = {});
// The process's shared vault's.
QCoro::Task<QList<QString>> sharedVaultSecrets();
// text with each of secrets (8 characters or more: a shorter one would erase ordinary words)
// replaced by the redactor's marker wherever it stands, in any case, encoded or cut by line
// breaks too; nothing else changes.
QString withoutSecrets(QString text, const QList<QString>& secrets);

}  // namespace skeldrin::app
