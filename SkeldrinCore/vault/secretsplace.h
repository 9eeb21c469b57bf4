#pragma once

// Where the vault keeps the secrets, for the settings' sentences that name the place: the
// desktop's keyring, or Skeldrin's own file when the Secret Service is not there.

#include <qcoro/qcorotask.h>
#include <QObject>
#include <functional>

namespace skeldrin::app {

class SecretVault;

enum class SecretsPlace { keyring, file };

// Where the vault's secrets are once it is prepared: a keyring that refuses the first write (no
// default collection, a locked one) sends them to the file, which an earlier look would miss.
QCoro::Task<SecretsPlace> secretsPlaceOf(SecretVault* vault);

// Tells found the shared vault's place once the vault is made, unless context went first.
void findSecretsPlace(QObject* context, std::function<void(SecretsPlace)> found);

}  // namespace skeldrin::app
