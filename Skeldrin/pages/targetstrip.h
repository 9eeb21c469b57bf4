#pragma once

// The strip of target cards above the Runners and Runs tables when the daemon serves more than
// one target, and the rule that narrows and orders a page's rows by target. The selection (a
// target in lower case, or none) belongs to the page.

#include <QString>
#include <optional>
#include <vector>

#include "Skeldrin/ui/keyedlistmodel.h"
#include "SkeldrinCore/status/grouping.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

struct TargetCard {
  QString lowered;  // the target in lower case, the card's key
  QString target;   // as the daemon spells it
  QString counts;   // "2 busy · 1 idle · 0 queued"
  bool warning = false;
  QString tooltip;
  bool selected = false;
  QString key() const { return lowered; }
  friend bool operator==(const TargetCard&, const TargetCard&) = default;
};
using TargetCardsModel = KeyedListModel<TargetCard>;
// Roles key, target, counts, warning, tooltip and selected.
TargetCardsModel* makeTargetCardsModel(QObject* parent);

struct TargetStrip {
  TargetStrip() = delete;

  static std::vector<TargetCard> cards(const std::vector<TargetGroup>& groups,
                                       const std::optional<QString>& selection);
  // The selection after a click on the card of key: cleared on the selected card, else moved.
  static std::optional<QString> clicked(const QString& key,
                                        const std::optional<QString>& selection);

  // The items narrowed to the selected target (when it is among the groups) and ordered by
  // target; unchanged without groups.
  template <class T, class NameOf>
  static std::vector<T> rows(std::vector<T> items,
                             const std::optional<std::vector<TargetGroup>>& groups,
                             const std::optional<QString>& selection, NameOf name);
};

template <class T, class NameOf>
std::vector<T> TargetStrip::rows(std::vector<T> items,
                                 const std::optional<std::vector<TargetGroup>>& groups,
                                 const std::optional<QString>& selection, NameOf name) {
  if (!groups) return items;
  std::vector<TargetStatus> targets;
  targets.reserve(groups->size());
  for (const TargetGroup& group : *groups)
    targets.push_back(group.status);
  if (selection) {
    const auto chosen = std::ranges::find_if(
        targets, [&](const TargetStatus& t) { return t.target.toLower() == *selection; });
    if (chosen != targets.end()) {
      std::erase_if(items,
                    [&](const T& item) { return !covers(*chosen, std::invoke(name, item)); });
    }
  }
  return TargetGroup::ordered(std::move(items), targets, name);
}

}  // namespace skeldrin::app
