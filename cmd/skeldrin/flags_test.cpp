/*
 * Checks FlagSet through its public methods: parsed values, refusals, help requests and the
 * printed flag list. Set defines one flag of each kind with its own output stream, and Parsed
 * describes the values expected afterwards, starting from the same defaults. The tables run each
 * argument list against a fresh Set and compare both the values or error and the text written to
 * the stream. The error texts are compared in full, so rewording a message in the parser means
 * changing the tables as well.
 */
#include "cmd/skeldrin/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>

namespace skeldrin::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One flag of every kind, as a subcommand would define them.
struct Set {
  // The order of the members matters: fs keeps a pointer to diag, and the initializers below it
  // call fs to define the flags.
  std::ostringstream diag;
  FlagSet fs{"demo", diag};
  std::string* url = fs.String("url", "http://127.0.0.1:8825", "base URL");
  bool* wait = fs.Switch("wait", "wait for it");
  int64_t* size = fs.Int("size", 0, "slots");
  base::Duration* timeout = fs.Duration("timeout", 30min, "give up after");
  std::vector<std::string>* target = fs.Strings("target", "owner/repo; repeatable");
};

// What a Set should hold after parsing. The defaults must equal those in Set, since a case states
// only what its arguments change and the rest is compared too.
struct Parsed {
  std::string url = "http://127.0.0.1:8825";
  bool wait = false;
  int64_t size = 0;
  base::Duration timeout = 30min;
  std::vector<std::string> target;
  std::vector<std::string> rest;
};

