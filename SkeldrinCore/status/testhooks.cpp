#include "SkeldrinCore/status/testhooks.h"

#include <QtGlobal>

#ifndef SKELDRIN_TEST_HOOKS
#define SKELDRIN_TEST_HOOKS 0
#endif

namespace skeldrin::app {

bool loopbackHTTPAllowed() {
  return SKELDRIN_TEST_HOOKS != 0;
}

std::optional<QByteArray> testUpdateKey() {
#if SKELDRIN_TEST_HOOKS
  const auto decoded = QByteArray::fromBase64Encoding(qgetenv(kTestUpdateKeyVariable).trimmed(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (decoded && !decoded.decoded.isEmpty()) return decoded.decoded;
#endif
  return std::nullopt;
}

}  // namespace skeldrin::app
