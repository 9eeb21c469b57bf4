/*
 * Loads a sample workflow's text from an app bundle, swaps its runs-on line for one that fits a
 * pool's labels, and builds a GitHub new-file address with the text in the query. The text goes
 * from read or load through withRunsOn into newFileURLText, which does all the percent-encoding;
 * newFileURL only parses that result. The functions share no state.
 */
#include "SkeldrinCore/service/pitch.h"

#include <QFile>
#include <QStringDecoder>
#include <QtGlobal>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace skeldrin::app::SampleWorkflow {

namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// What a URL path may hold as it stands: the unreserved characters, the sub-delimiters, ":",
// "@" and "/".
bool isPathCharacter(char c) {
  return isUnreserved(c) || QByteArrayView("!$&'()*+,;=:@/").contains(c);
}

// Works on UTF-8 bytes, not on QChars, so a character outside ASCII becomes several escapes: é is
// the bytes C3 A9 and gives %C3%A9. Both predicates passed in here accept ASCII only.
template <class Keep>
QString percentEncode(const QString& text, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  QString out;
  for (const char c : text.toUtf8()) {
    if (keep(c)) {
      out += QLatin1Char(c);
    } else {
      // Through unsigned char, since a negative char would give a negative index: 0xC3 takes
      // hex[12] and hex[3].
      const auto byte = static_cast<unsigned char>(c);
      out += QLatin1Char('%');
      out += QLatin1Char(hex[byte >> 4]);
      out += QLatin1Char(hex[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace

QString runsOnLine(const QStringList& labels) {
  std::vector<std::string> configured;
  for (const QString& label : labels)
    configured.push_back(label.toStdString());
  QStringList named;
  for (const std::string& label : config::RunsOnLabels(configured))
    named << QString::fromStdString(label);
  return QStringLiteral("runs-on: [%1]").arg(named.join(QStringLiteral(", ")));
}

QString withRunsOn(const QString& yaml, const QStringList& labels) {
  QString text = yaml;
  // A plain text replacement: a yaml without this exact text comes back unchanged.
  return text.replace(runsOn, runsOnLine(labels));
}

QString resourcePath(const QString& bundlePath) {
  return bundlePath + QStringLiteral("/Contents/Resources/") + resourceName +
         QStringLiteral(".yml");
}

std::expected<QString, QString> read(const QString& bundlePath) {
  const QString file = resourcePath(bundlePath);
  QFile in(file);
  if (!in.exists())
    return std::unexpected(QStringLiteral("The app bundle at %1 lacks its resource %2.yml.")
                               .arg(bundlePath, resourceName));
  if (!in.open(QIODevice::ReadOnly))
    return std::unexpected(QStringLiteral("Couldn't read %1: %2").arg(file, in.errorString()));
  const QByteArray bytes = in.readAll();
  // An explicit decoder, because QString::fromUtf8 would replace bad bytes without reporting them.
  // hasError tells something only after the conversion has run.
  QStringDecoder utf8(QStringDecoder::Utf8);
  QString text = utf8(bytes);
  if (utf8.hasError())
    return std::unexpected(QStringLiteral("Couldn't read %1: not UTF-8 text").arg(file));
  return text;
}

QString load(const QString& bundlePath) {
  auto text = read(bundlePath);
  if (!text) qFatal("%s", qPrintable(text.error()));
  return *text;
}

QString defaultWebBase() {
  const QString env = qEnvironmentVariable("SKELDRIN_GITHUB_WEB");
  return env.isEmpty() ? QStringLiteral("https://github.com") : env;
}

QString newFileURLText(const QString& repo, const QString& branch, const QString& yaml,
                       const QString& webBase) {
  QString base = webBase;
  // pathPart brings its own leading slash.
  while (base.endsWith(u'/'))
    base.chop(1);
  // Slashes stay, so owner/name and a branch such as feature/x remain separate segments, while
  // "?", "#" and "%" are escaped. The query uses the stricter isUnreserved, since "&" and "+"
  // would change a value there.
  const QString pathPart =
      percentEncode(QStringLiteral("/") + repo + QStringLiteral("/new/") + branch, isPathCharacter);
  return base + pathPart + QStringLiteral("?filename=") + percentEncode(path, isUnreserved) +
         QStringLiteral("&value=") + percentEncode(yaml, isUnreserved);
}

QUrl newFileURL(const QString& repo, const QString& branch, const QString& yaml,
                const QString& webBase) {
  return QUrl::fromEncoded(newFileURLText(repo, branch, yaml, webBase).toLatin1(),
                           QUrl::StrictMode);
}

}  // namespace skeldrin::app::SampleWorkflow
