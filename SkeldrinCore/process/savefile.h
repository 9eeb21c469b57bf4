#pragma once

// A text file written in one piece: a temporary file beside the target replaces it only once it
// is complete, so a failed write leaves whatever was there and never half a file.

#include <QString>
#include <expected>

namespace skeldrin::app {

// text as UTF-8 at path, replacing a file there; the file system's reason when it fails.
[[nodiscard]] std::expected<void, QString> saveTextFile(const QString& path, const QString& text);

// Where a save dialog first offers name: the user's documents folder, or the home folder when
// there is none (a dialog opened on a missing folder falls back to the working folder).
QString suggestedSavePath(const QString& name);

}  // namespace skeldrin::app
