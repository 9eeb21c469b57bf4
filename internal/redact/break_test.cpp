// Shapes the shared cases and generators do not draw: secrets that once survived, ordinary texts
// that once changed, and work that once grew with the square of the text.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/redact/redact.h"
#include "tests/support/redact/breaks.h"
#include "tests/support/redact/cases.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact {
namespace {

namespace breaks = testing::breaks;

void expectNoneSurvives(const std::vector<breaks::Case>& cases) {
  for (const auto& c : cases) {
    Redactor r;
    for (const std::string& secret : c.held)
      r.Hold(secret);
    const std::string out = r.String(c.text);
    EXPECT_EQ(breaks::survivor(c.secrets, out), "")
        << c.name << "\n  input:  " << c.text << "\n  output: " << out;
  }
}

const testing::Cleaner clean = [](const std::string& text, const std::vector<std::string>& held) {
  Redactor r;
  for (const std::string& secret : held)
    r.Hold(secret);
  return r.String(text);
};

TEST(RedactBreak, EncodedTokensWrappedOverLines) {
  expectNoneSurvives(breaks::wrappedEncodedTokens());
}

TEST(RedactBreak, EncodedTokensWrappedOverLinesGenerated) {
  const auto leak =
      breaks::gen::NoneSurvives(clean, breaks::gen::wrappedEncodedToken, testing::property::seed(),
                                testing::property::count(500));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(RedactBreak, KeysAndHeldSecretsInAnyCase) {
  expectNoneSurvives(breaks::anyCase());
}

TEST(RedactBreak, HeldSecretsUpperCasedGenerated) {
  const auto leak = breaks::gen::NoneSurvives(
      clean, breaks::gen::fullCaseHeld, testing::property::seed(), testing::property::count(500));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(RedactBreak, SeparatorsBeyondAscii) {
  expectNoneSurvives(breaks::separatorsBeyondAscii());
}

TEST(RedactBreak, InvisibleCharactersInside) {
  expectNoneSurvives(breaks::invisibleInside());
}

// The daemon reads the 8-bit controls as lone bytes too.
TEST(RedactBreak, EightBitTerminalStrings) {
  std::vector<breaks::Case> cases = breaks::eightBitStrings();
  for (auto c : breaks::eightBitStrings()) {
    for (const char* eight : {"\u009d", "\u009c"})
      for (size_t at; (at = c.text.find(eight)) != std::string::npos;)
        c.text.replace(at, 2, 1, eight[1]);
    cases.push_back(c);
  }
  expectNoneSurvives(cases);
}

TEST(RedactBreak, InvisibleCharactersInsideGenerated) {
  const auto leak =
      breaks::gen::NoneSurvives(clean, breaks::gen::invisibleInside, testing::property::seed(),
                                testing::property::count(500));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(RedactBreak, StructuredDocuments) {
  expectNoneSurvives(breaks::structured());
  const auto leak = breaks::gen::NoneSurvives(
      clean, breaks::gen::structuredForm, testing::property::seed(), testing::property::count(500));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(RedactBreak, OrdinaryTextsStay) {
  const Redactor r;
  for (const auto& [name, text] : breaks::ordinaryTexts())
    EXPECT_EQ(r.String(text), text) << name;
}

// A log record is a JSON object: an attribute named for a secret is a member named for one, and
// its value must go as it would in any JSON text; a key is written as plainly as a value.
TEST(RedactBreak, LogRecordsThroughTheHook) {
  const std::string value = "v4lue-S3cret-99xq";
  auto r = std::make_shared<Redactor>();
  r->Hold(testing::kHeldSecret);
  struct Record {
    const char* name;
    std::vector<base::Attr> attrs;
    std::vector<std::string> secrets;
  };
  const Record records[] = {
      {"a member named for a token", {{"token", value}}, {value}},
      {"a member named for a password", {{"password", value}}, {value}},
      {"a member named for a secret holding a number",
       {{"client_secret", int64_t{12345678901234}}},
       {"12345678901234"}},
      {"a group's member", {{"request", base::Group{{"adminToken", value}, {"n", 1}}}}, {value}},
      {"a held secret as a key", {{testing::kHeldSecret, 1}}, {testing::kHeldSecret}},
      {"a token as a key", {{testing::kClassicToken, "x"}}, {testing::kClassicToken}},
      {"a link's password in a key",
       {{"https://alice:" + value + "@git.example.com/x", "cloned"}},
       {value}},
  };
  for (const auto& rec : records) {
    std::string line;
    base::Logger log([&](std::string_view l) { line = l; }, {base::Level::Info, Hook(r)});
    log.Log(base::Level::Info, "request", rec.attrs);
    EXPECT_EQ(breaks::survivor(rec.secrets, line), "") << rec.name << "\n  line: " << line;
  }
}

// The daemon cleans a runner's output one line at a time: a held secret wrapped over two lines
// leaves its head at one line's end and its tail at the next one's start.
TEST(RedactBreak, HeldSecretWrappedOverLinesCleanedOneByOne) {
  const uint64_t seed = testing::property::seed();
  testing::property::Random r(seed);
  for (size_t i = 0; i < testing::property::count(500); ++i) {
    const std::string secret =
        r.From(std::string(testing::property::kAlnum) + "-_.~+/=", r.Between(16, 48));
    const size_t cut = r.Between(8, secret.size() - 8);
    const std::string lines[] = {
        r.Pick(std::vector<std::string>{"", "login ", "echo "}) + secret.substr(0, cut),
        secret.substr(cut) + r.Pick(std::vector<std::string>{"", " failed", ": 401", "\" done"})};
    Redactor daemon;
    daemon.Hold(secret);
    for (const std::string& line : lines) {
      const std::string out = daemon.String(line);
      const std::string left = breaks::survivor({secret}, out);
      ASSERT_EQ(left, "") << "seed " << seed << ", text " << i << "\n  secret: " << secret
                          << "\n  line:   " << line << "\n  output: " << out;
    }
  }
}

TEST(RedactBreak, HeadsBeforeASeamsRest) {
  expectNoneSurvives(breaks::headsBeforeASeamsRest());
}

// A linear cleaner takes milliseconds here; one that rescans the rest of the line for each
// opener takes hours, and the test runner's timeout ends it.
TEST(RedactBreak, UnclosedTerminalStringsStayLinear) {
  Redactor r;
  r.Hold(testing::kHeldSecret);
  const std::vector<std::string> held = {testing::kHeldSecret};
  for (const auto& [name, text] : breaks::unclosedTerminalStrings(512 * 1024)) {
    EXPECT_EQ(r.String(text), text) << name;
    EXPECT_EQ(r.HeldSecrets(text), text) << name;
    EXPECT_EQ(Secrets(text, held), text) << name;
  }
}

// Many threads clean their first texts with one new redactor, each rule met for the first time
// by several of them at once, while another thread holds new secrets.
TEST(RedactBreak, FirstTextsFromManyThreads) {
  const auto cases = testing::ruleCases();
  for (int round = 0; round < 3; ++round) {
    auto r = std::make_shared<Redactor>();
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load())
          std::this_thread::yield();
        for (size_t k = 0; k < cases.size(); ++k) {
          const auto& c = cases[(k + static_cast<size_t>(t) * 37) % cases.size()];
          if (r->String(c.in) != c.want) ++wrong;
        }
      });
    }
    threads.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      for (int k = 0; k < 20; ++k)
        r->Hold("held-secret-" + std::to_string(round) + "-" + std::to_string(k) + "-xyzzy");
    });
    go = true;
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(wrong.load(), 0) << "round " << round;
    for (int k = 0; k < 20; ++k) {
      const std::string held =
          "held-secret-" + std::to_string(round) + "-" + std::to_string(k) + "-xyzzy";
      EXPECT_EQ(r->String("x " + held + " y"), "x [REDACTED] y") << held;
    }
  }
}

}  // namespace
}  // namespace skeldrin::redact
