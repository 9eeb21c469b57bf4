#pragma once

// Saving an export: the desktop's modal save dialog, then the text written atomically (a
// temporary file that replaces the target only once complete), so a cancelled or failed export
// leaves no file behind and never half of one.

#include <QString>
#include <expected>
#include <functional>
#include <optional>

namespace skeldrin::app {

struct CSVExporter {
  CSVExporter() = delete;

  // The path the user chose for a suggested file name, or none when they cancelled.
  using Chooser = std::function<std::optional<QString>(const QString& suggestedName)>;

  // The modal "Export Events" dialog for comma-separated values, at suggestedPath.
  static std::optional<QString> choose(const QString& suggestedName);
  // The suggested name in the documents folder, or in the home folder where there is no
  // documents folder: a dialog given a folder that does not exist opens in the working folder.
  static QString suggestedPath(const QString& suggestedName);
  // The chosen path, with ".csv" added when its file name has no suffix: the export is only ever
  // that type, whatever the dialog let the user type.
  static QString withSuffix(const QString& path);
  // The text as UTF-8 at path, replacing a file there; the system's reason when it fails.
  [[nodiscard]] static std::expected<void, QString> write(const QString& path, const QString& text);
};

}  // namespace skeldrin::app
