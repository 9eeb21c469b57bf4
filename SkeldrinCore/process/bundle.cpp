/*
 * Finds the .app folder around a program from the text of its path, then reads that bundle's
 * Info.plist into a map for value() to look up. current() passes the running program's path to
 * enclosing(), which sets path and hands the file's bytes to parseInfo(). A missing or malformed
 * plist leaves info empty while path stays set.
 */
#include "SkeldrinCore/process/bundle.h"

#include <QCoreApplication>
#include <QFile>
#include <QXmlStreamReader>

namespace skeldrin::app {

MainBundle MainBundle::current() {
  return enclosing(QCoreApplication::applicationFilePath());
}

MainBundle MainBundle::enclosing(const QString& program) {
  static const QString marker = QStringLiteral(".app/Contents/");
  // The last match wins, so a bundle nested in another yields the inner one.
  const qsizetype at = program.lastIndexOf(marker);
  if (at < 0) return {};
  MainBundle bundle;
  // The 4 keeps ".app" and drops the rest: "/opt/Skeldrin.app/Contents/MacOS/Skeldrin" gives
  // "/opt/Skeldrin.app".
  bundle.path = program.left(at + 4);
  QFile plist(*bundle.path + QStringLiteral("/Contents/Info.plist"));
  // Info.plist is a few hundred bytes; anything far larger is not ours.
  if (plist.open(QIODevice::ReadOnly)) bundle.info = parseInfo(plist.read(1 << 20));
  return bundle;
}

QMap<QString, QString> MainBundle::parseInfo(const QByteArray& plist) {
  QMap<QString, QString> info;
  QXmlStreamReader xml(plist);
  int depth = 0;  // of <dict>: only the top dictionary's keys count
  std::optional<QString> key;
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      const auto name = xml.name();
      if (name == QLatin1String("dict")) {
        ++depth;
        key.reset();
      } else if (depth == 1 && name == QLatin1String("key")) {
        key = xml.readElementText();
      } else if (depth == 1 && name == QLatin1String("string") && key) {
        info.insert(*key, xml.readElementText());
        key.reset();
      } else if (depth == 1) {
        key.reset();
      }
    } else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("dict")) {
      --depth;
    }
  }
  // A document cut short is an error too: the keys read so far are dropped, not returned in part.
  if (xml.hasError()) return {};
  return info;
}

std::optional<QString> MainBundle::value(const QString& key) const {
  const auto it = info.constFind(key);
  if (it == info.constEnd()) return std::nullopt;
  return *it;
}

}  // namespace skeldrin::app
