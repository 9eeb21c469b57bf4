#pragma once

// Every command-line tool the app starts goes through ProcessRunning: callers take it as a
// collaborator, SystemProcessRunner is the real one, and tests of callers put fakes in its place.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

namespace skeldrin::app {

// How long a run that only asks a tool about state may take; runs that change state wait as
// long as the tool needs.
inline constexpr std::chrono::seconds kQueryTimeout{30};

// A finished child. Nothing is trimmed or split.
struct ProcessResult {
  // The exit status; 128 + the signal's number when a signal ended the child, as shells report
  // it, so that it never reads as success.
  int exitCode = 0;
  QString stdoutText;  // standard output, decoded as UTF-8 (invalid sequences become U+FFFD)
  QString stderrText;  // standard error, likewise

  friend bool operator==(const ProcessResult&, const ProcessResult&) = default;
};

// Why a run has no result.
struct ProcessError {
  enum class Kind {
    launchFailed,  // the program could not be started (missing, not executable, refused)
    inputFailed,   // the child's standard input could not be written in full
    timedOut,      // the child ran past the time-out; it and its process group were killed
  };
  Kind kind = Kind::launchFailed;
  QString message;  // the whole text, naming the program

  // The text callers put into their own messages.
  QString description() const { return message; }

  friend bool operator==(const ProcessError&, const ProcessError&) = default;
};

class ProcessRunning {
 public:
  virtual ~ProcessRunning() = default;

  // Runs executable (a path; no search) with arguments passed as they are (no shell) and waits
  // for it to end. Standard input is the null device when input is absent; otherwise input is
  // written and then closed, so the child sees end of file (also when input is empty). A
  // non-zero exit or death by a signal is a result. With a timeout the child's process group is
  // killed once it has run that long; without one the run waits as long as the child runs.
  virtual QCoro::Task<std::expected<ProcessResult, ProcessError>> run(
      QString executable, QStringList arguments, std::optional<QByteArray> input,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
};

// Starts real children with QProcess on the caller's event loop: the caller's thread is never
// blocked. Every child sees this process's environment with its PATH completed (see
// GitHubCLI::environment), leads a session and process group of its own, and starts with the
// signal dispositions and mask of a fresh program. Any number of runs may proceed at once, and a
// run may outlive its runner.
class SystemProcessRunner : public ProcessRunning {
 public:
  SystemProcessRunner();

  QCoro::Task<std::expected<ProcessResult, ProcessError>> run(
      QString executable, QStringList arguments, std::optional<QByteArray> input,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;

  // For the app's quit, once its event loop has stopped: a caller still waiting on a child would
  // be left suspended for good, its child running on. The runs still going get `grace` on this
  // thread's event loop to end on their own; then their process groups are killed, and each
  // caller goes on with that outcome before this returns. Later runs fail to start.
  void endRuns(std::chrono::milliseconds grace);

 private:
  struct Live;
  std::shared_ptr<Live> live_;
};

}  // namespace skeldrin::app
