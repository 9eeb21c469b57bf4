/*
 * Turns one key press into a new highlight, a change to the caller's selection and an effect that
 * tells the view what is left to do. handle first pulls a stale highlight back into the list, then
 * serves digits and Escape itself and passes the rest to handlePlain. The highlight is the only
 * state kept between calls: rows and selection come in with each key, and indices are resolved
 * against the rows of that call.
 */
#include "SkeldrinCore/github/pickerkeyboard.h"

#include <algorithm>

namespace skeldrin::app {

// Both bounds are needed: the constructor takes a negative highlight as it is, and the correction
// in handle only lowers one that is too high.
std::optional<int> PickerKeyboard::inside(int n) const {
  if (highlight_ && *highlight_ >= 0 && *highlight_ < n) return highlight_;
  return std::nullopt;
}

PickerKeyboard::Effect PickerKeyboard::handle(const Key& key,
                                              const std::vector<GitHubTarget>& visible,
                                              TargetSelection& selection) {
  const int n = static_cast<int>(visible.size());
  // A highlight left from a longer list comes back inside first, whatever the key does next.
  if (highlight_ && *highlight_ >= n) {
    if (n == 0)
      highlight_.reset();
    else
      highlight_ = n - 1;
  }

  if (const auto* number = std::get_if<Number>(&key)) {
    // Tested before the highlight moves, so 4 on three rows changes neither the highlight nor the
    // selection.
    if (number->k < 1 || number->k > 9 || number->k > n) return Effect::none;
    highlight_ = number->k - 1;
    // Refused at the cap: the dimmed rows and the hint say so.
    selection.toggle(visible[static_cast<size_t>(number->k - 1)]);
    return Effect::none;
  }
  if (const auto* escape = std::get_if<Escape>(&key))
    return escape->searchIsEmpty ? Effect::back : Effect::clearSearch;
  return handlePlain(std::get<Plain>(key), visible, selection);
}

PickerKeyboard::Effect PickerKeyboard::handlePlain(Plain key,
                                                   const std::vector<GitHubTarget>& visible,
                                                   TargetSelection& selection) {
  const int n = static_cast<int>(visible.size());
  switch (key) {
    case Plain::up:
    case Plain::down: {
      if (n == 0) return Effect::none;
      // Adding n before the second remainder keeps the row non-negative: up from row 0 of 3 gives
      // (-1 % 3 + 3) % 3 = 2.
      const int d = key == Plain::up ? -1 : 1;
      if (!highlight_)
        highlight_ = key == Plain::up ? n - 1 : 0;
      else
        highlight_ = ((*highlight_ + d) % n + n) % n;
      return Effect::none;
    }
    case Plain::pageUp:
    case Plain::pageDown: {
      // std::clamp needs its upper bound no lower than its lower one; without rows it would be -1.
      if (n == 0) return Effect::none;
      // No highlight counts as row 0, so the first pageDown on 20 rows lands on row 5.
      const int base = highlight_.value_or(0);
      const int moved = key == Plain::pageUp ? base - pageSize : base + pageSize;
      highlight_ = std::clamp(moved, 0, n - 1);
      return Effect::none;
    }
    case Plain::home:
      highlight_ = n == 0 ? std::nullopt : std::optional<int>(0);
      return Effect::none;
    case Plain::end:
      highlight_ = n == 0 ? std::nullopt : std::optional<int>(n - 1);
      return Effect::none;
    case Plain::space: {
      const auto h = inside(n);
      if (!h) return Effect::ignored;
      selection.toggle(visible[static_cast<size_t>(*h)]);
      return Effect::none;
    }
    case Plain::enter: {
      // An existing selection starts whatever the highlight is on. Only an empty one takes the
      // highlighted row, so that a second press can start it.
      if (!selection.isEmpty()) return Effect::start;
      if (const auto h = inside(n)) selection.toggle(visible[static_cast<size_t>(*h)]);
      return Effect::none;
    }
    case Plain::commandReturn:
      return selection.isEmpty() ? Effect::none : Effect::start;
    case Plain::selectAll:
      selection.selectAll(visible);
      return Effect::none;
    case Plain::clearAll:
      selection.clearAll();
      return Effect::none;
  }
  return Effect::none;
}

std::optional<GitHubTarget> PickerKeyboard::highlighted(
    const std::vector<GitHubTarget>& visible) const {
  const auto h = inside(static_cast<int>(visible.size()));
  if (!h) return std::nullopt;
  return visible[static_cast<size_t>(*h)];
}

void PickerKeyboard::listChanged(const std::vector<GitHubTarget>& visible) {
  highlight_ = visible.empty() ? std::nullopt : std::optional<int>(0);
}

}  // namespace skeldrin::app
