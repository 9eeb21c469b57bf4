#include "Skeldrin/pages/csvexporter.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include "SkeldrinCore/process/savefile.h"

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
  return saveTextFile(path, text);
}

}  // namespace skeldrin::app
