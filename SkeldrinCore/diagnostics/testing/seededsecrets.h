#pragma once

// The status seeded with every shape a secret takes (testdata/export-secrets.json) and the
// secrets in it, for the tests of what leaves the computer: the diagnostics file and the bug
// report. Two of them are held by the app, the way its vault holds them, and have no shape the
// rules know.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <optional>

namespace skeldrin::app::testing {

inline QByteArray testdataBytes(const char* name) {
  QFile f(QStringLiteral(DIAGNOSTICS_TESTDATA "/") + QString::fromLatin1(name));
  if (!f.open(QIODevice::ReadOnly)) return "(missing)";
  return f.readAll();
}

inline QString seededStatus() {
  return QString::fromUtf8(testdataBytes("export-secrets.json"));
}

// Every secret in the seeded status, the held ones too, and the daemon URL's password.
inline QList<QByteArray> seededSecrets() {
  return testdataBytes("export-secrets.secrets.txt").trimmed().split('\n');
}

// An admin token and a GitHub token of the old 40-character form.
inline const QList<QString> heldSecrets = {"Zq3vB7nW2xYk9LmP4tRs8uVa1cDe6fGh0iJjKkLlMm0",
                                           "3f786850e387550fdab836ed7e6dc881de23001b"};

// The secret of which bytes hold a piece of 10 bytes or more, or none.
inline std::optional<QByteArray> leakedSecret(const QByteArray& bytes) {
  constexpr qsizetype window = 10;
  for (const QByteArray& secret : seededSecrets()) {
    for (qsizetype at = 0; at + window <= secret.size(); ++at) {
      if (bytes.contains(secret.mid(at, window))) return secret;
    }
  }
  return std::nullopt;
}

}  // namespace skeldrin::app::testing
