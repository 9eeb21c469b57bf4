#include "tests/support/json/sizes.h"

#include <algorithm>
#include <string_view>

#include "tests/support/json/random.h"

namespace skeldrin::testsupport::json {

namespace {

// Items of an array that hold values values together: scalars, empty arrays and objects, and
// arrays and objects of more.
std::string items(Random& r, size_t values) {
  std::string out;
  while (values > 0) {
    if (!out.empty()) out += ",";
    const size_t pick = r.Below(10);
    if (pick < 5 || values == 1) {
      static constexpr std::string_view kScalars[] = {"1", "true", "null", "\"a\"", "-2.5"};
      out += kScalars[r.Below(std::size(kScalars))];
      values -= 1;
    } else if (pick < 7) {
      out += r.Chance(50) ? "[]" : "{}";
      values -= 1;
    } else {
      const size_t inner = r.Between(1, std::min<size_t>(values - 1, 20));
      const std::string held = items(r, inner);
      if (r.Chance(50)) {
        out += "[" + held + "]";
      } else {
        // The same values as members of an object.
        std::string members;
        size_t depth = 0, n = 0;
        size_t begin = 0;
        for (size_t i = 0; i <= held.size(); ++i) {
          const char c = i < held.size() ? held[i] : ',';
          if (c == '[' || c == '{') ++depth;
          if (c == ']' || c == '}') --depth;
          if (c == ',' && depth == 0) {
            members += (members.empty() ? "" : ",") + ("\"k" + std::to_string(n++) + "\":") +
                       held.substr(begin, i - begin);
            begin = i + 1;
          }
        }
        out += "{" + members + "}";
      }
      values -= inner + 1;
    }
  }
  return out;
}

// A string literal whose text is written with exactly bytes bytes, escapes among them.
std::string text(Random& r, size_t bytes) {
  static constexpr std::string_view kParts[] = {"a",       "\\\"",     "\\\\", "\\n",
                                                "\\u00e9", "\xc3\xa9", "[",    ","};
  std::string s;
  while (s.size() < bytes) {
    std::string_view part = kParts[r.Below(std::size(kParts))];
    if (s.size() + part.size() > bytes) part = "a";
    s += part;
  }
  return "\"" + s + "\"";
}

}  // namespace

std::string Sized(uint64_t seed, size_t values, size_t stringBytes, size_t numberBytes,
                  size_t bytes) {
  Random r(seed);
  // The object, its array, "s" and "n": four values; the array's items the rest.
  std::string doc = "{\"x\":[" + items(r, values - 4) + "],\"s\":" + text(r, stringBytes) +
                    ",\"n\":0." + std::string(numberBytes - 2, '7') + "}";
  if (doc.size() < bytes) doc.insert(1, bytes - doc.size(), r.Chance(50) ? ' ' : '\n');
  return doc;
}

std::optional<std::string> HoldsSizeBounds(const Reader& reader, const SizeBounds& bounds,
                                           uint64_t seed, size_t cases) {
  Random r(seed);
  for (size_t i = 0; i < cases; ++i) {
    // Which bound the document goes around; the others are kept well within.
    const size_t around = r.Below(4);
    const size_t near = r.Between(0, 6);  // 3 below the bound to 3 past it
    auto at = [&](size_t bound, size_t low) { return std::max(low, bound + near - 3); };
    size_t values = r.Between(4, std::max<size_t>(4, bounds.values / 4));
    size_t stringBytes = r.Below(bounds.value / 4);
    size_t numberBytes = r.Between(3, std::max<size_t>(3, bounds.value / 4));
    size_t bytes = 0;
    if (around == 0) values = at(bounds.values, 4);
    if (around == 1) stringBytes = at(bounds.value, 0);
    if (around == 2) numberBytes = at(bounds.value, 3);
    if (around == 3) {
      values = 4;
      stringBytes = numberBytes = 3;
      bytes = at(bounds.bytes, 0);
    }
    const bool within = values <= bounds.values && stringBytes <= bounds.value &&
                        numberBytes <= bounds.value && bytes <= bounds.bytes;
    const uint64_t docSeed = r.Next();
    auto fails = [&](size_t v, size_t s, size_t n, size_t b) {
      const std::string doc = Sized(docSeed, v, s, n, b);
      if (doc.size() > bounds.bytes && b == 0) return false;  // a draw the bounds leave no room for
      return reader(doc) != (within ? Outcome::Read : Outcome::TooLarge);
    };
    if (!fails(values, stringBytes, numberBytes, bytes)) continue;
    // The smallest draw that still fails: the bounds not gone around as small as they go.
    if (around != 0 && fails(4, stringBytes, numberBytes, bytes)) values = 4;
    if (around != 1 && fails(values, 0, numberBytes, bytes)) stringBytes = 0;
    if (around != 2 && fails(values, stringBytes, 3, bytes)) numberBytes = 3;
    const std::string doc = Sized(docSeed, values, stringBytes, numberBytes, bytes);
    const Outcome got = reader(doc);
    return "seed " + std::to_string(seed) + ", document " + std::to_string(i) + " of " +
           std::to_string(values) + " values, a string of " + std::to_string(stringBytes) +
           " bytes, a number of " + std::to_string(numberBytes) + ", " +
           std::to_string(doc.size()) + " bytes in all (bounds " + std::to_string(bounds.bytes) +
           ", " + std::to_string(bounds.value) + ", " + std::to_string(bounds.values) + ") was " +
           (got == Outcome::Read       ? "read"
            : got == Outcome::TooLarge ? "refused as too large"
            : got == Outcome::TooDeep  ? "refused as too deep"
                                       : "refused otherwise") +
           ":\n  " + (doc.size() > 4000 ? doc.substr(0, 4000) + "..." : doc);
  }
  return std::nullopt;
}

}  // namespace skeldrin::testsupport::json
