#include "SkeldrinCore/service/controller.h"

#include "SkeldrinCore/process/pool.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"
#include "internal/launchd/launchd.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>
#include <algorithm>

namespace skeldrin::app {

namespace {

// Trims spaces and tabs only, not line breaks.
QString trimSpacesAndTabs(const QString& text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (start < end && blank(text[start]))
    ++start;
  while (end > start && blank(text[end - 1]))
    --end;
  return text.mid(start, end - start);
}

// The text split at runs of white space, line breaks included.
QStringList blankSeparatedWords(const QString& text) {
  static const QRegularExpression blanks(QString::fromUtf8("\\s+"));
  return text.split(blanks, Qt::SkipEmptyParts);
}

// The version in `skeldrin version` output: exactly two words, the first "skeldrin".
std::optional<QString> versionIn(const QString& output) {
  const QStringList words = blankSeparatedWords(output);
  if (words.size() == 2 && words[0] == QLatin1String("skeldrin")) return words[1];
  return std::nullopt;
}

// From `systemctl show --property=LoadState,UnitFileState`: the unit is loaded and enabled (for
// good, for this boot, or through a link), whether or not it runs right now. A unit between
// restarts is still loaded.
bool isLoadedAndEnabled(const QString& output) {
  return ServiceUnitState::parse(output).loaded;
}

QString commandLabel(const QStringList& arguments) {
  return QString::fromUtf8("skeldrin ") + arguments.value(0);
}

}  // namespace

DaemonServiceController::DaemonServiceController(QString binaryPath,
                                                 std::shared_ptr<ProcessRunning> runner,
                                                 Systemctl systemctl,
                                                 std::optional<DaemonVerifier> verifier,
                                                 FileExists fileExists)
    : binaryPath_(std::move(binaryPath)),
      runner_(std::move(runner)),
      systemctl_(std::move(systemctl)),
      verifier_(std::move(verifier)),
      fileExists_(std::move(fileExists)) {
  if (!fileExists_) {
    fileExists_ = [](const QString& path) {
      const QFileInfo info(path);
      return info.isFile() && info.isExecutable();
    };
  }
}

QString DaemonServiceController::bundledBinaryPath(const QString& bundlePath) {
  return bundlePath + QString::fromUtf8("/Contents/Resources/bin/skeldrin");
}

bool DaemonServiceController::isTransientLocation(const QString& path) {
  return launchd::IsTransientPlace(path.toStdString());
}

QStringList DaemonServiceController::parseLabels(const QString& text) {
  // Setup's own split, so that the labels shown are the labels written.
  QStringList labels;
  for (const std::string& label : config::SplitLabels(text.toStdString()))
    labels << QString::fromStdString(label);
  return labels;
}

bool DaemonServiceController::isValidTarget(const QString& target) {
  return isValidGitHubTarget(target);
}

QHash<QString, QString> DaemonServiceController::targetProblems(const QStringList& targets) {
  QHash<QString, QString> problems;
  QSet<QString> seen;
  for (const QString& target : targets) {
    const QString trimmed = target.trimmed();
    if (!isValidTarget(trimmed)) {
      problems.insert(target, QStringLiteral("Use owner/repo or org:name."));
      continue;
    }
    const QString key = trimmed.toLower();
    if (seen.contains(key))
      problems.insert(target, QStringLiteral("Listed twice."));
    else
      seen.insert(key);
  }
  return problems;
}

namespace {

bool isNameCharacter(QChar c) {
  return c.isLetterOrNumber() || c == u'-' || c == u'_' || c == u'.' || c == u'/';
}

// Whether the line names the target as a whole name, not as part of a longer one.
bool names(const QString& line, const QString& target) {
  const QString l = line.toLower();
  const QString t = target.toLower();
  if (t.isEmpty()) return false;
  for (qsizetype at = l.indexOf(t); at >= 0; at = l.indexOf(t, at + t.size())) {
    const qsizetype end = at + t.size();
    const bool clearBefore = at == 0 || !isNameCharacter(l[at - 1]);
    const bool clearAfter = end == l.size() || !isNameCharacter(l[end]);
    if (clearBefore && clearAfter) return true;
  }
  return false;
}

}  // namespace

QHash<QString, QString> DaemonServiceController::setupErrorsByTarget(const QString& output,
                                                                     const QStringList& targets) {
  QStringList byLength = targets;
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const QString& a, const QString& b) { return a.size() > b.size(); });
  static const QRegularExpression lineBreaks(
      QStringLiteral("[\\n\\v\\f\\r\\x{0085}\\x{2028}\\x{2029}]"));
  QHash<QString, QString> errors;
  for (const QString& piece : output.split(lineBreaks, Qt::SkipEmptyParts)) {
    const QString line = trimSpacesAndTabs(piece);
    if (line.isEmpty()) continue;
    for (const QString& target : byLength) {
      if (!names(line, target)) continue;
      if (!errors.contains(target)) errors.insert(target, line);
      break;
    }
  }
  return errors;
}