TEST(FlagSet, ParsesValues) {
  struct Case {
    std::vector<std::string> args;
    Parsed want;
  };
  // Builds an expectation by applying edit to the defaults.
  auto with = [](auto edit) {
    Parsed p;
    edit(p);
    return p;
  };
  // The integer cases cover each prefix: 0x1F is 16 + 15 = 31, 0o17 and 017 are 8 + 7 = 15, and
  // 0b101 is 4 + 1 = 5. Where a flag is repeated the last value wins, so "--wait" followed by
  // "--wait=F" ends at the default false.
  const std::vector<Case> cases = {
      {{}, Parsed{}},
      {{"-url", "a"}, with([](Parsed& p) { p.url = "a"; })},
      {{"--url", "a"}, with([](Parsed& p) { p.url = "a"; })},
      {{"--url=a=b"}, with([](Parsed& p) { p.url = "a=b"; })},
      {{"--url="}, with([](Parsed& p) { p.url = ""; })},
      // A value that begins with "--" is given after "=".
      {{"--url=--wait"}, with([](Parsed& p) { p.url = "--wait"; })},
      {{"--size", "-1"}, with([](Parsed& p) { p.size = -1; })},
      {{"--url", "a", "-url", "b"}, with([](Parsed& p) { p.url = "b"; })},
      {{"--wait"}, with([](Parsed& p) { p.wait = true; })},
      {{"-wait=1"}, with([](Parsed& p) { p.wait = true; })},
      {{"--wait=t"}, with([](Parsed& p) { p.wait = true; })},
      {{"--wait=TRUE"}, with([](Parsed& p) { p.wait = true; })},
      {{"--wait=True"}, with([](Parsed& p) { p.wait = true; })},
      {{"--wait", "--wait=F"}, Parsed{}},
      {{"--wait=false"}, Parsed{}},
      {{"--wait=0"}, Parsed{}},
      // A switch never takes the next argument.
      {{"--wait", "false"}, with([](Parsed& p) {
         // "false" is then the first argument that is not a flag, so parsing ends and it is left
         // over.
         p.wait = true;
         p.rest = {"false"};
       })},
      {{"--size", "12"}, with([](Parsed& p) { p.size = 12; })},
      {{"--size=-12"}, with([](Parsed& p) { p.size = -12; })},
      {{"--size", "+7"}, with([](Parsed& p) { p.size = 7; })},
      {{"--size", "0x1F"}, with([](Parsed& p) { p.size = 31; })},
      {{"--size", "0X1f"}, with([](Parsed& p) { p.size = 31; })},
      {{"--size", "0o17"}, with([](Parsed& p) { p.size = 15; })},
      {{"--size", "017"}, with([](Parsed& p) { p.size = 15; })},
      {{"--size", "0b101"}, with([](Parsed& p) { p.size = 5; })},
      {{"--size", "-0x10"}, with([](Parsed& p) { p.size = -16; })},
      {{"--size", "9223372036854775807"},
       with([](Parsed& p) { p.size = std::numeric_limits<int64_t>::max(); })},
      {{"--size", "-9223372036854775808"},
       with([](Parsed& p) { p.size = std::numeric_limits<int64_t>::min(); })},
      {{"--timeout", "1h30m"}, with([](Parsed& p) { p.timeout = 90min; })},
      {{"--timeout=1.5h"}, with([](Parsed& p) { p.timeout = 90min; })},
      {{"--timeout", "-5m"}, with([](Parsed& p) { p.timeout = -5min; })},
      {{"--timeout", "0"}, with([](Parsed& p) { p.timeout = 0s; })},
      {{"--timeout", "300ms"}, with([](Parsed& p) { p.timeout = 300ms; })},
      {{"--timeout", "2\u00b5s"}, with([](Parsed& p) { p.timeout = 2us; })},
      {{"--timeout", "2us"}, with([](Parsed& p) { p.timeout = 2us; })},
      {{"--target", "a/b", "-target=c/d", "--target", "a/b"}, with([](Parsed& p) {
         // The repeatable flag keeps every value in the order given, duplicates included.
         p.target = {"a/b", "c/d", "a/b"};
       })},
      // Parsing stops at the first argument that is not a flag...
      {{"extra", "--wait"}, with([](Parsed& p) {
         // The switch after "extra" is not parsed, so wait keeps its default.
         p.rest = {"extra", "--wait"};
       })},
      {{"--wait", "x", "--size", "3"}, with([](Parsed& p) {
         p.wait = true;
         p.rest = {"x", "--size", "3"};
       })},
      // ...at a lone "-", which stays...
      {{"--wait", "-", "--size", "3"}, with([](Parsed& p) {
         p.wait = true;
         p.rest = {"-", "--size", "3"};
       })},
      // ...and just after "--", which goes.
      {{"--wait", "--", "--size", "3"}, with([](Parsed& p) {
         p.wait = true;
         p.rest = {"--size", "3"};
       })},
  };
  for (const auto& c : cases) {
    // Names the failing argument list in the output, as all cases share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new Set for each case, because Parse does not put values back to their defaults.
    Set s;
    // Stops the test on a refusal and shows what the parser wrote, since the values below would
    // mean nothing.
    ASSERT_TRUE(s.fs.Parse(c.args)) << s.diag.str();
    EXPECT_EQ(*s.url, c.want.url);
    EXPECT_EQ(*s.wait, c.want.wait);
    EXPECT_EQ(*s.size, c.want.size);
    EXPECT_EQ(*s.timeout, c.want.timeout);
    EXPECT_EQ(*s.target, c.want.target);
    EXPECT_EQ(s.fs.Args(), c.want.rest);
    // A successful parse writes nothing to the output.
    EXPECT_EQ(s.diag.str(), "");
  }
}

