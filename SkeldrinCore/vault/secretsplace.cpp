#include "SkeldrinCore/vault/secretsplace.h"

#include <qcoro/qcorotask.h>
#include <QPointer>

#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {
namespace {

// Started and not awaited: the context may go first.
QCoro::Task<> awaitPlace(QPointer<QObject> context, std::function<void(SecretsPlace)> found) {
  SecretVault* vault = co_await SecretVault::shared();
  if (!context || vault == nullptr) co_return;
  // The vault outlives the context: it is the process's.
  const SecretsPlace place = co_await secretsPlaceOf(vault);
  if (context) found(place);
}

}  // namespace

QCoro::Task<SecretsPlace> secretsPlaceOf(SecretVault* vault) {
  if (const auto prepared = co_await vault->prepare(); !prepared) {
    // The launch prepares the vault too and shows this failure; the secrets stay where the
    // vault's mode says.
  }
  co_return vault->secretsInFile() ? SecretsPlace::file : SecretsPlace::keyring;
}

void findSecretsPlace(QObject* context, std::function<void(SecretsPlace)> found) {
  awaitPlace(QPointer<QObject>(context), std::move(found));
}

}  // namespace skeldrin::app