std::expected<SetupCommand, DaemonServiceError> DaemonServiceController::setupCommand(
    const SetupOptions& options) {
  QStringList targets;
  for (const QString& t : options.targets)
    targets << t.trimmed();
  if (targets.isEmpty() || targets.size() > config::MaxTargets)
    return std::unexpected(DaemonServiceError::targetCount(targets.size()));
  for (const QString& t : targets) {
    if (!isValidTarget(t)) return std::unexpected(DaemonServiceError::invalidTarget(t));
  }
  if (options.size < 1 || options.size > capacity::MaxSlots)
    return std::unexpected(DaemonServiceError::invalidSize(options.size));

  SetupCommand command;
  command.arguments << QString::fromUtf8("setup");
  for (const QString& t : targets)
    command.arguments << QString::fromUtf8("--target") << t;
  command.arguments << QString::fromUtf8("--size") << QString::number(options.size);
  const QStringList labels = parseLabels(options.labels.join(QLatin1Char(',')));
  // Every setting of the form is named, since setup keeps what its flags leave out: no labels
  // are the daemon's default label.
  if (labels.isEmpty())
    command.arguments << QString::fromUtf8("--labels=");
  else
    command.arguments << QString::fromUtf8("--labels") << labels.join(',');
  if (const auto* paste = std::get_if<TokenSource::Paste>(&options.token.value)) {
    const QString token = paste->token.trimmed();
    if (token.isEmpty()) return std::unexpected(DaemonServiceError::emptyToken());
    if (!isOneWordToken(token)) return std::unexpected(DaemonServiceError::tokenNotOneWord());
    command.arguments << QString::fromUtf8("--token-stdin");
    command.input = token.toUtf8() + '\n';
  } else if (std::holds_alternative<TokenSource::GitHubCLI>(options.token.value)) {
    command.arguments << QString::fromUtf8("--token-from-gh");
  }
  if (options.overwrite) command.arguments << QString::fromUtf8("--force");
  command.arguments << QString::fromUtf8(options.overcommit ? "--overcommit"
                                                            : "--overcommit=false");
  return command;
}

std::expected<void, DaemonServiceError> DaemonServiceController::verifyBinary() const {
  if (!verifier_) return {};
  if (auto checked = (*verifier_)(binaryPath_); !checked)
    return std::unexpected(DaemonServiceError::untrustedBinary(checked.error().description()));
  return {};
}

QCoro::Task<std::expected<ProcessResult, DaemonServiceError>> DaemonServiceController::runCLI(
    QStringList arguments, std::optional<QByteArray> input) const {
  const QString command = commandLabel(arguments);
  if (!fileExists_(binaryPath_))
    co_return std::unexpected(DaemonServiceError::binaryMissing(binaryPath_));
  if (auto trusted = verifyBinary(); !trusted) co_return std::unexpected(trusted.error());
  auto result = co_await runner_->run(binaryPath_, arguments, std::move(input));
  if (!result) {
    co_return std::unexpected(
        DaemonServiceError::launchFailed(command, result.error().description()));
  }
  if (result->exitCode != 0) {
    const QString output = result->stderrText.isEmpty() ? result->stdoutText : result->stderrText;
    co_return std::unexpected(DaemonServiceError::commandFailed(command, result->exitCode, output));
  }
  co_return *result;
}

QCoro::Task<std::expected<QString, DaemonServiceError>> DaemonServiceController::bundledVersion()
    const {
  const QStringList arguments{QString::fromUtf8("version")};
  auto result = co_await runCLI(arguments, std::nullopt);
  if (!result) co_return std::unexpected(result.error());
  if (auto version = versionIn(result->stdoutText)) co_return *version;
  co_return std::unexpected(DaemonServiceError::unexpectedOutput(
      QString::fromUtf8("skeldrin version"), result->stdoutText.trimmed()));
}

