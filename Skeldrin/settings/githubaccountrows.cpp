/*
 * Keeps a snapshot of the connection's account or lookup error, from which the row getters answer.
 * The connection's signals lead to follow(), which takes a new snapshot and emits changed only if
 * it differs. Loading and signing out run as coroutines nobody awaits, so they hold guarded
 * pointers. A sign-out reports through signedOut() and, when it worked, has the setup checked
 * again before signOutFinished.
 */
#include "Skeldrin/settings/githubaccountrows.h"

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QStringList>

#include "Skeldrin/shell/setupmonitor.h"
#include "SkeldrinCore/github/connection.h"

namespace skeldrin::app {
namespace {

// Started by the rows and not awaited; the rows or the model may go first.
QCoro::Task<> loadAccount(QPointer<GitHubConnectionModel> github) {
  if (github) co_await github->loadDaemonAccount();
}

}  // namespace

// The sign-out as the button starts it: it outlives nothing it points to.
struct SignOutRun {
  static QCoro::Task<> run(QPointer<GitHubAccountRowsModel> rows,
                           QPointer<GitHubConnectionModel> github) {
    // Without a connection the run ends with no signal at all, not even signOutFinished.
    if (!github) co_return;
    const auto out = co_await github->signOut();
    if (!rows) co_return;
    if (!out) {
      // signedOut() emits signOutFinished itself on failure, so this path must not emit it again.
      rows->signedOut(out.error().description());
      co_return;
    }
    rows->signedOut(std::nullopt);
    // Read only after the sign-out, so a monitor set in the meantime is the one asked.
    QPointer<SetupMonitor> setup = rows->setup_.get();
    if (setup) co_await setup->refreshSetup();
    // The rows may have been deleted during the second wait, so the earlier check no longer
    // counts.
    if (rows) Q_EMIT rows->signOutFinished();
  }
};

GitHubAccountRowsModel::GitHubAccountRowsModel(QObject* parent)
    : QObject(parent),
      github_(
          this, [this] { follow(); },
          {Followed<GitHubConnectionModel>::signal(&GitHubConnectionModel::daemonAccountChanged),
           Followed<GitHubConnectionModel>::signal(
               &GitHubConnectionModel::daemonAccountErrorChanged)}),
      setup_(this, [] {}) {
  // A place given through setSecretsPlace() wins over the one found, whichever comes first.
  findSecretsPlace(this, [this](SecretsPlace place) {
    if (placeGiven_ || place == place_) return;
    place_ = place;
    Q_EMIT changed();
  });
}

QString GitHubAccountRowsModel::caption(const GitHubAccount& account) {
  // No scopes at all differs from an empty set, which gives an empty caption. The scopes "repo"
  // and "gist" give "gist · repo".
  if (!account.scopes) return tr("Fine-grained token");
  // A std::set is already in ascending order.
  QStringList names(account.scopes->begin(), account.scopes->end());
  return names.join(QStringLiteral(" \u00B7 "));
}

QString GitHubAccountRowsModel::confirmMessage(SecretsPlace place) {
  return place == SecretsPlace::file
             ? tr("This removes the GitHub token from Skeldrin's secrets file. Runners stop "
                  "registering with GitHub until you sign in again.")
             : tr("This removes the GitHub token from your keyring. Runners stop registering "
                  "with GitHub until you sign in again.");
}

void GitHubAccountRowsModel::setGithub(GitHubConnectionModel* github) {
  if (github_.set(github)) Q_EMIT sourcesChanged();
}

void GitHubAccountRowsModel::setSetup(SetupMonitor* setup) {
  if (setup_.set(setup)) Q_EMIT sourcesChanged();
}

void GitHubAccountRowsModel::setSecretsPlace(SecretsPlace place) {
  // Set before the comparison: giving the keyring while it is already the place must still keep a
  // later lookup from changing it.
  placeGiven_ = true;
  if (place == place_) return;
  place_ = place;
  Q_EMIT changed();
}

// An account wins over a lookup error when both are there. With neither, or with no connection,
// the line keeps its default, NotSignedIn.
GitHubAccountRowsModel::Look GitHubAccountRowsModel::lookNow() const {
  Look look;
  const GitHubConnectionModel* github = github_.get();
  if (github != nullptr && github->daemonAccount()) {
    look.line = Line::Account;
    look.account = github->daemonAccount();
  } else if (github != nullptr && github->daemonAccountError()) {
    look.line = Line::LookupFailed;
    look.notice = *github->daemonAccountError();
  } else {
    look.notice = tr("Not signed in. Open the Skeldrin window to sign in with GitHub.");
  }
  return look;
}

void GitHubAccountRowsModel::follow() {
  Look next = lookNow();
  if (next == look_) return;
  look_ = std::move(next);
  Q_EMIT changed();
}

GitHubAccountRowsModel::Line GitHubAccountRowsModel::line() const {
  return look_.line;
}

QString GitHubAccountRowsModel::title() const {
  return look_.account ? look_.account->user.displayName() : QString();
}

QString GitHubAccountRowsModel::handle() const {
  return look_.account ? u'@' + look_.account->user.login : QString();
}

QString GitHubAccountRowsModel::caption() const {
  return look_.account ? caption(*look_.account) : QString();
}

QString GitHubAccountRowsModel::login() const {
  return look_.account ? look_.account->user.login : QString();
}

QString GitHubAccountRowsModel::name() const {
  return look_.account ? look_.account->user.name.value_or(QString()) : QString();
}

QUrl GitHubAccountRowsModel::avatarURL() const {
  return look_.account ? look_.account->user.avatarURL.value_or(QUrl()) : QUrl();
}

QString GitHubAccountRowsModel::notice() const {
  return look_.notice;
}

void GitHubAccountRowsModel::load() {
  loadAccount(github_.get());
}

void GitHubAccountRowsModel::askToSignOut() {
  if (confirmSignOut_) return;
  confirmSignOut_ = true;
  Q_EMIT changed();
}

void GitHubAccountRowsModel::cancelSignOut() {
  if (!confirmSignOut_) return;
  confirmSignOut_ = false;
  Q_EMIT changed();
}

void GitHubAccountRowsModel::signOut() {
  // The confirmation closes before the run starts, so it is not left open while the sign-out is
  // under way.
  confirmSignOut_ = false;
  Q_EMIT changed();
  SignOutRun::run(this, github_.get());
}

// The same failure twice emits changed once but signOutFinished both times. After a success
// signOutFinished is left to SignOutRun::run(), which emits it once the setup check is over.
void GitHubAccountRowsModel::signedOut(std::optional<QString> error) {
  const bool failed = error.has_value();
  if (signOutError_ != error) {
    signOutError_ = std::move(error);
    Q_EMIT changed();
  }
  if (failed) Q_EMIT signOutFinished();
}

}  // namespace skeldrin::app
