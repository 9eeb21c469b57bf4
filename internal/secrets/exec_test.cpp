/*
 * Tests the command runner and the program lookup against real shell scripts. The fixture writes
 * each script into a temporary folder and runs it through ExecRunner with that folder first on the
 * search path. The cases cover arguments, captured output, error text, empty input, the output
 * bound, signals and skipped path entries.
 */
#include "internal/secrets/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp/temp.h"

namespace skeldrin::secrets {
namespace {

namespace fs = std::filesystem;

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir / "bin"); }

  fs::path Script(const std::string& name, const std::string& body, const fs::path& in = {}) {
    fs::path p = (in.empty() ? dir / "bin" : in) / name;
    // The stream is a temporary, so the file is flushed and closed before anything tries to run
    // it.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  RunResult Run(const std::string& name, const std::vector<std::string>& args = {}) {
    return ExecRunner((dir / "bin").string() + ":/usr/bin:/bin")(name, args);
  }

  // Must stay declared before dir, which is initialised from it.
  testsupport::TempDir tmp_{"secrets-exec"};
  fs::path dir = tmp_.path();
};

TEST_F(ExecTest, OutputAndArgumentsPassUnchanged) {
  Script("tool", "printf '%s|' \"$@\"; printf 'err\\n' >&2; printf ' tail \\n'\n");
  // Each argument is printed followed by a bar, so the empty last one shows as the second of two
  // bars. Nothing is expanded or trimmed, and text on standard error alone is no failure.
  RunResult r = Run("tool", {"a b", "$HOME", "'q'", ""});
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.out, "a b|$HOME|'q'|| tail \n");
}

TEST_F(ExecTest, FailureCarriesTrimmedStandardErrorAndTheOutputSoFar) {
  Script("tool", "printf 'partial'; printf '  not logged in \\n\\n' >&2; exit 4\n");
  RunResult r = Run("tool");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.out, "partial");
  EXPECT_EQ(r.err.Text(), "tool: exit status 4: not logged in");
  const CmdError* ce = base::As<CmdError>(r.err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Name, "tool");
  EXPECT_EQ(ce->Stderr, "not logged in");
  EXPECT_EQ(ce->Err.Text(), "exit status 4");
  EXPECT_TRUE(base::Is(r.err, ce->Err));

  // With nothing on standard error the text ends at the status, without a dangling colon.
  Script("quiet", "exit 1\n");
  EXPECT_EQ(Run("quiet").err.Text(), "quiet: exit status 1");
}

TEST_F(ExecTest, StandardInputIsEmpty) {
  // cat returns only at end of input, so reaching the echo shows that the input was empty.
  Script("reader", "cat; echo done\n");
  RunResult r = Run("reader");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(ExecTest, OutputOnBothStreamsIsReadUpToTheBound) {
  // Up to the bound both streams are read whole; past it the tool is refused, not read on.
  Script("chatty", "head -c 30000 /dev/zero | tr '\\0' a; head -c 30000 /dev/zero >&2\n");
  // Both streams together hold 60000 bytes, under the bound of 64 << 10 = 65536.
  RunResult r = Run("chatty");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.out, std::string(30000, 'a'));

  Script("flood", "head -c 100000000 /dev/zero | tr '\\0' a; head -c 1000 /dev/zero >&2\n");
  // Here the run itself fails instead of the exit status, so no partial output comes back.
  r = Run("flood");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(),
            "flood: `flood` printed more than 64 KiB, far more than it ever should; "
            "run it in a terminal to see what it prints");
  EXPECT_EQ(r.out, "");
}

TEST_F(ExecTest, ChildStartsWithDefaultSignals) {
  // A daemon ignores SIGPIPE; its children must not inherit that.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // The shell signals itself. With an inherited ignore it would live on and print the word.
  Script("piped", "kill -PIPE $$; echo survived\n");
  RunResult r = Run("piped");
  ::sigaction(SIGPIPE, &old, nullptr);
  // Checked only after the old handler is back, since a failed ASSERT leaves the test at once.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "piped: signal: broken pipe");
  EXPECT_EQ(r.out, "");
}

TEST_F(ExecTest, MissingProgram) {
  RunResult r = Run("no-such-tool");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(),
            "no-such-tool: exec: \"no-such-tool\": executable file not found in $PATH");
  // A failed lookup carries a CmdError too, just like a failed exit.
  EXPECT_NE(base::As<CmdError>(r.err), nullptr);
}

TEST_F(ExecTest, LookPathNeverUsesTheWorkingDirectory) {
  fs::create_directory(dir / "rel");
  Script("tool", "exit 0\n", dir / "rel");
  fs::path old = fs::current_path();
  // From here rel/tool exists and is executable, so the lookup can fail only because relative
  // entries are skipped. The working directory belongs to the whole process and is restored before
  // the check.
  fs::current_path(dir);
  auto fromRelative = LookPath("tool", "rel::.");
  fs::current_path(old);
  EXPECT_FALSE(fromRelative);

  Script("tool", "exit 0\n");
  EXPECT_EQ(LookPath("tool", "rel:" + (dir / "bin").string()).value(),
            (dir / "bin" / "tool").string());
  // A name that is already a full path resolves even with an empty search path.
  EXPECT_EQ(LookPath((dir / "rel" / "tool").string(), "").value(), (dir / "rel" / "tool").string());

  // Not executable, or a folder: skipped.
  fs::create_directory(dir / "other");
  // A file created this way has no execute permission.
  std::ofstream(dir / "other" / "tool") << "x";
  fs::create_directory(dir / "dirs");
  fs::create_directory(dir / "dirs" / "tool");
  EXPECT_EQ(LookPath("tool", (dir / "other").string() + ":" + (dir / "dirs").string() + ":" +
                                 (dir / "bin").string())
                .value(),
            (dir / "bin" / "tool").string());
}

}  // namespace
}  // namespace skeldrin::secrets
