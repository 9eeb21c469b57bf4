/*
 * Runs real shell scripts and system programs through Spawn, RunAndCapture and LookPath and checks
 * captured text, exit status, error wording and which processes survive. The fixture's Script
 * writes each tool into a folder that PathOf and dir_ also point to. A script that must be watched
 * from outside writes a pid into a file there; PidIn reads it back and Alive probes it. Tests that
 * change the signal handling or the working folder put it back before they end, because that state
 * belongs to the whole thread or process and would reach whatever runs next.
 */
#include "internal/base/exec.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/testutil.h"

namespace skeldrin::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Alive;
using testutil::Eventually;

// Far more than any child here prints or takes.
const CaptureBound kAmple(64 << 20, std::chrono::minutes(10));

class ExecTest : public testutil::ChildTest {
 protected:
  // Runs opts, cancels once a pid is in file and expects the run to fail with the cancel; the pid.
  pid_t RunAndCancel(const std::string& file, const SpawnOptions& opts) {
    // RunAndCapture blocks this thread, so the cancel has to come from a second one. That thread
    // waits for the pid file first: an earlier cancel could kill the script before it wrote its
    // pid, and the final PidIn would find nothing.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::jthread canceller([&, cancel = cancel] {
      PidIn(file);
      cancel();
    });
    auto r = RunAndCapture(ctx, opts, kAmple);
    canceller.join();
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function
    // and this one returns a pid. The error is read only after checking that there is one.
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error();
    }
    return PidIn(file);
  }
};

TEST_F(ExecTest, RunCapturesOutputAndExit) {
  // Standard error is written between two pieces of standard output, so the combined case proves
  // that the order is kept: "outerr more" in one stream, against "out more" and "err" in two. An
  // empty argument matches no branch of the case, which leaves exit status 0.
  std::string tool = Script("tool",
                            "printf out; printf err >&2; printf ' more\\n'\n"
                            "case \"$1\" in\n"
                            "  exit) exit 3 ;;\n"
                            "  term) kill -TERM $$ ;;\n"
                            "esac\n");
  struct Case {
    std::string name;
    std::string arg;
    Stdio err;
    std::string out, errOut, status;
    int code, signal;
  };
  // The signal row shows how the two numbers exclude each other: a child ended by SIGTERM has
  // Code() -1 and a Signal(), while one that exits has its code and Signal() 0.
  const std::vector<Case> cases = {
      {"success", "", Stdio::Pipe(), "out more\n", "err", "exit status 0", 0, 0},
      {"exit code", "exit", Stdio::Pipe(), "out more\n", "err", "exit status 3", 3, 0},
      {"signal", "term", Stdio::Pipe(), "out more\n", "err", "signal: terminated", -1, SIGTERM},
      {"combined", "exit", Stdio::SameAsOutput(), "outerr more\n", "", "exit status 3", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunAndCapture(Context::Background(),
                           {.path = tool, .argv = {tool, c.arg}, .err = c.err}, kAmple);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdOut, c.out);
    EXPECT_EQ(r->stdErr, c.errOut);
    EXPECT_EQ(r->status.Text(), c.status);
    EXPECT_EQ(r->status.Success(), c.status == "exit status 0");
    EXPECT_EQ(r->status.Code(), c.code);
    EXPECT_EQ(r->status.Signal(), c.signal);
  }
}

TEST_F(ExecTest, ArgvEnvironmentFolderAndInputAreAsGiven) {
  // argv[0] is the caller's, and arguments pass without a shell in between.
  auto r = RunAndCapture(
      Context::Background(),
      {.path = "/bin/sh",
       .argv = {"custom-name", "-c", "tr '\\0' '|' < /proc/$$/cmdline; cat", "a b", "$HOME", ""}},
      kAmple);
  ASSERT_TRUE(r) << r.error();
  // The kernel ends each argument in cmdline with a NUL, which tr turns into a bar, so the last,
  // empty argument shows up as the second of the two closing bars. $HOME stays unexpanded. The cat
  // at the end adds nothing and returns at once only because standard input is empty; an inherited
  // terminal would make it wait.
  EXPECT_EQ(r->stdOut, "custom-name|-c|tr '\\0' '|' < /proc/$$/cmdline; cat|a b|$HOME||");

  r = RunAndCapture(Context::Background(),
                    {.path = "/usr/bin/env", .env = std::vector<std::string>{"A=1", "B=two words"}},
                    kAmple);
  ASSERT_TRUE(r) << r.error();
  // Exactly these two lines: a given env replaces the parent's environment instead of adding to
  // it.
  EXPECT_EQ(r->stdOut, "A=1\nB=two words\n");

  r = RunAndCapture(Context::Background(), {.path = "/bin/pwd", .dir = dir_.string()}, kAmple);
  ASSERT_TRUE(r) << r.error();
  // pwd prints the path with symbolic links resolved, so the expected folder must be made
  // canonical too.
  EXPECT_EQ(r->stdOut, fs::canonical(dir_).string() + "\n");
}

