/*
 * Builds random JSON documents of a chosen nesting depth and checks a reader against them. The
 * same seed and depth give the same document again, so the check keeps just a document's seed and
 * rebuilds it at other depths when it looks for a smaller failure. One Random is passed through
 * the helpers, so an added or dropped draw changes everything drawn after it.
 */
#include "tests/support/json/nesting.h"

#include "tests/support/json/random.h"

#include <iterator>
#include <string_view>
#include <vector>

namespace skeldrin::testsupport::json {

namespace {

// A string literal whose text is full of what a scan might take for structure.
std::string trickyString(Random& r) {
  // Each part is whole valid string content, escapes included, so parts joined in any order still
  // make a valid literal.
  static constexpr std::string_view kParts[] = {"[",   "]",   "{",       "}",   "\\\"", "\\\\",
                                                "\\n", "a b", "\\u005b", "\\/", ":",    ","};
  std::string s = "\"";
  for (size_t n = r.Below(5); n > 0; --n)
    s += kParts[r.Below(std::size(kParts))];
  return s + "\"";
}

// A value beside the chain: an empty array (one level of its own) only where room is left.
std::string scalar(Random& r, bool roomBelow) {
  switch (r.Below(roomBelow ? 5 : 4)) {
    case 0:
      return trickyString(r);
    case 1:
      return std::to_string(r.Below(1000));
    case 2:
      return "true";
    case 3:
      return "null";
    default:
      return "[]";
  }
}

std::string blank(Random& r) {
  return r.Chance(20) ? std::string(r.Between(1, 3), r.Chance(50) ? ' ' : '\n') : "";
}

std::string nested(Random& r, size_t depth) {
  std::string open;
  std::vector<std::string> closes;  // innermost last
  // The outer object is level 1, so the chain starts at 2: depth 4 opens three containers here.
  for (size_t level = 2; level <= depth; ++level) {
    const bool object = r.Chance(50);
    // At the innermost level an empty array beside the chain would be one level too deep: with
    // depth 3, a "[]" inside level 3 would be level 4.
    const bool room = level < depth;
    std::string before, after;
    if (r.Chance(30)) before = (object ? trickyString(r) + ":" : "") + scalar(r, room) + ",";
    if (r.Chance(30)) after = "," + (object ? trickyString(r) + ":" : "") + scalar(r, room);
    open += (object ? "{" : "[") + blank(r) + before + (object ? trickyString(r) + ":" : "");
    closes.push_back(after + blank(r) + (object ? "}" : "]"));
  }
  std::string inner = depth >= 2 ? open + scalar(r, false) : "1";
  for (auto it = closes.rbegin(); it != closes.rend(); ++it)
    inner += *it;
  return "{" + blank(r) + "\"x\":" + inner + "}" + blank(r);
}

}  // namespace

std::string Nested(uint64_t seed, size_t depth) {
  Random r(seed);
  return nested(r, depth);
}

std::optional<std::string> HoldsNestingBound(const Reader& reader, size_t bound, uint64_t seed,
                                             size_t cases) {
  Random r(seed);
  for (size_t i = 0; i < cases; ++i) {
    // With a bound of 10, one case in ten is 40 to 500 deep and the rest 1 to 13.
    size_t depth = r.Chance(10) ? r.Between(bound * 4, bound * 50) : r.Between(1, bound + 3);
    const uint64_t docSeed = r.Next();
    auto fails = [&](size_t d) {
      const Outcome got = reader(Nested(docSeed, d));
      return got != (d <= bound ? Outcome::Read : Outcome::TooDeep);
    };
    if (!fails(depth)) continue;
    // The smallest depth of this document's draw that still fails.
    for (size_t d = 1; d < depth; ++d) {
      // When no smaller depth fails, depth keeps the drawn value, which is known to fail.
      if (fails(d)) {
        depth = d;
        break;
      }
    }
    const std::string doc = Nested(docSeed, depth);
    const Outcome got = reader(doc);
    return "seed " + std::to_string(seed) + ", document " + std::to_string(i) + " nested " +
           std::to_string(depth) + " deep (bound " + std::to_string(bound) + ") was " +
           (got == Outcome::Read      ? "read"
            : got == Outcome::TooDeep ? "refused as too deep"
                                      : "refused otherwise") +
           ":\n  " + (doc.size() > 4000 ? doc.substr(0, 4000) + "..." : doc);
  }
  return std::nullopt;
}

}  // namespace skeldrin::testsupport::json
