/*
 * Runs real /bin/sh children through SystemProcessRunner and compares whole results or errors. A
 * script usually goes through runSh, which waits on the task that startSh begins on one runner
 * shared by the whole program; resultOf then unwraps the outcome, or records a failure when there
 * is none. Tests that need two runs in flight hold the tasks and wait for them later. The test of
 * endRuns makes a runner of its own, because a runner refuses to start anything after that call.
 */
#include "SkeldrinCore/process/runner.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>

#include <qcoro/qcorotask.h>
#include <QElapsedTimer>
#include <QFile>

#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app {

// Texts go through std::string: a printer for QString itself would have to be seen by every
// test program's translation unit alike.
void PrintTo(const ProcessResult& r, std::ostream* os) {
  *os << "{" << r.exitCode << ", " << testing::PrintToString(r.stdoutText.toStdString()) << ", "
      << testing::PrintToString(r.stderrText.toStdString()) << "}";
}

// The kind shows as its number in declaration order: 0 is launchFailed, 1 inputFailed, 2 timedOut.
void PrintTo(const ProcessError& e, std::ostream* os) {
  *os << "{" << static_cast<int>(e.kind) << ", " << testing::PrintToString(e.message.toStdString())
      << "}";
}

namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<ProcessResult, ProcessError>;
using testsupport::process::ScopedEnv;

// Long enough never to fire on a working runner; a runner that hangs fails instead of blocking
// the suite.
constexpr std::chrono::milliseconds kHang = 20s;

// Begins a run and hands back its task without waiting, so several can be in flight. args reach
// the script as $1, $2 and so on; a timeout of nullopt would wait as long as the child runs.
QCoro::Task<Outcome> startSh(const QString& script, QStringList args = {},
                             std::optional<QByteArray> input = std::nullopt,
                             std::optional<std::chrono::milliseconds> timeout = kHang) {
  // Shared by every caller of startSh, so no test may call endRuns on it: each later run would
  // fail to start.
  static SystemProcessRunner runner;
  // Prepending builds the front of the list backwards: args {"x"} ends as -c, script, sh, x. The
  // shell takes the word after the script as $0, so without "sh" there x would be $0 and $1 would
  // be empty.
  args.prepend(QStringLiteral("sh"));
  args.prepend(script);
  args.prepend(QStringLiteral("-c"));
  return runner.run(QStringLiteral("/bin/sh"), args, std::move(input), timeout);
}

// waitFor spins an event loop until the task is done, which is what lets the child's output and
// exit be noticed while the test stands still here.
Outcome runSh(const QString& script, std::optional<QByteArray> input = std::nullopt,
              std::optional<std::chrono::milliseconds> timeout = kHang) {
  return QCoro::waitFor(startSh(script, {}, std::move(input), timeout));
}

// On an error the caller gets {0, "", ""} and carries on. The failure recorded first still fails
// the test, even where an empty result is the expected one.
ProcessResult resultOf(const Outcome& outcome) {
  if (!outcome) {
    ADD_FAILURE() << "run failed: " << outcome.error().description().toStdString();
    return {};
  }
  return *outcome;
}

TEST(SystemProcessRunner, StandardInput) {
  struct Case {
    const char* what;
    std::optional<QByteArray> input;
    QString fd0;  // what the shell's standard input is, up to the first ':'
    QString read;
  };
  const Case cases[] = {
      {"absent: the null device", std::nullopt, "/dev/null", ""},
      {"empty: end of file through the pipe", QByteArray(), "pipe", ""},
      {"given: read to its end", QByteArray("token\nsecond line"), "pipe", "token\nsecond line"},
  };
  for (const Case& c : cases) {
    // $$ is the shell, whose descriptor 0 reads as "pipe:[number]" for a pipe; cut keeps "pipe",
    // and passes /dev/null whole since it has no colon. cat returns only at end of file, so
    // "<end>" appears only if the input was closed.
    const ProcessResult r =
        resultOf(runSh("readlink /proc/$$/fd/0 | cut -d: -f1; cat; echo '<end>'", c.input));
    EXPECT_EQ(r, (ProcessResult{0, c.fd0 + "\n" + c.read + "<end>\n", ""})) << c.what;
  }
}

