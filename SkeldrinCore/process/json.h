#pragma once

// The app's reads of JSON from outside (the daemon's answers and files, GitHub's answers, the
// update feed, the support server) go through the daemon's one reader, base::ReadJSON, and its
// bounds; a read into Qt's tree applies the same bounds before Qt builds anything.

#include <QByteArrayView>
#include <QJsonDocument>
#include <QString>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/base/json.h"

namespace skeldrin::app {

inline std::string_view bytesOf(QByteArrayView bytes) {
  return {bytes.data(), static_cast<std::size_t>(bytes.size())};
}

// base::ReadJSON over bytes: rules state the caller's bound on their size.
[[nodiscard]] inline base::Result<nlohmann::json> readJSON(QByteArrayView bytes,
                                                           const base::JSONRules& rules) {
  return base::ReadJSON(bytesOf(bytes), rules);
}

// Qt's document of bytes, within base's bounds under rules (the size the caller states); else
// why not, in base's words for the bounds and Qt's for the syntax.
[[nodiscard]] std::expected<QJsonDocument, QString> readJSONDocument(QByteArrayView bytes,
                                                                     const base::JSONRules& rules);

}  // namespace skeldrin::app
