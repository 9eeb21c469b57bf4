#include "SkeldrinCore/process/runner.h"

#include <signal.h>
#include <unistd.h>

#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <algorithm>
#include <coroutine>
#include <vector>

#include "SkeldrinCore/process/searchpath.h"
#include "internal/base/format.h"

namespace skeldrin::app {
namespace {

// Resumes the waiting coroutine once the run has ended. The resumption is queued on the event
// loop, never made from inside QProcess's own signal, so the coroutine may destroy the process
// as soon as it goes on. The awaiter refers to the state rather than holding it, as the
// compiler may copy what is awaited.
class Ending {
 public:
  explicit Ending(QObject* context) : context_(context) {}
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;

  void reached() {
    if (reached_) return;
    reached_ = true;
    if (waiter_) {
      QMetaObject::invokeMethod(
          context_, [h = waiter_] { h.resume(); }, Qt::QueuedConnection);
    }
  }

  auto operator co_await() {
    struct Awaiter {
      Ending* e;
      bool await_ready() const noexcept { return e->reached_; }
      void await_suspend(std::coroutine_handle<> h) const noexcept { e->waiter_ = h; }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }

 private:
  QObject* context_;
  bool reached_ = false;
  std::coroutine_handle<> waiter_;
};

QProcessEnvironment childEnvironment() {
  const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
  QMap<QString, QString> env;
  for (const QString& key : own.keys())
    env.insert(key, own.value(key));
  QProcessEnvironment completed;
  const QMap<QString, QString> withPath = GitHubCLI::environment(env);
  for (auto it = withPath.begin(); it != withPath.end(); ++it)
    completed.insert(it.key(), it.value());
  return completed;
}

// Runs in the child between fork and exec, so only async-signal-safe calls. A session of its
// own makes the child lead a process group that a time-out can kill whole, and leaves it no
// controlling terminal to stop on. (QProcess itself gives the child default SIGPIPE handling and
// an empty signal mask.)
void prepareChild() {
  ::setsid();
}

void killGroup(QProcess& process) {
  const qint64 pid = process.processId();
  if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
  // Before the child has made its group only its own id reaches it.
  process.kill();
}

QString programName(const QString& executable) {
  const QString name = QFileInfo(executable).fileName();
  return name.isEmpty() ? executable : name;
}

}  // namespace

// The children of one runner still running, and whether its runs have been ended.
struct SystemProcessRunner::Live {
  std::vector<QProcess*> processes;
  bool ended = false;
  QEventLoop* waiting = nullptr;  // endRuns' loop, let go when the last run is over

  // Holds one run in the list for as long as its coroutine lives.
  class Entry {
   public:
    Entry(std::shared_ptr<Live> live, QProcess* process)
        : live_(std::move(live)), process_(process) {
      live_->processes.push_back(process_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      std::erase(live_->processes, process_);
      if (live_->processes.empty() && live_->waiting) live_->waiting->quit();
    }

   private:
    std::shared_ptr<Live> live_;
    QProcess* process_;
  };

  // Runs this thread's event loop until no run is left or the time is up.
  void waitForRuns(std::chrono::milliseconds limit) {
    if (processes.empty()) return;
    QEventLoop loop;
    waiting = &loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    waiting = nullptr;
  }
};

SystemProcessRunner::SystemProcessRunner() : live_(std::make_shared<Live>()) {}

void SystemProcessRunner::endRuns(std::chrono::milliseconds grace) {
  live_->ended = true;
  live_->waitForRuns(grace);
  for (QProcess* process : std::vector(live_->processes))
    killGroup(*process);
  // A killed child is reaped at once; the limit only keeps a stuck system from holding the quit.
  live_->waitForRuns(std::chrono::seconds(10));
}

QCoro::Task<std::expected<ProcessResult, ProcessError>> SystemProcessRunner::run(
    QString executable, QStringList arguments, std::optional<QByteArray> input,
    std::optional<std::chrono::milliseconds> timeout) {
  if (live_->ended) {
    co_return std::unexpected(
        ProcessError{ProcessError::Kind::launchFailed,
                     QStringLiteral("could not start %1: the app is quitting").arg(executable)});
  }
  QProcess process;
  const Live::Entry entry(live_, &process);
  Ending ending(&process);
  process.setProgram(executable);
  process.setArguments(arguments);
  process.setProcessEnvironment(childEnvironment());
  process.setChildProcessModifier(prepareChild);
  if (!input) process.setStandardInputFile(QProcess::nullDevice());

  std::optional<QString> startError;  // the system's reason
  // Whether all of the input reached the pipe: a write fails once the child has closed its end,
  // and whatever QProcess still held when the child ended never reaches it.
  bool writeFailed = false;
  qint64 delivered = 0;
  bool timedOut = false;
  QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      // Qt names the failed call in front of the reason.
      startError = process.errorString();
      if (startError->startsWith(QLatin1String("execve: "))) startError->remove(0, 8);
      ending.reached();
    } else if (error == QProcess::WriteError) {
      writeFailed = true;
    }
  });
  QObject::connect(&process, &QProcess::bytesWritten, [&](qint64 n) { delivered += n; });
  QObject::connect(&process, &QProcess::finished, [&] { ending.reached(); });

  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&] {
    if (process.state() == QProcess::NotRunning) return;
    timedOut = true;
    killGroup(process);
  });

  process.start(input ? QIODevice::ReadWrite : QIODevice::ReadOnly);
  if (input && !startError) {
    // QProcess writes as the pipe takes it while it reads both outputs, so neither side waits
    // on the other whatever the sizes.
    process.write(*input);
    process.closeWriteChannel();
  }
  if (timeout && !startError) deadline.start(*timeout);
  co_await ending;
  deadline.stop();

  if (startError) {
    co_return std::unexpected(
        ProcessError{ProcessError::Kind::launchFailed,
                     QStringLiteral("could not start %1: %2").arg(executable, *startError)});
  }
  const QString name = programName(executable);
  if (timedOut) {
    const std::string limit = base::FormatDuration(*timeout);
    co_return std::unexpected(ProcessError{
        ProcessError::Kind::timedOut,
        QStringLiteral("%1 did not finish within %2").arg(name, QString::fromStdString(limit))});
  }
  if (input && (writeFailed || delivered < input->size())) {
    co_return std::unexpected(ProcessError{
        ProcessError::Kind::inputFailed,
        QStringLiteral("%1 closed its standard input before reading all of it").arg(name)});
  }

  ProcessResult result;
  result.exitCode =
      process.exitStatus() == QProcess::CrashExit ? 128 + process.exitCode() : process.exitCode();
  result.stdoutText = QString::fromUtf8(process.readAllStandardOutput());
  result.stderrText = QString::fromUtf8(process.readAllStandardError());
  co_return result;
}

}  // namespace skeldrin::app
