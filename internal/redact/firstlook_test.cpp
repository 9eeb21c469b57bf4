// The one pass that tells a text holds nothing the rules look for, and the rules compiled on first
// need, held against what the rules themselves find.

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "internal/redact/held.h"
#include "internal/redact/shapes.h"
#include "internal/redact/view.h"
#include "tests/support/redact/cases.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact {
namespace {

using testing::property::Random;

// What a text is drawn from: the words and marks the rules look for, whole and cut, and what logs
// and documents put around them.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {"token",
                                             "password",
                                             "passwd",
                                             "passphrase",
                                             "secret",
                                             "api_key",
                                             "apikey",
                                             "access-key",
                                             "private key",
                                             "_pwd",
                                             "pwd",
                                             "jitconfig",
                                             "jit_config",
                                             "authorization",
                                             "cookie",
                                             "set-cookie",
                                             "bearer",
                                             "putty",
                                             "key",
                                             "auth",
                                             "ghp_",
                                             "gho_",
                                             "ghu_",
                                             "ghs_",
                                             "ghr_",
                                             "github_pat_",
                                             "eyJ",
                                             "eyI",
                                             "ACTIONS_RUNNER_INPUT_JITCONFIG",
                                             "PuTTY-User-Key-File-2: x",
                                             "-----BEGIN RSA PRIVATE KEY-----",
                                             "-----END RSA PRIVATE KEY-----",
                                             "://",
                                             "@",
                                             "https://"};
  return w;
}

const std::vector<std::string>& marks() {
  static const std::vector<std::string> m = {" ",
                                             ": ",
                                             ":",
                                             "=",
                                             "==",
                                             "=>",
                                             " is ",
                                             "(",
                                             "\"",
                                             "'",
                                             "`",
                                             "\n",
                                             "\r\n",
                                             "\t",
                                             "[",
                                             "{",
                                             "<",
                                             ">",
                                             "</",
                                             "|",
                                             ">-",
                                             "&pw ",
                                             "!!str ",
                                             "- name: ",
                                             "value: ",
                                             "set -gx ",
                                             "]=>\n",
                                             "string(9) \"",
                                             "\"\"\"",
                                             ";",
                                             "?",
                                             "&",
                                             ",",
                                             "-",
                                             "--",
                                             "**",
                                             "\\\n",
                                             "^\n",
                                             "> ",
                                             "##[debug]",
                                             "2024-05-01T10:00:00.1234567Z ",
                                             "\u00e9",
                                             "\u00a0",
                                             "\u2028",
                                             "\u201c",
                                             "\u00c2",
                                             "\x1b[32m",
                                             "\x1b[0m",
                                             "\x1b[01;31m\x1b[K",
                                             "\x1b]8;;http://u:p@h\x07",
                                             "\x9b",
                                             "1m",
                                             "%41",
                                             "%2541",
                                             "\\n",
                                             "\\u0041",
                                             "&amp;",
                                             "&#65;",
                                             "<![CDATA["};
  return m;
}

