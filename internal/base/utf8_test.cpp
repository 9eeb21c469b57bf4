/*
 * Covers UTF-8 decoding and repair together with the ASCII helpers for trimming, lower-casing and
 * hex output. The tables spell bytes as escapes, so the expected results do not depend on the
 * source encoding. The ASCII tests also pass multi-byte text through, to show that those bytes are
 * left alone.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/strings.h"

namespace skeldrin::base {
namespace {

TEST(UTF8, InvalidBytesAreReplacedOneByOne) {
  struct Case {
    std::string in, want;
  };
  // U+FFFD in UTF-8. The number of R in an expected string equals the number of invalid bytes, not
  // of broken sequences.
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last one
      {"a\xFF"
       "b",
       "a" + R + "b"},  // never a lead byte
      {"\x80"
       "x",
       R + "x"},                            // stray continuation
      {"\xC0\x80", R + R},                  // overlong NUL
      {"\xE0\x80\xAF", R + R + R},          // overlong '/'
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"ok\xE2\x82", "ok" + R + R},         // cut off at the end
      {"\xE2\x82"
       "A\xC3\xA9",
       R + R + "A\xC3\xA9"},                        // cut off mid-text
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},  // five-byte form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want) << testing::PrintToString(c.in);
    // An input is valid exactly when replacement leaves it unchanged, so the one table serves both
    // functions.
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want) << testing::PrintToString(c.in);
    EXPECT_TRUE(ValidUTF8(ReplaceInvalidUTF8(c.in)));
  }
}

TEST(UTF8, DecodeRuneAndFirstInvalid) {
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC", 0), (std::pair<int32_t, size_t>{0x20AC, 3}));
  EXPECT_EQ(DecodeRune("a\xF0\x9F\x98\x80", 1), (std::pair<int32_t, size_t>{0x1F600, 4}));
  // ED BF BF would decode to U+DFFF, the last surrogate.
  EXPECT_EQ(DecodeRune("\xED\xBF\xBF", 0), (std::pair<int32_t, size_t>{-1, 1}));
  // The é occupies bytes 2 and 3, so the lone lead byte C3 is found at offset 4.
  EXPECT_EQ(FirstInvalidUTF8("ab\xC3\xA9\xC3", 0), 4u);
  // Starting at 1 skips the bad first byte, so the scan reaches the end at 5. The literal is split
  // because "\xFFab" would be read as one long hex escape.
  EXPECT_EQ(FirstInvalidUTF8("\xFF"
                             "ab\xC3\xA9",
                             1),
            5u);
}

TEST(TrimASCIISpace, TrimsOnlyASCIIWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\n  token value \r\n", "token value"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break spaces are not ASCII
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrimASCIISpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(ASCIILower, LowersOnlyASCIILetters) {
  EXPECT_EQ(ASCIILower("Acme/Web-1_Z"), "acme/web-1_z");
  EXPECT_EQ(ASCIILower("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // É stays
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  // 0x00 and 0x0f show that a leading zero digit is kept.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(Hex(bytes), "000fa5ff10");
  EXPECT_EQ(Hex({}), "");
}

}  // namespace
}  // namespace skeldrin::base
