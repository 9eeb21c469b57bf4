/*
 * Reads files under the daemon's size limit and turns the results into a QByteArray or a
 * BoundedFileError. One entry point opens and reads the path itself, the other leaves both to the
 * config reader, and they share one conversion.
 */
#include "SkeldrinCore/process/boundedfile.h"

#include <QFile>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/config/config.h"

namespace skeldrin::app {

static_assert(kMaxBoundedFileBytes == config::MaxFileSize, "the daemon's rule of what is read");

namespace {

// Only ErrNotExist becomes "missing"; every other error is "refused" and keeps its text.
std::expected<QByteArray, BoundedFileError> bytesOr(const base::Result<std::string>& data) {
  if (!data) {
    const auto kind = base::Is(data.error(), base::ErrNotExist) ? BoundedFileError::Kind::missing
                                                                : BoundedFileError::Kind::refused;
    return std::unexpected(BoundedFileError{kind, QString::fromStdString(data.error().Text())});
  }
  return QByteArray::fromStdString(*data);
}

}  // namespace

std::expected<QByteArray, BoundedFileError> readBoundedFile(const QString& path) {
  const std::filesystem::path file = QFile::encodeName(path).toStdString();
  struct stat st {};
  // The read below uses this descriptor, so replacing the path in between does not switch files.
  auto fd = base::OpenRegular(file, st);
  if (!fd) return bytesOr(base::Fail(fd.error()));
  return bytesOr(base::ReadBounded(fd->Get(), file, config::MaxFileSize));
}

std::expected<QByteArray, BoundedFileError> readDaemonConfigFile(const QString& path) {
  // The daemon's own reader, which judges the config's folder first.
  return bytesOr(config::ReadFile(QFile::encodeName(path).toStdString()));
}

}  // namespace skeldrin::app
