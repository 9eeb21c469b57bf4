#pragma once

// Generated JSON documents nested around a reader's bound, for the property that every reader of
// outside input holds its nesting bound: a document nested at most the bound deep is read, a
// deeper one is refused as too deep. Brackets inside strings (escaped quotes and backslashes
// among them) do not count. A failure tells its seed and the smallest document that still
// fails. Shared by the daemon's tests and the app's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace skeldrin::testsupport::json {

// A document: an object at the top (depth 1) whose "x" holds a chain nested to exactly depth
// in all, each level an array or an object, with scalars and tricky strings beside it, drawn
// from seed.
std::string Nested(uint64_t seed, size_t depth);

// What a reader made of a document.
enum class Outcome { Read, TooDeep, TooLarge, Other };

using Reader = std::function<Outcome(const std::string& text)>;

// Holds that reader reads every document nested at most bound deep and refuses each deeper one
// as too deep, over cases documents drawn from seed (depths around the bound, and now and then
// far past it); the failure, at the smallest depth that still fails, when one does.
std::optional<std::string> HoldsNestingBound(const Reader& reader, size_t bound, uint64_t seed,
                                             size_t cases);

}  // namespace skeldrin::testsupport::json
