/*
 * Latches a cancellation and signals it on the first call only.
 */
#include "SkeldrinCore/process/cancel.h"

namespace skeldrin::app {

void CancelToken::cancel() {
  if (cancelled_) return;
  // Set before the emit, so a slot that asks isCancelled() already sees true.
  cancelled_ = true;
  Q_EMIT cancelled();
}

}  // namespace skeldrin::app
