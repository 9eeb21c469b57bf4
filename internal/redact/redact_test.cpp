#include "internal/redact/redact.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace skeldrin::redact {
namespace {

const std::string kClassic =
    "ghp_" + std::string("abcdefghijklmnopqrstuvwxyz0123456789");  // 36 after prefix

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(RedactString, Rules) {
  const Case cases[] = {
      {"empty", "", ""},
      {"classic token after the word token", "token " + kClassic, "token [REDACTED]"},
      {"every classic prefix",
       "gho_0123456789abcdef ghu_0123456789abcdef ghs_0123456789abcdef ghr_0123456789abcdef",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"15 characters after the prefix stay", "ghp_0123456789abcde", "ghp_0123456789abcde"},
      {"16 characters after the prefix go", "ghp_0123456789abcdef", "[REDACTED]"},
      {"upper-case prefix is not a classic token", "GHP_0123456789abcdef", "GHP_0123456789abcdef"},
      {"prefix inside a word is not at a boundary", "xghp_0123456789abcdef",
       "xghp_0123456789abcdef"},
      {"fine-grained token", "pat github_pat_11ABCDEFG0123456789_abcdefghij end",
       "pat [REDACTED] end"},
      {"fine-grained too short", "github_pat_0123456789012345678",
       "github_pat_0123456789012345678"},
      {"bearer header in any case", "Authorization: BeArEr abcdefghij0123456789",
       "Authorization: BeArEr [REDACTED]"},
      {"bearer with 15 characters stays", "Bearer abcdefghij01234", "Bearer abcdefghij01234"},
      {"token then colon is not rule 4", "token: abcdefghij0123456789xyz",
       "token: abcdefghij0123456789xyz"},
      {"adminToken then colon is rule 5", "adminToken: s3cr3t", "adminToken: [REDACTED]"},
      {"JSON adminToken keeps key and quotes", R"({"adminToken":"abc123","x":1})",
       R"({"adminToken":"[REDACTED]","x":1})"},
      {"GH_TOKEN with short value and spaces", "GH_TOKEN = 'abc'", "GH_TOKEN = '[REDACTED]'"},
      {"env name case-insensitive", "github_token=xyz", "github_token=[REDACTED]"},
      {"prefixed name keeps its own rule", "SKELDRIN_GITHUB_TOKEN=abc def",
       "SKELDRIN_GITHUB_TOKEN=[REDACTED] def"},
      {"JIT config in environment listing", "ACTIONS_RUNNER_INPUT_JITCONFIG=eyJhbGciOi.x,rest",
       "ACTIONS_RUNNER_INPUT_JITCONFIG=[REDACTED],rest"},
      {"YAML value", "GITHUB_TOKEN: \"abc\"", "GITHUB_TOKEN: \"[REDACTED]\""},
      {"JWT keeps its signature",
       "jwt "
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0."
       "SflKxwRJSMeKKF2QT4fwpM",
       "jwt [REDACTED].SflKxwRJSMeKKF2QT4fwpM"},
      {"JWT payload under 40 stays", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkw",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkw"},
      {"plain text untouched", "slot mini-1 started", "slot mini-1 started"},
  };
  Redactor r("");
  for (const auto& c : cases) {
    EXPECT_EQ(r.String(c.in), c.want) << c.name;
  }
}

TEST(RedactString, HomeFolder) {
  const Case cases[] = {
      {"inside home", "/Users/alice/Library/Logs", "~/Library/Logs"},
      {"plain replacement, even as a prefix", "/Users/alice2/x", "~2/x"},
      {"several times", "a=/Users/alice b=/Users/alice/c", "a=~ b=~/c"},
      {"elsewhere untouched", "/tmp/x", "/tmp/x"},
  };
  Redactor alice("/Users/alice/");
  for (const auto& c : cases)
    EXPECT_EQ(alice.String(c.in), c.want) << c.name;

  EXPECT_EQ(Redactor("/").String("/tmp/x"), "/tmp/x");
  EXPECT_EQ(Redactor("").String("/tmp/x"), "/tmp/x");
}

TEST(RedactSecret, ReplacesEveryOccurrence) {
  EXPECT_EQ(Secret("a tok b tok", "tok"), "a [REDACTED] b [REDACTED]");
  EXPECT_EQ(Secret("nothing here", ""), "nothing here");
  EXPECT_EQ(Secret("nothing here", "zzz"), "nothing here");
  // The marker itself must not be rescanned.
  EXPECT_EQ(Secret("RED", "RED"), "[REDACTED]");
}

TEST(RedactReplaceAttr, ThroughTheLogger) {
  std::string line;
  base::Logger log([&](std::string_view l) { line = l; },
                   {base::Level::Info, Hook(std::make_shared<Redactor>())});
  base::Error err =
      base::Errorf("list runners: bad credentials for {}", "ghp_0123456789abcdef0123");
  log.Info("token " + kClassic,
           {{"err", err},
            {"count", 7},
            {"nested", base::Group{{"auth", "Bearer abcdefghij0123456789"}, {"n", 1}}}});
  EXPECT_NE(line.find(R"("msg":"token [REDACTED]")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("err":"list runners: bad credentials for [REDACTED]")"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("count":7)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("nested":{"auth":"Bearer [REDACTED]","n":1})"), std::string::npos) << line;
  EXPECT_EQ(line.find("ghp_"), std::string::npos) << line;
}

}  // namespace
}  // namespace skeldrin::redact
