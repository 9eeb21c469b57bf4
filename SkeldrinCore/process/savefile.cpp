#include "SkeldrinCore/process/savefile.h"

#include <QSaveFile>

namespace skeldrin::app {

std::expected<void, QString> saveTextFile(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(file.errorString());
  const QByteArray bytes = text.toUtf8();
  if (file.write(bytes) != bytes.size()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    return std::unexpected(reason);
  }
  if (!file.commit()) return std::unexpected(file.errorString());
  return {};
}

}  // namespace skeldrin::app
