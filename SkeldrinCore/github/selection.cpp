/*
 * Keeps an ordered list of targets without repeated keys and within the cap, next to a flag that
 * says whether the user has touched it. The constructor is the one place that filters a whole
 * list, and edit and the list form of preselect borrow its result. The user's changes set the
 * flag, which then shuts out preselect until reset clears it.
 */
#include "SkeldrinCore/github/selection.h"

#include "internal/config/config.h"

#include <QSet>
#include <algorithm>

namespace skeldrin::app {

const qsizetype TargetSelection::maxCount = config::MaxTargets;

TargetSelection::TargetSelection(const std::vector<GitHubTarget>& items) {
  QSet<QString> seen;
  for (const GitHubTarget& t : items) {
    // The cap counts what has been kept so far, so a dropped duplicate takes up no room.
    if (isAtCap()) break;
    if (seen.contains(t.key())) continue;
    seen.insert(t.key());
    items_.push_back(t);
  }
}

QStringList TargetSelection::targets() const {
  QStringList out;
  out.reserve(count());
  for (const GitHubTarget& t : items_)
    out.push_back(t.target());
  return out;
}

std::vector<GitHubRepo> TargetSelection::repos() const {
  std::vector<GitHubRepo> out;
  for (const GitHubTarget& t : items_) {
    if (t.repo()) out.push_back(*t.repo());
  }
  return out;
}

std::vector<GitHubRepo> TargetSelection::publicRepos() const {
  std::vector<GitHubRepo> out;
  for (const GitHubTarget& t : items_) {
    // The dereference relies on isPublicRepo being true only for a target that has a repository.
    if (t.isPublicRepo()) out.push_back(*t.repo());
  }
  return out;
}

bool TargetSelection::hasOrg() const {
  return std::ranges::any_of(
      items_, [](const GitHubTarget& t) { return t.kind() == GitHubTarget::Kind::org; });
}

bool TargetSelection::hasPublicRepo() const {
  return std::ranges::any_of(items_, &GitHubTarget::isPublicRepo);
}

QString TargetSelection::summary() const {
  if (items_.empty()) return QStringLiteral("Nothing selected");
  return QStringLiteral("%1 selected").arg(count());
}

bool TargetSelection::contains(const GitHubTarget& target) const {
  const QString key = target.key();
  return std::ranges::any_of(items_, [&](const GitHubTarget& t) { return t.key() == key; });
}

bool TargetSelection::toggle(const GitHubTarget& target) {
  isUserEdited_ = true;
  const QString key = target.key();
  const auto at =
      std::ranges::find_if(items_, [&](const GitHubTarget& t) { return t.key() == key; });
  // Removal comes before the cap check, so a full selection can still let a target go.
  if (at != items_.end()) {
    items_.erase(at);
    return true;
  }
  if (isAtCap()) return false;
  items_.push_back(target);
  return true;
}

void TargetSelection::remove(const GitHubTarget& target) {
  isUserEdited_ = true;
  const QString key = target.key();
  std::erase_if(items_, [&](const GitHubTarget& t) { return t.key() == key; });
}

void TargetSelection::selectAll(const std::vector<GitHubTarget>& rows) {
  for (const GitHubTarget& row : rows) {
    if (contains(row) || row.isPublicRepo()) continue;
    // Set after the skip and before the cap check: rows passed over are no edit, but a row the cap
    // refuses is. With nine held and three new private rows, the first is added and the second
    // ends the walk.
    isUserEdited_ = true;
    if (isAtCap()) return;
    items_.push_back(row);
  }
}

void TargetSelection::clearAll() {
  if (items_.empty()) return;
  items_.clear();
  isUserEdited_ = true;
}

void TargetSelection::edit(const std::vector<GitHubTarget>& items) {
  // Only the items are taken from the temporary, whose own flag is false.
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

void TargetSelection::preselect(const std::vector<GitHubTarget>& targets) {
  if (isUserEdited_ || !items_.empty()) return;
  items_ = TargetSelection(targets).items_;
}

void TargetSelection::update(const GitHubTarget& record) {
  for (GitHubTarget& item : items_) {
    if (item.key() == record.key()) item = record;
  }
}

}  // namespace skeldrin::app
