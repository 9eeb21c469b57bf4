#pragma once

// Generated JSON documents sized around a reader's bounds, for the property that every reader of
// outside input holds them: a document within each bound is read, one past any is refused as too
// large. A failure tells its seed and the smallest document that still fails. Shared by the
// daemon's tests and the app's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/json/nesting.h"

namespace skeldrin::testsupport::json {

// The bounds a reader was given: the whole text's bytes, one string's or number's bytes as
// written, and the values of the document (every array, object, string, number and literal).
struct SizeBounds {
  size_t bytes;
  size_t value;
  size_t values;
};

// A document of values values (at least 4) whose string "s" is written with stringBytes bytes,
// whose number "n" with numberBytes (at least 3), blanks added up to bytes in all when it is
// shorter, drawn from seed.
std::string Sized(uint64_t seed, size_t values, size_t stringBytes, size_t numberBytes,
                  size_t bytes);

// Holds that reader reads every document within bounds and refuses each past one of them as too
// large, over cases documents drawn from seed, each around one bound and well within the others;
// the failure, at the smallest document that still fails, when one does.
std::optional<std::string> HoldsSizeBounds(const Reader& reader, const SizeBounds& bounds,
                                           uint64_t seed, size_t cases);

}  // namespace skeldrin::testsupport::json
