/*
 * Takes a systemd unit out of service and can bring it back, by running systemctl and renaming the
 * unit's file. bootout() stops the unit first and then renames its file; after that either
 * remove() deletes it or bootstrap() renames it back and starts the unit. No progress is kept in
 * the object: remove() and bootstrap() look on disk for the renamed file, so a new object with the
 * same path can carry on.
 */
#include "SkeldrinCore/service/legacy.h"

#include <stdio.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "SkeldrinCore/process/boundedfile.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::app {

namespace {

QString errorElseOutput(const ProcessResult& result) {
  return result.stderrText.isEmpty() ? result.stdoutText : result.stderrText;
}

// rename(2): replaces whatever is at to, in one step.
std::expected<void, QString> renameOver(const QString& from, const QString& to) {
  if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
    return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
  return {};
}

}  // namespace

LegacyLaunchAgent::LegacyLaunchAgent(QString unitPath, Systemctl systemctl, FileExists fileExists,
                                     RemoveFile removeFile)
    : unitPath_(std::move(unitPath)),
      systemctl_(std::move(systemctl)),
      fileExists_(std::move(fileExists)),
      removeFile_(std::move(removeFile)) {
  if (!fileExists_) {
    fileExists_ = [](const QString& path) {
      const QFileInfo info(path);
      // isFile() follows links, so without the first test the app's own unit link to a regular
      // file would count as the standalone unit.
      return !info.isSymbolicLink() && info.isFile();
    };
  }
  if (!removeFile_) {
    removeFile_ = [](const QString& path) -> std::expected<void, QString> {
      if (::unlink(QFile::encodeName(path).constData()) != 0)
        return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
      return {};
    };
  }
}

QString LegacyLaunchAgent::defaultUnitPath(const QMap<QString, QString>& env) {
  return QDir(userUnitFolder(env)).filePath(kDaemonUnit);
}

QString LegacyLaunchAgent::asidePath() const {
  return unitPath_ + QString::fromUtf8(".replaced");
}

bool LegacyLaunchAgent::isInstalled() const {
  return fileExists_(unitPath_);
}

std::optional<QString> LegacyLaunchAgent::servedConfig(const QString& defaultConfig) const {
  auto bytes = readBoundedFile(unitPath_);
  if (!bytes) return std::nullopt;
  const auto words = launchd::ExecStart(std::string_view(bytes->constData(), bytes->size()));
  if (!words || words->empty()) return std::nullopt;
  // Word 0 is the program. The first flag found wins: in "skeldrin serve -config=/etc/s.json" word
  // 2 starts with the 8 characters of "-config=", and the rest is returned. A last word "--config"
  // with no value matches neither form and leaves the default.
  for (size_t i = 1; i < words->size(); ++i) {
    const QString word = QString::fromStdString((*words)[i]);
    if ((word == u"--config" || word == u"-config") && i + 1 < words->size())
      return QString::fromStdString((*words)[i + 1]);
    for (QStringView flag : {u"--config=", u"-config="}) {
      if (word.startsWith(flag)) return word.mid(flag.size());
    }
  }
  return defaultConfig;
}

bool LegacyLaunchAgent::isNotLoaded(const ProcessResult& result) {
  // systemctl's status for a unit that is not loaded or not installed.
  if (result.exitCode == 5) return true;
  // Other statuses need the wording, searched in both streams: status 1 with "does not exist" on
  // stderr counts as not loaded.
  const QString output = result.stderrText + result.stdoutText;
  return output.contains(QLatin1String("not loaded")) ||
         output.contains(QLatin1String("does not exist")) ||
         output.contains(QLatin1String("not found"));
}

QCoro::Task<std::expected<void, DaemonServiceError>> LegacyLaunchAgent::bootout(
    ServiceEnding leave) const {
  QCoro::Task<bool> agreed = leave.stillAgreed();
  // Asked right before systemctl runs; a no returns with the unit and its file untouched.
  if (!co_await std::move(agreed)) co_return std::unexpected(DaemonServiceError::jobStarted());
  const QStringList disable{QString::fromUtf8("disable"), QString::fromUtf8("--now"), kDaemonUnit};
  auto result = co_await systemctl_.run(disable);
  if (!result) co_return std::unexpected(result.error());
  if (result->exitCode != 0 && !isNotLoaded(*result)) {
    co_return std::unexpected(DaemonServiceError::commandFailed(
        Systemctl::label(disable), result->exitCode, errorElseOutput(*result)));
  }
  // A link or nothing at the path leaves no file to move, and that is success.
  if (!isInstalled()) co_return {};
  if (auto moved = renameOver(unitPath_, asidePath()); !moved) {
    co_return std::unexpected(DaemonServiceError::legacyCleanupFailed(
        QString::fromUtf8("Could not move %1 aside: %2").arg(unitPath_, moved.error())));
  }
  co_return {};
}

std::expected<void, DaemonServiceError> LegacyLaunchAgent::remove() const {
  // The file aside comes first because the unit path may by then hold the app's own link. With
  // neither present the delete fails and is reported.
  const QString path = QFileInfo(asidePath()).isFile() ? asidePath() : unitPath_;
  if (auto removed = removeFile_(path); !removed) {
    return std::unexpected(DaemonServiceError::legacyCleanupFailed(
        QString::fromUtf8("Could not delete %1: %2").arg(path, removed.error())));
  }
  return {};
}

QCoro::Task<std::expected<void, DaemonServiceError>> LegacyLaunchAgent::bootstrap() const {
  // Nothing aside is not an error, so a call after a failed systemctl step can run the steps
  // again.
  if (QFileInfo(asidePath()).isFile()) {
    if (auto moved = renameOver(asidePath(), unitPath_); !moved) {
      co_return std::unexpected(DaemonServiceError::legacyCleanupFailed(
          QString::fromUtf8("Could not put %1 back: %2").arg(unitPath_, moved.error())));
    }
  }
  // The reload comes first so that systemd reads the file put back before enabling it.
  const QList<QStringList> steps{
      QStringList{QString::fromUtf8("daemon-reload")},
      QStringList{QString::fromUtf8("enable"), QString::fromUtf8("--now"), kDaemonUnit}};
  for (const QStringList& arguments : steps) {
    auto result = co_await systemctl_.run(arguments);
    if (!result) co_return std::unexpected(result.error());
    // isNotLoaded() is not asked: here a unit that cannot be found is a failure, as it was not
    // started.
    if (result->exitCode != 0) {
      co_return std::unexpected(DaemonServiceError::commandFailed(
          Systemctl::label(arguments), result->exitCode, errorElseOutput(*result)));
    }
  }
  co_return {};
}

}  // namespace skeldrin::app
