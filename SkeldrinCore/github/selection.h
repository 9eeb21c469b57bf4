#pragma once

// The targets chosen for setup, in the user's order, and whether the user has changed them by
// hand (then nothing picks for the user any more). Targets are the same when their keys (the
// target text lower-cased) are; at most maxCount are held, as the daemon's configuration takes no
// more.

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "SkeldrinCore/github/catalog.h"

namespace skeldrin::app {

class TargetSelection {
 public:
  // The daemon configuration's bound.
  static const qsizetype maxCount;
  static QString publicRepoWarning() {
    return QStringLiteral("Public repositories aren't allowed.");
  }

  TargetSelection() = default;
  // Later duplicates (same target text in any letter case) dropped, at most maxCount kept.
  explicit TargetSelection(const std::vector<GitHubTarget>& items);

  const std::vector<GitHubTarget>& items() const { return items_; }
  bool isUserEdited() const { return isUserEdited_; }

  qsizetype count() const { return static_cast<qsizetype>(items_.size()); }
  bool isEmpty() const { return items_.empty(); }
  bool isAtCap() const { return count() >= maxCount; }
  // The target texts as the targets spell them, in order.
  QStringList targets() const;
  std::vector<GitHubRepo> repos() const;
  std::vector<GitHubRepo> publicRepos() const;
  bool hasOrg() const;
  bool hasPublicRepo() const;
  // "Nothing selected", "1 selected", "3 selected".
  QString summary() const;
  bool contains(const GitHubTarget& target) const;

  // Every call counts as the user's edit, also one refused at the cap; false only then (the
  // cap shows through isAtCap too, so callers may pass the answer over).
  bool toggle(const GitHubTarget& target);
  void remove(const GitHubTarget& target);
  // Adds the rows not yet chosen from the top, passing public repositories over, until the cap;
  // the walk stops at the first row the cap refuses. Untouched when nothing is selectable.
  void selectAll(const std::vector<GitHubTarget>& rows);
  // Empties a selection that holds anything; an empty one stays as it is, edited or not.
  void clearAll();

  // The user's own choice.
  void edit(const std::vector<GitHubTarget>& items);
  // Nothing chosen, and nothing chosen by hand.
  void reset();
  // Takes the target only while the selection is empty and untouched by the user.
  void preselect(const std::optional<GitHubTarget>& target);
  // The same for several, as the constructor takes them.
  void preselect(const std::vector<GitHubTarget>& targets);
  // Puts a newer record of a held target (the same key) in its place, in the same position; no
  // edit of the user's. Nothing happens to a target not held.
  void update(const GitHubTarget& record);

  friend bool operator==(const TargetSelection&, const TargetSelection&) = default;

 private:
  std::vector<GitHubTarget> items_;
  bool isUserEdited_ = false;
};

}  // namespace skeldrin::app
