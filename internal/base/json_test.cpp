/*
 * Checks that the different ways of reading JSON agree on the limits and on the errors they give.
 * Two tests feed generated documents to each way in, reduce the answer to an Outcome and leave the
 * judging to the shared nesting and size helpers. The last one compares exact error texts for
 * hand-written documents.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/json/nesting.h"
#include "tests/support/json/sizes.h"

namespace skeldrin::base {
namespace {

using testsupport::json::Outcome;

// Room for any document of the nesting tests.
constexpr JSONBytes kRoom{1 << 20};

// Sorts a result by the payload of its error, not by its message, so rewording a message does not
// disturb the generated tests. A syntax error carries neither payload and becomes Other.
template <class Read>
Outcome outcome(const Read& read) {
  if (read) return Outcome::Read;
  if (As<JSONTooDeep>(read.error())) return Outcome::TooDeep;
  return As<JSONTooLarge>(read.error()) ? Outcome::TooLarge : Outcome::Other;
}

// Every way in holds the bound over generated nesting: the tree, the ordered tree, the first
// value alone, a SAX walk and the yes-or-no check, at the usual bound and at a lowered one.
TEST(ReadJSON, HoldsTheNestingBoundOverGeneratedDocuments) {
  // One way in, taking the text and the nesting limit to read it under.
  struct Way {
    std::string name;
    std::function<Outcome(const std::string&, size_t)> read;
  };
  const std::vector<Way> ways = {
      {"tree",
       [](const std::string& t, size_t max) {
         return outcome(ReadJSON(t, {.maxBytes = kRoom, .maxNesting = max}));
       }},
      {"ordered tree",
       [](const std::string& t, size_t max) {
         return outcome(
             ReadJSON<nlohmann::ordered_json>(t, {.maxBytes = kRoom, .maxNesting = max}));
       }},
      {"first value, invalid UTF-8 replaced",
       [](const std::string& t, size_t max) {
         // The tail is a bad byte and a word after the value: the byte is replaced before parsing,
         // and the word is never parsed because only the first value counts. It holds no brackets,
         // so the nesting stays that of t.
         return outcome(ReadJSON(t + "\xFF trailing", {.maxBytes = kRoom,
                                                       .maxNesting = max,
                                                       .replaceInvalidUTF8 = true,
                                                       .firstValueOnly = true}));
       }},
      {"walk",
       [](const std::string& t, size_t max) {
         // With false the handler does not throw on a syntax error; the walk returns false
         // instead. WalkJSON catches nothing itself, so a throw would leave the lambda.
         nlohmann::json out;
         nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(out, false);
         if (WalkJSON<nlohmann::json>(t, &sax, {.maxBytes = kRoom, .maxNesting = max}))
           return Outcome::Read;
         // A walk that did not go through says why only as a bound or not.
         return ReadJSON(t, {.maxBytes = kRoom, .maxNesting = max}) ? Outcome::Other
                                                                    : Outcome::TooDeep;
       }},
      {"check",
       [](const std::string& t, size_t max) {
         // IsJSON gives no reason for a no, so ReadJSON is asked about the same text. If it reads
         // what the check refused, the two disagree and the answer is Other.
         if (IsJSON(t, {.maxBytes = kRoom, .maxNesting = max})) return Outcome::Read;
         return ReadJSON(t, {.maxBytes = kRoom, .maxNesting = max}) ? Outcome::Other
                                                                    : Outcome::TooDeep;
       }},
  };
  for (const auto& way : ways) {
    // The default limit of 64 and a low one of 3, so a way that ignored the limit it was passed
    // would show.
    for (const size_t bound : {kMaxJSONNesting, size_t{3}}) {
      SCOPED_TRACE(way.name + ", bound " + std::to_string(bound));
      // Fixes the limit so that the helper gets a reader of text alone.
      const auto read = [&](const std::string& t) { return way.read(t, bound); };
      constexpr uint64_t kSeed = 20240501;
      const auto failure = testsupport::json::HoldsNestingBound(read, bound, kSeed, 300);
      EXPECT_FALSE(failure) << *failure;
    }
  }
}

// Every way in holds the size bounds over generated documents: the text's bytes, a string's or
// a number's, and the count of values.
TEST(ReadJSON, HoldsTheSizeBoundsOverGeneratedDocuments) {
  const testsupport::json::SizeBounds bounds{.bytes = 8192, .value = 300, .values = 500};
  // The nesting limit is not set here and stays at its default of 64.
  const JSONRules rules{
      .maxBytes = JSONBytes(bounds.bytes), .maxValue = bounds.value, .maxValues = bounds.values};
  // The readers hold rules by reference, so it must stay declared ahead of them and outlive the
  // loop below.
  const std::vector<std::pair<std::string, testsupport::json::Reader>> ways = {
      {"tree", [&](const std::string& t) { return outcome(ReadJSON(t, rules)); }},
      {"ordered tree",
       [&](const std::string& t) { return outcome(ReadJSON<nlohmann::ordered_json>(t, rules)); }},
      {"walk",
       [&](const std::string& t) {
         nlohmann::json out;
         nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(out, false);
         if (WalkJSON<nlohmann::json>(t, &sax, rules)) return Outcome::Read;
         // Unlike in the nesting test, the refusal may be for size or for depth, so the error of
         // ReadJSON is sorted by its payload instead of being taken as too deep.
         return ReadJSON(t, rules) ? Outcome::Other : outcome(ReadJSON(t, rules));
       }},
      {"check",
       [&](const std::string& t) {
         if (IsJSON(t, rules)) return Outcome::Read;
         return ReadJSON(t, rules) ? Outcome::Other : outcome(ReadJSON(t, rules));
       }},
  };
  for (const auto& [name, read] : ways) {
    SCOPED_TRACE(name);
    constexpr uint64_t kSeed = 20261218;
    const auto failure = testsupport::json::HoldsSizeBounds(read, bounds, kSeed, 400);
    EXPECT_FALSE(failure) << *failure;
  }
}

TEST(ReadJSON, SaysWhatIsWrong) {
  struct Case {
    std::string name;
    std::string text;
    JSONRules rules;
    std::string want;  // the error; empty: read
  };
  // Offsets in the messages count from 1: in "[[[1]]]" the third bracket, at offset 2, is byte 3.
  // A value is placed by where it starts, so the long string is reported at its opening quote,
  // byte 7, and its escaped quote counts as two bytes, making 6 against a limit of 4. The parser's
  // messages are matched word for word, so a library release that rewords them fails here.
  const std::vector<Case> cases = {
      {"too deep",
       "[[[1]]]",
       {.maxBytes = kRoom, .maxNesting = 2},
       "nested more than 2 levels deep at byte 3"},
      {"brackets in strings do not count",
       R"(["[[[", {"a":"]]"}])",
       {.maxBytes = kRoom, .maxNesting = 2},
       ""},
      {"too long", "[1, 2]", {.maxBytes = JSONBytes(5)}, "longer than 5 bytes"},
      {"a string too long",
       R"({"a": "12\"45"})",
       {.maxBytes = kRoom, .maxValue = 4},
       "a value longer than 4 bytes at byte 7"},
      {"a key too long",
       R"({"abcde": 1})",
       {.maxBytes = kRoom, .maxValue = 4},
       "a value longer than 4 bytes at byte 2"},
      {"a number too long",
       "[1, -1.5e3]",
       {.maxBytes = kRoom, .maxValue = 4},
       "a value longer than 4 bytes at byte 5"},
      {"too many values",
       "[1, [2, {}], []]",
       {.maxBytes = kRoom, .maxValues = 5},
       "more than 5 values at byte 12"},
      {"as many values as allowed, empty ones among them",
       "[1, [2, {}], []]",
       {.maxBytes = kRoom, .maxValues = 6},
       ""},
      {"a syntax error, without the parser's tag",
       "{\"a\":}",
       {.maxBytes = kRoom},
       "parse error at line 1, column 6: syntax error while parsing value - unexpected '}'; "
       "expected '[', '{', or a literal"},
      {"a second value",
       "{} {}",
       {.maxBytes = kRoom},
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"a second value, first value only", "{} {", {.maxBytes = kRoom, .firstValueOnly = true}, ""},
      {"invalid UTF-8 refused",
       "\"\xFF\"",
       {.maxBytes = kRoom},
       "parse error at line 1, column 2: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"\xFF'"},
      {"invalid UTF-8 replaced", "\"\xFF\"", {.maxBytes = kRoom, .replaceInvalidUTF8 = true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadJSON(c.text, c.rules);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      // Must stop the test on a document that was read, as there is no error to compare below.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace skeldrin::base
