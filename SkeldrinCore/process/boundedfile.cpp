#include "SkeldrinCore/process/boundedfile.h"

#include <QFile>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/config/config.h"

namespace skeldrin::app {

static_assert(kMaxBoundedFileBytes == config::MaxFileSize, "the daemon's rule of what is read");

std::expected<QByteArray, BoundedFileError> readBoundedFile(const QString& path) {
  auto data = config::ReadFile(QFile::encodeName(path).toStdString());
  if (!data) {
    const auto kind = base::Is(data.error(), base::ErrNotExist) ? BoundedFileError::Kind::missing
                                                                : BoundedFileError::Kind::refused;
    return std::unexpected(BoundedFileError{kind, QString::fromStdString(data.error().Text())});
  }
  return QByteArray::fromStdString(*data);
}

}  // namespace skeldrin::app
