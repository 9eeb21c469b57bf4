/*
 * Builds the text that tells which system a report comes from, joining the name in the os-release
 * file with the kernel release from uname. The osVersion without arguments finds both and passes
 * them to the one that takes them, so the joining works on any file. A part that cannot be read
 * makes the text shorter or more general and is not an error.
 */
#include "SkeldrinCore/diagnostics/system.h"

#include <sys/utsname.h>

#include <QFile>
#include <QSysInfo>

namespace skeldrin::app {

namespace {

// PRETTY_NAME's value, unquoted; empty when the file has none.
QString osReleasePrettyName(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // os-release is a few lines; anything far larger is not one.
  const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
  for (const QByteArray& raw : lines) {
    const QByteArray line = raw.trimmed();
    if (!line.startsWith("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    QString value = QString::fromUtf8(line.mid(12));
    // Only a matching pair of quotes is removed; the size check keeps a lone quote from counting
    // as both ends.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
      value = value.mid(1, value.size() - 2);
    value.replace(QStringLiteral("\\\""), QStringLiteral("\""));
    return value.trimmed();
  }
  return {};
}

}  // namespace

QString SystemFacts::osVersion(const QString& osReleaseFile, const QString& kernelRelease) {
  QString name = osReleasePrettyName(osReleaseFile);
  if (name.isEmpty()) name = QStringLiteral("Linux");
  if (kernelRelease.isEmpty()) return name;
  return name + QStringLiteral(", kernel ") + kernelRelease;
}

QString SystemFacts::osVersion() {
  QString path = QStringLiteral("/etc/os-release");
  if (!QFile::exists(path)) path = QStringLiteral("/usr/lib/os-release");
  utsname names{};
  const QString kernel = uname(&names) == 0 ? QString::fromUtf8(names.release) : QString();
  return osVersion(path, kernel);
}

QString SystemFacts::architecture() {
  return QSysInfo::currentCpuArchitecture();
}

}  // namespace skeldrin::app