// Each message names the flag with a single dash, however it was typed, because the parser strips
// the dashes before looking it up.
TEST(FlagSet, RefusesWithMessageAndFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The number cases separate two errors. "09" and "0b2" hold a digit their base lacks and are
  // parse errors, while 9223372036854775808 and -9223372036854775809 are well formed but one step
  // beyond the int64_t range.
  const std::vector<Case> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--wait", "-x=1"}, "flag provided but not defined: -x"},
      {{"--url"}, "flag needs an argument: -url"},
      {{"--size"}, "flag needs an argument: -size"},
      // The next flag is no value: "--config --force" would name a file "--force".
      {{"--url", "--wait"}, "flag needs an argument: -url (got the flag \"--wait\")"},
      {{"--target", "--", "a/b"}, "flag needs an argument: -target (got the flag \"--\")"},
      {{"--timeout", "--5m"}, "flag needs an argument: -timeout (got the flag \"--5m\")"},
      {{"--size", "12x"}, "invalid value \"12x\" for flag -size: parse error"},
      {{"--size", "0x"}, "invalid value \"0x\" for flag -size: parse error"},
      {{"--size", "09"}, "invalid value \"09\" for flag -size: parse error"},
      {{"--size", "0b2"}, "invalid value \"0b2\" for flag -size: parse error"},
      {{"--size", ""}, "invalid value \"\" for flag -size: parse error"},
      {{"--size", "1_000"}, "invalid value \"1_000\" for flag -size: parse error"},
      {{"--size", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -size: value out of range"},
      {{"--size=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -size: value out of range"},
      {{"--timeout", "5"},
       "invalid value \"5\" for flag -timeout: time: missing unit in duration \"5\""},
      {{"--timeout", "1d"},
       "invalid value \"1d\" for flag -timeout: time: unknown unit \"d\" in duration \"1d\""},
      {{"--wait=yes"}, "invalid boolean value \"yes\" for -wait: parse error"},
      {{"--wait="}, "invalid boolean value \"\" for -wait: parse error"},
      {{"---wait"}, "bad flag syntax: ---wait"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Set s;
    auto got = s.fs.Parse(c.args);
    // Must hold before error() is read below.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.message);
    // Callers tell help from a mistake by this check, so an ordinary refusal must not match.
    EXPECT_FALSE(base::Is(got.error(), ErrHelp));
    // The stream gets the same message as the error, followed by the start of the flag list.
    EXPECT_THAT(s.diag.str(), StartsWith(c.message + "\nUsage of demo:\n"));
  }
}

// The last list shows that help is also recognized after another flag and with a value attached.
TEST(FlagSet, HelpRequestPrintsOnlyTheFlagList) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"--wait", "--help=1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Set s;
    auto got = s.fs.Parse(args);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrHelp));
    // The output starts with the list itself: a help request has no message in front of it.
    EXPECT_THAT(s.diag.str(), StartsWith("Usage of demo:\n"));
  }
  // A set that defines -h itself gets the flag, not a help request.
  std::ostringstream diag;
  FlagSet fs("own", diag);
  // Defined flags are looked up before the built-in help names, so this one wins.
  bool* h = fs.Switch("h", "human-readable");
  ASSERT_TRUE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
}

// Compares the whole text, which fixes the indentation and the order: size comes first although
// Set defines url first. The zero default of size is left out, and 30min is shown as 30m0s.
TEST(FlagSet, FlagListShowsNameKindHelpAndNonEmptyDefaults) {
  Set s;
  s.fs.PrintUsage();
  EXPECT_EQ(s.diag.str(),
            "Usage of demo:\n"
            "  --size int\n"
            "    \tslots\n"
            "  --target string (repeatable)\n"
            "    \towner/repo; repeatable\n"
            "  --timeout duration\n"
            "    \tgive up after (default 30m0s)\n"
            "  --url string\n"
            "    \tbase URL (default \"http://127.0.0.1:8825\")\n"
            "  --wait (switch)\n"
            "    \twait for it\n");

  std::ostringstream diag;
  FlagSet fs("n", diag);
  // A negative default is not the empty value, so it is printed.
  fs.Int("count", -3, "how many");
  fs.String("name", "", "who");
  fs.PrintUsage();
  EXPECT_THAT(diag.str(), HasSubstr("how many (default -3)\n"));
  // The newline right after the help text shows that no default was added for the empty string.
  EXPECT_THAT(diag.str(), HasSubstr("\twho\n"));
}

}  // namespace
}  // namespace skeldrin::cmd