TEST_F(ExecTest, LargeOutputOnBothPipes) {
  // Neither pipe may be left unread while the child fills the other.
  std::string tool = Script("chatty",
                            "head -c 1000000 /dev/zero | tr '\\0' a >&2\n"
                            "head -c 1000000 /dev/zero | tr '\\0' b\n"
                            "head -c 1000000 /dev/zero | tr '\\0' c >&2\n");
  // A Linux pipe holds 64 KiB by default, so each 1,000,000-byte burst blocks the script until
  // someone reads. With the order error, output, error, a parent that read either stream to its
  // end before the other would hang here.
  auto r = RunAndCapture(Context::Background(), {.path = tool}, kAmple);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdOut, std::string(1000000, 'b'));
  EXPECT_EQ(r->stdErr, std::string(1000000, 'a') + std::string(1000000, 'c'));
}

TEST_F(ExecTest, ChildStartsWithDefaultSignalHandling) {
  // The daemon ignores SIGPIPE and may block signals; neither may reach a child.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec and the signal mask is inherited, so both settings
  // made here would show in the child if Spawn did not reset them.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  auto r = RunAndCapture(
      Context::Background(),
      {.path = "/bin/grep", .argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}}, kAmple);
  // The script sends itself SIGPIPE. Were the signal still ignored, it would live on and print
  // "survived".
  std::string tool = Script("piped", "kill -PIPE $$; echo survived\n");
  auto piped = RunAndCapture(Context::Background(), {.path = tool}, kAmple);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // The results are checked only after the mask and the SIGPIPE handling are restored, since a
  // failing ASSERT leaves the test at once.
  ASSERT_TRUE(r) << r.error();
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; every standard and
  // real-time signal a program may use is at its default.
  const std::string prefix = "SigBlk:\t0000000000000000\nSigIgn:\t";
  ASSERT_TRUE(r->stdOut.starts_with(prefix)) << r->stdOut;
  uint64_t ignored = std::stoull(r->stdOut.substr(prefix.size()), nullptr, 16);
  // Signal n is bit n-1 of the mask, so 32 and 33 are bits 31 and 32, which 3 << 31 covers. An
  // ignored SIGPIPE (13) would be bit 12, value 0x1000, and would still fail the check.
  EXPECT_EQ(ignored & ~(uint64_t{3} << 31), 0u) << r->stdOut;
  ASSERT_TRUE(piped) << piped.error();
  EXPECT_EQ(piped->status.Text(), "signal: broken pipe");
  EXPECT_EQ(piped->stdOut, "");
}

TEST_F(ExecTest, OnlyTheStandardDescriptorsReachTheChild) {
  // As a library might leave it: open without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto r = RunAndCapture(Context::Background(),
                         {.path = "/bin/sh", .argv = {"sh", "-c", "ls /proc/$$/fd"}}, kAmple);
  auto child = Spawn({.path = "/bin/true"});
  ::close(leaked);
  ASSERT_TRUE(r) << r.error();
  // $$ is the pid of the shell that was started, so the listing is of that process; the leaked
  // descriptor would appear as a further number.
  EXPECT_EQ(r->stdOut, "0\n1\n2\n");

  // What the parent keeps of a child is close-on-exec too.
  ASSERT_TRUE(child) << child.error();
  for (int fd : {child->out.Get(), child->err.Get(), child->pidFd.Get()}) {
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  // Spawn leaves reaping to its caller; without this the finished child would stay behind as a
  // zombie.
  EXPECT_TRUE(Reap(child->pid).Success());
}

TEST_F(ExecTest, CancellingKillsTheChild) {
  // exec replaces the shell with sleep under the same pid, so the pid in the file is that of the
  // process that has to die.
  std::string tool = Script("sleeper", "echo $$ > '" + PathOf("pid") + "'\nexec sleep 600\n");
  pid_t pid = RunAndCancel("pid", {.path = tool});
  // No polling is needed: the run reaps its child before it returns, so the pid is already gone.
  EXPECT_FALSE(Alive(pid));

  // A deadline ends it the same way.
  auto [timed, stop] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = RunAndCapture(timed, {.path = tool}, kAmple);
  stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error();
}

