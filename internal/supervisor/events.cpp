/*
 * Keeps supervisor events in a bounded in-memory buffer and logs them under the same sequence
 * number, after mu is released.
 */
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

void Manager::event(const std::string& slotName, fleet::EventKind kind,
                    const std::string& message) {
  int64_t seq = 0;
  {
    std::lock_guard lk(mu);
    seq = ++events.seq;
    fleet::Event e{seq, now(), slotName, kind, message};
    // At eventBufferSize the oldest event makes room first, so the buffer does not grow past it.
    if (events.buf.size() >= eventBufferSize) events.buf.pop_front();
    events.buf.push_back(std::move(e));
  }
  base::Level level = base::Level::Info;
  if (kind == fleet::EventKind::Error) level = base::Level::Error;
  if (kind == fleet::EventKind::Warning) level = base::Level::Warn;
  log.Log(level, message, {{"event", fleet::ToString(kind)}, {"slot", slotName}, {"seq", seq}});
}

}  // namespace skeldrin::supervisor
