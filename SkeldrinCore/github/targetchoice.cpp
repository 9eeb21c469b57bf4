/*
 * Stores a differing selection before emitting changed(), so listeners read the new one.
 */
#include "SkeldrinCore/github/targetchoice.h"

namespace skeldrin::app {

bool TargetChoice::set(TargetSelection selection) {
  if (selection == selection_) return false;
  selection_ = std::move(selection);
  Q_EMIT changed();
  return true;
}

}  // namespace skeldrin::app
