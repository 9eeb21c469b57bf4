#include "SkeldrinCore/service/loginitem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "SkeldrinCore/process/boundedfile.h"
#include "SkeldrinCore/process/savefile.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::app {

namespace {

// What systemctl answered for a command that changed nothing it should have.
LoginItemError loginItemFailure(const QStringList& arguments, const ProcessResult& result) {
  const QString output = result.stderrText.isEmpty() ? result.stdoutText : result.stderrText;
  return {LoginItemError::kFailed,
          DaemonServiceError::commandFailed(Systemctl::label(arguments), result.exitCode, output)
              .description()};
}

LoginItemError loginItemFailure(const DaemonServiceError& error) {
  return {LoginItemError::kFailed, error.description()};
}

LoginItemError jobStarted() {
  return loginItemFailure(DaemonServiceError::jobStarted());
}

// The state systemctl is-enabled printed: its first line.
QString firstLineOf(const QString& text) {
  return text.section(QLatin1Char('\n'), 0, 0).trimmed();
}

bool isMaskLink(const QFileInfo& info) {
  return info.isSymbolicLink() && info.symLinkTarget() == QLatin1String("/dev/null");
}

}  // namespace

SystemdUnitAgent::SystemdUnitAgent(QString unitFile, QString unitFolder, Systemctl systemctl)
    : unitFile_(std::move(unitFile)),
      unitFolder_(std::move(unitFolder)),
      systemctl_(std::move(systemctl)) {}

QString SystemdUnitAgent::bundledUnitFile(const QString& bundlePath) {
  return bundlePath + QString::fromUtf8("/Contents/Library/systemd/") + kDaemonUnit;
}

QString SystemdUnitAgent::unitPath() const {
  return QDir(unitFolder_).filePath(kDaemonUnit);
}

QString SystemdUnitAgent::daemonPath() const {
  // <bundle>/Contents/Library/systemd/<unit> -> <bundle>/Contents/Resources/bin/skeldrin
  return QDir::cleanPath(QFileInfo(unitFile_).absolutePath() +
                         QString::fromUtf8("/../../Resources/bin/skeldrin"));
}

std::expected<QString, QString> SystemdUnitAgent::unitText(const QString& daemonPath) {
  auto text = launchd::RenderUnit(daemonPath.toStdString(), "");
  if (!text) return std::unexpected(QString::fromStdString(text.error().Text()));
  return QString::fromStdString(*text);
}

bool SystemdUnitAgent::startsThisDaemon() const {
  auto bytes = readBoundedFile(unitFile_);
  if (!bytes) return false;
  const auto words = launchd::ExecStart(std::string_view(bytes->constData(), bytes->size()));
  if (!words || words->empty()) return false;
  const QString program = QString::fromStdString(words->front());
  // The same file by another spelling (a folder reached through a link) is this daemon too:
  // registering again would restart it for nothing.
  const QString canonical = QFileInfo(program).canonicalFilePath();
  return program == daemonPath() ||
         (!canonical.isEmpty() && canonical == QFileInfo(daemonPath()).canonicalFilePath());
}

std::expected<bool, LoginItemError> SystemdUnitAgent::writeUnit() const {
  const auto wanted = unitText(daemonPath());
  if (!wanted) {
    return std::unexpected(LoginItemError{
        LoginItemError::kFailed,
        QString::fromUtf8("A unit cannot start %1: %2").arg(daemonPath(), wanted.error())});
  }
  auto bytes = readBoundedFile(unitFile_);
  if (!bytes) {
    return std::unexpected(LoginItemError{LoginItemError::kFailed,
                                          QString::fromUtf8("Could not read %1.").arg(unitFile_)});
  }
  if (QString::fromUtf8(*bytes) == *wanted) return false;
  // Written in place, so the unit stays the file the bundle carries.
  if (auto saved = saveTextFile(unitFile_, *wanted); !saved) {
    return std::unexpected(
        LoginItemError{LoginItemError::kFailed,
                       QString::fromUtf8("Could not write %1: %2").arg(unitFile_, saved.error())});
  }
  return true;
}