// tee copies each piece to both outputs as it reads. A runner that wrote all the input before
// reading would deadlock: tee would block on a full output pipe and stop taking input.
TEST(SystemProcessRunner, InputLargerThanAPipeComesBackOnBothOutputs) {
  QByteArray input;
  // The numbers make a lost or reordered piece visible. The two-byte character in each line can be
  // split between two reads, so decoding each read by itself could yield U+FFFD.
  for (int i = 0; input.size() < 1024 * 1024; ++i)
    input += "line " + QByteArray::number(i) + " \xc3\xa9\n";
  const ProcessResult r = resultOf(runSh("tee /dev/stderr", input));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, QString::fromUtf8(input));
  EXPECT_EQ(r.stderrText, QString::fromUtf8(input));
}

TEST(SystemProcessRunner, LargeInterleavedOutputsComeBackWhole) {
  // Each write alternates between the streams, so a reader that drains one stream before the
  // other would leave the child blocked on a full pipe.
  const QString dots(100, '.');
  const ProcessResult r = resultOf(runSh(QStringLiteral("i=0; while [ $i -lt 3000 ]; do"
                                                        " echo \"out $i %1\";"
                                                        " echo \"err $i %1\" >&2;"
                                                        " i=$((i+1)); done")
                                             .arg(dots)));
  QString out, err;
  for (int i = 0; i < 3000; ++i) {
    out += QStringLiteral("out %1 %2\n").arg(i).arg(dots);
    err += QStringLiteral("err %1 %2\n").arg(i).arg(dots);
  }
  // Guards the test itself: each stream carries 328,890 characters (3000 lines of 106 plus 10,890
  // digits), well over the 64 KiB a Linux pipe holds by default.
  ASSERT_GT(out.size(), 300'000);
  EXPECT_EQ(r, (ProcessResult{0, out, err}));
}

TEST(SystemProcessRunner, ResultsAsTheChildLeftThem) {
  struct Case {
    const char* what;
    QString script;
    ProcessResult result;
  };
  // Deaths by signal are results too: KILL is 9 and gives 137, TERM is 15 and gives 143, with the
  // output written before them kept. In the octal escapes, \377 and \300 can't occur in UTF-8 and
  // \200\277 are two stray continuation bytes, one U+FFFD for each; \303\251 is a valid é.
  const Case cases[] = {
      {"exit status with its output", "echo out; echo err >&2; exit 3", {3, "out\n", "err\n"}},
      {"no output", "true", {0, "", ""}},
      {"trailing newlines kept",
       "printf 'a\\n\\n'; printf 'b\\n\\n\\n' >&2",
       {0, "a\n\n", "b\n\n\n"}},
      {"no final newline", "printf '  a  '", {0, "  a  ", ""}},
      {"invalid UTF-8 replaced, the rest intact",
       "printf 'ok \\377 then \\303\\251 \\300\\n'; printf 'e \\200\\277 end' >&2",
       {0, QStringLiteral("ok \uFFFD then \u00E9 \uFFFD\n"), QStringLiteral("e \uFFFD\uFFFD end")}},
      {"killed by a signal", "echo before; kill -KILL $$; echo after", {128 + 9, "before\n", ""}},
      {"terminated", "echo err >&2; kill -TERM $$", {128 + 15, "", "err\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resultOf(runSh(c.script)), c.result) << c.what;
  }
}

TEST(SystemProcessRunner, ArgumentsPassedUnchanged) {
  SystemProcessRunner runner;
  // "sh" becomes $0 and the loop walks the five words after it. The brackets show where each
  // begins and ends, so the empty one still counts, as [], and a split "a b" would show as [a][b].
  const QStringList args{
      "-c", "for a; do printf '[%s]' \"$a\"; done", "sh", "a b", "", "$HOME", "'q'", "*"};
  EXPECT_EQ(resultOf(QCoro::waitFor(runner.run("/bin/sh", args, std::nullopt, kHang))),
            (ProcessResult{0, "[a b][][$HOME]['q'][*]", ""}));
}

TEST(SystemProcessRunner, LaunchFailures) {
  testsupport::TempDir dir;
  const QString plain = QString::fromStdString((dir / "plain").string());
  // Opening for writing creates an empty file without execute permission, which is what the second
  // case needs.
  QFile(plain).open(QIODevice::WriteOnly);
  struct Case {
    const char* what;
    QString program;
    QString reason;
  };
  const Case cases[] = {
      {"missing", "/nonexistent/skeldrin", "No such file or directory"},
      {"not executable", plain, "Permission denied"},
      {"a folder", QString::fromStdString(dir.path().string()), "Permission denied"},
  };
  SystemProcessRunner runner;
  for (const Case& c : cases) {
    // Input is given although no child will ever read it: the error must still be launchFailed,
    // not inputFailed.
    const Outcome o = QCoro::waitFor(runner.run(c.program, {}, QByteArray("x"), kHang));
    ASSERT_FALSE(o.has_value()) << c.what;
    EXPECT_EQ(o.error().kind, ProcessError::Kind::launchFailed) << c.what;
    EXPECT_EQ(o.error().description().toStdString(),
              ("could not start " + c.program + ": " + c.reason).toStdString())
        << c.what;
  }
}

TEST(SystemProcessRunner, InputNotTakenIsAFailure) {
  // Far more than a pipe holds. A short input could sit in the pipe's buffer and count as written
  // although the child never read it.
  const QByteArray input(1024 * 1024, 'x');
  struct Case {
    const char* what;
    QString script;
  };
  const Case cases[] = {
      {"closes its input and goes on", "exec 0<&-; sleep 0.2; echo done"},
      {"ends without reading", "exit 0"},
  };
  // Both scripts would exit with 0, so the unread input alone must turn the run into an error.
  for (const Case& c : cases) {
    const Outcome o = runSh(c.script, input);
    ASSERT_FALSE(o.has_value()) << c.what;
    // The program appears by its file name here and in the time-out's message, while a launch
    // failure gives the whole path.
    EXPECT_EQ(o.error(), (ProcessError{ProcessError::Kind::inputFailed,
                                       "sh closed its standard input before reading all of it"}))
        << c.what;
  }
}

TEST(SystemProcessRunner, TimeOutKillsTheWholeGroup) {
  testsupport::TempDir dir;
  const QString pidFile = QString::fromStdString((dir / "pid").string());
  QElapsedTimer clock;
  clock.start();
  // The shell leaves one sleep in the background, records its pid and waits on another. Killing
  // only the shell would leave the background sleep running, still holding the output pipes it
  // inherited.
  const Outcome o = QCoro::waitFor(
      startSh("sleep 100 & echo $! > \"$1\"; sleep 100", {pidFile}, std::nullopt, 500ms));
  EXPECT_LT(clock.elapsed(), 20'000);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error(),
            (ProcessError{ProcessError::Kind::timedOut, "sh did not finish within 500ms"}));

  QFile f(pidFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const pid_t grandchild = f.readAll().trimmed().toInt();
  // toInt gives 0 for an empty or garbled file, and 0 is no pid to look for.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testsupport::process::Eventually(
      [&] { return testsupport::process::Ended(grandchild); }, 10s));
}

TEST(SystemProcessRunner, ChildStartsWithFreshSignalState) {
  // This process ignores SIGPIPE (a child that inherited that would not end in a broken pipe)
  // and this thread now blocks SIGUSR1.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  // sed reads its own status, where each mask is 16 hex digits with signal n at bit n-1. An
  // inherited ignored SIGPIPE (13) would show as 0000000000001000, and a blocked SIGUSR1 (10 on
  // common Linux machines) as 0000000000000200.
  EXPECT_EQ(resultOf(runSh("sed -n 's/^Sig\\(Ign\\|Blk\\):\\t//p' /proc/self/status")),
            (ProcessResult{0, "0000000000000000\n0000000000000000\n", ""}));
  // Later tests run on this same thread and would otherwise keep SIGUSR1 blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(SystemProcessRunner, ChildSeesTheCompletedSearchPath) {
  const QString home = qEnvironmentVariable("HOME");
  // The expected paths end in HOME's own folder, which is added only when HOME is absolute.
  ASSERT_TRUE(home.startsWith('/'));
  ScopedEnv other("SKELDRIN_RUNNER_TEST", "a b:c");
  struct Case {
    const char* what;
    const char* path;
    QString seen;
  };
  const Case cases[] = {
      {"short path", "/usr/bin:/bin",
       "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:" + home + "/.local/bin"},
      {"no path", nullptr,
       "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin:" + home + "/.local/bin"},
  };
  for (const Case& c : cases) {
    // Both cases use the shared runner, so they pass only if it reads the environment at each run
    // rather than once when it is made.
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(resultOf(runSh("echo \"$PATH\"; echo \"$SKELDRIN_RUNNER_TEST\"")),
              (ProcessResult{0, c.seen + "\na b:c\n", ""}))
        << c.what;
  }
}

TEST(SystemProcessRunner, RunsProceedTogetherWithoutBlockingTheCaller) {
  testsupport::TempDir dir;
  const QString fifo = QString::fromStdString((dir / "fifo").string());
  ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  // The reader blocks until the writer runs: with runs one after the other it would never end.
  auto reader = startSh("read line < \"$1\"; echo \"got $line\"", {fifo});
  // The child is stuck opening the fifo, yet startSh has already returned.
  EXPECT_FALSE(reader.isReady());
  auto writer = startSh("echo hello > \"$1\"", {fifo});
  // Waiting for the writer first is fine: the reader's outcome stays in its task until asked for.
  EXPECT_EQ(resultOf(QCoro::waitFor(writer)), (ProcessResult{0, "", ""}));
  EXPECT_EQ(resultOf(QCoro::waitFor(reader)), (ProcessResult{0, "got hello\n", ""}));
}

// The app's quit: a caller still waiting on a child must not be left suspended for good with the
// child running on. Runs that end within the grace keep their results; the rest are killed whole
// and their callers see it; nothing starts afterwards.
TEST(SystemProcessRunner, EndingRunsLetsEveryCallerGoOn) {
  testsupport::TempDir dir;
  const QString pidFile = QString::fromStdString((dir / "pid").string());
  SystemProcessRunner runner;
  const auto sh = [&](const QString& script, QStringList args = {}) {
    // No timeout is passed, so only endRuns can cut the long sleep short.
    return runner.run(QStringLiteral("/bin/sh"), QStringList{"-c", script, "sh"} + args,
                      std::nullopt);
  };
  auto quick = sh("sleep 0.2; echo done");
  auto hanging = sh("sleep 100 & echo $! > \"$1\"; sleep 100", {pidFile});
  // The background sleep must exist before the runs are ended, or its death would prove nothing.
  ASSERT_TRUE(testsupport::process::Eventually([&] { return QFile(pidFile).size() > 0; }, 10s));

  // The grace covers the quick run's 0.2 s but not the other's 100 s.
  runner.endRuns(1s);
  // Checked before any waitFor, which would run the event loop itself: both callers must have gone
  // on inside endRuns.
  ASSERT_TRUE(quick.isReady());
  ASSERT_TRUE(hanging.isReady());
  EXPECT_EQ(resultOf(QCoro::waitFor(quick)), (ProcessResult{0, "done\n", ""}));
  EXPECT_EQ(resultOf(QCoro::waitFor(hanging)).exitCode, 128 + SIGKILL);
  QFile f(pidFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const pid_t grandchild = f.readAll().trimmed().toInt();
  EXPECT_TRUE(testsupport::process::Eventually(
      [&] { return testsupport::process::Ended(grandchild); }, 10s));

  const Outcome later = QCoro::waitFor(sh("echo never"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), (ProcessError{ProcessError::Kind::launchFailed,
                                         "could not start /bin/sh: the app is quitting"}));
}

}  // namespace
}  // namespace skeldrin::app
