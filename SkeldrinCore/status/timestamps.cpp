#include "SkeldrinCore/status/timestamps.h"

namespace skeldrin::app {

QString DaemonTimestampError::description() const {
  return QStringLiteral("invalid timestamp \"%1\"").arg(text);
}

std::expected<std::optional<QDateTime>, DaemonTimestampError> DaemonTimestamp::parse(
    const QString& text) {
  return std::unexpected(DaemonTimestampError::malformed(text));  // not yet
}

}  // namespace skeldrin::app
