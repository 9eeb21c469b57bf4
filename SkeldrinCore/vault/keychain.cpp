/*
 * Carries the vault's reads, writes and deletes over to the daemon's backend, converting between
 * Qt and standard strings on the way. Each operation builds a backend object for its service and
 * account on the stored bus, makes one call and turns a failure into a VaultKeychainError. The
 * error's message keeps the backend's wording, because the description later looks up its advice
 * by that text.
 */
#include "SkeldrinCore/vault/keychain.h"

#include <algorithm>
#include <array>

#include "internal/vault/errors.h"
#include "internal/vault/keychain.h"

namespace skeldrin::app {
namespace {

// A StatusError brings its own operation name, denied flag and detail. For other errors the
// caller's operation name is used, denied is worked out from ErrDenied, and the message is the
// whole error text.
VaultKeychainError keychainError(const base::Error& err, const char* fallbackOp) {
  if (const auto* se = base::As<vault::StatusError>(err)) {
    return {QString::fromStdString(se->Op), se->Denied, QString::fromStdString(se->Detail)};
  }
  return {QString::fromLatin1(fallbackOp), base::Is(err, vault::ErrDenied),
          QString::fromStdString(err.Text())};
}

vault::Keychain itemOf(const QString& service, const QString& account, const QString& bus) {
  return vault::Keychain(service.toStdString(), account.toStdString(), bus.toStdString());
}

}  // namespace

QString VaultKeychainError::description() const {
  const QString what =
      QStringLiteral("Keyring ") + operation + QStringLiteral(" failed: ") + message;
  // The backend never prompts, so a keyring that needs the user says what to do.
  struct Advice {
    QStringView message;
    QStringView advice;
  };
  static constexpr std::array<Advice, 3> advices{{
      {u"no default collection",
       u"Create a default keyring, for example in your desktop's passwords app, then try again."},
      {u"the default collection is locked",
       u"Unlock your default keyring, for example in your desktop's passwords app, then try "
       u"again."},
      {u"the item is locked",
       u"Unlock your default keyring, for example in your desktop's passwords app, then try "
       u"again."},
  }};
  // The whole message must match, so these texts have to stay equal to the backend's. For instance
  // "the item is locked" gets the unlocking advice, while the same words with a suffix get none.
  const auto* advice = std::ranges::find(advices, QStringView(message), &Advice::message);
  if (advice == advices.end()) return what;
  return what + QStringLiteral(". ") + advice->advice.toString();
}

std::expected<std::optional<QByteArray>, VaultKeychainError> SecretServiceKeychain::read(
    const QString& service, const QString& account) {
  auto data = itemOf(service, account, bus_).Load();
  if (data) return QByteArray::fromStdString(*data);
  // Checked before the general conversion, since callers tell an absent item (a success without a
  // value) from a keyring that failed.
  if (base::Is(data.error(), vault::ErrNotFound)) return std::nullopt;
  return std::unexpected(keychainError(data.error(), "read"));
}

std::expected<void, VaultKeychainError> SecretServiceKeychain::write(const QByteArray& data,
                                                                     const QString& service,
                                                                     const QString& account) {
  auto st = itemOf(service, account, bus_).Store(data.toStdString());
  if (!st) return std::unexpected(keychainError(st.error(), "write"));
  return {};
}

std::expected<void, VaultKeychainError> SecretServiceKeychain::remove(const QString& service,
                                                                      const QString& account) {
  auto st = itemOf(service, account, bus_).Delete();
  if (!st) return std::unexpected(keychainError(st.error(), "delete"));
  return {};
}

bool SecretServiceKeychain::serviceAnswers(const QString& bus) {
  return vault::SecretServiceAnswers(bus.toStdString());
}

}  // namespace skeldrin::app