bool SystemdUnitAgent::namesAnotherPlace() const {
  const QFileInfo link(unitPath());
  // A standalone unit (a regular file) or a mask is not a registration of the app's.
  if (!link.isSymbolicLink() || isMaskLink(link)) return false;
  return !isLinked() || !startsThisDaemon();
}

bool SystemdUnitAgent::isLinked() const {
  const QFileInfo link(unitPath());
  if (!link.isSymbolicLink()) return false;
  const QFileInfo target(unitFile_);
  return link.symLinkTarget() == target.absoluteFilePath() ||
         (target.exists() && link.canonicalFilePath() == target.canonicalFilePath());
}

QCoro::Task<bool> SystemdUnitAgent::isMasked() const {
  if (isMaskLink(QFileInfo(unitPath()))) co_return true;
  const QStringList query{QString::fromUtf8("is-enabled"), kDaemonUnit};
  auto answer = co_await systemctl_.run(query, kQueryTimeout);
  co_return answer&& firstLineOf(answer->stdoutText).startsWith(QLatin1String("masked"));
}

QCoro::Task<DaemonAgentState> SystemdUnitAgent::status() const {
  if (!QFileInfo(unitFile_).isFile()) co_return DaemonAgentState::notFound;
  // Without systemctl nothing is registered as far as the app can tell; registering then says
  // why.
  const QStringList query{QString::fromUtf8("is-enabled"), kDaemonUnit};
  auto answer = co_await systemctl_.run(query, kQueryTimeout);
  const QString state = answer ? firstLineOf(answer->stdoutText) : QString();
  if (state.startsWith(QLatin1String("masked")) || isMaskLink(QFileInfo(unitPath())))
    co_return DaemonAgentState::requiresApproval;
  if (isLinked() &&
      (state == QLatin1String("enabled") || state == QLatin1String("enabled-runtime")))
    co_return DaemonAgentState::enabled;
  co_return DaemonAgentState::notRegistered;
}

QCoro::Task<std::expected<void, LoginItemError>> SystemdUnitAgent::registerService(
    ServiceEnding leave) {
  QCoro::Task<bool> agreed = leave.stillAgreed();
  if (!co_await std::move(agreed)) co_return std::unexpected(jobStarted());
  QCoro::Task<std::expected<void, LoginItemError>> linking = link(true);
  co_return co_await std::move(linking);
}

QCoro::Task<std::expected<void, LoginItemError>> SystemdUnitAgent::link(bool restartOther) {
  if (!QFileInfo(unitFile_).isFile()) {
    co_return std::unexpected(
        LoginItemError{LoginItemError::kJobPlistNotFound,
                       QString::fromUtf8("No unit file at %1.").arg(unitFile_)});
  }
  // The folders this call makes, deepest first: whatever way it ends, those left empty (a
  // registration that failed) are taken back.
  struct MadeFolders {
    QStringList folders;
    ~MadeFolders() {
      for (const QString& folder : folders)
        QDir().rmdir(folder);
    }
  } made;
  for (QString folder = QDir::cleanPath(unitFolder_); !QFileInfo::exists(folder);
       folder = QFileInfo(folder).path())
    made.folders << folder;
  if (!QDir().mkpath(unitFolder_)) {
    co_return std::unexpected(
        LoginItemError{LoginItemError::kFailed,
                       QString::fromUtf8("Could not create the folder %1.").arg(unitFolder_)});
  }
  const QString path = unitPath();
  const QFileInfo existing(path);
  if (isMaskLink(existing)) {
    co_return std::unexpected(LoginItemError{LoginItemError::kDeniedByUser,
                                             QString::fromUtf8("%1 is masked.").arg(kDaemonUnit)});
  }
  // The unit that ran another place's daemon: a link to another copy, or this bundle's unit file
  // before it named this place.
  bool replacing = existing.isSymbolicLink() && !isLinked();
  auto rewritten = writeUnit();
  if (!rewritten) co_return std::unexpected(rewritten.error());
  replacing = replacing || (*rewritten && isLinked());
  bool linkedHere = false;
  if (!isLinked()) {
    // A link to another copy of the app gives way; a unit file of another kind does not.
    if (existing.isSymbolicLink()) {
      QFile::remove(path);
    } else if (existing.exists()) {
      co_return std::unexpected(LoginItemError{
          LoginItemError::kFailed, QString::fromUtf8("%1 holds another unit file.").arg(path)});
    }
    QFile link(QFileInfo(unitFile_).absoluteFilePath());
    if (!link.link(path)) {
      co_return std::unexpected(
          LoginItemError{LoginItemError::kFailed,
                         QString::fromUtf8("Could not link %1: %2").arg(path, link.errorString())});
    }
    linkedHere = true;
  }

  const QStringList reload{QString::fromUtf8("daemon-reload")};
  const QStringList enable{QString::fromUtf8("enable"), QString::fromUtf8("--now"), kDaemonUnit};
  std::optional<LoginItemError> error;
  if (auto r = co_await systemctl_.run(reload); !r) {
    error = loginItemFailure(r.error());
  } else if (r->exitCode != 0) {
    error = loginItemFailure(reload, *r);
  } else if (auto e = co_await systemctl_.run(enable); !e) {
    error = loginItemFailure(e.error());
  } else if (e->exitCode != 0) {
    if (co_await isMasked()) {
      co_return std::unexpected(LoginItemError{
          LoginItemError::kDeniedByUser, QString::fromUtf8("%1 is masked.").arg(kDaemonUnit)});
    }
    error = loginItemFailure(enable, *e);
  }
  if (!error && replacing && restartOther) {
    // enable --now leaves a running daemon as it is: the one of the other place.
    const QStringList restart{QString::fromUtf8("try-restart"), kDaemonUnit};
    auto r = co_await systemctl_.run(restart);
    if (!r) co_return std::unexpected(loginItemFailure(r.error()));
    if (r->exitCode != 0) co_return std::unexpected(loginItemFailure(restart, *r));
  }
  if (!error) co_return {};
  if (linkedHere) {
    QFile::remove(path);
    (void)co_await systemctl_.run(reload);
  }
  co_return std::unexpected(*error);
}

