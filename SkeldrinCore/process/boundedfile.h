#pragma once

// A small file of the user's that the daemon reads too (its configuration, the secrets file),
// read under the daemon's rules: a regular file only (a link is followed), opened without
// blocking, so that a named pipe or a device never holds the reader up, at most 4 MiB, and JSON
// nested no deeper than a flat file needs.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <expected>

namespace skeldrin::app {

struct BoundedFileError {
  enum class Kind { missing, refused };
  Kind kind = Kind::refused;
  QString text;  // the reason, naming the file

  friend bool operator==(const BoundedFileError&, const BoundedFileError&) = default;
};

// Arrays and objects inside one another: a flat file needs a few; a deep one would only make a
// recursive reader run out of stack.
inline constexpr int maxJSONNesting = 64;

[[nodiscard]] std::expected<QByteArray, BoundedFileError> readBoundedFile(const QString& path);

// Whether the JSON text nests arrays and objects at most maxJSONNesting deep (brackets inside
// strings do not count). Cheap enough to run before any parser.
bool jsonNestingWithinBound(QByteArrayView json);

}  // namespace skeldrin::app
