#include "SkeldrinCore/process/savefile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace skeldrin::app {

std::expected<void, QString> saveTextFile(const QString& path, const QString& text) {
  QSaveFile file(path);
  // Unbuffered, a refused write shows here rather than in commit's flush, which keeps no reason.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
    return std::unexpected(file.errorString());
  const QByteArray bytes = text.toUtf8();
  // A full disk first takes part of a write and sets no error; only the write of the rest is
  // refused, with the system's reason.
  for (qsizetype done = 0; done < bytes.size();) {
    const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
    if (written <= 0) {
      const QString reason = file.errorString();
      file.cancelWriting();
      return std::unexpected(reason);
    }
    done += written;
  }
  if (!file.commit()) return std::unexpected(file.errorString());
  return {};
}

QString suggestedSavePath(const QString& name) {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QDir folder(!documents.isEmpty() && QFileInfo(documents).isDir() ? documents
                                                                         : QDir::homePath());
  return folder.filePath(name);
}

}  // namespace skeldrin::app
