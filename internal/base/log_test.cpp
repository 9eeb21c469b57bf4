/*
 * Compares the logger's output with exact text or parsed JSON, then exercises the rotating file
 * sink on real files. The formatting tests call Format with a fixed time and a zone set to UTC, so
 * a whole line can be matched. The hook tests collect the keys the hook is given, in order, and
 * look for its changes in the line. The threaded tests start jthreads in an inner block whose end
 * joins them, and count or parse what was written after that. The rotation tests read a log and
 * its ".1" file back together.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp/temp.h"

namespace skeldrin::base {
namespace {

using namespace std::chrono_literals;

// Half a second past a whole one, so the golden lines also show the fraction written as ".5",
// without trailing zeros.
const Time kT = Time::FromUnixNano(1714564800'500000000);  // 2024-05-01T12:00:00.5Z

// Called for its side effect: the options returned are the defaults, but the zone of the whole
// process becomes UTC, so that times end in "Z" wherever the test runs. The setting outlasts the
// test that made it.
Logger::Options UTCOptions() {
  setenv("TZ", "UTC", 1);
  tzset();
  return {};
}

TEST(Logger, GoldenLines) {
  Logger log(Logger::Sink([](std::string_view) {}), UTCOptions());
  // The less obvious cases: an empty group leaves no trace, a group with an empty key puts its
  // members in the record itself, the largest uint64_t keeps all its digits, a stray \xff becomes
  // U+FFFD, and a zero Time is the first day of year 1. The debug case is formatted although the
  // logger's level is info, because Format does not apply the threshold.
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

TEST(Logger, TextsAreQuotedAsTheJSONEncoderQuotesThem) {
  Logger log(Logger::Sink([](std::string_view) {}), UTCOptions());
  const std::string texts[] = {"",     " ~",     "a/b?c=1&d", "tab\there",   std::string("\x1f", 1),
                               "\x7f", "back\\", "\"q\"",     "caf\xc3\xa9", "\xc3"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // The JSON library is the reference here. It leaves valid UTF-8 unescaped and, with the
    // replace handler, turns the cut-off "\xc3" into U+FFFD instead of throwing.
    const std::string quoted =
        nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The text serves as message, key and value at once, so all three places are held to the same
    // quoting. An empty key on a plain value is still written, as "", unlike the empty key of a
    // group.
    const std::vector<Attr> attrs = {{t, t}};
    EXPECT_EQ(log.Format(kT, Level::Info, t, attrs),
              R"({"time":"2024-05-01T12:00:00.5Z","level":"INFO","msg":)" + quoted + "," + quoted +
                  ":" + quoted + "}\n");
  }
}

TEST(Logger, LinesToAPipeStayWholeShortAndLong) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  // The pipe has to be drained while the writers run. They send 40 long lines of at least 3 *
  // PIPE_BUF bytes, about 480 KB where PIPE_BUF is 4096, and would block once the pipe was full.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      all.append(buf, static_cast<size_t>(n));
  });
  {
    Logger log(fds[1], {});
    // Every tenth line is longer than the kernel keeps whole in a pipe.
    const std::string longText(3 * PIPE_BUF, 'x');
    // Declared after the logger and the long text, so it is destroyed first: the threads are
    // joined while what they refer to still exists.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i)
          log.Info("line", {{"t", t}, {"text", i % 10 == 0 ? longText : std::string("short")}});
      });
    }
  }
  ::close(fds[1]);
  // The reader's loop ends when read returns 0, which takes the closed write end above. It appends
  // to the buffer without a lock, so the buffer may be searched only after this join.
  reader.join();
  ::close(fds[0]);
  size_t lines = 0;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    ++lines;
    // With exceptions off, a line that does not parse gives a discarded value, which is not an
    // object, so a torn line fails the assertion below with its text shown.
    auto rec = nlohmann::json::parse(all.substr(start, end - start), nullptr, false);
    ASSERT_TRUE(rec.is_object()) << all.substr(start, 200);
  }
  EXPECT_EQ(lines, 400u);
}

TEST(Logger, ThresholdIsInfoByDefault) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, {});
  log.Debug("hidden");
  log.Info("shown");
  log.Warn("shown");
  log.Error("shown");
  // Four calls, three lines: the debug record is dropped before it reaches the sink.
  EXPECT_EQ(lines.size(), 3u);
  // This logger adds to the same vector, hence 4 below and not 1.
  Logger debug([&](std::string_view l) { lines.emplace_back(l); },
               {.level = Level::Debug, .replaceAttr = {}});
  debug.Debug("now shown");
  EXPECT_EQ(lines.size(), 4u);
  Logger::Discard().Error("nothing");  // must not crash
}

TEST(Logger, HookSeesEveryLeafWithItsGroups) {
  std::vector<std::string> seen;
  Logger::Options opts;
  // The path joins the group names to the key, so "secret" inside "h" inside "g" is recorded as
  // "g.h.secret".
  opts.replaceAttr = [&](std::span<const std::string> groups, Attr a) {
    std::string path;
    for (const auto& g : groups)
      path += g + ".";
    seen.push_back(path + a.key);
    // Replaces the string in "g" and the number in "g.h" alike: the hook may change a value's
    // type.
    if (a.key == "secret") a.value = "x";
    return a;
  };
  std::string line;
  Logger log([&](std::string_view l) { line = l; }, opts);
  log.With({{"component", "bonjour"}})
      .Info("m", {{"g", Group{{"secret", "s3"}, {"h", Group{{"secret", 1}}}}}});
  // The groups "g" and "h" are not in the list themselves, since the hook is given leaves. The
  // attribute from With comes after the message and before the record's own.
  EXPECT_EQ(seen, (std::vector<std::string>{"time", "level", "msg", "component", "g.secret",
                                            "g.h.secret"}));
  EXPECT_NE(line.find(R"("component":"bonjour","g":{"secret":"x","h":{"secret":"x"}})"),
            std::string::npos)
      << line;
}

// A record of the program's own words goes past the hook but for what is not marked its own.
TEST(Logger, HookPassesTheProgramsOwnWordsBy) {
  std::vector<std::string> seen;
  Logger::Options opts;
  opts.replaceAttr = [&](std::span<const std::string>, Attr a) {
    seen.push_back(a.key);
    a.value = "x";
    return a;
  };
  Logger log([](std::string_view) {}, opts);
  // The mark on "g" does not extend to its members: "in" is unmarked and still goes to the hook,
  // while "mine" goes past it.
  const Attr attrs[] = {{"outside", "o"}, {"mine", "m", true}, {"g", Group{{"in", "i"}}, true}};
  const std::string own = log.FormatOwn(Time{}, Level::Info, "m", attrs);
  EXPECT_EQ(seen, (std::vector<std::string>{"outside", "in"}));
  EXPECT_NE(own.find(R"("level":"INFO","msg":"m","outside":"x","mine":"m","g":{"in":"x"})"),
            std::string::npos)
      << own;
  // Emptied so that the second list holds the calls from Format alone.
  seen.clear();
  const std::string plain = log.Format(Time{}, Level::Info, "m", attrs);
  // Format sends the time, level and message through the hook as well, but "mine" is still left
  // out: the mark on an attribute counts in both methods.
  EXPECT_EQ(seen, (std::vector<std::string>{"time", "level", "msg", "outside", "in"}));
  EXPECT_NE(plain.find(R"("time":"x","level":"x","msg":"x","outside":"x","mine":"m")"),
            std::string::npos)
      << plain;
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  std::string all;
  // The sink appends to a plain string without a lock of its own, so the test relies on the logger
  // calling it for one record at a time.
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
  // Two records run together without a newline between them would show as "}{".
  EXPECT_EQ(all.find("}{"), std::string::npos);
}

// The lines of a file; none when it is missing.
std::vector<std::string> fileLines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

TEST(RotatingFileSink, EveryLineLandsOnceAndInOrderAcrossTheSwitch) {
  struct Case {
    std::string name;
    uint64_t maxBytes;
    int perWriter;
    bool allKept;  // one switch at most: nothing has been dropped yet
  };
  // A record here is about 60 bytes; three writers.
  const std::vector<Case> cases = {
      {"one switch", 8192, 60, true},
      {"many switches", 1024, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp("skeldrin-log");
    const std::filesystem::path path = tmp / "skeldrin.err.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Logger log(RotatingFileSink(path, fd, c.maxBytes), {});
    constexpr int writers = 3;
    {
      std::vector<std::jthread> threads;
      for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
          for (int i = 0; i < c.perWriter; ++i)
            log.Info("request", {{"w", w}, {"i", i}});
        });
      }
    }
    // Others' writes to the descriptor follow the switch too.
    ASSERT_EQ(::write(fd, "raw\n", 4), 4);
    ::close(fd);

    // The ".1" file holds the older lines, so it is read first and the current file's are added
    // after it, which keeps the order of writing.
    std::vector<std::string> lines = fileLines(path.string() + ".1");
    ASSERT_FALSE(lines.empty()) << "the log never rotated";
    EXPECT_LE(std::filesystem::file_size(path.string() + ".1"), c.maxBytes);
    // The 4 extra bytes are "raw\n", written straight to the descriptor and so not held to the
    // sink's limit.
    EXPECT_LE(std::filesystem::file_size(path), c.maxBytes + 4);
    const auto current = fileLines(path);
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.back(), "raw");
    // Leaves out the last line, "raw", which is not JSON and would make the parse below throw.
    lines.insert(lines.end(), current.begin(), current.end() - 1);

    // Per writer: its numbers in order, without a gap or a repeat, up to its last line. After
    // many switches a writer that finished early may have aged out of both files altogether.
    std::vector<std::vector<int>> seen(writers);
    for (const auto& l : lines) {
      auto j = nlohmann::json::parse(l);
      seen[j.at("w").get<int>()].push_back(j.at("i").get<int>());
    }
    for (int w = 0; w < writers; ++w) {
      SCOPED_TRACE(w);
      if (seen[w].empty() && !c.allKept) continue;
      ASSERT_FALSE(seen[w].empty());
      // Rotation drops the oldest lines first, so a writer with any line left must still have its
      // last one, such as 199 of 200, even when its first ones are gone.
      EXPECT_EQ(seen[w].back(), c.perWriter - 1);
      if (c.allKept) {
        EXPECT_EQ(seen[w].front(), 0);
      }
      for (size_t k = 1; k < seen[w].size(); ++k)
        ASSERT_EQ(seen[w][k], seen[w][k - 1] + 1) << "at " << k;
    }
  }
}

TEST(RotatingFileSink, AFullLogFromAnEarlierRunBeginsAnew) {
  testsupport::TempDir tmp("skeldrin-log");
  struct Case {
    std::string name;
    std::string content;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"under the size", std::string(99, 'x'), false},
      {"at the size", std::string(100, 'y'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = tmp / c.name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its size is looked at.
    std::ofstream(path) << c.content;
    RotateIfFull(path, 100);
    // The limit is inclusive: 99 bytes stay and 100 move. After a move nothing is left at the
    // path, as RotateIfFull does not create a new file.
    EXPECT_EQ(std::filesystem::exists(path), !c.moved);
    EXPECT_EQ(std::filesystem::exists(path.string() + ".1"), c.moved);
  }
}

}  // namespace
}  // namespace skeldrin::base
