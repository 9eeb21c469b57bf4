#pragma once

// The app's one handle on the daemon program inside its bundle and on the systemd user unit that
// runs it: runs the program for version, capacity --json and setup, asks systemd whether the unit
// is loaded, and restarts it. Every failure is a DaemonServiceError.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "SkeldrinCore/github/setuptoken.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/ending.h"
#include "SkeldrinCore/service/errors.h"
#include "SkeldrinCore/service/signature.h"
#include "SkeldrinCore/service/systemctl.h"
#include "SkeldrinCore/service/unitstate.h"
#include "SkeldrinCore/status/capacity.h"

namespace skeldrin::app {

struct SetupOptions {
  QStringList targets;
  qint64 size = 1;
  QStringList labels;
  TokenSource token;
  bool overwrite = false;
  // The size may exceed what the daemon's own plan allows.
  bool overcommit = false;

  // The first target, or the empty text.
  QString target() const { return targets.isEmpty() ? QString() : targets.first(); }

  friend bool operator==(const SetupOptions&, const SetupOptions&) = default;
};

// The argument list of the daemon's setup and what goes on its standard input.
struct SetupCommand {
  QStringList arguments;
  std::optional<QByteArray> input;

  friend bool operator==(const SetupCommand&, const SetupCommand&) = default;
};

class DaemonServiceController {
 public:
  using FileExists = std::function<bool(const QString&)>;

  // fileExists defaults to a test for an executable file at the path.
  DaemonServiceController(QString binaryPath, std::shared_ptr<ProcessRunning> runner,
                          Systemctl systemctl, std::optional<DaemonVerifier> verifier,
                          FileExists fileExists = {});

  // The daemon program inside a bundle: <bundle>/Contents/Resources/bin/skeldrin.
  static QString bundledBinaryPath(const QString& bundlePath);
  // Whether a path lies where the service would lose the program: on a removable or mounted disk
  // or in a temporary folder.
  static bool isTransientLocation(const QString& path);
  // Splits at ",", trims spaces and tabs, drops empty pieces; order and duplicates stay.
  static QStringList parseLabels(const QString& text);
  // Whether a text has the shape of a target: owner/repo or org:<name>, surrounding blanks
  // ignored.
  static bool isValidTarget(const QString& target);
  // One problem text per bad entry, keyed by the text as given: a wrong shape, or a target
  // already listed (letter case and surrounding blanks ignored).
  static QHash<QString, QString> targetProblems(const QStringList& targets);
  // Each picked target with the first line of a failed setup's output that names it; a line goes
  // to the longest target it names.
  static QHash<QString, QString> setupErrorsByTarget(const QString& output,
                                                     const QStringList& targets);
  // The daemon's setup command line for options; the token never appears among the arguments.
  [[nodiscard]] static std::expected<SetupCommand, DaemonServiceError> setupCommand(
      const SetupOptions& options);

  const QString& binaryPath() const { return binaryPath_; }
  const FileExists& fileExists() const { return fileExists_; }

  // Runs the verifier, when there is one, on the program; untrustedBinary on failure.
  [[nodiscard]] std::expected<void, DaemonServiceError> verifyBinary() const;

  [[nodiscard]] QCoro::Task<std::expected<QString, DaemonServiceError>> bundledVersion() const;
  [[nodiscard]] QCoro::Task<std::expected<Capacity, DaemonServiceError>> capacityPlan() const;
  // Runs setup and returns its standard output unchanged.
  [[nodiscard]] QCoro::Task<std::expected<QString, DaemonServiceError>> setup(
      SetupOptions options) const;
  // Whether systemd has the unit installed and enabled, whether or not its process runs now.
  [[nodiscard]] QCoro::Task<std::expected<bool, DaemonServiceError>> isServiceLoaded() const;
  // Whether the unit is loaded and what its process does; a failed one with the daemon's last
  // line from its error log.
  [[nodiscard]] QCoro::Task<std::expected<ServiceUnitState, DaemonServiceError>> serviceState()
      const;
  // The process systemd runs as the unit now; 0 when none runs.
  [[nodiscard]] QCoro::Task<std::expected<qint64, DaemonServiceError>> servicePID() const;
  // How a restart treats a unit that is not running: restart starts it, tryRestart leaves it
  // stopped (a daemon the user stopped stays stopped).
  enum class Restart { restart, tryRestart };
  // Restarts the unit, stopping a running daemon first.
  [[nodiscard]] QCoro::Task<std::expected<void, DaemonServiceError>> restartService(
      ServiceEnding leave, Restart how = Restart::restart) const;

 private:
  // `systemctl --user show` of the unit's properties (comma-separated): its standard output.
  [[nodiscard]] QCoro::Task<std::expected<QString, DaemonServiceError>> show(
      const QString& properties) const;
  [[nodiscard]] QCoro::Task<std::expected<ProcessResult, DaemonServiceError>> runCLI(
      QStringList arguments, std::optional<QByteArray> input) const;

  QString binaryPath_;
  std::shared_ptr<ProcessRunning> runner_;
  Systemctl systemctl_;
  std::optional<DaemonVerifier> verifier_;
  FileExists fileExists_;
};

}  // namespace skeldrin::app
