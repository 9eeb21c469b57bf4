#pragma once

#include <QTest>
#include <functional>

namespace skeldrin::testsupport {

// Runs the event loop until cond holds, or until a time generous enough for a loaded machine.
inline bool eventually(const std::function<bool()>& cond) {
  return QTest::qWaitFor(cond, 20000);
}

}  // namespace skeldrin::testsupport
