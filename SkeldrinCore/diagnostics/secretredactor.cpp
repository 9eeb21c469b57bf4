#include "SkeldrinCore/diagnostics/secretredactor.h"

#include "internal/redact/redact.h"

namespace skeldrin::app {

namespace {

// The token rules alone, compiled once for the process; the home folder is ours to replace.
const redact::Redactor& secretRedactorRules() {
  static const redact::Redactor rules;
  return rules;
}

}  // namespace

QString SecretRedactor::redact(const QString& text, const QList<QString>& knownSecrets,
                               const QString& home) {
  QString out = text;
  // A short value would erase ordinary words.
  for (const QString& secret : knownSecrets) {
    if (secret.size() >= 8) out.replace(secret, marker, Qt::CaseSensitive);
  }
  out = QString::fromStdString(secretRedactorRules().String(out.toStdString()));
  if (home.size() >= 2) out.replace(home, QStringLiteral("~"), Qt::CaseSensitive);
  return out;
}

}  // namespace skeldrin::app
