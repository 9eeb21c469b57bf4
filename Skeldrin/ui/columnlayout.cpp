/*
 * Fits a table's columns into a width by dropping droppable ones until the minimum widths and gaps
 * fit, then shares what is left by flex. It works on a copy, so the caller's list stays whole.
 */
#include "Skeldrin/ui/columnlayout.h"

#include <algorithm>

namespace skeldrin::app {

namespace {

double needed(const std::vector<ColumnSpec>& shown, double spacing) {
  double sum = 0;
  for (const ColumnSpec& c : shown)
    sum += c.minWidth;
  if (shown.size() > 1) sum += static_cast<double>(shown.size() - 1) * spacing;
  return sum;
}

}  // namespace

std::vector<std::pair<ColumnSpec, double>> ColumnLayout::solve(
    const std::vector<ColumnSpec>& columns, double total, double spacing) {
  std::vector<ColumnSpec> shown = columns;
  while (needed(shown, spacing) > total) {
    const ColumnSpec* pick = nullptr;
    for (const ColumnSpec& c : shown) {
      // The leftmost of equal priorities goes first.
      if (c.hidePriority >= 1 && (pick == nullptr || c.hidePriority > pick->hidePriority))
        pick = &c;
    }
    // No column left may be hidden: they keep their minimum widths, even beyond total.
    if (pick == nullptr) break;
    // Copied because pick points into shown, whose elements shift while erase_if runs.
    const QString id = pick->id;
    std::erase_if(shown, [&](const ColumnSpec& c) { return c.id == id; });
  }
  std::vector<std::pair<ColumnSpec, double>> result;
  if (shown.empty()) return result;
  const double spare = std::max(0.0, total - needed(shown, spacing));
  double weights = 0;
  for (const ColumnSpec& c : shown)
    weights += c.flex;
  result.reserve(shown.size());
  for (ColumnSpec& c : shown) {
    // With 100 spare, flex 1 and 3 gain 25 and 75; without any flex the spare stays unused.
    const double extra = weights > 0 ? spare * c.flex / weights : 0;
    const double width = extra + c.minWidth;
    result.emplace_back(std::move(c), width);
  }
  return result;
}

}  // namespace skeldrin::app
