#pragma once

// Where the vault keeps the secrets, for the settings' sentences that name the place: the
// desktop's keyring, or Skeldrin's own file when the Secret Service is not there.

#include <QObject>
#include <functional>

namespace skeldrin::app {

enum class SecretsPlace { keyring, file };

// Tells found the shared vault's place once the vault is made, unless context went first.
void findSecretsPlace(QObject* context, std::function<void(SecretsPlace)> found);

}  // namespace skeldrin::app