// One piece of a text: a word in any case, maybe cut at either end, a mark, or a run of a value's
// characters.
std::string piece(Random& r) {
  switch (r.Below(4)) {
    case 0:
    case 1: {
      std::string w = r.Pick(words());
      for (char& c : w)
        if (r.Chance(30)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (r.Chance(25)) w = w.substr(r.Below(w.size()));
      if (r.Chance(25)) w = w.substr(0, 1 + r.Below(w.size()));
      return w;
    }
    case 2:
      return r.Pick(marks());
    default:
      return r.From(testing::property::kAlnum, r.Between(1, 44));
  }
}

// Whatever the first look says a text cannot hold, the rules find nothing of in it nor in the
// views read from it without escapes: the text as written, without its terminal codes, and its
// structured pairs. An empty answer when the first look holds for text.
std::string firstLookMisses(const std::string& text) {
  const Shapes& rules = shapes();
  std::vector<Span> found;
  auto looked = [&](std::string_view t, const char* view) -> std::string {
    const Shapes::Chance chance = shapes().MayFind(t);
    if (!chance.plain) {
      rules.Find(t, found);
      if (auto pairs = rules.Structure(t); !pairs.empty()) {
        const View v = redact::pairs(std::move(pairs), t, nullptr);
        rules.Find(v.text, found);
      }
      if (!found.empty()) return std::string("a rule finds what the first look missed in ") + view;
    }
    const auto marked = seams(t, nullptr);
    if (!chance.seamed && marked) {
      rules.seamed.Find(marked->text, found);
      if (!found.empty()) return std::string("a token across seams was missed in ") + view;
    }
    if (!chance.encoded && marked) {
      rules.encoded.Find(marked->text, found);
      if (!found.empty()) return std::string("an encoded token across seams was missed in ") + view;
    }
    return {};
  };
  if (std::string miss = looked(text, "the text as written"); !miss.empty()) return miss;
  if (const auto codes = terminal(text); codes && !terminalStrings(text))
    return looked(codes->text, "the text without its terminal codes");
  return {};
}

// Over texts drawn from the words the rules look for, whole, cut and in any case, between the
// marks logs and documents write: the first look never says "nothing here" where a rule or a
// secret by its shape finds something. SKELDRIN_REDACT_SEED and SKELDRIN_REDACT_CASES draw others.
TEST(RedactFirstLook, NeverMissesWhatTheRulesFind) {
  const uint64_t seed = testing::property::seed();
  const size_t cases = testing::property::count(20000);
  Random r(seed);
  size_t looked = 0;  // texts in which the rules found something: the draw reaches them
  for (size_t i = 0; i < cases; ++i) {
    std::vector<std::string> pieces(r.Between(1, 12));
    for (std::string& p : pieces)
      p = piece(r);
    std::string secret = r.From(testing::property::kAlnum, r.Between(8, 20));
    if (r.Chance(30)) secret = r.Pick(words()) + secret;
    if (r.Chance(40)) pieces.insert(pieces.begin() + r.Below(pieces.size() + 1), secret);
    auto joined = [](const std::vector<std::string>& p) {
      std::string out;
      for (const std::string& s : p)
        out += s;
      return out;
    };
    std::vector<Span> any;
    shapes().Find(joined(pieces), any);
    if (!any.empty()) ++looked;
    if (firstLookMisses(joined(pieces)).empty()) continue;
    for (size_t k = 0; k < pieces.size();) {
      std::vector<std::string> fewer = pieces;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(k));
      if (!firstLookMisses(joined(fewer)).empty()) {
        pieces = std::move(fewer);
      } else {
        ++k;
      }
    }
    const std::string text = joined(pieces);
    FAIL() << "seed " << seed << ", text " << i << ": " << firstLookMisses(text)
           << "\n  held:  " << secret << "\n  input: " << ::testing::PrintToString(text);
  }
  EXPECT_GT(looked, cases / 20) << "the draw should reach the rules often";
}

// Many threads cleaning at once, as the daemon's do, each first to need some rule: every one
// finds what a single thread finds.
TEST(RedactFirstLook, RulesCompiledOnFirstNeedServeManyThreadsAtOnce) {
  std::vector<std::string> texts;
  for (const auto& c : testing::ruleCases())
    texts.push_back(c.in);
  auto spans = [](const Shapes& rules, const std::string& text) {
    std::vector<Span> out;
    rules.Find(text, out);
    if (auto pairs = rules.Structure(text); !pairs.empty())
      rules.Find(redact::pairs(std::move(pairs), text, nullptr).text, out);
    std::string flat;
    for (const Span& s : out)
      flat += std::to_string(s.begin) + "-" + std::to_string(s.end) + " ";
    return flat;
  };
  std::vector<std::string> want;
  for (const std::string& text : texts)
    want.push_back(spans(shapes(), text));

  const Shapes fresh;  // nothing compiled but its sets
  constexpr size_t kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread walks the texts from its own place, so that first needs fall on all.
      for (size_t k = 0; k < texts.size(); ++k) {
        const size_t i = (k + t * texts.size() / kThreads) % texts.size();
        got[t].push_back(std::to_string(i) + ": " + spans(fresh, texts[i]));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < texts.size(); ++k) {
      const size_t i = (k + t * texts.size() / kThreads) % texts.size();
      EXPECT_EQ(got[t][k], std::to_string(i) + ": " + want[i])
          << ::testing::PrintToString(texts[i]);
    }
  }
}

}  // namespace
}  // namespace skeldrin::redact
