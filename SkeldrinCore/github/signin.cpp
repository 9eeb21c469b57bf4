/*
 * Signs in through GitHub's device flow: it asks for a code, shows and copies it, opens the
 * verification page, waits for the token, looks up the account, stores the token and hands both to
 * the connection. Every wait may outlast this object or the sign-in itself, so each is followed by
 * a check that the object still exists, and then of the run's cancel flag before the result is
 * used. The device state is what a panel shows, and a sign-in that was replaced or called off no
 * longer writes to it.
 */
#include "SkeldrinCore/github/signin.h"

#include <QPointer>

#include "SkeldrinCore/github/connection.h"

namespace skeldrin::app {

// Its address identifies one sign-in and its cancel flag ends it. The coroutine shares ownership,
// so both outlive a replacement in running_.
struct GitHubSignIn::Run {
  std::shared_ptr<SignInCancel> cancel = std::make_shared<SignInCancel>();
};

QString GitHubSignIn::signInUnavailableText() {
  return QStringLiteral(
      "Signing in with GitHub isn't available in this build. Paste a token instead.");
}

GitHubSignIn::GitHubSignIn(GitHubConnectionModel* connection)
    : QObject(connection), connection_(connection) {}

GitHubSignIn::~GitHubSignIn() {
  // A sign-in still waiting ends at its next sleep without touching either object.
  if (running_) running_->cancel->cancel();
}

bool GitHubSignIn::canSignIn() const {
  // Sign-in is unavailable both when no flow factory is set and when the factory returns nothing.
  const auto& parts = connection_->parts_;
  return parts.deviceFlow && parts.deviceFlow().has_value();
}

namespace {

// Holds the sign-in weakly and ends on its own; a newer sign-in replaces it.
QCoro::Task<> runGitHubSignIn(QPointer<GitHubSignIn> signIn, QStringList scopes) {
  // The scopes are held by value because this task is not awaited and outlives the caller's list.
  if (signIn) co_await signIn->signIn(std::move(scopes));
}

}  // namespace

void GitHubSignIn::startSignIn(const QStringList& scopes) {
  runGitHubSignIn(this, scopes.isEmpty() ? GitHubOAuth::scopes() : scopes);
}

QCoro::Task<bool> GitHubSignIn::signIn(QStringList scopes) {
  if (connection_->isPreview()) co_return false;
  // The older run is cancelled before it is replaced, so when it resumes endSignIn leaves the new
  // run's panel alone.
  if (running_) running_->cancel->cancel();
  auto run = std::make_shared<Run>();
  running_ = run;
  co_return co_await runDeviceFlow(std::move(scopes), run);
}

void GitHubSignIn::cancelSignIn() {
  if (running_) running_->cancel->cancel();
  running_.reset();
  setDevice({});
}

bool GitHubSignIn::endSignIn(const std::shared_ptr<Run>& run, const GitHubDeviceFlowError& error) {
  // A sign-in that was called off leaves the panel to whoever called it off.
  if (run->cancel->isCancelled() || running_ != run) return false;
  if (error.kind == GitHubDeviceFlowError::Kind::cancelled) {
    setDevice({});
  } else {
    setDevice({DeviceStatus::Failed, std::nullopt, error.description()});
  }
  return false;
}

QCoro::Task<bool> GitHubSignIn::runDeviceFlow(QStringList scopes, std::shared_ptr<Run> run) {
  // After a wait, self must be checked before any member is touched. The connection is this
  // object's parent and deletes it along with itself, so a live self also vouches for the
  // connection pointer and parts.
  QPointer<GitHubSignIn> self(this);
  GitHubConnectionModel* connection = connection_;
  const GitHubConnectionModel::Parts& parts = connection->parts_;
  connection->setValidationError(std::nullopt);
  setCodeCopied(false);
  setDevice({DeviceStatus::Requesting, std::nullopt, {}});

  const std::optional<GitHubDeviceFlow> flow = parts.deviceFlow ? parts.deviceFlow() : std::nullopt;
  if (!flow) {
    setDevice({DeviceStatus::Failed, std::nullopt, signInUnavailableText()});
    co_return false;
  }
  const auto cancelled = GitHubDeviceFlowError::cancelled();

  const auto code = co_await flow->requestCode(scopes);
  if (!self) co_return false;
  if (run->cancel->isCancelled()) co_return endSignIn(run, cancelled);
  if (!code) co_return endSignIn(run, code.error());

  // The waiting state must be set before copyCode, which does nothing without that status and a
  // code.
  setDevice({DeviceStatus::Waiting, *code, {}});
  copyCode();
  if (parts.openURL) parts.openURL(code->verificationURI);

  const GitHubDeviceFlow::Sleep sleep =
      parts.sleep ? parts.sleep(run->cancel) : GitHubDeviceFlow::timerSleep(run->cancel);
  const auto token = co_await flow->waitForToken(*code, sleep);
  if (!self) co_return false;
  if (run->cancel->isCancelled()) co_return endSignIn(run, cancelled);
  if (!token) co_return endSignIn(run, token.error());

  // The lookup comes before the vault is written: it proves the token works and yields the login
  // it is stored under.
  const auto account = co_await connection->lookup(token->accessToken);
  if (!self) co_return false;
  if (run->cancel->isCancelled()) co_return endSignIn(run, cancelled);
  if (!account) {
    co_return endSignIn(run, GitHubDeviceFlowError::rejected(account.error().description()));
  }

  const auto store = co_await connection->tokens();
  if (!self) co_return false;
  if (run->cancel->isCancelled()) co_return endSignIn(run, cancelled);
  if (!store) {
    co_return endSignIn(run, GitHubDeviceFlowError::rejected(QStringLiteral("no vault")));
  }
  const auto saved = co_await store->write(token->accessToken, account->user.login);
  if (!self) co_return false;
  if (!saved) co_return endSignIn(run, GitHubDeviceFlowError::rejected(saved.error().message));
  // The vault holds the new token now, whatever happens to this sign-in.
  if (run->cancel->isCancelled()) {
    // The daemon's account follows the vault, but the connection doesn't adopt a sign-in that was
    // called off.
    connection->setDaemonAccount(*account);
    co_return endSignIn(run, cancelled);
  }

  // Compared before adopt, while the connection still holds the former account.
  const bool keepChoice =
      connection->account() && connection->account()->user.login == account->user.login;
  connection->adopt(token->accessToken, *account, GitHubConnectionModel::Source::deviceFlow,
                    keepChoice);
  connection->setDaemonAccount(*account);
  setDevice({});
  co_return true;
}

void GitHubSignIn::copyCode() {
  if (device_.status != DeviceStatus::Waiting || !device_.code) return;
  const auto& copyText = connection_->parts_.copyText;
  // Without a copy function, or when copying fails, the code is marked as not copied.
  setCodeCopied(copyText && copyText(device_.code->userCode));
}

void GitHubSignIn::setDevice(DeviceState state) {
  device_ = std::move(state);
  Q_EMIT deviceChanged();
}

void GitHubSignIn::setCodeCopied(bool v) {
  codeCopied_ = v;
  Q_EMIT codeCopiedChanged();
}

}  // namespace skeldrin::app
