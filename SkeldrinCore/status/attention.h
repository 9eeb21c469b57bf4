#pragma once

// The short list of things about the fleet the user should look at, and the few numbers of
// the app's headline. Pure functions of the latest snapshot and the latest poll outcome.

#include <QString>
#include <QUrl>
#include <optional>
#include <vector>

#include "SkeldrinCore/status/capacity.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

struct AttentionItem {
  // The one button an item offers.
  enum class Action { openFleetSettings, showRunners };

  QString id;  // stable: views key their rows by it
  QString title;
  std::optional<QString> detail{};  // shown on demand
  std::optional<Action> action{};

  friend bool operator==(const AttentionItem&, const AttentionItem&) = default;
};

struct FleetAttention {
  FleetAttention() = delete;

  // Whether the user has a fleet to hear about: a tour, the daemon's configuration file on this
  // computer, or a daemon on another machine. A daemon of this computer that was never set up
  // is not news.
  static bool isConfigured(bool tour, bool configExists, const QUrl& baseURL);

  // Nothing unless the fleet is configured. Otherwise, in order: the lost daemon (fetchError is
  // present after a failed poll, even when empty), one item per pool GitHub refuses or limits,
  // the slots retrying after errors, and one item per capacity warning.
  static std::vector<AttentionItem> items(const std::optional<Status>& status,
                                          const std::optional<QString>& fetchError,
                                          bool configured);
  // One pool's poll error, titled by the most severe of its "; "-separated parts.
  static AttentionItem pollItem(const QString& target, const QString& error);
  static QString capacityTitle(const Capacity& capacity, const QString& warning);
};

struct FleetCounts {
  qint64 running = 0;
  qint64 capacity = 0;    // the effective slots of the plan, else the summary's slots
  qint64 configured = 0;  // the configured slots of the plan, else the summary's slots
  qint64 queued = 0;
  qint64 jobsDone = 0;

  static FleetCounts from(const Status& status);

  // running / capacity, at most 1; 0 without capacity.
  double runningFraction() const;
  // "<running> of <capacity> busy"
  QString runningLine() const;

  friend bool operator==(const FleetCounts&, const FleetCounts&) = default;
};

}  // namespace skeldrin::app
