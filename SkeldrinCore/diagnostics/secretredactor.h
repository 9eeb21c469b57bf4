#pragma once

// Removes secrets and the home folder from free text before it leaves this computer in a
// diagnostics file or a bug report. The token rules are the daemon's own, so both programs catch
// the same secrets.

#include <QList>
#include <QString>

namespace skeldrin::app {

class SecretRedactor {
 public:
  SecretRedactor() = delete;

  static inline const QString marker = QStringLiteral("[REDACTED]");

  // knownSecrets of 8 characters or more go first, as the daemon's held secrets do (every run of
  // 8 of their characters, in any case, escaped or in base64 too); then the token rules; then
  // every occurrence of home (2 characters or more) becomes "~".
  static QString redact(const QString& text, const QList<QString>& knownSecrets,
                        const QString& home);
  // The same for each string of a JSON document, decoded, so an escaped quote or line break
  // cannot part a secret from the rule that finds it; a member whose name says it holds a secret
  // loses its whole value, a string or a number. Everything else stays byte for byte. A text that
  // is no JSON document is redacted whole.
  static QString redactDocument(const QString& text, const QList<QString>& knownSecrets,
                                const QString& home);
};

}  // namespace skeldrin::app
