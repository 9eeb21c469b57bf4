#include "internal/redact/redact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/redact/cases.h"
#include "tests/support/redact/held.h"
#include "tests/support/redact/property.h"
#include "tests/support/redact/rules.h"
#include "tests/support/redact/suite.h"

namespace skeldrin::redact {
namespace {

using testing::kClassicToken;

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// The daemon as a program of the shared tables.
std::string daemon(const std::string& text, const std::vector<std::string>& held,
                   const std::string& home) {
  Redactor r(home);
  for (const std::string& secret : held)
    r.Hold(secret);
  return r.String(text);
}

std::string heldSecrets(const std::string& text, const std::vector<std::string>& held) {
  Redactor r;
  for (const std::string& secret : held)
    r.Hold(secret);
  return r.HeldSecrets(text);
}

std::string same(const std::string& text) {
  return text;
}

using testing::RedactTables;

// The daemon to the shared fixture: String, and for a text whose secrets it holds, HeldSecrets and
// Secrets too.
const testing::Cleaners kDaemon = {
    "Daemon",
    false,
    daemon,
    {
        {"String", same,
         [](const std::string& text, const std::vector<std::string>& held) {
           return daemon(text, held, "");
         }},
        {"HeldSecrets", same, heldSecrets, true},
        {"Secrets", same,
         [](const std::string& text, const std::vector<std::string>& held) {
           return Secrets(text, held);
         },
         true},
    },
    500,
};

INSTANTIATE_TEST_SUITE_P(Daemon, RedactTables, ::testing::Values(kDaemon),
                         [](const auto& info) { return std::string(info.param.name); });

// Every rule is a row, and every row a rule: each removes what its row says, and takes nothing
// of what its row keeps.
TEST(RedactRules, EveryRuleIsARow) {
  const Redactor r;
  std::vector<std::string> rows;
  for (const testing::RuleRow& row : testing::ruleRows()) {
    rows.push_back(row.rule);
    auto took = [&](const std::string& text) {
      for (const Redactor::Removal& removal : r.Removed(text))
        if (removal.rule == row.rule) return true;
      return false;
    };
    for (const std::string& text : row.removes)
      EXPECT_TRUE(took(text)) << row.rule << " removes nothing of: " << text;
    for (const std::string& text : row.keeps)
      EXPECT_FALSE(took(text)) << row.rule << " removes something of: " << text;
  }
  std::vector<std::string> ids = Redactor::RuleIds();
  std::sort(ids.begin(), ids.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, ids);
}

// A long text (a whole log) is read rule by rule from the lines where a rule's words stand:
// each row's text, at a line's start or after a blank, loses the same between a few lines no
// rule looks at as deep in a long log of them.
TEST(RedactRules, EveryRowFindsTheSameDeepInALongLog) {
  const Redactor r;
  const std::string line =
      "2026-12-18T07:00:00.0000000Z [12/400] Building CXX object src/app.dir/main.cpp.o\n";
  std::string few;
  for (int i = 0; i < 2; ++i)
    few += line;
  std::string many;
  while (many.size() < 8192)
    many += line;
  auto sorted = [](std::vector<Redactor::Removal> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      return std::tie(a.rule, a.text) < std::tie(b.rule, b.text);
    });
    return v;
  };
  for (const testing::RuleRow& row : testing::ruleRows()) {
    for (const std::string& text : row.removes) {
      for (const char* before : {"", " "}) {
        const std::string in = before + text + "\n";
        EXPECT_EQ(sorted(r.Removed(many + in + many)), sorted(r.Removed(few + in + few)))
            << row.rule << ": " << text;
      }
    }
  }
}

TEST(RedactRules, ATestAsksWhichRuleRemovedAText) {
  Redactor r;
  r.Hold("s3cr3t-held-value");
  using R = Redactor::Removal;
  EXPECT_EQ(r.Removed("x s3cr3t-held-value GH_TOKEN: hunter"),
            (std::vector<R>{{"held", "s3cr3t-held-value"},
                            {"floor.name-value", "hunter"},
                            {"name.label", "hunter"}}));
  EXPECT_EQ(r.Removed("nothing here"), std::vector<R>{});
}

