#pragma once

// Reusing the login of GitHub's command-line tool gh: finding the tool along the completed
// search path, asking whether it is signed in and as whom, and asking it for its token. All
// through the process runner; nothing is kept.

#include <qcoro/qcorotask.h>
#include <QMap>
#include <QString>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/process/searchpath.h"

namespace skeldrin::app {

struct GitHubCLIStatus {
  struct SignedIn {
    std::optional<QString> account{};
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
  };
  struct Failed {
    QString message{};
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct SignedOut {
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
  };
  struct NotInstalled {
    friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
  };
  std::variant<SignedIn, Failed, Checking, SignedOut, NotInstalled> value{NotInstalled{}};

  bool isSignedIn() const { return std::holds_alternative<SignedIn>(value); }

  friend bool operator==(const GitHubCLIStatus&, const GitHubCLIStatus&) = default;
};

struct GitHubCLITokenError {
  QString message{};
  QString description() const { return message; }
  friend bool operator==(const GitHubCLITokenError&, const GitHubCLITokenError&) = default;
};

namespace GitHubCLI {

// The GitHub web host as gh names it.
inline const QString hostName = QStringLiteral("github.com");

// The first executable gh along env's completed search path.
std::optional<QString> locate(const QMap<QString, QString>& env,
                              const std::function<bool(const QString&)>& isExecutable = {});
// The status of the tool at gh; notInstalled without one. Never fails.
QCoro::Task<GitHubCLIStatus> status(ProcessRunning& runner, std::optional<QString> gh);
// The tool's token, trimmed.
[[nodiscard]] QCoro::Task<std::expected<QString, GitHubCLITokenError>> token(
    ProcessRunning& runner, std::optional<QString> gh);
// What a finished status command means: exit 0 is signed in, anything else signed out.
GitHubCLIStatus interpret(const ProcessResult& result);
// The login after "github.com account ", else after "github.com as ", up to a blank or "(".
std::optional<QString> account(const QString& in);

}  // namespace GitHubCLI
}  // namespace skeldrin::app
