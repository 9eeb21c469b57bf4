#pragma once

// Slots and workflow runs under the daemon's targets: which target covers a repository or pool,
// the groups of a snapshot, the label of a slot between targets, and ordering by target.

#include <QString>
#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <vector>

#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// Whether the target covers a repository ("owner/repo") or a pool name, in any letter case. An
// organisation target ("org:<name>") covers every repository of the organisation and its own
// name; a repository target covers only itself.
bool covers(const TargetStatus& target, const QString& name);

struct TargetGroup {
  TargetStatus status;
  std::vector<Slot> slots{};        // in snapshot order
  std::vector<WorkflowRun> runs{};  // in snapshot order

  QString id() const { return status.id(); }

  // One group per target, in the daemon's order, each slot and run under the first target that
  // covers it; none for fewer than two targets.
  static std::optional<std::vector<TargetGroup>> groups(const std::optional<Status>& status);
  // The slot's pool, or "Switching…" between targets when the daemon lists targets.
  static QString poolLabel(const Slot& slot, const std::optional<Status>& status);
  // The items by the first target that covers each item's name, stably; items no target covers
  // come last.
  template <class T, class NameOf>
  static std::vector<T> ordered(std::vector<T> items, const std::vector<TargetStatus>& targets,
                                NameOf name);

  friend bool operator==(const TargetGroup&, const TargetGroup&) = default;
};

// The index of the first target that covers the name, or the number of targets.
std::size_t targetRank(const std::vector<TargetStatus>& targets, const QString& name);

template <class T, class NameOf>
std::vector<T> TargetGroup::ordered(std::vector<T> items, const std::vector<TargetStatus>& targets,
                                    NameOf name) {
  std::vector<std::size_t> ranks;
  ranks.reserve(items.size());
  for (const T& item : items)
    ranks.push_back(targetRank(targets, std::invoke(name, item)));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, {}, [&ranks](std::size_t i) { return ranks[i]; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order)
    sorted.push_back(std::move(items[i]));
  return sorted;
}

}  // namespace skeldrin::app
