/*
 * Checks that a program file on disk carries a valid Ed25519 signature, kept as base64 text in a
 * separate file beside it. The path-based check reads both files, decodes the signature and hands
 * the raw bytes to the in-memory check, which does the cryptography through OpenSSL. Failures come
 * back as an error value with a kind, a path and a message, which is turned into user-facing text
 * only on request. The public key is supplied by the caller, and helpers here provide the
 * compiled-in key, the list of update keys and a ready-made verifier for release builds.
 */
#include "SkeldrinCore/service/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

#include "SkeldrinCore/service/errors.h"
#include "SkeldrinCore/status/testhooks.h"

#ifndef SKELDRIN_RELEASE_PUBLIC_KEY
#define SKELDRIN_RELEASE_PUBLIC_KEY ""
#endif

namespace skeldrin::app {

namespace {

constexpr qsizetype kKeySize = 32;
constexpr qsizetype kSignatureSize = 64;

std::expected<QByteArray, QString> readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::unexpected(file.errorString());
  QByteArray bytes = file.readAll();
  // A read that fails partway still returns a byte array, so the error state is what tells a
  // truncated file from a complete one.
  if (file.error() != QFileDevice::NoError) return std::unexpected(file.errorString());
  return bytes;
}

}  // namespace

// Passing path and message to one arg() call substitutes them in a single pass, so a path
// containing "%2" is not taken for a placeholder.
QString DaemonSignatureError::description() const {
  switch (kind) {
    case Kind::invalidKey:
      return QString::fromUtf8("Invalid signing key (%1).").arg(message);
    case Kind::unreadable:
      return QString::fromUtf8("Couldn't read the code signature of %1 (%2).").arg(path, message);
    case Kind::mismatch:
      return QString::fromUtf8(
                 "%1 is not the daemon signed by Quenvik (%2). Reinstall Skeldrin from %3.")
          .arg(path, message, kProductWebsiteHost);
  }
  return {};
}

namespace DaemonCodeSignature {

// Depends only on the directory: /opt/app/daemon gives /opt/app/skeldrin.sig, so programs in one
// folder share a signature file.
QString signaturePath(const QString& program) {
  return QFileInfo(program).dir().filePath(QString::fromUtf8("skeldrin.sig"));
}

// Errors from here leave the path empty because only bytes are known; verify() fills it in.
std::expected<void, DaemonSignatureError> verifyBytes(const QByteArray& data,
                                                      const QByteArray& signature,
                                                      const QByteArray& publicKey) {
  using Kind = DaemonSignatureError::Kind;
  if (publicKey.size() != kKeySize) {
    return std::unexpected(DaemonSignatureError{
        Kind::invalidKey,
        {},
        QString::fromUtf8("%1 bytes, not %2").arg(publicKey.size()).arg(kKeySize)});
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                  static_cast<size_t>(publicKey.size())),
      EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return std::unexpected(
        DaemonSignatureError{Kind::invalidKey, {}, QString::fromUtf8("not an Ed25519 public key")});
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The && order matters: size and context are checked before use, and init must succeed before
  // verifying. Ed25519 takes no separate digest, hence the null type. OpenSSL may return 0 or a
  // negative value on failure, so only 1 counts.
  const bool valid =
      signature.size() == kSignatureSize && ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                       static_cast<size_t>(signature.size()),
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<size_t>(data.size())) == 1;
  // Empties this thread's OpenSSL error queue so a failed check doesn't surface in a later,
  // unrelated call.
  ERR_clear_error();
  if (!valid) {
    return std::unexpected(DaemonSignatureError{
        Kind::mismatch, {}, QString::fromUtf8("the signature does not match")});
  }
  return {};
}

std::expected<void, DaemonSignatureError> verify(const QString& program,
                                                 const QByteArray& publicKey) {
  using Kind = DaemonSignatureError::Kind;
  // Reuses the size check in verifyBytes() to build the invalidKey error before touching the disk.
  if (publicKey.size() != kKeySize) return verifyBytes({}, {}, publicKey);
  const auto bytes = readAll(program);
  if (!bytes)
    return std::unexpected(DaemonSignatureError{Kind::unreadable, program, bytes.error()});
  const QString sigPath = signaturePath(program);
  const auto sigText = readAll(sigPath);
  if (!sigText) {
    return std::unexpected(DaemonSignatureError{
        Kind::unreadable, program, QString::fromUtf8("%1: %2").arg(sigPath, sigText.error())});
  }
  // Trimming permits a trailing newline, while any other stray character aborts decoding. A
  // 64-byte signature is 88 base64 characters with padding.
  const auto decoded =
      QByteArray::fromBase64Encoding(sigText->trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != kSignatureSize) {
    return std::unexpected(DaemonSignatureError{
        Kind::mismatch, program,
        QString::fromUtf8("%1 is not the base64 text of an Ed25519 signature").arg(sigPath)});
  }
  auto checked = verifyBytes(*bytes, decoded.decoded, publicKey);
  if (!checked) {
    DaemonSignatureError error = checked.error();
    error.path = program;
    if (error.kind == Kind::mismatch)
      error.message = QString::fromUtf8("the signature does not match the program");
    return std::unexpected(error);
  }
  return {};
}

QByteArray builtInPublicKey() {
  return QByteArray::fromBase64(QByteArrayLiteral(SKELDRIN_RELEASE_PUBLIC_KEY));
}

QList<QByteArray> updateKeys() {
  QList<QByteArray> keys;
  if (QByteArray builtIn = builtInPublicKey(); !builtIn.isEmpty()) keys.push_back(builtIn);
  if (auto added = testUpdateKey(); added && added->size() == kKeySize) keys.push_back(*added);
  return keys;
}

// An empty result means no check applies, which callers must tell apart from a failed one. The
// lambda owns a copy of the key and rereads the files on each call.
std::optional<DaemonVerifier> verifierForCurrentBuild(BuildFlavor flavor, QByteArray publicKey) {
  if (flavor != BuildFlavor::release || publicKey.isEmpty()) return std::nullopt;
  return [publicKey](const QString& program) { return verify(program, publicKey); };
}

}  // namespace DaemonCodeSignature

}  // namespace skeldrin::app
