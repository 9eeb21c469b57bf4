// Shapes neither the shared cases nor the first breaks draw: heads a cut leaves before an
// unfinished code, structure read through escapes and wraps, a quoted line cleaned on its own,
// references that must stay, and links that make the work grow with the square of a line. The
// tests named StillOpen hold shapes left open, and fail once one holds: a web token's head cut
// short (a short token-shaped text stays by the shared cases), a link's password wrapped, tokens in
// upper case and names in full-width letters.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/redact/redact.h"
#include "tests/support/redact/breaks.h"
#include "tests/support/redact/breaks2.h"
#include "tests/support/redact/cases.h"
#include "tests/support/redact/open.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::break2_test {
namespace {

namespace breaks = testing::breaks;
namespace breaks2 = testing::breaks2;

// Each case through every path a held secret takes: String, and for held secrets HeldSecrets
// and Secrets too.
void expectNoneSurvives(const std::vector<breaks::Case>& cases) {
  for (const auto& c : cases) {
    Redactor r;
    for (const std::string& secret : c.held)
      r.Hold(secret);
    const std::string out = r.String(c.text);
    EXPECT_EQ(breaks::survivor(c.secrets, out), "")
        << c.name << "\n  input:  " << c.text << "\n  output: " << out;
    bool held = false;
    for (const std::string& secret : c.secrets)
      for (const std::string& h : c.held)
        held = held || h.starts_with(secret) || h == secret;
    if (!held) continue;
    const std::string heldOut = r.HeldSecrets(c.text);
    EXPECT_EQ(breaks::survivor(c.secrets, heldOut), "")
        << c.name << " (HeldSecrets)\n  input:  " << c.text << "\n  output: " << heldOut;
    const std::string secretsOut = Secrets(c.text, c.held);
    EXPECT_EQ(breaks::survivor(c.secrets, secretsOut), "")
        << c.name << " (Secrets)\n  input:  " << c.text << "\n  output: " << secretsOut;
  }
}

const testing::Cleaner clean = [](const std::string& text, const std::vector<std::string>& held) {
  Redactor r;
  for (const std::string& secret : held)
    r.Hold(secret);
  return r.String(text);
};

TEST(RedactBreak2, HeadsBeforeAnUnfinishedCode) {
  expectNoneSurvives(breaks2::headsBeforeAnUnfinishedCode());
}

TEST(RedactBreak2, HeadsBeforeAnUnfinishedCodeStillOpen) {
  testing::ExpectStillOpen(breaks2::headsBeforeAnUnfinishedCode(true), clean);
}

TEST(RedactBreak2, HeadsBeforeAnUnfinishedCodeGeneratedStillOpen) {
  const auto leak =
      breaks::gen::NoneSurvives(clean, breaks2::gen::headBeforeAnUnfinishedCode,
                                testing::property::seed(), testing::property::count(500));
  EXPECT_TRUE(leak.has_value()) << "every head holds now: move the generator to those that hold";
}

TEST(RedactBreak2, EncodedHeadsAtTheEndStillOpen) {
  testing::ExpectStillOpen(breaks2::encodedHeadsAtTheEnd(), clean);
}

TEST(RedactBreak2, StructureThroughEscapesAndWraps) {
  expectNoneSurvives(breaks2::structureThroughEscapesAndWraps());
}

TEST(RedactBreak2, LinksWrappedStillOpen) {
  testing::ExpectStillOpen(breaks2::linksWrapped(), clean);
}

TEST(RedactBreak2, StructureThroughEscapesAndWrapsGenerated) {
  const auto leak =
      breaks::gen::NoneSurvives(clean, breaks2::gen::structureThroughEscapesAndWraps,
                                testing::property::seed(), testing::property::count(500));
  EXPECT_FALSE(leak.has_value()) << leak.value_or("");
}

TEST(RedactBreak2, ValuesBehindAStamp) {
  expectNoneSurvives(breaks2::valuesBehindAStamp());
}

TEST(RedactBreak2, LettersBeyondTheFirstRulesStillOpen) {
  testing::ExpectStillOpen(breaks2::lettersBeyondTheFirstRules(), clean);
}

TEST(RedactBreak2, OrdinaryTextsStay) {
  const Redactor r;
  for (const auto& [name, text] : breaks2::ordinaryTexts())
    EXPECT_EQ(r.String(text), text) << name;
}

// The daemon cleans a runner's output one line at a time: a held secret's tail opens a line
// behind an e-mail quote marker, its head ended the line before.
TEST(RedactBreak2, HeldSecretsTailBehindAQuoteMarkerCleanedOneByOne) {
  const std::string& secret = testing::kHeldSecret;
  for (size_t cut : {8, 20, 35}) {
    Redactor daemon;
    daemon.Hold(secret);
    for (const std::string& line :
         {"> " + secret.substr(0, cut), "> " + secret.substr(cut) + " done"}) {
      const std::string out = daemon.String(line);
      EXPECT_EQ(breaks::survivor({secret.substr(0, cut), secret.substr(cut)}, out), "")
          << "cut " << cut << "\n  line:   " << line << "\n  output: " << out;
    }
  }
}

// A linear cleaner takes seconds on these lines; one that scans the rest of the line from each
// opener takes far longer than the test runner's timeout, which ends it.
TEST(RedactBreak2, LinksNeverClosedStayLinear) {
  const Redactor r;
  for (const auto& [name, text] : breaks2::linksNeverClosed(32 * 1024 * 1024))
    EXPECT_EQ(r.String(text), text) << name;
}

// Documents whose every line names a secret keep none of theirs; how their cost grows with their
// size is the benchmark's ("documents").
TEST(RedactBreak2, RepeatedStructuresKeepNoSecret) {
  const Redactor r;
  for (const auto& c : breaks2::repeatedStructures(64 * 1024))
    EXPECT_EQ(breaks::survivor(c.secrets, r.String(c.text)), "") << c.name;
}

// Every path a held secret takes, met for the first time by many threads at once with one new
// redactor, while another thread holds more: each text comes out as one thread alone cleans it.
TEST(RedactBreak2, FirstTextsOnEveryPathFromManyThreads) {
  const auto cases = testing::heldCases();
  using Path = std::function<std::string(const std::shared_ptr<Redactor>&, const std::string&)>;
  const Path paths[] = {
      [](const auto& r, const std::string& text) { return r->String(text); },
      [](const auto& r, const std::string& text) { return r->HeldSecrets(text); },
      [](const auto&, const std::string& text) { return Secrets(text, testing::kHeldSecrets); },
      [](const auto& r, const std::string& text) {
        std::string line;
        base::Logger log([&](std::string_view l) { line = l; }, {base::Level::Info, Hook(r)});
        log.Log(base::Level::Info, "line", {{"text", text}});
        return line.substr(line.find("\"msg\""));
      },
  };
  auto fresh = [] {
    auto r = std::make_shared<Redactor>();
    for (const std::string& secret : testing::kHeldSecrets)
      r->Hold(secret);
    return r;
  };
  std::vector<std::vector<std::string>> want(std::size(paths));
  for (size_t p = 0; p < std::size(paths); ++p)
    for (const auto& c : cases)
      want[p].push_back(paths[p](fresh(), c.in));
  for (int round = 0; round < 3; ++round) {
    auto r = fresh();
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        const size_t p = t % std::size(paths);
        while (!go.load())
          std::this_thread::yield();
        for (size_t k = 0; k < cases.size(); ++k) {
          const size_t i = (k + t * 5) % cases.size();
          if (paths[p](r, cases[i].in) != want[p][i]) ++wrong;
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
  }
}

}  // namespace
}  // namespace skeldrin::redact::break2_test