TEST_F(ExecTest, CancellingReturnsWhileAGrandchildHoldsTheOutput) {
  // The grandchild is outside any group of the child's and keeps the pipes open.
  std::string tool =
      Script("parent", "sleep 600 &\necho $! > '" + PathOf("grandchild") + "'\nexec sleep 600\n");
  // The background sleep inherits both pipe ends for writing. A run that waited for end of file
  // after killing the child would be stuck until that sleep finished, up to 600 seconds.
  pid_t grandchild = RunAndCancel("grandchild", {.path = tool});
  EXPECT_TRUE(Alive(grandchild)) << "only the child is killed without a group of its own";
  // Nothing else ends this process, so the test does it rather than leave it sleeping.
  if (Alive(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST_F(ExecTest, CancellingKillsTheWholeGroup) {
  // wait keeps the script running as leader of the group while its background sleep belongs to the
  // same group, so a single group signal has to reach both.
  std::string tool =
      Script("parent", "sleep 600 &\necho $! > '" + PathOf("grandchild") + "'\nwait\n");
  pid_t grandchild = RunAndCancel("grandchild", {.path = tool, .newProcessGroup = true});
  // The grandchild is not this process's child and cannot be reaped here. Once orphaned, it is
  // collected by whichever process adopts it, at a moment the test does not control, hence the
  // polling.
  if (!Eventually([&] { return !Alive(grandchild); })) {
    ::kill(grandchild, SIGKILL);
    ADD_FAILURE() << "the grandchild outlived the cancel";
  }
}

TEST_F(ExecTest, AnEndedContextStartsNothing) {
  std::string tool = Script("tool", "touch '" + PathOf("ran") + "'\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = RunAndCapture(ctx, {.path = tool}, kAmple);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // The script's one effect is this file, so its absence shows that the script never ran.
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(ExecTest, TheBoundEndsAChildThatPrintsOrRunsPastIt) {
  // Each child writes its pid first, so that the test can see it gone.
  const std::string pid = "echo $$ > '" + PathOf("pid") + "'\n";
  struct Case {
    std::string name;
    std::string script;
    Stdio err;
    CaptureBound bound;
    std::string want;  // empty: the run succeeds
  };
  // The rows that must fail run yes or sleep 600, so the bound has to end them. In the two-stream
  // row 2000 + 2000 = 4000 bytes pass the 3000 limit. The last row prints 4096 bytes under a limit
  // of 4096 and succeeds, so the limit itself is still allowed.
  const std::vector<Case> cases = {
      {"prints without end", pid + "exec yes\n", Stdio::Pipe(), CaptureBound(4096, 10min),
       "` printed more than 4 KiB, far more than it ever should; run it in a terminal to see "
       "what it prints"},
      {"fills standard error", pid + "exec yes >&2\n", Stdio::Pipe(), CaptureBound(1 << 20, 10min),
       "` printed more than 1 MiB"},
      // Both streams count together: neither alone passes 3000 bytes.
      {"both streams", pid + "head -c 2000 /dev/zero; head -c 2000 /dev/zero >&2; exec sleep 600\n",
       Stdio::Pipe(), CaptureBound(3000, 10min), "` printed more than 3000 bytes"},
      {"never ends", pid + "exec sleep 600\n", Stdio::Pipe(), CaptureBound(4096, 100ms),
       "` did not finish within 100ms; run it in a terminal to see what holds it up"},
      {"exactly at the bound", pid + "head -c 4096 /dev/zero\n", Stdio::SameAsOutput(),
       CaptureBound(4096, 10min), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid left by the previous row could be read in place of this child's, and the Alive check
    // would then prove nothing.
    fs::remove(dir_ / "pid");
    std::string tool = Script("tool", c.script);
    auto r = RunAndCapture(Context::Background(),
                           {.path = tool, .argv = {tool, "an arg"}, .err = c.err}, c.bound);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error();
      // The pid went to a file, not to standard output, so only the bytes from head are counted.
      EXPECT_EQ(r->stdOut.size(), 4096u);
      continue;
    }
    ASSERT_FALSE(r);
    // The message names the command as it can be pasted.
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("`" + ShellWord(tool) + " 'an arg'"));
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(c.want));
    EXPECT_FALSE(Alive(PidIn("pid")));
  }

  // A caller's own deadline stays the caller's.
  std::string tool = Script("sleeper", "exec sleep 600\n");
  auto [timed, stop] = Context::WithTimeout(Context::Background(), 50ms);
  auto r = RunAndCapture(timed, {.path = tool}, CaptureBound(4096, 10min));
  stop();
  ASSERT_FALSE(r);
  // The caller's 50ms run out long before the bound's 10 minutes. Comparing the whole text, not
  // just the kind of error, shows that no sentence about the command is wrapped around it.
  EXPECT_EQ(r.error().Text(), ErrDeadlineExceeded.Text());
}

TEST_F(ExecTest, SpawnFailures) {
  std::string plain = PathOf("plain");
  // A stream creates the file without execute permission, which is what makes running it fail with
  // "permission denied".
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    SpawnOptions opts;
    std::string want;
  };
  // A missing working folder is reported under the program's path, although /bin/true itself
  // exists. SameAsOutput as the output is refused, since output would have to follow itself.
  const std::vector<Case> cases = {
      {{.path = PathOf("missing")},
       "fork/exec " + PathOf("missing") + ": no such file or directory"},
      {{.path = plain}, "fork/exec " + plain + ": permission denied"},
      {{.path = "/bin/true", .dir = PathOf("no-dir")},
       "fork/exec /bin/true: no such file or directory"},
      {{.path = "/bin/true", .out = Stdio::SameAsOutput()},
       "spawn: SameAsOutput is for standard error only"},
  };
  for (const Case& c : cases) {
    auto child = Spawn(c.opts);
    ASSERT_FALSE(child) << c.want;
    EXPECT_EQ(child.error().Text(), c.want);
  }
  // The cause keeps its identity for callers that tell a missing program apart.
  EXPECT_TRUE(Is(Spawn({.path = PathOf("missing")}).error(), ErrNotExist));
}

TEST_F(ExecTest, SpawnWritesIntoTheCallersDescriptorAndLeadsItsGroup) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe) << pipe.error();
  std::string tool = Script("tool", "printf x; printf y >&2; exit 7\n");
  auto child = Spawn({.path = tool,
                      .newProcessGroup = true,
                      .out = Stdio::Fd(pipe->write.Get()),
                      .err = Stdio::SameAsOutput()});
  ASSERT_TRUE(child) << child.error();
  // No pipe was asked for, so the parent has no read ends to hold.
  EXPECT_FALSE(child->out);
  EXPECT_FALSE(child->err);
  // Not reaped yet, so the group id is still there even once it has exited.
  EXPECT_EQ(::getpgid(child->pid), child->pid);

  pollfd pfd{child->pidFd.Get(), POLLIN, 0};
  // Blocks until the pid descriptor turns readable, which happens at the child's exit and leaves
  // the status for Reap to collect.
  ASSERT_EQ(::poll(&pfd, 1, -1), 1);
  ExitStatus st = Reap(child->pid);
  EXPECT_EQ(st.Code(), 7);

  // The pipe reports end of file only when its last write end is closed. The child's copies went
  // with it, so keeping this one open would make the loop below wait forever. Reading this late is
  // fine because two bytes fit in the pipe.
  pipe->write.Reset();
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(pipe->read.Get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out, "xy");

  // Without a group of its own the child stays in ours.
  auto same = Spawn({.path = "/bin/true"});
  ASSERT_TRUE(same) << same.error();
  // Even if the child has already exited, its pid can be queried until it is reaped on the next
  // line.
  EXPECT_EQ(::getpgid(same->pid), ::getpgrp());
  Reap(same->pid);
}

