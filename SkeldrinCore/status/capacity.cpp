#include "SkeldrinCore/status/capacity.h"

#include <algorithm>

namespace skeldrin::app {

RunnerCapacity::RunnerCapacity(qint64 maxSlots, std::optional<QString> limitedBy, bool isEstimate)
    : maxSlots_(std::max<qint64>(maxSlots, 1)),
      limitedBy_(std::move(limitedBy)),
      isEstimate_(isEstimate) {}

std::expected<Capacity, DecodeError> Capacity::decode(const QByteArray&) {
  return std::unexpected(DecodeError{DecodeError::Kind::notJSON, {}, QStringLiteral("not yet")});
}

QJsonObject CapacityHost::encode() const {
  return {};
}

QJsonObject Capacity::encode() const {
  return {};
}

RunnerCapacity RunnerCapacity::resolve(const std::optional<Capacity>&, quint64, qint64) {
  return RunnerCapacity(1, std::nullopt, true);
}

qint64 RunnerCapacity::localEstimate(quint64) {
  return 1;
}

QString RunnerCapacity::label(qint64 count) {
  return count == 1 ? QStringLiteral("1 runner") : QStringLiteral("%1 runners").arg(count);
}

quint64 RunnerCapacity::physicalMemory(const QString&) {
  return 0;
}

std::optional<quint64> RunnerCapacity::physicalMemoryFromMeminfo(const QByteArray&) {
  return std::nullopt;
}

qint64 RunnerCapacity::recommended() const {
  return std::max<qint64>(1, (maxSlots_ + 1) / 2);
}

}  // namespace skeldrin::app
