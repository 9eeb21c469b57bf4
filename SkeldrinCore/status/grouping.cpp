/*
 * Sorts a status snapshot's slots and workflow runs into one group per target. Both loops in
 * groups() take an index from targetRank(), which asks covers() about each target in turn and
 * stops at the first match. An item that no target covers gets an index past the last group and is
 * left out.
 */
#include "SkeldrinCore/status/grouping.h"

namespace skeldrin::app {

bool covers(const TargetStatus& target, const QString& name) {
  const QString t = target.target.toLower();
  const QString n = name.toLower();
  // The added slash keeps "org:acme" from covering "acmeco/site": the name must start with
  // "acme/".
  if (t.startsWith(u"org:") && n.startsWith(t.sliced(4) + u'/')) return true;
  return t == n;
}

std::size_t targetRank(const std::vector<TargetStatus>& targets, const QString& name) {
  const auto first =
      std::ranges::find_if(targets, [&name](const TargetStatus& t) { return covers(t, name); });
  return static_cast<std::size_t>(first - targets.begin());
}

std::optional<std::vector<TargetGroup>> TargetGroup::groups(const std::optional<Status>& status) {
  if (!status || !status->targets || status->targets->size() < 2) return std::nullopt;
  const std::vector<TargetStatus>& targets = *status->targets;
  // Group i belongs to target i, so a rank from targetRank() indexes both lists.
  std::vector<TargetGroup> groups;
  groups.reserve(targets.size());
  for (const TargetStatus& t : targets)
    groups.push_back({t});
  // The first covering target wins: an organisation and one of its repositories never share.
  for (const Slot& slot : status->slots) {
    if (slot.pool.isEmpty()) continue;  // switching targets
    const std::size_t i = targetRank(targets, slot.pool);
    if (i < groups.size()) groups[i].slots.push_back(slot);
  }
  for (const WorkflowRun& run : status->runs) {
    const std::size_t i = targetRank(targets, run.repo);
    if (i < groups.size()) groups[i].runs.push_back(run);
  }
  return groups;
}

QString TargetGroup::poolLabel(const Slot& slot, const std::optional<Status>& status) {
  if (!slot.pool.isEmpty()) return slot.pool;
  if (status && status->targets) return QStringLiteral("Switching\u2026");
  return {};
}

}  // namespace skeldrin::app
