/*
 * Waits for the shared vault in a coroutine nobody awaits, then passes its storage place to a
 * callback.
 */
#include "Skeldrin/settings/secretsplace.h"

#include <qcoro/qcorotask.h>
#include <QPointer>

#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {
namespace {

// Started and not awaited: the context may go first.
QCoro::Task<> awaitPlace(QPointer<QObject> context, std::function<void(SecretsPlace)> found) {
  SecretVault* vault = co_await SecretVault::shared();
  // Checked after the wait: the QPointer turns null if the context was destroyed meanwhile, and
  // found is not called.
  if (!context || vault == nullptr) co_return;
  found(vault->secretsInFile() ? SecretsPlace::file : SecretsPlace::keyring);
}

}  // namespace

void findSecretsPlace(QObject* context, std::function<void(SecretsPlace)> found) {
  awaitPlace(QPointer<QObject>(context), std::move(found));
}

}  // namespace skeldrin::app