QCoro::Task<std::expected<Capacity, DaemonServiceError>> DaemonServiceController::capacityPlan()
    const {
  const QStringList arguments{QString::fromUtf8("capacity"), QString::fromUtf8("--json")};
  auto result = co_await runCLI(arguments, std::nullopt);
  if (!result) co_return std::unexpected(result.error());
  auto capacity = Capacity::decode(result->stdoutText.toUtf8());
  if (!capacity) {
    co_return std::unexpected(DaemonServiceError::unexpectedOutput(
        QString::fromUtf8("skeldrin capacity --json"), capacity.error().description()));
  }
  co_return *capacity;
}

QCoro::Task<std::expected<QString, DaemonServiceError>> DaemonServiceController::setup(
    SetupOptions options) const {
  auto command = setupCommand(options);
  if (!command) co_return std::unexpected(command.error());
  auto result = co_await runCLI(command->arguments, command->input);
  if (!result) co_return std::unexpected(result.error());
  co_return result->stdoutText;
}

QCoro::Task<std::expected<QString, DaemonServiceError>> DaemonServiceController::show(
    const QString& properties) const {
  const QStringList arguments{QString::fromUtf8("show"),
                              QString::fromUtf8("--property=") + properties, kDaemonUnit};
  auto result = co_await systemctl_.run(arguments, kQueryTimeout);
  if (!result) co_return std::unexpected(result.error());
  if (result->exitCode != 0) {
    co_return std::unexpected(DaemonServiceError::commandFailed(
        Systemctl::label(arguments), result->exitCode, result->stderrText));
  }
  co_return result->stdoutText;
}

QCoro::Task<std::expected<bool, DaemonServiceError>> DaemonServiceController::isServiceLoaded()
    const {
  auto shown = co_await show(QString::fromUtf8("LoadState,UnitFileState"));
  if (!shown) co_return std::unexpected(shown.error());
  co_return isLoadedAndEnabled(*shown);
}

QCoro::Task<std::expected<ServiceUnitState, DaemonServiceError>>
DaemonServiceController::serviceState() const {
  auto shown = co_await show(ServiceUnitState::properties());
  if (!shown) co_return std::unexpected(shown.error());
  ServiceUnitState state = ServiceUnitState::parse(*shown);
  if (state.activity == ServiceUnitState::Activity::failed) {
    // Made outside the co_await (GCC 12: process/pool.h).
    QFuture<QString> reading =
        runOnPool(*QThreadPool::globalInstance(), [] { return lastLogLine(daemonErrorLog()); });
    state.lastLine = co_await reading;
  }
  co_return state;
}

QCoro::Task<std::expected<qint64, DaemonServiceError>> DaemonServiceController::servicePID() const {
  auto shown = co_await show(QString::fromUtf8("MainPID"));
  if (!shown) co_return std::unexpected(shown.error());
  for (const QString& line : shown->split(QLatin1Char('\n'))) {
    const QString l = line.trimmed();
    if (!l.startsWith(QLatin1String("MainPID="))) continue;
    bool ok = false;
    const qint64 pid = l.mid(8).toLongLong(&ok);
    co_return ok&& pid > 0 ? pid : 0;
  }
  co_return 0;
}

QCoro::Task<std::expected<void, DaemonServiceError>> DaemonServiceController::restartService(
    ServiceEnding leave, Restart how) const {
  if (auto trusted = verifyBinary(); !trusted) co_return std::unexpected(trusted.error());
  QCoro::Task<bool> agreed = leave.stillAgreed();
  if (!co_await std::move(agreed)) co_return std::unexpected(DaemonServiceError::jobStarted());
  const QStringList arguments{
      QString::fromUtf8(how == Restart::tryRestart ? "try-restart" : "restart"), kDaemonUnit};
  auto result = co_await systemctl_.run(arguments);
  if (!result) co_return std::unexpected(result.error());
  if (result->exitCode != 0) {
    co_return std::unexpected(DaemonServiceError::commandFailed(
        Systemctl::label(arguments), result->exitCode, result->stderrText));
  }
  co_return {};
}

}  // namespace skeldrin::app
