/*
 * Reads and writes the daemon's capacity report and settles how many runners this computer can
 * take. RunnerCapacity::resolve prefers the daemon's figure and otherwise estimates from physical
 * memory, which physicalMemory reads from a meminfo file. Either way the hard cap applies first
 * and the constructor then raises the result to at least 1.
 */
#include "SkeldrinCore/status/capacity.h"

#include <QFile>
#include <QJsonArray>
#include <algorithm>
#include <limits>

#include "SkeldrinCore/status/json_reader.h"

namespace skeldrin::app {

namespace {

constexpr quint64 kGiB = quint64{1} << 30;

// JSON numbers of QJsonValue are 64-bit signed at most.
QJsonValue byteCount(quint64 bytes) {
  // Above the signed range a cast would turn negative; a double keeps the size but may lose the
  // lowest digits.
  if (bytes > static_cast<quint64>(std::numeric_limits<qint64>::max())) {
    return static_cast<double>(bytes);
  }
  return static_cast<qint64>(bytes);
}

}  // namespace

std::expected<Capacity, DecodeError> Capacity::decode(const QByteArray& body) {
  auto doc = statusjson::parseObject(body);
  if (!doc) return std::unexpected(doc.error());
  statusjson::Reader r;
  Capacity c = statusjson::readCapacity(r, *doc);
  // The reader holds its error while the fields are read, so the result counts only after this
  // check.
  if (r.error) return std::unexpected(*r.error);
  return c;
}

QJsonObject CapacityHost::encode() const {
  return {{QStringLiteral("memoryBytes"), byteCount(memoryBytes)},
          {QStringLiteral("diskFreeBytes"), byteCount(diskFreeBytes)},
          {QStringLiteral("diskTotalBytes"), byteCount(diskTotalBytes)}};
}

// Absent optionals leave out their keys, but warnings is written even when empty.
QJsonObject Capacity::encode() const {
  QJsonObject o{{QStringLiteral("maxSlots"), maxSlots}};
  if (limitedBy) o.insert(QStringLiteral("limitedBy"), *limitedBy);
  if (host) o.insert(QStringLiteral("host"), host->encode());
  if (configuredSlots) o.insert(QStringLiteral("configuredSlots"), *configuredSlots);
  if (effectiveSlots) o.insert(QStringLiteral("effectiveSlots"), *effectiveSlots);
  QJsonArray list;
  for (const QString& w : warnings)
    list.append(w);
  o.insert(QStringLiteral("warnings"), list);
  return o;
}

RunnerCapacity::RunnerCapacity(qint64 maxSlots, std::optional<QString> limitedBy, bool isEstimate)
    : maxSlots_(std::max<qint64>(maxSlots, 1)),
      limitedBy_(std::move(limitedBy)),
      isEstimate_(isEstimate) {}

RunnerCapacity RunnerCapacity::resolve(const std::optional<Capacity>& daemon,
                                       quint64 physicalMemory, qint64 hardCap) {
  // A reported maximum below 1 is treated like no report.
  if (daemon && daemon->maxSlots >= 1) {
    return {std::min(daemon->maxSlots, hardCap), daemon->limitedBy, false};
  }
  return {std::min(localEstimate(physicalMemory), hardCap), QStringLiteral("memory"), true};
}

qint64 RunnerCapacity::localEstimate(quint64 physicalMemory) {
  const quint64 gib = physicalMemory / kGiB;
  // This also keeps the unsigned subtraction below from wrapping. 16 GiB gives (16 - 4) / 4 = 3.
  if (gib < 8) return 1;
  return std::min(static_cast<qint64>((gib - 4) / 4), fallbackCap);
}

QString RunnerCapacity::label(qint64 count) {
  return count == 1 ? QStringLiteral("1 runner") : QStringLiteral("%1 runners").arg(count);
}

qint64 RunnerCapacity::recommended() const {
  // Half, rounded up: a maximum of 5 recommends 3.
  return std::max<qint64>(1, (maxSlots_ + 1) / 2);
}

std::optional<quint64> RunnerCapacity::physicalMemoryFromMeminfo(const QByteArray& meminfo) {
  for (const QByteArray& line : meminfo.split('\n')) {
    if (!line.startsWith("MemTotal:")) continue;
    // "MemTotal:       24682156 kB": the kernel counts in kibibytes here.
    const QByteArray value = line.mid(9).trimmed();
    if (!value.endsWith(" kB")) return std::nullopt;
    bool ok = false;
    const quint64 kib = value.chopped(3).trimmed().toULongLong(&ok);
    // The bound leaves room for both the multiplication and the half GiB added for rounding.
    if (!ok || kib > (std::numeric_limits<quint64>::max() - kGiB) / 1024) return std::nullopt;
    // Rounds to the nearest whole GiB, as the kernel reports less than is installed: 24682156 kB
    // is about 23.5 GiB and becomes 24.
    return (kib * 1024 + kGiB / 2) / kGiB * kGiB;
  }
  return std::nullopt;
}

quint64 RunnerCapacity::physicalMemory(const QString& meminfoPath) {
  QFile file(meminfoPath);
  // /proc files report a size of 0: read until the end rather than by size.
  if (!file.open(QIODevice::ReadOnly)) return 0;
  // Unreadable or malformed input gives 0, which localEstimate turns into one runner.
  return physicalMemoryFromMeminfo(file.readAll()).value_or(0);
}

}  // namespace skeldrin::app