QCoro::Task<std::expected<void, LoginItemError>> SystemdUnitAgent::unregisterService(
    ServiceEnding leave) {
  QCoro::Task<bool> agreed = leave.stillAgreed();
  if (!co_await std::move(agreed)) co_return std::unexpected(jobStarted());
  // A mask is the user's and stays: the unit is stopped, but it is not gone.
  const bool masked = co_await isMasked();
  const QStringList disable{QString::fromUtf8("disable"), QString::fromUtf8("--now"), kDaemonUnit};
  auto d = co_await systemctl_.run(disable);
  if (!d) co_return std::unexpected(loginItemFailure(d.error()));
  if (d->exitCode != 0) co_return std::unexpected(loginItemFailure(disable, *d));
  if (isLinked()) {
    QFile link(unitPath());
    if (!link.remove()) {
      co_return std::unexpected(LoginItemError{
          LoginItemError::kFailed,
          QString::fromUtf8("Could not remove %1: %2").arg(unitPath(), link.errorString())});
    }
  }
  const QStringList reload{QString::fromUtf8("daemon-reload")};
  auto r = co_await systemctl_.run(reload);
  if (!r) co_return std::unexpected(loginItemFailure(r.error()));
  if (r->exitCode != 0) co_return std::unexpected(loginItemFailure(reload, *r));
  if (masked) {
    co_return std::unexpected(LoginItemError{
        LoginItemError::kFailed,
        QString::fromUtf8("%1 is stopped but stays masked; remove the mask with systemctl --user "
                          "unmask %1.")
            .arg(kDaemonUnit)});
  }
  co_return {};
}

QCoro::Task<void> SystemdUnitAgent::openSystemSettings() {
  const bool maskedHere = isMaskLink(QFileInfo(unitPath()));
  const QStringList unmask{QString::fromUtf8("unmask"), kDaemonUnit};
  (void)co_await systemctl_.run(unmask);
  // A mask in the unit folder took the link's place (mask --force), and unmasking deleted it:
  // the approval puts the link back, so the service runs as the approval promises. What
  // happens shows in status.
  const QFileInfo path(unitPath());
  // A masked unit runs no daemon, so nothing is ended: no other place's daemon is restarted.
  if (maskedHere && !path.exists() && !path.isSymbolicLink()) (void)co_await link(false);
}

}  // namespace skeldrin::app
