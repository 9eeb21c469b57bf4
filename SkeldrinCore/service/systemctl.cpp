/*
 * Runs user-level systemctl commands through a process runner and turns a missing program or a
 * failed launch into the service layer's own error. Each run builds its label, looks the program
 * up, then awaits the runner, so both failures quote the same command. The unit name and the unit
 * folder come from the launchd helpers, converted between their strings and QString.
 */
#include "SkeldrinCore/service/systemctl.h"

#include "SkeldrinCore/process/searchpath.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::app {

const QString kDaemonUnit =
    QString::fromUtf8(launchd::UnitName.data(), static_cast<qsizetype>(launchd::UnitName.size()));

QString userUnitFolder(const QMap<QString, QString>& env) {
  return QString::fromStdString(
      launchd::UserUnitDir(env.value(QString::fromUtf8("HOME")).toStdString(),
                           env.value(QString::fromUtf8("XDG_CONFIG_HOME")).toStdString()));
}

Systemctl::Systemctl(std::shared_ptr<ProcessRunning> runner, Locate locate)
    : runner_(std::move(runner)), locate_(std::move(locate)) {
  // run calls locate_ without a check, and an empty std::function throws when called.
  if (!locate_) {
    locate_ = [] { return findOnSearchPath(QString::fromUtf8("systemctl"), processEnvironment()); };
  }
}

QString Systemctl::label(const QStringList& arguments) {
  return (QStringList{QString::fromUtf8("systemctl"), QString::fromUtf8("--user")} + arguments)
      .join(QLatin1Char(' '));
}

QCoro::Task<std::expected<ProcessResult, DaemonServiceError>> Systemctl::run(
    QStringList arguments, std::optional<std::chrono::milliseconds> timeout) const {
  const QString command = label(arguments);
  const std::optional<QString> program = locate_();
  if (!program) {
    co_return std::unexpected(DaemonServiceError::launchFailed(
        command, QString::fromUtf8("systemctl was not found on the search path")));
  }
  // Added after the label is built, since label puts in its own --user and the message would
  // otherwise show it twice.
  arguments.prepend(QString::fromUtf8("--user"));
  auto result = co_await runner_->run(*program, arguments, std::nullopt, timeout);
  if (!result) {
    co_return std::unexpected(
        DaemonServiceError::launchFailed(command, result.error().description()));
  }
  co_return *result;
}

}  // namespace skeldrin::app
