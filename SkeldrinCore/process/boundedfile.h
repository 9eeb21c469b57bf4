#pragma once

// A small file of the user's that the daemon reads too (its configuration, the secrets file),
// read under the daemon's rules: a regular file only (a link is followed), opened without
// blocking, so that a named pipe or a device never holds the reader up, at most 4 MiB. Its JSON is
// read through process/json.h.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <expected>

namespace skeldrin::app {

// The most a bounded file holds: its JSON is read under this bound too.
inline constexpr size_t kMaxBoundedFileBytes = size_t{4} << 20;

struct BoundedFileError {
  enum class Kind { missing, refused };
  Kind kind = Kind::refused;
  QString text;  // the reason, naming the file

  friend bool operator==(const BoundedFileError&, const BoundedFileError&) = default;
};

[[nodiscard]] std::expected<QByteArray, BoundedFileError> readBoundedFile(const QString& path);
// The daemon's config file at path under the same rules, read only after its folder passed the
// daemon's check (config::CheckDir): a folder another user could change is refused.
[[nodiscard]] std::expected<QByteArray, BoundedFileError> readDaemonConfigFile(const QString& path);

}  // namespace skeldrin::app
