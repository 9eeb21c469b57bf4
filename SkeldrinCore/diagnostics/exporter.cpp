#include "SkeldrinCore/diagnostics/exporter.h"

#include <QDir>

#include "SkeldrinCore/diagnostics/secretredactor.h"
#include "SkeldrinCore/diagnostics/system.h"
#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/process/savefile.h"

namespace skeldrin::app {

DiagnosticsExporter::Facts DiagnosticsExporter::Facts::current() {
  const MainBundle bundle = MainBundle::current();
  return Facts{
      .shortVersion = bundle.value(QStringLiteral("CFBundleShortVersionString")),
      .build = bundle.value(QStringLiteral("CFBundleVersion")),
      .osVersion = SystemFacts::osVersion(),
      .now = QDateTime::currentDateTimeUtc(),
      .home = QDir::homePath(),
  };
}

QString DiagnosticsExporter::report(const QUrl& daemonURL,
                                    const std::optional<QString>& statusJSON) {
  return report(daemonURL, statusJSON, Facts::current());
}

QString DiagnosticsExporter::report(const QUrl& daemonURL, const std::optional<QString>& statusJSON,
                                    const Facts& facts) {
  const QString unknown = QStringLiteral("unknown");
  QString out;
  out += QStringLiteral("Skeldrin diagnostics\n");
  out += QStringLiteral("Generated: ") +
         facts.now.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")) + u'\n';
  out += QStringLiteral("App version: %1 (%2)\n")
             .arg(facts.shortVersion.value_or(unknown), facts.build.value_or(unknown));
  out += QStringLiteral("OS: ") + facts.osVersion + u'\n';
  out += QStringLiteral("Daemon URL: ") +
         SecretRedactor::redact(daemonURL.toString(), facts.secrets, facts.home) + u'\n';
  out += u'\n';
  out += QStringLiteral("--- GET /api/status ---\n");
  out += SecretRedactor::redactDocument(statusJSON.value_or(QStringLiteral("(no response)")),
                                        facts.secrets, facts.home);
  out += u'\n';
  return out;
}

std::expected<void, QString> DiagnosticsExporter::write(const QString& path,
                                                        const QString& report) {
  return saveTextFile(path, report);
}

}  // namespace skeldrin::app
