#include "internal/base/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace skeldrin::base {
namespace {

using namespace std::chrono_literals;

const Time kT = Time::FromUnixNano(1714564800'500000000);  // 2024-05-01T12:00:00.5Z

Logger::Options UTCOptions() {
  setenv("TZ", "UTC", 1);
  tzset();
  return {};
}

TEST(Logger, GoldenLines) {
  Logger log(Logger::Sink([](std::string_view) {}), UTCOptions());
  struct {
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  } cases[] = {
      {Level::Info,
       "supervisor starting",
       {{"slots", 3}, {"poll_interval", 15s}},
       R"({"time":"2024-05-01T12:00:00.5Z","level":"INFO","msg":"supervisor starting","slots":3,"poll_interval":"15s"})"},
      {Level::Error,
       "delete runner",
       {{"err", Error("github DELETE /x: HTTP 500: boom")}, {"runner_id", int64_t{42}}},
       R"({"time":"2024-05-01T12:00:00.5Z","level":"ERROR","msg":"delete runner","err":"github DELETE /x: HTTP 500: boom","runner_id":42})"},
      {Level::Warn,
       "q\"uote\n",
       {{"ok", true}, {"ratio", 0.5}, {"big", uint64_t{18446744073709551615ULL}}},
       R"({"time":"2024-05-01T12:00:00.5Z","level":"WARN","msg":"q\"uote\n","ok":true,"ratio":0.5,"big":18446744073709551615})"},
      {Level::Debug,
       "g",
       {{"req", Group{{"method", "GET"}, {"inner", Group{{"n", 1}}}}},
        {"empty", Group{}},
        {"", Group{{"inline", 2}}}},
       R"({"time":"2024-05-01T12:00:00.5Z","level":"DEBUG","msg":"g","req":{"method":"GET","inner":{"n":1}},"inline":2})"},
      {Level::Info,
       "bad \xff utf8",
       {{"at", kT}, {"zero", Time()}},
       "{\"time\":\"2024-05-01T12:00:00.5Z\",\"level\":\"INFO\",\"msg\":\"bad \xef\xbf\xbd "
       "utf8\",\"at\":\"2024-05-01T12:00:00.5Z\",\"zero\":\"0001-01-01T00:00:00Z\"}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log.Format(kT, c.level, c.msg, c.attrs), c.want + "\n");
}

TEST(Logger, ThresholdIsInfoByDefault) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, {});
  log.Debug("hidden");
  log.Info("shown");
  log.Warn("shown");
  log.Error("shown");
  EXPECT_EQ(lines.size(), 3u);
  Logger debug([&](std::string_view l) { lines.emplace_back(l); },
               {.level = Level::Debug, .replaceAttr = {}});
  debug.Debug("now shown");
  EXPECT_EQ(lines.size(), 4u);
  Logger::Discard().Error("nothing");  // must not crash
}

TEST(Logger, HookSeesEveryLeafWithItsGroups) {
  std::vector<std::string> seen;
  Logger::Options opts;
  opts.replaceAttr = [&](std::span<const std::string> groups, Attr a) {
    std::string path;
    for (const auto& g : groups)
      path += g + ".";
    seen.push_back(path + a.key);
    if (a.key == "secret") a.value = "x";
    return a;
  };
  std::string line;
  Logger log([&](std::string_view l) { line = l; }, opts);
  log.With({{"component", "bonjour"}})
      .Info("m", {{"g", Group{{"secret", "s3"}, {"h", Group{{"secret", 1}}}}}});
  EXPECT_EQ(seen, (std::vector<std::string>{"time", "level", "msg", "component", "g.secret",
                                            "g.h.secret"}));
  EXPECT_NE(line.find(R"("component":"bonjour","g":{"secret":"x","h":{"secret":"x"}})"),
            std::string::npos)
      << line;
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  std::string all;
  Logger log([&](std::string_view l) { all += l; }, {});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          log.Info("line", {{"t", t}, {"i", i}});
      });
    }
  }
  size_t lines = 0;
  for (size_t pos = 0; (pos = all.find('\n', pos)) != std::string::npos; ++pos)
    ++lines;
  EXPECT_EQ(lines, 800u);
  EXPECT_EQ(all.find("}{"), std::string::npos);
}

}  // namespace
}  // namespace skeldrin::base
