/*
 * Checks the bytes against base's bounds, then lets Qt parse them, and returns either failure as
 * text.
 */
#include "SkeldrinCore/process/json.h"

#include <QJsonParseError>

namespace skeldrin::app {

std::expected<QJsonDocument, QString> readJSONDocument(QByteArrayView bytes,
                                                       const base::JSONRules& rules) {
  if (auto ok = base::JSONWithinBounds(bytesOf(bytes), rules); !ok) {
    return std::unexpected(QString::fromStdString(ok.error().Text()));
  }
  QJsonParseError error;
  // The copy made by toByteArray() is bounded, since the check above has already limited the size.
  QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &error);
  if (error.error != QJsonParseError::NoError) return std::unexpected(error.errorString());
  return doc;
}

}  // namespace skeldrin::app
