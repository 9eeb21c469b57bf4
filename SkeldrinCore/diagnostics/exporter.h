#pragma once

// The diagnostics file a user attaches to a support request by hand: a short header about the
// app and this computer, then the daemon's whole status document with secrets and the home
// folder removed. Names, addresses and links stay: the user sees and sends the file themselves.
// The secrets the app holds go by value wherever they stand, the daemon's address included.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>
#include <expected>
#include <optional>

namespace skeldrin::app {

class DiagnosticsExporter {
 public:
  DiagnosticsExporter() = delete;

  static inline const QString suggestedFileName = QStringLiteral("skeldrin-diagnostics.txt");

  // What the header says and whose home folder goes.
  struct Facts {
    std::optional<QString> shortVersion;  // "unknown" when absent
    std::optional<QString> build;         // "unknown" when absent
    QString osVersion;
    QDateTime now;
    QString home;
    // The secrets this app holds (the GitHub token, the admin tokens), removed by value.
    QList<QString> secrets{};

    // This app's bundle, this computer, the clock and HOME.
    static Facts current();
  };

  // The report; statusJSON is the status body as received, none when nothing came.
  static QString report(const QUrl& daemonURL, const std::optional<QString>& statusJSON);
  static QString report(const QUrl& daemonURL, const std::optional<QString>& statusJSON,
                        const Facts& facts);
  // Writes report to path all at once: a failure leaves whatever was there. The failure is the
  // file system's text.
  [[nodiscard]] static std::expected<void, QString> write(const QString& path,
                                                          const QString& report);
};

}  // namespace skeldrin::app
