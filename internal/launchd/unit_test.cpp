/*
 * Tests the systemd unit text from RenderUnit and its counterpart ExecStart, which parses the
 * command line back into words. Fixed cases pin the whole text, the quoting and the refusal
 * messages; generated paths then go through both functions and must come back unchanged. As both
 * could share one wrong idea of systemd's syntax, the last test hands a rendered unit to
 * systemd-analyze where that is installed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/launchd/launchd.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::launchd {
namespace {

namespace fs = std::filesystem;

// Returns the first line that begins with prefix, without its line break. With no match the result
// is empty, so a missing line shows up as a plain mismatch in the comparison.
std::string lineStarting(const std::string& text, std::string_view prefix) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line break ends at the text's end; at then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.starts_with(prefix)) return line;
    at = end + 1;
  }
  return "";
}

TEST(RenderUnit, MatchesGoldenFile) {
  auto text = RenderUnit("/usr/local/bin/skeldrin", "/home/dev/.skeldrin/config.json");
  ASSERT_TRUE(text) << text.error();
  auto golden = base::ReadFile(fs::path(LAUNCHD_TESTDATA) / "com.skeldrin.daemon.service",
                               base::FileBytes(64 << 20));
  ASSERT_TRUE(golden) << golden.error();
  // The comparison is byte for byte, so a change to any directive RenderUnit writes needs the same
  // change in the golden file.
  EXPECT_EQ(*text, *golden);
}

TEST(RenderUnit, QuotesAndEscapesValuesForSystemd) {
  struct Case {
    std::string name, binary, config;
    std::string execStart;
  };
  // The raw strings show backslashes as they stand in the unit. In the third case the single quote
  // is enough to force double quotes but stays unescaped inside them, while each " becomes \" and
  // the backslash is doubled.
  const Case cases[] = {
      {"blanks", "/opt/My Apps/skeldrin", "/home/a b/config.json",
       R"(ExecStart="/opt/My Apps/skeldrin" serve --config "/home/a b/config.json" --log-files)"},
      {"percent is a specifier everywhere", "/opt/100%/skeldrin", "/c/100%.json",
       R"(ExecStart="/opt/100%%/skeldrin" serve --config "/c/100%%.json" --log-files)"},
      {"quotes and backslashes in an argument", "/bin/skeldrin", R"(/c/say "hi"\it's.json)",
       R"(ExecStart=/bin/skeldrin serve --config "/c/say \"hi\"\\it's.json" --log-files)"},
      {"dollars expand in arguments only", "/opt/$x/skeldrin", "/c/$HOME/${A}.json",
       R"(ExecStart="/opt/$x/skeldrin" serve --config "/c/$$HOME/$${A}.json" --log-files)"},
      // The app's unit: the daemon's default config.
      {"no config", "/opt/My Apps/Skeldrin.app/Contents/Resources/bin/skeldrin", "",
       R"(ExecStart="/opt/My Apps/Skeldrin.app/Contents/Resources/bin/skeldrin" serve --log-files)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = RenderUnit(c.binary, c.config);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(lineStarting(*text, "ExecStart="), c.execStart);
  }
}

TEST(RenderUnit, RefusesPathsAUnitCannotCarry) {
  struct Case {
    std::string binary, config, want;
  };
  // Each case breaks one rule only, because RenderUnit stops at the first: absolute paths, then
  // control characters, then quotes in the binary path.
  const Case cases[] = {
      {"/bin/skeldrin", "config.json",
       R"(systemd unit: config path "config.json" must be absolute)"},
      {"skeldrin", "/c.json", R"(systemd unit: binary path "skeldrin" must be absolute)"},
      // A line break would smuggle a directive of its own into the unit.
      {"/bin/skeldrin", "/c.json\nExecStartPre=/bin/evil",
       R"(systemd unit: config path "/c.json\nExecStartPre=/bin/evil" holds a control character)"},
      {"/bin/skeldrin\r", "/c.json",
       R"(systemd unit: binary path "/bin/skeldrin\r" holds a control character)"},
      {R"(/opt/it's/skeldrin)", "/c.json",
       R"(systemd unit: binary path "/opt/it's/skeldrin" holds a quote or backslash, which systemd does not accept in a command)"},
  };
  for (const Case& c : cases) {
    auto text = RenderUnit(c.binary, c.config);
    ASSERT_FALSE(text) << c.want;
    EXPECT_EQ(text.error().Text(), c.want);
  }
}

// What RenderUnit writes, ExecStart reads back word for word: paths with blanks, quotes, $, %,
// backslashes and characters beyond ASCII, in generated combinations.
TEST(ExecStart, ReadsBackWhatRenderUnitWrites) {
  // Some pieces are already pairs ("$$", "%%") or look like expansions ("${A}", "%h"), so escaping
  // that is not undone exactly changes the word. The no-break space must not split a word: only
  // ASCII blanks do.
  const std::vector<std::string> pieces = {"a",  "Z",  "0",      " ",  "  ", "\"", "'",    "$",
                                           "$$", "%",  "%%",     "\\", "{",  "}",  "${A}", "%h",
                                           "é",  "日", "\u00a0", "-",  ".",  "~",  "\"\\", "/"};
  constexpr unsigned seed = 20261217;
  std::mt19937 rng(seed);
  // Both bounds are inclusive, hence n - 1; n must be at least 1, or the subtraction wraps round.
  const auto pick = [&rng](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  const auto path = [&](size_t size, bool command) {
    std::string p = "/";
    // The count, 0 to size, is drawn once. A piece refused for a command still uses up a turn, so
    // binary paths can come out shorter.
    for (size_t i = pick(size + 1); i > 0; --i) {
      const std::string& piece = pieces[pick(pieces.size())];
      // systemd takes no quote or backslash in a command: RenderUnit refuses those.
      if (!command || piece.find_first_of("\"'\\") == std::string::npos) p += piece;
    }
    return p;
  };
  for (int round = 0; round < 3000; ++round) {
    // Rounds 0 to 199 use size 1, and the last, 2999, gives 1 + 14 = 15.
    const size_t size = 1 + static_cast<size_t>(round) / 200;  // small paths first
    const std::string binary = path(size, true) + "/skeldrin";
    // About one round in five has no config, which covers the line without --config. A generated
    // path starts with a slash and so is never empty by itself.
    const std::string config = pick(5) == 0 ? "" : path(size, false);
    auto text = RenderUnit(binary, config);
    ASSERT_TRUE(text) << "seed " << seed << ", round " << round << ": " << text.error();
    std::vector<std::string> want = {binary, "serve"};
    if (!config.empty()) want.insert(want.end(), {"--config", config});
    want.push_back("--log-files");
    // The first failure is among the smallest: paths grow with the rounds.
    ASSERT_EQ(ExecStart(*text), want)
        << "seed " << seed << ", round " << round << ": binary " << testing::PrintToString(binary)
        << ", config " << testing::PrintToString(config) << "\n"
        << lineStarting(*text, "ExecStart=");
  }
  // A unit without the key gives nullopt, not an empty list of words.
  EXPECT_EQ(ExecStart("[Service]\nRestart=always\n"), std::nullopt);
  // The first ExecStart= line wins and later ones are not read.
  EXPECT_EQ(ExecStart("ExecStart=/a/b\nExecStart=/c/d x\n"), std::vector<std::string>{"/a/b"});
}

// systemd's own parser accepts the unit and finds the command behind a path that needs quoting.
TEST(RenderUnit, PassesSystemdVerify) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";

  testsupport::TempDir tmp("skeldrin-unit");
  const fs::path& dir = tmp.path();
  // The directories put a blank, a percent sign and a dollar into the command path, the characters
  // execPath has to handle.
  fs::path binDir = dir / "My Apps 100%" / "$bin";
  fs::create_directories(binDir);
  // The verifier checks that the command exists and is executable, so a real program has to stand
  // at that path. The config file is a mere argument and is not created.
  fs::copy_file("/bin/true", binDir / "skeldrin");
  auto text = RenderUnit((binDir / "skeldrin").string(), (dir / R"(c "q" \ $x.json)").string());
  ASSERT_TRUE(text) << text.error();
  fs::path unit = dir / std::string(UnitName);
  ASSERT_TRUE(base::WriteFileAtomic(unit, *text, {.mode = 0644}));

  // The single quotes keep the shell from splitting or expanding the unit's path. popen reads
  // standard output only, so 2>&1 brings the diagnostics in too.
  std::string cmd = std::string(analyze) + " verify --man=no '" + unit.string() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  // fread returns 0 at the end of the output, so everything is collected before pclose waits for
  // the exit status.
  while (size_t n = std::fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The verifier can print a warning and still exit with 0, so silence is checked separately.
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace skeldrin::launchd
