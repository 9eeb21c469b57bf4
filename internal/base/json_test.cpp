#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/json/nesting.h"

namespace skeldrin::base {
namespace {

using testsupport::json::Outcome;

template <class Read>
Outcome outcome(const Read& read) {
  if (read) return Outcome::Read;
  return As<JSONTooDeep>(read.error()) ? Outcome::TooDeep : Outcome::Other;
}

// Every way in holds the bound over generated nesting: the tree, the ordered tree, the first
// value alone, a SAX walk and the yes-or-no check, at the usual bound and at a lowered one.
TEST(ReadJSON, HoldsTheNestingBoundOverGeneratedDocuments) {
  struct Way {
    std::string name;
    std::function<Outcome(const std::string&, size_t)> read;
  };
  const std::vector<Way> ways = {
      {"tree",
       [](const std::string& t, size_t max) { return outcome(ReadJSON(t, {.maxNesting = max})); }},
      {"ordered tree",
       [](const std::string& t, size_t max) {
         return outcome(ReadJSON<nlohmann::ordered_json>(t, {.maxNesting = max}));
       }},
      {"first value, invalid UTF-8 replaced",
       [](const std::string& t, size_t max) {
         return outcome(
             ReadJSON(t + "\xFF trailing",
                      {.maxNesting = max, .replaceInvalidUTF8 = true, .firstValueOnly = true}));
       }},
      {"walk",
       [](const std::string& t, size_t max) {
         nlohmann::json out;
         nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(out, false);
         if (WalkJSON<nlohmann::json>(t, &sax, {.maxNesting = max})) return Outcome::Read;
         // A walk that did not go through says why only as a bound or not.
         return ReadJSON(t, {.maxNesting = max}) ? Outcome::Other : Outcome::TooDeep;
       }},
      {"check",
       [](const std::string& t, size_t max) {
         if (IsJSON(t, {.maxNesting = max})) return Outcome::Read;
         return ReadJSON(t, {.maxNesting = max}) ? Outcome::Other : Outcome::TooDeep;
       }},
  };
  for (const auto& way : ways) {
    for (const size_t bound : {kMaxJSONNesting, size_t{3}}) {
      SCOPED_TRACE(way.name + ", bound " + std::to_string(bound));
      const auto read = [&](const std::string& t) { return way.read(t, bound); };
      constexpr uint64_t kSeed = 20240501;
      const auto failure = testsupport::json::HoldsNestingBound(read, bound, kSeed, 300);
      EXPECT_FALSE(failure) << *failure;
    }
  }
}

TEST(ReadJSON, SaysWhatIsWrong) {
  struct Case {
    std::string name;
    std::string text;
    JSONRules rules;
    std::string want;  // the error; empty: read
  };
  const std::vector<Case> cases = {
      {"too deep", "[[[1]]]", {.maxNesting = 2}, "nested more than 2 levels deep at byte 3"},
      {"brackets in strings do not count", R"(["[[[", {"a":"]]"}])", {.maxNesting = 2}, ""},
      {"a syntax error, without the parser's tag",
       "{\"a\":}",
       {},
       "parse error at line 1, column 6: syntax error while parsing value - unexpected '}'; "
       "expected '[', '{', or a literal"},
      {"a second value",
       "{} {}",
       {},
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"a second value, first value only", "{} {", {.firstValueOnly = true}, ""},
      {"invalid UTF-8 refused",
       "\"\xFF\"",
       {},
       "parse error at line 1, column 2: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"\xFF'"},
      {"invalid UTF-8 replaced", "\"\xFF\"", {.replaceInvalidUTF8 = true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadJSON(c.text, c.rules);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace skeldrin::base
