#include "tests/support/redact/floor.h"

#include <re2/re2.h>

#include <memory>
#include <utility>

namespace skeldrin::redact::testing {

namespace {

const std::string kToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
const std::string kWebToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0."
    "SflKxwRJSMeKKF2QT4fwpM";

}  // namespace

std::string fiveRules(const std::string& text) {
  // An assignment's value ends at its line: an empty "NAME=" takes nothing of the next. After a
  // colon, a value may stand on the next line, indented under the name, as YAML writes it.
  static const std::pair<std::unique_ptr<RE2>, std::string> rules[] = {
      {std::make_unique<RE2>(R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,})"), "[REDACTED]"},
      {std::make_unique<RE2>(R"(\bgithub_pat_[A-Za-z0-9_]{20,})"), "[REDACTED]"},
      {std::make_unique<RE2>(R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{40,})"), "[REDACTED]"},
      {std::make_unique<RE2>(R"((?i)\b(bearer|token)(\s+)[A-Za-z0-9._~+/=-]{16,})"),
       R"(\1\2[REDACTED])"},
      {std::make_unique<RE2>(
           R"((?i)\b(ACTIONS_RUNNER_INPUT_JITCONFIG|SKELDRIN_GITHUB_TOKEN|GITHUB_TOKEN|GH_TOKEN|adminToken))"
           R"((["']?[ \t]*=[ \t]*["']?|["']?[ \t]*:(?:[ \t]*\r?\n[ \t]+|[ \t]*)["']?)[^\s\x00-\x1f"',}]+)"),
       R"(\1\2[REDACTED])"},
  };
  std::string out = text;
  for (const auto& [re, rewrite] : rules)
    RE2::GlobalReplace(&out, *re, rewrite);
  return out;
}

std::vector<Row> floorRows() {
  return {
      {"empty", "an empty text", "", ""},
      {"none", "a text without a secret stays", "slot mini-1 started", "slot mini-1 started"},
      {"classic", "after the word token", "token " + kToken, "token [REDACTED]"},
      {"classic", "every prefix",
       "gho_0123456789abcdef ghu_0123456789abcdef ghs_0123456789abcdef ghr_0123456789abcdef",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"classic", "15 characters after the prefix stay", "ghp_0123456789abcde end",
       "ghp_0123456789abcde end"},
      {"classic", "16 characters after the prefix go", "ghp_0123456789abcdef end",
       "[REDACTED] end"},
      {"classic", "a prefix in upper case is none", "GHP_0123456789abcdef", "GHP_0123456789abcdef"},
      {"fine-grained", "20 characters after the prefix go",
       "pat github_pat_11ABCDEFG0123456789_ab end", "pat [REDACTED] end"},
      {"fine-grained", "19 stay", "github_pat_0123456789012345678 end",
       "github_pat_0123456789012345678 end"},
      {"web-token", "the signature stays", "jwt " + kWebToken,
       "jwt [REDACTED].SflKxwRJSMeKKF2QT4fwpM"},
      {"web-token", "a payload under 40 stays", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkw",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkw"},
      {"bearer", "a header keeps its name and the word",
       "Authorization: Bearer abcdefghij0123456789", "Authorization: Bearer [REDACTED]"},
      {"bearer", "in any case", "BeArEr abcdefghij012345", "BeArEr [REDACTED]"},
      {"bearer", "15 characters stay", "Bearer abcdefghij01234", "Bearer abcdefghij01234"},
      {"bearer", "the word token keeps its blanks", "TOKEN \t abcdefghij0123456789",
       "TOKEN \t [REDACTED]"},
      {"bearer", "token inside a longer name is no word", "my_token abcdefghij0123456789",
       "my_token abcdefghij0123456789"},
      {"name-value", "adminToken, a colon and a value", "adminToken: s3cr3t",
       "adminToken: [REDACTED]"},
      {"name-value", "a value of one word of letters is no prose",
       "adminToken: qwertyuiopasdfghjklz", "adminToken: [REDACTED]"},
      {"name-value", "no least length after a colon", "GH_TOKEN: hunter", "GH_TOKEN: [REDACTED]"},
      {"name-value", "JSON keeps the key and both quotes", R"({"adminToken": "abc123","x":1})",
       R"({"adminToken": "[REDACTED]","x":1})"},
      {"name-value", "blanks around the sign and a quote stay", "GH_TOKEN = 'abc'",
       "GH_TOKEN = '[REDACTED]'"},
      {"name-value", "any case", "github_token=xyz", "github_token=[REDACTED]"},
      {"name-value", "an environment line", "export GITHUB_TOKEN=abc",
       "export GITHUB_TOKEN=[REDACTED]"},
      {"name-value", "the longest name first", "SKELDRIN_GITHUB_TOKEN=abc def",
       "SKELDRIN_GITHUB_TOKEN=[REDACTED] def"},
      {"name-value", "a comma ends the value", "ACTIONS_RUNNER_INPUT_JITCONFIG=eyJhbGciOi.x,rest",
       "ACTIONS_RUNNER_INPUT_JITCONFIG=[REDACTED],rest"},
      {"name-value", "a YAML value", "GITHUB_TOKEN: \"abc\"", "GITHUB_TOKEN: \"[REDACTED]\""},
      {"name-value", "a marker stays a marker", "Bearer [REDACTED] and GH_TOKEN=[REDACTED]",
       "Bearer [REDACTED] and GH_TOKEN=[REDACTED]"},
      {"name-value", "one word after a secret's name is its value",
       "password: correcthorsebatterystaple", "password: [REDACTED]"},
      {"name-value", "unless it is a status", "password: changed", "password: changed"},
      {"home",
       "a path inside it",
       "/Users/alice/Library/Logs",
       "~/Library/Logs",
       {},
       "/Users/alice"},
      {"home",
       "a plain replacement, even as a prefix",
       "/Users/alice2/x",
       "~2/x",
       {},
       "/Users/alice"},
      {"home", "a home of / changes nothing", "/tmp/x", "/tmp/x", {}, "/"},
      {"held", "eight characters go", "x abcdefgh y", "x [REDACTED] y", {"abcdefgh"}},
      {"held", "seven stay", "x abcdefg y", "x abcdefg y", {"abcdefg"}},
      {"held",
       "a held token is one marker",
       "x ghp_0123456789abcdef y",
       "x [REDACTED] y",
       {"ghp_0123456789abcdef"}},
  };
}

std::string failures(const Program& clean, const std::vector<Row>& rows) {
  std::string out;
  for (const Row& row : rows) {
    const std::string got = clean(row.in, row.held, row.home);
    const std::string name = std::string(row.rule) + ": " + row.name;
    if (got != row.want)
      out += name + ": " + row.in + "\n  gave: " + got + "\n  want: " + row.want + "\n";
    if (fiveRules(got) != got) out += name + ": the five rules still find " + fiveRules(got) + "\n";
    if (fiveRules(row.want) != row.want) out += name + ": the row keeps what the five remove\n";
  }
  return out;
}

}  // namespace skeldrin::redact::testing
