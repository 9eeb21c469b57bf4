// The daemon's own ways of meeting a text: a log record through the hook, a runner's output one
// line at a time, and one redactor met for the first time by many threads at once, on every path.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/redact/redact.h"
#include "tests/support/redact/cases.h"
#include "tests/support/redact/leaks.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact {
namespace {

using testing::leaks::survivor;

// The secret a racing thread holds k-th in a round.
std::string raced(int round, int k) {
  return "held-secret-" + std::to_string(round) + "-" + std::to_string(k) + "-xyzzy";
}

// Starts count threads, each cleaning its texts with r (wrong(t) tells how many thread t got
// wrong), and one that holds 20 new secrets in r, all at once; how many texts were wrong.
int race(Redactor& r, int round, size_t count, const std::function<int(size_t)>& wrong) {
  std::atomic<bool> go{false};
  std::atomic<int> wrongs{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      wrongs += wrong(t);
    });
  }
  threads.emplace_back([&] {
    while (!go.load())
      std::this_thread::yield();
    for (int k = 0; k < 20; ++k)
      r.Hold(raced(round, k));
  });
  go = true;
  for (auto& t : threads)
    t.join();
  return wrongs.load();
}

// A log record is a JSON object: an attribute named for a secret is a member named for one, and
// its value must go as it would in any JSON text; a key is written as plainly as a value.
TEST(RedactPaths, LogRecordsThroughTheHook) {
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
    EXPECT_EQ(survivor(rec.secrets, line), "") << rec.name << "\n  line: " << line;
  }
}

// The daemon cleans a runner's output one line at a time: a held secret wrapped over two lines
// leaves its head at one line's end and its tail at the next one's start.
TEST(RedactPaths, HeldSecretWrappedOverLinesCleanedOneByOne) {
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
      const std::string left = survivor({secret}, out);
      ASSERT_EQ(left, "") << "seed " << seed << ", text " << i << "\n  secret: " << secret
                          << "\n  line:   " << line << "\n  output: " << out;
    }
  }
}

// Many threads clean their first texts with one new redactor, each rule met for the first time
// by several of them at once, while another thread holds new secrets.
TEST(RedactPaths, FirstTextsFromManyThreads) {
  const auto cases = testing::ruleCases();
  for (int round = 0; round < 3; ++round) {
    auto r = std::make_shared<Redactor>();
    const int wrong = race(*r, round, 6, [&](size_t t) {
      int n = 0;
      for (size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[(k + t * 37) % cases.size()];
        if (r->String(c.in) != c.want) ++n;
      }
      return n;
    });
    EXPECT_EQ(wrong, 0) << "round " << round;
    for (int k = 0; k < 20; ++k) {
      const std::string held = raced(round, k);
      EXPECT_EQ(r->String("x " + held + " y"), "x [REDACTED] y") << held;
    }
  }
}

// The daemon cleans a runner's output one line at a time: a held secret's tail opens a line
// behind an e-mail quote marker, its head ended the line before.
TEST(RedactPaths, HeldSecretsTailBehindAQuoteMarkerCleanedOneByOne) {
  const std::string& secret = testing::kHeldSecret;
  for (size_t cut : {8, 20, 35}) {
    Redactor daemon;
    daemon.Hold(secret);
    for (const std::string& line :
         {"> " + secret.substr(0, cut), "> " + secret.substr(cut) + " done"}) {
      const std::string out = daemon.String(line);
      EXPECT_EQ(survivor({secret.substr(0, cut), secret.substr(cut)}, out), "")
          << "cut " << cut << "\n  line:   " << line << "\n  output: " << out;
    }
  }
}
// Every path a held secret takes, met for the first time by many threads at once with one new
// redactor, while another thread holds more: each text comes out as one thread alone cleans it.
TEST(RedactPaths, FirstTextsOnEveryPathFromManyThreads) {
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
    const int wrong = race(*r, round, 8, [&](size_t t) {
      const size_t p = t % std::size(paths);
      int n = 0;
      for (size_t k = 0; k < cases.size(); ++k) {
        const size_t i = (k + t * 5) % cases.size();
        if (paths[p](r, cases[i].in) != want[p][i]) ++n;
      }
      return n;
    });
    EXPECT_EQ(wrong, 0) << "round " << round;
  }
}

}  // namespace
}  // namespace skeldrin::redact
