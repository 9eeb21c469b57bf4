/*
 * Pins the exact text of the quoting, size, list, duration and shell helpers, largely through
 * tables of inputs and expected results. The shell helpers are also checked the other way round: a
 * printed command is split into words again and compared with the words it was made from, for a
 * fixed example and for generated texts. Durations get a similar round trip, through the formatter
 * and back through the parser.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process/process.h"

namespace skeldrin::base {
namespace {

using namespace std::chrono_literals;

// Bytes that are not valid UTF-8 are escaped one at a time, so the three-byte surrogate yields
// three \x escapes. The case with a NUL passes its length, since a string made from the bare
// literal would end at that NUL.
TEST(Quote, EscapesLikeGo) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space does not print on its own
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"bad\xff", R"("bad\xff")"},              // invalid byte
      {"\xc3", R"("\xc3")"},                    // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The limit counts bytes of the input, not of the output: with a limit of 2, "a\nb" keeps the a
// and the newline, which print as three characters. A text exactly as long as the limit is not cut
// and gets no count.
TEST(QuoteCut, KeepsTheStartAndCountsTheRest) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"12345", 5, "\"12345\""},
      {"123456", 5, "\"12345\"… (1 more bytes)"},
      {std::string(300000000 / 1000, 'x'), 3, "\"xxx\"… (299997 more bytes)"},
      // The cut falls inside "é" (two bytes): it goes whole, not as an escaped half.
      {"abcé", 4, "\"abc\"… (2 more bytes)"},
      {"a\nb", 2, "\"a\\n\"… (1 more bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteCut(c.in, c.max), c.want) << c.want;
  }
}

TEST(FormatSize, NamesTheLargestWholeUnit) {
  EXPECT_EQ(FormatSize(16 << 20), "16 MiB");
  EXPECT_EQ(FormatSize(64 << 10), "64 KiB");
  // 1049600 bytes are not a whole number of MiB but are exactly 1025 * 1024.
  EXPECT_EQ(FormatSize((1 << 20) + 1024), "1025 KiB");
  // Not a multiple of 1024, so the plain count is printed instead of a rounded one.
  EXPECT_EQ(FormatSize(3000), "3000 bytes");
  EXPECT_EQ(FormatSize(0), "0 bytes");
}

// A space, brackets, a quote or a leading tilde would be split, expanded or otherwise changed by
// the shell, so those words are quoted. The colon, slashes and dots of a plain address need
// nothing.
TEST(ShellWord, PlainWordsStayAndOthersAreQuoted) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"/home/u/.skeldrin/config.json", "/home/u/.skeldrin/config.json"},
      {"http://127.0.0.1:8825", "http://127.0.0.1:8825"},
      {"", "''"},
      {"/home/my home/config.json", "'/home/my home/config.json'"},
      {"http://[::1]:8825", "'http://[::1]:8825'"},
      {"it's", "'it'\\''s'"},
      {"~/x", "'~/x'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShellWord(c.in), c.want) << c.in;
}

// A value a flag parser would take for a flag goes with an equals sign.
TEST(ShellFlag, AValueThatBeginsWithADashIsJoined) {
  // The two decisions are independent: the dash picks the equals sign and the other characters
  // pick the quotes, so the four rows cover each combination.
  struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"/home/u/config.json", "--config /home/u/config.json"},
      {"--cfg/config.json", "--config=--cfg/config.json"},
      {"-my config", "--config='-my config'"},
      {"my config", "--config 'my config'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShellFlag("--config", c.value), c.want) << c.value;
}

// A printed command is its words, each quoted where the shell needs it, each flag's value as
// ShellFlag joins it; a shell reads the words back.
TEST(ShellCommand, QuotesEachWordAndJoinsEachFlag) {
  // Puts a leading dash, spaces, single quotes and glob characters into one value.
  const std::string config = "-my 'cfg' [x]*/config.json";
  const std::string url = "http://[::1]:8825";
  // The same text is passed as a flag's value and as a bare last word. The dash matters in the
  // first place alone, as a bare word has no flag to be joined to.
  const std::string printed =
      ShellCommand({"skeldrin", "serve", {"--config", config}, {"--url", url}, "--wait", config});
  EXPECT_EQ(printed,
            "skeldrin serve --config='-my '\\''cfg'\\'' [x]*/config.json' "
            "--url 'http://[::1]:8825' --wait '-my '\\''cfg'\\'' [x]*/config.json'");
  // The joined flag comes back as one word and the separate one as two.
  EXPECT_EQ(testsupport::process::ShellWords(printed),
            (std::vector<std::string>{"skeldrin", "serve", "--config=" + config, "--url", url,
                                      "--wait", config}));
}