TEST_F(ExecTest, LookPathSearchesOnlyAbsoluteFolders) {
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "rel");
  fs::create_directories(dir_ / "other");
  fs::create_directories(dir_ / "dirs" / "tool");
  Script("bin/tool", "exit 0\n");
  Script("rel/tool", "exit 0\n");
  std::ofstream(dir_ / "other" / "tool") << "not executable";
  const std::string bin = PathOf("bin/tool");

  fs::path old = fs::current_path();
  // From inside dir_, the relative entries "rel", "." and "bin" name real folders, and rel and bin
  // do hold an executable tool. Finding nothing there therefore shows that they were skipped, not
  // that they were empty.
  fs::current_path(dir_);
  struct Case {
    std::string name, search, want;
  };
  // In the third row the first match lacks execute permission and the second is a folder; the
  // search passes over both and reaches bin. In the last row the name has a slash, so the good
  // tool in the search path is not used instead.
  const std::vector<Case> cases = {
      {"tool", "rel::.:bin", "exec: \"tool\": executable file not found in $PATH"},
      {"tool", "", "exec: \"tool\": executable file not found in $PATH"},
      {"tool", PathOf("other") + ":" + PathOf("dirs") + ":" + PathOf("bin"), bin},
      {"tool", "rel:" + PathOf("bin") + ":" + PathOf("rel"), bin},
      {"./rel/tool", "", "./rel/tool"},
      {PathOf("other/tool"), PathOf("bin"),
       "exec: \"" + PathOf("other/tool") + "\": not an executable file"},
  };
  for (const Case& c : cases) {
    auto got = LookPath(c.name, c.search);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.name << " in " << c.search;
  }
  fs::current_path(old);
}

}  // namespace
}  // namespace skeldrin::base
