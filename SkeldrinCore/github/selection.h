#pragma once

// The targets chosen for setup, in the user's order, and whether the user has changed them by
// hand (then nothing picks for the user any more).

#include <optional>
#include <vector>

#include "SkeldrinCore/github/catalog.h"

namespace skeldrin::app {

class TargetSelection {
 public:
  static constexpr size_t maxItems = 10;

  TargetSelection() = default;
  // Later duplicates (same target text in any letter case) dropped, at most maxItems kept.
  explicit TargetSelection(const std::vector<GitHubTarget>& items);

  const std::vector<GitHubTarget>& items() const { return items_; }
  bool isUserEdited() const { return isUserEdited_; }

  // The user's own choice.
  void edit(const std::vector<GitHubTarget>& items);
  // Nothing chosen, and nothing chosen by hand.
  void reset();
  // Takes the target only while the selection is empty and untouched by the user.
  void preselect(const std::optional<GitHubTarget>& target);

  friend bool operator==(const TargetSelection&, const TargetSelection&) = default;

 private:
  std::vector<GitHubTarget> items_;
  bool isUserEdited_ = false;
};

}  // namespace skeldrin::app
