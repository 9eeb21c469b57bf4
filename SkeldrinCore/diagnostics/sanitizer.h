#pragma once

// Turns the daemon's status document into a small anonymous summary that may travel with a bug
// report: versions, mode, counters, slot states and errors, run counts and recent events, with
// secrets, the home folder and every name that identifies the user's fleet removed.

#include <QList>
#include <QString>

namespace skeldrin::app {

struct Status;

class DiagnosticsSanitizer {
 public:
  DiagnosticsSanitizer() = delete;

  // Where an identifying name was removed (secrets get the redactor's own marker).
  static inline const QString redacted = QStringLiteral("<redacted>");
  // The most recent events the summary keeps.
  static constexpr int maxEvents = 20;

  // The summary as pretty JSON with sorted keys; for a text that is no status document, a
  // one-line explanation with the start of what was received, scrubbed. Never fails. secrets
  // are the values the app holds, removed wherever they stand.
  static QString sanitize(const QString& statusText, const QList<QString>& secrets = {});
  // text without the secrets given and those the rules find, the home folder, the known
  // identifiers in any letter case (longest first is the caller's order), addresses, paths and
  // host names.
  static QString scrub(const QString& text, const QList<QString>& known,
                       const QList<QString>& secrets = {});

 private:
  static QList<QString> identifiers(const Status& status);
};

}  // namespace skeldrin::app
