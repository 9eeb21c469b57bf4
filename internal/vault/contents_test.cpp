/*
 * Checks how vault text is read and written, mostly through tables of literal JSON. Most tests
 * decode a text, look at the token or the other keys, and compare the encoded result byte for
 * byte, so key order, spacing and escapes count as much as the values. The failure table compares
 * complete error texts, which also fixes which problem is reported when a text has several. No
 * test touches a backend, so they need no files and share no state.
 */
#include "internal/vault/contents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/vault/errors.h"

namespace skeldrin::vault {
namespace {

// stored goes into Decode, token is what it must yield, and written is the exact text Encode must
// then return.
struct RoundTrip {
  std::string name;
  std::string stored;
  std::string token;
  std::string written;
};

TEST(Contents, DecodeThenEncode) {
  const std::vector<RoundTrip> cases = {
      {"version only", R"({"v":1})", "", R"({"v":1})"},
      {"empty token is left out", R"({"v":1,"githubToken":""})", "", R"({"v":1})"},
      {"null token is no token", R"({"githubToken":null,"v":1})", "", R"({"v":1})"},
      {"app's keys kept, sorted, compacted",
       "{ \"v\" : 1,\n  \"githubLogin\": \"octo\",\n  \"adminTokens\" : { "
       "\"http:\\/\\/127.0.0.1:8825\" : "
       "\"adm\" },\n  \"githubToken\": \"ghp_abc\" }",
       "ghp_abc",
       R"({"adminTokens":{"http:\/\/127.0.0.1:8825":"adm"},"githubLogin":"octo","githubToken":"ghp_abc","v":1})"},
      {"unknown values kept as written",
       R"({"v":1,"zeta":{"b":[1, 2.5, true, null, "s"]},"alpha":0})", "",
       R"({"alpha":0,"v":1,"zeta":{"b":[1,2.5,true,null,"s"]}})"},
      {"numbers are not reformatted",
       R"({"v":1,"f":1.0,"big":123456789012345678901234567890,"e":1E+2,"neg":-0.5e-3})", "",
       R"({"big":123456789012345678901234567890,"e":1E+2,"f":1.0,"neg":-0.5e-3,"v":1})"},
      {"spaces inside strings stay", R"({"v":1,"s":" a  \"b\" \n "})", "",
       R"({"s":" a  \"b\" \n ","v":1})"},
      {"html characters escaped", R"({"v":1,"x":"<a&b>","<k>":1})", "",
       R"({"\u003ck\u003e":1,"v":1,"x":"\u003ca\u0026b\u003e"})"},
      {"a repeated key keeps its last value", R"({"v":1,"k":1,"k":2})", "", R"({"k":2,"v":1})"},
      {"escaped keys are read and written as text", R"({"v":1,"k\u00e9":true})", "",
       "{\"k\xC3\xA9\":true,\"v\":1}"},
      {"token escapes read", R"({"v":1,"githubToken":"a\u0062c"})", "abc",
       R"({"githubToken":"abc","v":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(c.stored);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->GitHubToken, c.token);
    // Both keys have their own handling in Encode; left in Other they would be a second, possibly
    // stale source for the same member.
    EXPECT_FALSE(decoded->Other().contains("v"));
    EXPECT_FALSE(decoded->Other().contains("githubToken"));
    auto encoded = decoded->Encode();
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, c.written);
    // What the daemon writes reads back the same.
    auto again = Decode(*encoded);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->GitHubToken, c.token);
    EXPECT_EQ(again->Encode().value(), c.written);
  }
}

// The value's text runs from its first to its last character: the space after the comma inside the
// array stays, the one between the closing brace and the next comma does not. Compacting happens
// only in Encode.
TEST(Contents, OtherHoldsValuesAsRead) {
  auto c = Decode(R"({"v":1,"zeta":{"b":[1, 2.5]} ,"adminTokens":{}})");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Other().size(), 2u);
  EXPECT_EQ(c->Other().at("zeta"), R"({"b":[1, 2.5]})");
  EXPECT_EQ(c->Other().at("adminTokens"), "{}");
}

