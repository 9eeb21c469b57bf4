#include "Skeldrin/pages/csvexporter.h"

#include <QDir>
#include <QFileDialog>
#include <QSaveFile>
#include <QStandardPaths>

namespace skeldrin::app {

std::optional<QString> CSVExporter::choose(const QString& suggestedName) {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QString path = QFileDialog::getSaveFileName(nullptr, QObject::tr("Export Events"),
                                                    QDir(folder).filePath(suggestedName),
                                                    QObject::tr("Comma-separated values (*.csv)"));
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::expected<void, QString> CSVExporter::write(const QString& path, const QString& text) {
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
