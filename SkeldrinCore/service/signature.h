#pragma once

// Release builds make sure the daemon program inside the bundle is the maker's own before they
// run or restart it: the program's bytes must carry a valid Ed25519 signature by the key built
// into the app, kept beside the program as skeldrin.sig (the base64 text of the 64-byte
// signature). Developer builds carry no key and check nothing.

#include <QByteArray>
#include <QList>
#include <QString>
#include <expected>
#include <functional>
#include <optional>

#include "SkeldrinCore/process/context.h"

namespace skeldrin::app {

struct DaemonSignatureError {
  enum class Kind {
    invalidKey,  // the built-in public key is not an Ed25519 key
    unreadable,  // the program or its signature cannot be read
    mismatch,    // the signature does not fit the program
  };
  Kind kind = Kind::mismatch;
  QString path{};     // the program (unreadable, mismatch)
  QString message{};  // why

  QString description() const;

  friend bool operator==(const DaemonSignatureError&, const DaemonSignatureError&) = default;
};

// A check of the program at a path; callable from any thread.
using DaemonVerifier = std::function<std::expected<void, DaemonSignatureError>(const QString&)>;

namespace DaemonCodeSignature {

// The signature file of a program: skeldrin.sig in the program's folder.
QString signaturePath(const QString& program);

// Whether signature (64 raw bytes) is publicKey's (32 raw bytes) Ed25519 signature of data. The
// error is invalidKey or mismatch, with an empty path.
[[nodiscard]] std::expected<void, DaemonSignatureError> verifyBytes(const QByteArray& data,
                                                                    const QByteArray& signature,
                                                                    const QByteArray& publicKey);

// Checks the program against its signature file with publicKey (32 raw bytes). Nothing is cached:
// a program replaced by a good one passes at the next check.
[[nodiscard]] std::expected<void, DaemonSignatureError> verify(const QString& program,
                                                               const QByteArray& publicKey);

// The public key this build carries (raw bytes); empty in a build without one.
QByteArray builtInPublicKey();

// The keys a downloaded update may be signed by: the built-in one, and in a build with the test
// hooks (only there) the tests' key (testUpdateKey).
QList<QByteArray> updateKeys();

// The verifier for a build: release builds with a key check every program against it; developer
// builds, and builds without a key, have none.
std::optional<DaemonVerifier> verifierForCurrentBuild(BuildFlavor flavor,
                                                      QByteArray publicKey = builtInPublicKey());

}  // namespace DaemonCodeSignature

}  // namespace skeldrin::app
