#include "SkeldrinCore/process/listener.h"

#include <QFile>
#include <QSet>
#include <filesystem>
#include <system_error>

namespace skeldrin::app {

namespace {

// The kernel's code of a listening socket in the st column.
constexpr QByteArrayView kListen = "0A";

QByteArray readAllOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// The inodes of the sockets that listen on port in a table shaped as /proc/net/tcp: a heading,
// then "sl local_address rem_address st ... uid timeout inode ..." a line.
QSet<quint64> listeningInodes(const QByteArray& table, quint16 port) {
  QSet<quint64> inodes;
  const QList<QByteArray> lines = table.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QList<QByteArray> fields = lines[i].simplified().split(' ');
    if (fields.size() < 10 || fields[3] != kListen) continue;
    const QByteArray& local = fields[1];
    const qsizetype colon = local.lastIndexOf(':');
    bool ok = false;
    if (colon < 0 || local.mid(colon + 1).toUInt(&ok, 16) != port || !ok) continue;
    const quint64 inode = fields[9].toULongLong(&ok);
    if (ok && inode != 0) inodes.insert(inode);
  }
  return inodes;
}

}  // namespace

bool listensOnPort(qint64 pid, quint16 port, const QString& procRoot) {
  if (pid <= 0 || port == 0) return false;
  const QString dir = procRoot + u'/' + QString::number(pid);
  QSet<quint64> inodes = listeningInodes(readAllOf(dir + QStringLiteral("/net/tcp")), port);
  inodes.unite(listeningInodes(readAllOf(dir + QStringLiteral("/net/tcp6")), port));
  if (inodes.isEmpty()) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator fds(fs::path((dir + QStringLiteral("/fd")).toStdString()), ec);
  if (ec) return false;
  for (const fs::directory_entry& fd : fds) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (ec) continue;
    // "socket:[<inode>]"
    const QString text = QString::fromStdString(target.string());
    if (!text.startsWith(QLatin1String("socket:[")) || !text.endsWith(u']')) continue;
    bool ok = false;
    const quint64 inode = text.mid(8, text.size() - 9).toULongLong(&ok);
    if (ok && inodes.contains(inode)) return true;
  }
  return false;
}

}  // namespace skeldrin::app
