#include "SkeldrinCore/github/selection.h"

#include <QSet>

namespace skeldrin::app {

TargetSelection::TargetSelection(const std::vector<GitHubTarget>& items) {
  QSet<QString> seen;
  for (const GitHubTarget& t : items) {
    if (items_.size() == maxItems) break;
    if (seen.contains(t.key())) continue;
    seen.insert(t.key());
    items_.push_back(t);
  }
}

void TargetSelection::edit(const std::vector<GitHubTarget>& items) {
  items_ = TargetSelection(items).items_;
  isUserEdited_ = true;
}

void TargetSelection::reset() {
  items_.clear();
  isUserEdited_ = false;
}

void TargetSelection::preselect(const std::optional<GitHubTarget>& target) {
  if (isUserEdited_ || !items_.empty() || !target) return;
  items_ = {*target};
}

}  // namespace skeldrin::app