// The 8-bit CSI as a lone byte, which a text the app holds cannot carry; a byte of a character
// is none.
TEST(RedactString, EightBitControlSequence) {
  Redactor r;
  EXPECT_EQ(r.String("\x9b"
                     "1m" +
                     kClassicToken),
            "\x9b"
            "1m[REDACTED]");
  EXPECT_EQ(r.String("ghp_abcdefghij\x9b"
                     "0mklmnopqrstuvwxyz0123456789"),
            "[REDACTED]\x9b"
            "0m[REDACTED]");
  EXPECT_EQ(r.String("\u201bghp_abcdefghij end"), "\u201bghp_abcdefghij end");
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

// A held secret goes however it is written around or inside; the rest stays as the rules leave it.
TEST(RedactHeld, HeldSecretsGoWhereverTheyStand) {
  const std::string held = "s3cr3t-held-value";
  Redactor r("/home/alice");
  r.Hold(held);
  r.Hold(held);
  r.Hold("short");
  const Case cases[] = {
      {"glued to a word", "tok" + held + "x", "tok[REDACTED]x"},
      {"after an encoded sign", "key%3D" + held, "key%3D[REDACTED]"},
      {"percent-encoded inside", "s3cr3t%2Dheld-value end", "[REDACTED] end"},
      {"JSON-escaped inside", R"({"m":"s3cr3t\u002dheld-value"})", R"({"m":"[REDACTED]"})"},
      {"each occurrence", held + "," + held, "[REDACTED],[REDACTED]"},
      {"with the rules and the home folder", "/home/alice/x " + held + " GH_TOKEN=abc",
       "~/x [REDACTED] GH_TOKEN=[REDACTED]"},
      {"a value shorter than eight characters is no secret", "short stories", "short stories"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.String(c.in), c.want) << c.name;

  // Held secrets alone: paths and shapes stay as written.
  EXPECT_EQ(r.HeldSecrets("/home/alice/x tok" + held + " GH_TOKEN=abc"),
            "/home/alice/x tok[REDACTED] GH_TOKEN=abc");
  EXPECT_EQ(r.HeldSecrets("s3cr3t%2Dheld-value"), "[REDACTED]");
  // Another redactor holds nothing of this one's.
  EXPECT_EQ(Redactor().String("tok" + held), "tok" + held);
}

// A run of alike escapes is read as one stretch, yet a secret inside it takes only the escapes
// that write it, and the ones around it stay.
TEST(RedactHeld, ASecretInARunOfEscapesTakesOnlyItsOwn) {
  const Case cases[] = {
      {"percent, run longer on both sides", "%40%41%42%43%44%45%46%47%48%49%4A%4B",
       "%40[REDACTED]%4B"},
      {"percent, then a blank", "xx%41%42%43%44%45%46%47%48%49%4A%4B%4C yy",
       "xx[REDACTED]%4B%4C yy"},
      {"unicode escapes",
       "\\u0041\\u0042\\u0043\\u0044\\u0045\\u0046\\u0047\\u0048\\u0049\\u004a\\u004b",
       "[REDACTED]\\u004b"},
      {"character references", "&#65;&#66;&#67;&#68;&#69;&#70;&#71;&#72;&#73;&#74;&#75;",
       "[REDACTED]&#75;"},
      {"escaped twice", "%2541%2542%2543%2544%2545%2546%2547%2548%2549%254A%254B",
       "[REDACTED]%254B"},
      {"a token between runs of backslashes",
       "x\\\\\\\\ghp_abcdefghijklmnopqrstuvwxyz0123456789\\\\\\\\", "x\\\\\\\\[REDACTED]\\\\\\\\"},
  };
  Redactor r;
  r.Hold("ABCDEFGHIJ");
  for (const auto& c : cases)
    EXPECT_EQ(r.String(c.in), c.want) << c.name;
}

// Over generated texts: a held secret split over a tool's prefixed lines, with invisible things
// between its characters, base64-encoded at any alignment or escaped, loses every run of 8
// characters. SKELDRIN_REDACT_SEED and SKELDRIN_REDACT_CASES draw others.
TEST(RedactHeld, NoRunOfAHeldSecretSurvives) {
  const uint64_t seed = testing::property::seed();
  const auto leak = testing::HeldSecretsGo(daemon, seed, testing::property::count(2000));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

// Over generated texts: a secret of any kind, however it is wrapped, loses every run of 8
// characters, and ordinary texts stay as they are. SKELDRIN_REDACT_SEED and
// SKELDRIN_REDACT_CASES draw others.
TEST(RedactProperty, GeneratedTexts) {
  const Redactor shared;
  const testing::Cleaner clean = [&](const std::string& text,
                                     const std::vector<std::string>& held) {
    if (held.empty()) return shared.String(text);
    Redactor r;
    for (const std::string& secret : held)
      r.Hold(secret);
    return r.String(text);
  };
  const uint64_t seed = testing::property::seed();
  const size_t cases = testing::property::count(2000);
  const auto leak = testing::NoSecretSurvives(clean, seed, cases);
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
  const auto changed = testing::OrdinaryTextsStay(clean, seed, cases);
  EXPECT_FALSE(changed.has_value()) << changed.value_or("");

  // The properties tell a redactor that misses or overreaches, with the smallest text.
  const auto missed = testing::NoSecretSurvives(
      [](const std::string& text, const std::vector<std::string>&) { return text; }, seed, 1);
  ASSERT_TRUE(missed.has_value());
  EXPECT_NE(missed->find("seed " + std::to_string(seed)), std::string::npos) << *missed;
  const auto overreached = testing::OrdinaryTextsStay(
      [](const std::string& text, const std::vector<std::string>&) { return text + "x"; }, seed, 1);
  ASSERT_TRUE(overreached.has_value());
  EXPECT_EQ(overreached->find('\n', overreached->find("input:  ")),
            overreached->find("\n  output: "))
      << "one line is enough to fail: " << *overreached;
}

TEST(RedactSecretName, NamesThatHoldASecret) {
  Redactor r;
  for (const char* name :
       {"token", "adminToken", "GITHUB_TOKEN", "access_token", "client_secret", "password",
        "Authorization", "encoded_jit_config", "Cookie", "api_key", "x-api-key", "apiKey"})
    EXPECT_TRUE(r.SecretName(name)) << name;
  for (const char* name : {"token_type", "tokens", "tokenSource", "host", "pool", "", "secrets"})
    EXPECT_FALSE(r.SecretName(name)) << name;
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
  log.Info("token " + kClassicToken,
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