// Byte order puts capitals first: "Zed" starts with 0x5A and "adminTokens" with 0x61, so "Zed"
// leads although it was stored last.
TEST(Contents, SettingTheTokenKeepsTheAppsKeysInByteOrder) {
  auto c = Decode(
      R"({"githubToken":"old","v":1,"githubLogin":"octo","adminTokens":{"http://h:8825":"t"},"Zed":1})");
  ASSERT_TRUE(c);
  c->GitHubToken = "new";
  EXPECT_EQ(
      c->Encode().value(),
      R"({"Zed":1,"adminTokens":{"http://h:8825":"t"},"githubLogin":"octo","githubToken":"new","v":1})");
  // An emptied token takes its key out of the text instead of leaving an empty string behind.
  c->GitHubToken.clear();
  EXPECT_EQ(c->Encode().value(),
            R"({"Zed":1,"adminTokens":{"http://h:8825":"t"},"githubLogin":"octo","v":1})");
}

TEST(Contents, TokenWithSpecialCharactersSurvives) {
  Contents c;
  // One character for each way of quoting: backslash escapes, a plain slash, a control character
  // without a short form, a tab, the HTML characters and U+2028, given as its three UTF-8 bytes.
  c.GitHubToken = "q\"b\\s/\x01\t<&>\xE2\x80\xA8";
  auto encoded = c.Encode();
  ASSERT_TRUE(encoded);
  // The round trip alone would not notice a raw control or HTML character in the text, so the
  // encoded form is searched for them as well.
  EXPECT_EQ(encoded->find('\x01'), std::string::npos);
  EXPECT_EQ(encoded->find('<'), std::string::npos);
  auto back = Decode(*encoded);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->GitHubToken, c.GitHubToken);
}

TEST(Contents, InvalidUTF8IsReplacedNotRejected) {
  // 0xFF is never valid in UTF-8, and 0xC3 opens a two-byte sequence that the closing quote cuts
  // short. That quote must survive the repair, or the string would not end. Each bad byte becomes
  // U+FFFD, the bytes EF BF BD, which Encode writes unescaped.
  auto c = Decode("{\"v\":1,\"x\":\"a\xFF\",\"githubToken\":\"t\xC3\"}");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->GitHubToken, "t\xEF\xBF\xBD");
  EXPECT_EQ(c->Encode().value(),
            "{\"githubToken\":\"t\xEF\xBF\xBD\",\"v\":1,\"x\":\"a\xEF\xBF\xBD\"}");
}

// An unknown value passes through as it was, up to the nesting every JSON reader holds to (the
// app's reader of the same item refuses a deeper one too); a deeper one is corrupt, unread.
TEST(Contents, NestedUnknownValuePassesThroughUpToTheBound) {
  for (const size_t depth : {base::kMaxJSONNesting - 1, base::kMaxJSONNesting, size_t{100000}}) {
    SCOPED_TRACE(depth);
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    auto c = Decode(R"({"v":1,"deep":)" + deep + "}");
    // The enclosing object is a level too, hence the 1: kMaxJSONNesting - 1 arrays reach the bound
    // exactly and pass, one more is refused.
    if (depth + 1 > base::kMaxJSONNesting) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Text(), "vault: corrupt (not a JSON object)");
      continue;
    }
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->Encode().value(), R"({"deep":)" + deep + R"(,"v":1})");
  }
}

// text is the complete message expected, not a part of it.
struct Bad {
  std::string name;
  std::string stored;
  std::string text;
};

TEST(Contents, DecodeFailures) {
  // Spelled out because the error values in contents.cpp are local to that file; a changed message
  // has to be changed here too.
  const std::string notObject = "vault: corrupt (not a JSON object)";
  const std::string noVersion = "vault: corrupt (missing version)";
  const std::string badToken = "vault: corrupt (githubToken is not a string)";
  const std::vector<Bad> cases = {
      {"array", "[]", notObject},
      {"string", R"("v")", notObject},
      {"number", "1", notObject},
      {"null", "null", notObject},
      {"empty", "", notObject},
      {"not JSON", "vault", notObject},
      {"truncated", R"({"v":1)", notObject},
      {"trailing data", R"({"v":1} {})", notObject},
      {"byte order mark", "\xEF\xBB\xBF{\"v\":1}", notObject},
      {"empty object", "{}", noVersion},
      {"version as text", R"({"v":"1"})", noVersion},
      {"version zero", R"({"v":0})", noVersion},
      {"negative version", R"({"v":-1})", noVersion},
      {"fraction", R"({"v":1.5})", noVersion},
      {"one with a fraction", R"({"v":1.0})", noVersion},
      {"exponent", R"({"v":1e0})", noVersion},
      {"null version", R"({"v":null})", noVersion},
      {"boolean version", R"({"v":true})", noVersion},
      {"beyond 64 bits", R"({"v":9223372036854775808})", noVersion},
      {"version checked before the token", R"({"githubToken":5})", noVersion},
      {"newer", R"({"v":3})", "vault: written by a newer Skeldrin; update this copy (format v3)"},
      {"newer wins over a bad token", R"({"v":2,"githubToken":5})",
       "vault: written by a newer Skeldrin; update this copy (format v2)"},
      {"token is a number", R"({"v":1,"githubToken":5})", badToken},
      {"token is an object", R"({"v":1,"githubToken":{}})", badToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(c.stored);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(), c.text);
    // Of the expected texts only those for a newer version contain "newer", so the text tells
    // which cases must match. The error must still be recognised as ErrNewerVersion after the
    // format number was added to it.
    EXPECT_EQ(base::Is(decoded.error(), ErrNewerVersion),
              c.text.find("newer") != std::string::npos);
  }
}

TEST(Contents, AppKeysAreNotChecked) {
  // The app checks its own keys; the daemon only carries them.
  auto c = Decode(R"({"v":1,"githubLogin":true,"adminTokens":[]})");
  ASSERT_TRUE(c) << c.error();
  // Elsewhere in these tests githubLogin is a string and adminTokens an object; a boolean and an
  // array must come through just the same.
  EXPECT_EQ(c->Encode().value(), R"({"adminTokens":[],"githubLogin":true,"v":1})");
}

}  // namespace
}  // namespace skeldrin::vault
