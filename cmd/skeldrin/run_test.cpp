/*
 * Pins what a user of the command line sees: the usage text, which stream each text goes to, the
 * exact error lines and the exit statuses. Most tests call the entry point in this process through
 * RunMain and compare its captured streams; the Binary tests start the built program, for what
 * only a real process shows, such as a closed stdout. One test calls run directly, to look at the
 * error value before it becomes a status. The tests that change environment variables act on the
 * whole process, so the order of saving, changing and restoring matters there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/testutil.h"
#include "internal/config/config.h"
#include "internal/fleet/status_json.h"

namespace skeldrin::cmd {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunBinary;
using testing::RunMain;
using ::testing::StartsWith;
using testing::TempHome;

// Splits at newlines and drops them; the closing newline adds no empty last entry. For "a\nb\n"
// start goes 0, 2, 4 and the result is "a", "b". The text must end in a newline.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The index of the first character that is not a space equals the number of spaces before it; a
// line of spaces alone, or an empty one, gives npos.
size_t leadingBlanks(const std::string& s) {
  return s.find_first_not_of(' ');
}

TEST(Usage, HasItsFixedShape) {
  // Counts bytes, so any edit of the text, even one space, shows up here first.
  EXPECT_EQ(usageText.size(), 928u);
  // Fatal, unlike the check above: lines() relies on the closing newline.
  ASSERT_EQ(usageText.back(), '\n');
  EXPECT_EQ(std::count(usageText.begin(), usageText.end(), '\n'), 16);
  auto l = lines(usageText);
  ASSERT_EQ(l.size(), 16u);
  EXPECT_EQ(l[0], "skeldrin supervises ephemeral self-hosted GitHub Actions runners.");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], "Usage:");
  EXPECT_EQ(leadingBlanks(l[4]), 21u);
  EXPECT_EQ(leadingBlanks(l[5]), 17u);
  // The lines that open with a command. Those left out are the heading (0 to 2), the continuation
  // of setup (4) and the two notes in parentheses (5 and 11), which are indented deeper.
  for (size_t i : {3, 6, 7, 8, 9, 10, 12, 13, 14, 15}) {
    EXPECT_EQ(leadingBlanks(l[i]), 2u) << "line " << i + 1;
    EXPECT_THAT(l[i], StartsWith("  skeldrin "));
  }
  EXPECT_EQ(l[5], std::string(17, ' ') +
                      "(--size defaults to the number of sessions this computer supports)");
  EXPECT_EQ(l[7], "  skeldrin capacity [--json]" + std::string(12, ' ') +
                      "how many runners this computer supports");
  // The client commands ask the daemon the config names unless told otherwise.
  EXPECT_EQ(l[11],
            std::string(17, ' ') +
                "(--url defaults to the config's listen address, else http://127.0.0.1:8825)");
  EXPECT_THAT(l[12], HasSubstr("[--config path]   token for"));
  EXPECT_THAT(l[13], HasSubstr("[--config path]   standalone"));
  EXPECT_EQ(l[15], "  skeldrin version");
  // The version is spelt out here and in the cases below, so a change of fleet::Version has to be
  // made in these too.
  EXPECT_EQ(versionText(), "skeldrin 0.3.0\n");
}

TEST(Run, DispatchesOnTheFirstArgument) {
  TempHome home;
  const std::string usage(usageText);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Both streams are compared whole, so a text on the wrong one fails too: help that was asked for
  // goes to out, the usage after a fault goes to err, ahead of the error line.
  const std::vector<Case> cases = {
      {{}, 2, "", usage + "skeldrin: usage error: missing subcommand\n"},
      {{"frobnicate"}, 2, "", usage + "skeldrin: usage error: unknown subcommand \"frobnicate\"\n"},
      {{"Status"}, 2, "", usage + "skeldrin: usage error: unknown subcommand \"Status\"\n"},
      {{"a\tb"}, 2, "", usage + "skeldrin: usage error: unknown subcommand \"a\\tb\"\n"},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help", "status"}, 0, usage, ""},
      {{"version"}, 0, "skeldrin 0.3.0\n", ""},
      {{"version", "--bogus", "x"}, 0, "skeldrin 0.3.0\n", ""},
      {{"-v"}, 0, "skeldrin 0.3.0\n", ""},
      {{"--version"}, 0, "skeldrin 0.3.0\n", ""},
      {{"status", "extra"}, 2, "", "skeldrin: usage error: status: unexpected arguments [extra]\n"},
      {{"resume", "--url", "http://x", "a", "b"},
       2,
       "",
       "skeldrin: usage error: resume: unexpected arguments [a b]\n"},
      // Each remaining subcommand reaches its own handler, which refuses before doing any work.
      {{"serve", "x"}, 2, "", "skeldrin: usage error: serve: unexpected arguments [x]\n"},
      {{"setup"}, 2, "", "skeldrin: usage error: setup: --target is required\n"},
      {{"install-service", "x"},
       2,
       "",
       "skeldrin: usage error: install-service: unexpected arguments [x]\n"},
      {{"uninstall-service", "x"},
       2,
       "",
       "skeldrin: usage error: uninstall-service: unexpected arguments [x]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = RunMain(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// The faults come from different places: run itself (no subcommand, an unknown one), the parsing
// of flags and leftover words, and a flag's value that is refused (`--timeout 0`). Each must keep
// errUsage in its chain, or it would exit with 1.
TEST(Run, UsageFaultsWrapErrUsage) {
  TempHome home;
  std::istringstream in;
  std::ostringstream out, err;
  for (Args args : {Args{}, Args{"nope"}, Args{"status", "x"}, Args{"drain", "--bogus"},
                    Args{"drain", "--timeout", "0"}}) {
    auto got = run(args, in, out, err);
    // Fatal, since the next lines read the error, which a success does not have.
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), errUsage)) << got.error();
    EXPECT_THAT(got.error().Text(), StartsWith("usage error: "));
  }
}

TEST(Run, FlagFaultsPrintTheSubcommandsFlagList) {
  TempHome home;
  auto o = RunMain({"status", "--bogus"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  // The fault is told twice: by the flag set, followed by its list of flags, and again as the last
  // line, which exitStatus writes. The flag is named with one dash however it was typed.
  EXPECT_THAT(o.err, StartsWith("flag provided but not defined: -bogus\nUsage of status:\n"));
  EXPECT_THAT(o.err, HasSubstr("base URL of a running skeldrin"));
  EXPECT_THAT(o.err, EndsWith("\nskeldrin: usage error: status: flag provided but not defined: "
                              "-bogus\n"));
}

// Help of a subcommand goes to err and leaves out empty, unlike the top-level help, yet the status
// is 0.
TEST(Run, HelpOfEverySubcommandListsItsFlags) {
  TempHome home;
  // Built at run time, as the default path lies in this test's own home.
  const std::string cfg = "(default " + base::Quote(home.ConfigPath().string()) + ")";
  struct Case {
    std::string sub;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"status",
       {"--url string\n",
        "base URL of a running skeldrin (default: where the config's listen "
        "address answers, else http://127.0.0.1:8825)\n"}},
      {"drain",
       {"--url string\n", "--wait (switch)\n",
        "wait until every busy runner has finished (mode drained)\n", "--timeout duration\n",
        "with --wait, give up (exit 1) after this long (default 30m0s)\n"}},
      {"resume", {"--url string\n", "(default: where the config's listen address answers"}},
      {"capacity",
       {"--json (switch)\n", "print machine-readable JSON\n", "--config string\n",
        "path to config file " + cfg}},
      // The labels take the default label's place; they are not added to it.
      {"setup",
       {"--labels string\n",
        "comma-separated runner labels, which replace the default "
        "(default skeldrin)\n"}},
      {"admin-token",
       {"--rotate (switch)\n", "replace the current token with a new random one\n",
        "path to config file " + cfg}},
      {"uninstall-service",
       {"Usage of uninstall-service:\n  stops and removes the systemd user service that "
        "install-service installed",
        "while the service runs jobs it refuses unless --force\n", "--force (switch)\n",
        "stop the service even while it runs jobs, ending them\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    for (std::string h : {"-h", "--help"}) {
      auto o = RunMain({c.sub, h});
      EXPECT_EQ(o.code, 0);
      EXPECT_EQ(o.out, "");
      EXPECT_THAT(o.err, StartsWith("Usage of " + c.sub + ":\n"));
      // The prefix of exitStatus's error line: its absence shows that the help request was not
      // reported as an error.
      EXPECT_THAT(o.err, Not(HasSubstr("skeldrin:")));
      for (const auto& w : c.want)
        EXPECT_THAT(o.err, HasSubstr(w));
      // The configured address is the default, not a fixed one.
      EXPECT_THAT(o.err, Not(HasSubstr("(default \"http")));
    }
  }
}

TEST(Run, ConfigFlagWithoutAHomeEndsTheCommand) {
  TempHome home;
  ::setenv("HOME", "", 1);
  // Asked of the same function the commands use, so the test compares with its message without
  // fixing the wording.
  auto want = config::DefaultPath();
  ASSERT_FALSE(want);
  for (std::string sub : {"capacity", "admin-token"}) {
    SCOPED_TRACE(sub);
    // Before any flag is parsed: even a help request ends here.
    for (Args rest : {Args{}, Args{"-h"}}) {
      Args args{sub};
      args.insert(args.end(), rest.begin(), rest.end());
      auto o = RunMain(args);
      // 1, not 2: a missing home is no fault in how the command was called, and its error does not
      // wrap errUsage.
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.err, "skeldrin: " + want.error().Text() + "\n");
    }
  }
}

// The program itself: exit statuses, the final stderr line, and a closed stdout.
TEST(Binary, ExitStatusesAndErrorLine) {
  TempHome home;
  {
    auto o = RunBinary({}, home.Dir());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string(usageText) + "skeldrin: usage error: missing subcommand\n");
  }
  {
    auto o = RunBinary({"version", "extra"}, home.Dir());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "skeldrin 0.3.0\n");
    EXPECT_EQ(o.err, "");
  }
  {
    auto o = RunBinary({"status", "-h"}, home.Dir());
    EXPECT_EQ(o.code, 0);
    EXPECT_THAT(o.err, StartsWith("Usage of status:\n"));
    EXPECT_THAT(o.err, Not(HasSubstr("skeldrin:")));
  }
  {
    auto o = RunBinary({"status", "extra"}, home.Dir());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "skeldrin: usage error: status: unexpected arguments [extra]\n");
  }
  {
    // A port with no listener makes the request itself fail: a correct call that could not be
    // done, hence 1 and no usage text.
    std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
    auto o = RunBinary({"status", "--url", url}, home.Dir());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(
        o.err, StartsWith("skeldrin: GET " + url + "/api/status (is `skeldrin serve` running?): "));
    // One newline in all: the whole error, cause included, stays on a single line.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

// A reader that stops early (`skeldrin status | head -2`) ends the command quietly: with SIGPIPE
// ignored the failed write is an error value, not the end of the process, and no error either.
TEST(Binary, SurvivesAClosedStdout) {
  TempHome home;
  testing::FakeDaemon d;
  fleet::Status st;
  st.Host = "h";
  st.Version = "0.3.0";
  // A valid status, so that the status command gets as far as printing and meets the closed stdout
  // there.
  d.Answer(200, fleet::EncodeStatus(st));
  // Commands that print in different places: help and version inside run, which drops the result
  // of the write, status and capacity in handlers of their own.
  for (const Args& args : {Args{"help"}, Args{"version"}, Args{"status", "--url", d.URL()},
                           Args{"capacity", "--json"}}) {
    SCOPED_TRACE(args.front());
    auto o = testing::RunBinary(args, home.Dir(), /*closeStdout=*/true);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
  }
}

TEST(GitHubURL, FallsBackToThePublicAPI) {
  const char* old = getenv("SKELDRIN_GITHUB_API");
  // Copied before the first change: setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  unsetenv("SKELDRIN_GITHUB_API");
  EXPECT_EQ(githubURL(), "https://api.github.com");
  // Set but empty counts as not set; otherwise requests would go to an address without a host.
  setenv("SKELDRIN_GITHUB_API", "", 1);
  EXPECT_EQ(githubURL(), "https://api.github.com");
  setenv("SKELDRIN_GITHUB_API", "http://127.0.0.1:9/api", 1);
  EXPECT_EQ(githubURL(), "http://127.0.0.1:9/api");

  // An unset variable goes back to unset, not to empty. The checks above are EXPECTs, which do not
  // leave the test, so this is reached even when one fails.
  if (saved) {
    setenv("SKELDRIN_GITHUB_API", saved->c_str(), 1);
  } else {
    unsetenv("SKELDRIN_GITHUB_API");
  }
}

}  // namespace
}  // namespace skeldrin::cmd
