/*
 * Learns from the GitHub CLI whether it is signed in, and fetches its token, by running it and
 * reading its output. The path that locate finds is passed to status or token; without one, both
 * return before starting a process. Both also keep a run that could not be carried out, reported
 * by the runner, apart from one that finished with a nonzero exit code. A finished status run goes
 * through interpret, which has account pick the login out of the text.
 */
#include "SkeldrinCore/github/cli.h"

#include <QFileInfo>

namespace skeldrin::app::GitHubCLI {
namespace {

QString couldntRun(const QString& gh, const ProcessError& error) {
  return QStringLiteral("Couldn't run ") + gh + QStringLiteral(": ") + error.description();
}

// The login right after marker's first occurrence; empty when there is none.
QString loginAfter(const QString& in, const QString& marker) {
  const qsizetype at = in.indexOf(marker);
  if (at < 0) return {};
  qsizetype end = at + marker.size();
  const qsizetype start = end;
  // The login can come out empty: in "account (keyring)" the scan stops at once, and account then
  // tries its next marker.
  while (end < in.size() && !in[end].isSpace() && in[end] != u'(')
    ++end;
  return in.mid(start, end - start);
}

// The arguments after the tool's path: "auth", the verb and the host.
QStringList authArguments(const QString& verb) {
  return {QStringLiteral("auth"), verb, QStringLiteral("--hostname"), hostName};
}

}  // namespace

std::optional<QString> locate(const QMap<QString, QString>& env,
                              const std::function<bool(const QString&)>& isExecutable) {
  return findOnSearchPath(QStringLiteral("gh"), env, isExecutable);
}

GitHubCLIStatus interpret(const ProcessResult& result) {
  if (result.exitCode != 0) return {GitHubCLIStatus::SignedOut{}};
  // The login may be on either stream, so both are searched; the line break keeps the end of one
  // from running into the other.
  return {GitHubCLIStatus::SignedIn{account(result.stdoutText + u'\n' + result.stderrText)}};
}

std::optional<QString> account(const QString& in) {
  for (const QString& marker :
       {hostName + QStringLiteral(" account "), hostName + QStringLiteral(" as ")}) {
    QString login = loginAfter(in, marker);
    if (!login.isEmpty()) return login;
  }
  return std::nullopt;
}

QCoro::Task<GitHubCLIStatus> status(ProcessRunning& runner, std::optional<QString> gh) {
  if (!gh) co_return GitHubCLIStatus{GitHubCLIStatus::NotInstalled{}};
  const auto result = co_await runner.run(*gh, authArguments(QStringLiteral("status")),
                                          std::nullopt, kQueryTimeout);
  if (!result) co_return GitHubCLIStatus{GitHubCLIStatus::Failed{couldntRun(*gh, result.error())}};
  co_return interpret(*result);
}

QCoro::Task<std::expected<QString, GitHubCLITokenError>> token(ProcessRunning& runner,
                                                               std::optional<QString> gh) {
  if (!gh)
    co_return std::unexpected(
        GitHubCLITokenError{QStringLiteral("The GitHub CLI isn't installed.")});
  const auto result =
      co_await runner.run(*gh, authArguments(QStringLiteral("token")), std::nullopt, kQueryTimeout);
  if (!result) co_return std::unexpected(GitHubCLITokenError{couldntRun(*gh, result.error())});
  const QString text = result->stdoutText.trimmed();
  // Exit 0 with blank output also counts as no token, so success never carries an empty string.
  if (result->exitCode == 0 && !text.isEmpty()) co_return text;
  co_return std::unexpected(GitHubCLITokenError{QStringLiteral("gh has no token for ") + hostName +
                                                QStringLiteral(". Run gh auth login.")});
}

}  // namespace skeldrin::app::GitHubCLI