// Over generated texts of the characters a shell treats specially: sh reads each word back as the
// text it was made of.
TEST(ShellWord, TheShellReadsBackWhatWasQuoted) {
  // A fixed seed gives the same texts on each run with the same standard library, so a failure can
  // be repeated.
  const uint64_t seed = 20261217;
  std::mt19937_64 rng(seed);
  // The last two bytes form é but are drawn separately, so texts may hold half a character;
  // quoting works on bytes and must keep them. NUL is left out because a command argument cannot
  // contain one.
  const std::string alphabet =
      std::string("aZ09 \t\n'\"\\$`!*?[]{}()<>|&;#~=%@+,.:/_-^") + "\xc3\xa9";
  std::vector<std::string> texts(400);
  std::string command = "skeldrin";
  for (auto& text : texts) {
    // Length 0 is included, so that empty words are tried among the others.
    text.resize(std::uniform_int_distribution<size_t>(0, 12)(rng));
    for (char& c : text)
      c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    // Joining all the words lets the usual passing run split a single command instead of 400.
    command += " " + ShellWord(text);
  }
  std::vector<std::string> want = {"skeldrin"};
  want.insert(want.end(), texts.begin(), texts.end());
  // All in one command; the smallest text read otherwise is looked for only when one is.
  if (testsupport::process::ShellWords(command) == want) return;
  // Shortest first, so the first mismatch found below is also the smallest to look at.
  std::ranges::sort(texts, {}, &std::string::size);
  for (const auto& text : texts) {
    const auto words = testsupport::process::ShellWords("skeldrin " + ShellWord(text));
    if (words == std::vector<std::string>{"skeldrin", text}) continue;
    FAIL() << "seed " << seed << ", smallest text sh reads otherwise: " << Quote(text) << " as "
           << ShellWord(text);
  }
  // Reached when the joined command was misread although each word reads back correctly alone.
  FAIL() << "seed " << seed << ": sh reads the words together otherwise than one by one";
}

TEST(FormatList, Brackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // Items are not quoted, so one that contains a space looks like two.
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
}

// Below one second a single unit is used, with a fraction where needed; from one second on, the
// form is hours, minutes and seconds. The last two rows are the ends of the 64-bit range, where
// the negative side reaches one nanosecond further.
TEST(FormatDuration, GoForms) {
  struct {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {250ms, "250ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h + 2min + 3s + 500ms, "1h2m3.5s"},
      {100h, "100h0m0s"},
      {-45s, "-45s"},
      {-1500ns, "-1.5\u00b5s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// A fraction may follow any unit's number, not just the last: "1h0.5m" adds half a minute, or 30
// s, to the hour. The last two rows show that the whole 64-bit range can be read.
TEST(ParseDuration, Accepts) {
  struct {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"45s", 45s},
      {"5m0s", 5min},
      {"1h2m3s", 1h + 2min + 3s},
      {"1.5h", 90min},
      {"500ms", 500ms},
      {"+2s", 2s},
      {"-1.5s", -1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"10us", 10us},
      {"10\u00b5s", 10us},
      {"3ns", 3ns},
      {"1h0.5m", 1h + 30s},
      {"0.000000001s", 1ns},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
      {"-2562047h47m16.854775808s", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The streamed message is evaluated on failure alone, so error() is not called on a successful
    // result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The messages quote the whole input, even when a single unit is at fault. The last two rows
// overflow in different places: the first while its digits are read, the second when 2562048 is
// checked against the 2562047 whole hours that fit.
TEST(ParseDuration, Rejects) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseDuration, RoundTripsFormat) {
  // The values cover plain nanoseconds, a fraction of a microsecond, several units together and a
  // negative: the last one is written as "-987.654321ms" and must lose nothing on the way back.
  for (Duration d :
       {Duration(1), Duration(1500), Duration(3h + 7min + 250ms), Duration(-987654321)}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, d);
  }
}

}  // namespace
}  // namespace skeldrin::base
