#pragma once

// The repository picker's keyboard as a value: which visible row is highlighted, and what one key
// does to the highlight and to the selection, with what is left for the view to do. Works
// without a window, so every key's rule is tested on its own.

#include <optional>
#include <variant>
#include <vector>

#include "SkeldrinCore/github/catalog.h"
#include "SkeldrinCore/github/selection.h"

namespace skeldrin::app {

class PickerKeyboard {
 public:
  static constexpr int pageSize = 5;

  enum class Effect {
    none,         // consumed, nothing more to do
    start,        // start runners for the selection
    clearSearch,  // empty the search text
    back,         // leave the screen
    ignored,      // not used: the system handles the key
  };

  enum class Plain {
    up,
    down,
    pageUp,
    pageDown,
    home,
    end,
    space,
    enter,
    commandReturn,
    selectAll,
    clearAll
  };
  // Ctrl with a digit: the row counted from 1.
  struct Number {
    int k = 0;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct Escape {
    bool searchIsEmpty = true;
    friend bool operator==(const Escape&, const Escape&) = default;
  };
  using Key = std::variant<Plain, Number, Escape>;

  PickerKeyboard() = default;
  explicit PickerKeyboard(std::optional<int> highlight) : highlight_(highlight) {}

  std::optional<int> highlight() const { return highlight_; }

  Effect handle(const Key& key, const std::vector<GitHubTarget>& visible,
                TargetSelection& selection);
  // The highlighted row, absent without a highlight or when it lies outside the rows.
  std::optional<GitHubTarget> highlighted(const std::vector<GitHubTarget>& visible) const;
  // A new list: the first row, or nothing for no rows.
  void listChanged(const std::vector<GitHubTarget>& visible);

  friend bool operator==(const PickerKeyboard&, const PickerKeyboard&) = default;

 private:
  Effect handlePlain(Plain key, const std::vector<GitHubTarget>& visible,
                     TargetSelection& selection);
  // The highlighted row's index when it lies within n rows.
  std::optional<int> inside(int n) const;

  std::optional<int> highlight_;
};

}  // namespace skeldrin::app
