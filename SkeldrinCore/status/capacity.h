#pragma once

// The daemon's plan of how many runner slots this computer holds, and the bounds of the
// runner-count choice the app offers with or without that plan.

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <expected>
#include <optional>
#include <ranges>
#include <vector>

#include "SkeldrinCore/status/decode_error.h"
#include "internal/capacity/capacity.h"

namespace skeldrin::app {

struct CapacityHost {
  quint64 memoryBytes = 0;
  quint64 diskFreeBytes = 0;
  quint64 diskTotalBytes = 0;

  QJsonObject encode() const;

  friend bool operator==(const CapacityHost&, const CapacityHost&) = default;
};

struct Capacity {
  qint64 maxSlots = 0;
  std::optional<QString> limitedBy{};
  std::optional<CapacityHost> host{};
  std::optional<qint64> configuredSlots{};
  std::optional<qint64> effectiveSlots{};
  std::vector<QString> warnings{};

  // The output of `skeldrin capacity --json` (or the status block as a document of its own).
  [[nodiscard]] static std::expected<Capacity, DecodeError> decode(const QByteArray& body);
  // maxSlots and warnings always; the optional fields only when present.
  QJsonObject encode() const;

  friend bool operator==(const Capacity&, const Capacity&) = default;
};

// QML reads it as the value type `runnerCapacity`.
class RunnerCapacity {
  Q_GADGET
  Q_PROPERTY(qint64 maxSlots READ maxSlots)
  Q_PROPERTY(qint64 recommended READ recommended)
  Q_PROPERTY(bool isEstimate READ isEstimate)

 public:
  // The most runners the local memory estimate ever proposes.
  static constexpr qint64 fallbackCap = 8;

  // One runner, from no plan: what a view shows before it is given one.
  RunnerCapacity() = default;
  // maxSlots below 1 is stored as 1.
  RunnerCapacity(qint64 maxSlots, std::optional<QString> limitedBy, bool isEstimate);

  // The daemon's plan when it allows at least one slot, else the estimate from physicalMemory;
  // either way capped at hardCap (the daemon's own bound unless a test names another) and never
  // below 1.
  static RunnerCapacity resolve(const std::optional<Capacity>& daemon, quint64 physicalMemory,
                                qint64 hardCap = capacity::MaxSlots);
  // One runner per 4 GiB beyond the first 4, at least 1 and at most fallbackCap.
  static qint64 localEstimate(quint64 physicalMemory);
  // "1 runner", otherwise "<count> runners".
  static QString label(qint64 count);

  // The installed memory of this computer: MemTotal of the meminfo file, rounded to the nearest
  // GiB, because the kernel keeps back part of what was bought. 0 when it cannot be read.
  static quint64 physicalMemory(const QString& meminfoPath = QStringLiteral("/proc/meminfo"));
  // The same from the text of a meminfo file; none without a readable MemTotal line.
  static std::optional<quint64> physicalMemoryFromMeminfo(const QByteArray& meminfo);

  qint64 maxSlots() const { return maxSlots_; }
  const std::optional<QString>& limitedBy() const { return limitedBy_; }
  bool isEstimate() const { return isEstimate_; }
  // Half of maxSlots, rounded up.
  qint64 recommended() const;
  // 1, 2, ..., maxSlots.
  auto options() const {
    return std::views::iota(qint64{0}, maxSlots_) |
           std::views::transform([](qint64 i) { return i + 1; });
  }

  friend bool operator==(const RunnerCapacity&, const RunnerCapacity&) = default;

 private:
  qint64 maxSlots_ = 1;
  std::optional<QString> limitedBy_;
  bool isEstimate_ = false;
};

}  // namespace skeldrin::app
