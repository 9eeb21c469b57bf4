#include "SkeldrinCore/process/boundedfile.h"

#include <QFile>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/jsondepth.h"
#include "internal/config/config.h"

namespace skeldrin::app {

std::expected<QByteArray, BoundedFileError> readBoundedFile(const QString& path) {
  auto data = config::ReadFile(QFile::encodeName(path).toStdString());
  if (!data) {
    const auto kind = base::Is(data.error(), base::ErrNotExist) ? BoundedFileError::Kind::missing
                                                                : BoundedFileError::Kind::refused;
    return std::unexpected(BoundedFileError{kind, QString::fromStdString(data.error().Text())});
  }
  return QByteArray::fromStdString(*data);
}

bool jsonNestingWithinBound(QByteArrayView json) {
  return base::JSONTooDeepAt(std::string_view(json.data(), json.size()), maxJSONNesting) ==
         std::string_view::npos;
}

}  // namespace skeldrin::app
