/*
 * Asks where an export should go and saves it there, keeping no state between the steps. A caller
 * takes a path from choose, completes its name with withSuffix and hands it to write, which
 * returns the error text on failure.
 */
#include "Skeldrin/pages/csvexporter.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include "SkeldrinCore/process/savefile.h"

namespace skeldrin::app {

QString CSVExporter::suggestedPath(const QString& suggestedName) {
  return suggestedSavePath(suggestedName);
}

std::optional<QString> CSVExporter::choose(const QString& suggestedName) {
  QFileDialog dialog(nullptr, QObject::tr("Export Events"), suggestedPath(suggestedName),
                     QObject::tr("Comma-separated values (*.csv)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // The dialog adds the suffix before it asks about replacing a file, so it asks about the file
  // that is written.
  dialog.setDefaultSuffix(QStringLiteral("csv"));
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QString path = dialog.selectedFiles().value(0);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

QString CSVExporter::withSuffix(const QString& path) {
  const QFileInfo file(path);
  // "events" and "events." both become "events.csv", while "events.txt" stays as typed. A path
  // that ends in a slash has no file name to complete and is returned unchanged.
  if (file.fileName().isEmpty() || !file.suffix().isEmpty()) return path;
  return path.endsWith(u'.') ? path + QStringLiteral("csv") : path + QStringLiteral(".csv");
}

std::expected<void, QString> CSVExporter::write(const QString& path, const QString& text) {
  return saveTextFile(path, text);
}

}  // namespace skeldrin::app
