#include "SkeldrinCore/process/json.h"

#include <QJsonParseError>

namespace skeldrin::app {

std::expected<QJsonDocument, QString> readJSONDocument(QByteArrayView bytes) {
  if (auto ok = base::JSONWithinNesting(bytesOf(bytes)); !ok) {
    return std::unexpected(QString::fromStdString(ok.error().Text()));
  }
  QJsonParseError error;
  QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &error);
  if (error.error != QJsonParseError::NoError) return std::unexpected(error.errorString());
  return doc;
}

}  // namespace skeldrin::app
