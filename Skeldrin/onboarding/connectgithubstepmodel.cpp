/*
 * Decides what the GitHub connect screen shows and carries a successful connection on to the next
 * step. Signals from the followed models lead to update(), which gathers a Facts snapshot, derives
 * the primary button and the Look from it through static rules, and signals the values that moved.
 * The button runs the action those same rules choose, and found, pasted and browser logins all end
 * in finishTask(). The isContinuing_ and isFinishing_ flags keep a second press from starting the
 * same work twice, and the coroutines hold the step by QPointer because it can be destroyed while
 * they wait.
 */
#include "Skeldrin/onboarding/connectgithubstepmodel.h"

#include <qcoro/qcorotask.h>
#include <QDesktopServices>
#include <QPointer>
#include <utility>

#include "Skeldrin/ui/look.h"
#include "SkeldrinCore/github/records.h"
#include "SkeldrinCore/service/pitch.h"

namespace skeldrin::app {

namespace {

using Mode = GitHubConnectionModel::Mode;
using DeviceStatus = GitHubSignIn::DeviceStatus;

bool isSigningIn(DeviceStatus device) {
  return device == DeviceStatus::Requesting || device == DeviceStatus::Waiting;
}

// Started by the screen and not awaited.
QCoro::Task<> detect(QPointer<GitHubConnectionModel> github, bool preferDaemon) {
  if (github) co_await github->detect(preferDaemon);
}

}  // namespace

// Members are built in the order the header declares them, so signIn_ does not exist yet while
// github_ is being built; the github_ callback that sets it may only run later. The update() at
// the end of the body fills the button and the look before a source is set.
ConnectGitHubStepModel::ConnectGitHubStepModel(QObject* parent)
    : QObject(parent),
      primary_(new StepAction(this)),
      openURL_([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      services_(this, [this] { update(); }, {[this](AppServices& s, QObject*, const auto&) {
                  // Services may come without a setup monitor; the empty connection then stands
                  // for nothing to follow.
                  if (s.setup() == nullptr) return QMetaObject::Connection();
                  return connect(s.setup(), &SetupMonitor::setupChanged, this,
                                 &ConnectGitHubStepModel::update);
                }}),
      github_(this,
              [this] {
                // The sign-in object belongs to the current connection model, so it is swapped
                // before update(). The other way round, facts() would read the device state of the
                // previous model.
                signIn_.set(github_ ? github_->deviceSignIn() : nullptr);
                update();
              },
              {Followed<GitHubConnectionModel>::signal(&GitHubConnectionModel::isDetectingChanged),
               Followed<GitHubConnectionModel>::signal(&GitHubConnectionModel::foundChanged),
               Followed<GitHubConnectionModel>::signal(&GitHubConnectionModel::modeChanged),
               Followed<GitHubConnectionModel>::signal(&GitHubConnectionModel::isValidatingChanged),
               Followed<GitHubConnectionModel>::signal(
                   &GitHubConnectionModel::validationErrorChanged)}),
      signIn_(this, [this] { update(); },
              {Followed<GitHubSignIn>::signal(&GitHubSignIn::deviceChanged)}),
      service_(this, [this] { update(); },
               {Followed<ServiceSetupModel>::signal(&ServiceSetupModel::changed)}) {
  primary_->setAction([this] { runPrimary(); });
  findSecretsPlace(this, [this](SecretsPlace place) {
    // The place may be reported after setSecretsPlace() has been called; the place given
    // explicitly wins and the late answer is dropped.
    if (placeGiven_) return;
    place_ = place;
    update();
  });
  update();
}

// ---- the rules

ConnectGitHubStepModel::Mode ConnectGitHubStepModel::shownMode(const Facts& f) {
  // Only the shown mode changes, not the model's own. With mode signIn and canSignIn false this
  // gives paste, while found and paste pass through as they are.
  if (f.mode == Mode::signIn && !f.canSignIn) return Mode::paste;
  return f.mode;
}

// Detecting covers the found and sign-in contents only while no device sign-in is under way. With
// isDetecting true and mode signIn, an Idle device gives detecting, but a Waiting one gives
// signIn, so the running sign-in stays on screen. The paste content is not replaced, so detection
// cannot take the token field away from someone typing.
ConnectGitHubStepModel::Content ConnectGitHubStepModel::content(const Facts& f) {
  const bool deviceAtRest = f.device == DeviceStatus::Idle || f.device == DeviceStatus::Failed;
  const Mode shown = shownMode(f);
  if (f.isDetecting && shown != Mode::paste && deviceAtRest) return Content::detecting;
  switch (shown) {
    case Mode::found:
      return Content::found;
    case Mode::signIn:
      return Content::signIn;
    case Mode::paste:
      return Content::paste;
  }
  return Content::signIn;
}

// Has to test the same conditions in the same order as primaryRun(), or the button's label and its
// action drift apart.
StepAction::Fields ConnectGitHubStepModel::primary(const Facts& f) {
  const QString cont = tr("Continue");
  StepAction::Fields a;
  // Comes before the modes: once connected, the button stays a plain Continue whichever way the
  // login came. It is busy while the vault is being readied and can be pressed again after a vault
  // error.
  if (f.hasVaultError || f.isFinishing) {
    a = {cont, std::nullopt, f.isFinishing, true, std::nullopt};
    return a;
  }
  const QString waiting = tr("Waiting for GitHub\u2026");
  switch (shownMode(f)) {
    case Mode::found:
      a = {cont, std::nullopt, false, f.hasFound, std::nullopt};
      break;
    case Mode::paste: {
      // A token that is empty after trimming counts as none, so the button is held back and
      // carries the reason "Paste a token".
      const bool blank = trimmedOfBlanks(f.pastedToken).isEmpty();
      // Busy on either flag: isContinuing is set by this step before the check starts,
      // isValidating is what the connection model reports.
      a = {cont, tr("Checking\u2026"), f.isValidating || f.isContinuing, !blank,
           blank ? std::optional<QString>(tr("Paste a token")) : std::nullopt};
      break;
    }
    case Mode::signIn:
      a = {f.device == DeviceStatus::Failed ? tr("Try again") : tr("Sign in with GitHub"), waiting,
           isSigningIn(f.device), true, std::nullopt};
      break;
  }
  return a;
}

ConnectGitHubStepModel::Run ConnectGitHubStepModel::primaryRun(const Facts& f) {
  // A vault error means the account is already connected, so Continue goes back to finishing and
  // does not connect again.
  if (f.hasVaultError || f.isFinishing) return Run::finish;
  switch (shownMode(f)) {
    case Mode::found:
      return Run::foundContinue;
    case Mode::paste:
      return Run::pasteContinue;
    case Mode::signIn:
      return Run::startSignIn;
  }
  return Run::startSignIn;
}

QString ConnectGitHubStepModel::foundCaption(Source source) {
  switch (source) {
    case Source::githubCLI:
      return tr("GitHub CLI");
    case Source::keychain:
      return tr("Saved on this computer");
    case Source::deviceFlow:
      return tr("GitHub");
    case Source::pasted:
      return tr("Token");
  }
  return {};
}

// Not for translation: it names where the secret is, which the vault decides.
QString ConnectGitHubStepModel::footnote(SecretsPlace place) {
  return place == SecretsPlace::file
             ? QStringLiteral("Skeldrin keeps your GitHub token in its own secrets file.")
             : QStringLiteral("Skeldrin keeps your GitHub token in your keyring.");
}

QUrl ConnectGitHubStepModel::tokenURL() {
  return QUrl(SampleWorkflow::defaultWebBase() +
              QStringLiteral("/settings/personal-access-tokens/new"));
}

// ---- the facts and their look

void ConnectGitHubStepModel::setServices(AppServices* services) {
  if (services_.set(services)) Q_EMIT sourcesChanged();
}

void ConnectGitHubStepModel::setGithub(GitHubConnectionModel* github) {
  if (github_.set(github)) Q_EMIT sourcesChanged();
}

void ConnectGitHubStepModel::setService(ServiceSetupModel* service) {
  if (service_.set(service)) Q_EMIT sourcesChanged();
}

void ConnectGitHubStepModel::setSecretsPlace(SecretsPlace place) {
  placeGiven_ = true;
  place_ = place;
  update();
}

// Sources that are not set leave the defaults of Facts, except canSignIn, which is always
// overwritten. With no connection model the mode is signIn and canSignIn is false, so shownMode()
// gives paste.
ConnectGitHubStepModel::Facts ConnectGitHubStepModel::facts() const {
  Facts f;
  if (github_) {
    f.mode = github_->mode();
    f.isDetecting = github_->isDetecting();
    f.hasFound = github_->hasFound();
    f.isValidating = github_->isValidating();
  }
  f.canSignIn = browserSignIn();
  if (signIn_) f.device = signIn_->deviceStatus();
  f.isContinuing = isContinuing_;
  if (service_) f.pastedToken = service_->pastedToken();
  f.hasVaultError = vaultError_.has_value();
  f.isFinishing = isFinishing_;
  return f;
}

bool ConnectGitHubStepModel::browserSignIn() const {
  return signIn_ && signIn_->canSignIn();
}

QString ConnectGitHubStepModel::signInMissingText() const {
  return tr(
      "This version of Skeldrin signs in with a token you paste, or with the GitHub CLI: run "
      "gh auth login in a terminal and come back to this step.");
}

ConnectGitHubStepModel::Look ConnectGitHubStepModel::lookOf(const Facts& f) const {
  const Content shown = content(f);
  // Points into the connection model's own value instead of copying it, so it must not be kept
  // beyond this call.
  const auto* found = github_ && github_->found() ? &*github_->found() : nullptr;
  Look look;
  look.showsDetecting = shown == Content::detecting;
  look.showsFound = shown == Content::found;
  look.showsSignIn = shown == Content::signIn;
  look.showsPaste = shown == Content::paste;
  // For a found login the heading text stays empty.
  if (!github_ || github_->mode() != Mode::found)
    look.headingText = tr("Runners register with your GitHub account.");
  if (services_ && services_->setup() != nullptr) {
    if (const auto notice = services_->setup()->setupNotice()) look.notice = *notice;
  }
  if (found != nullptr) {
    look.foundLogin = found->account.user.login;
    look.foundName = found->account.user.name.value_or(QString());
    look.foundAvatarURL = found->account.user.avatarURL.value_or(QUrl());
    look.foundCaption = foundCaption(found->source);
  }
  look.canSignIn = f.canSignIn;
  // The links hide while a sign-in is requesting or waiting and come back once it has failed.
  look.showsSignInLinks = shown == Content::signIn && !isSigningIn(f.device);
  look.showsUseFoundLink = look.showsSignInLinks && f.hasFound;
  look.showsSignInInstead = f.canSignIn || f.hasFound;
  look.signInInsteadTitle =
      f.canSignIn ? tr("Sign in with GitHub instead") : tr("Use @%1 instead").arg(look.foundLogin);
  // Built even without a found login, when it reads just "Use @"; showsUseFoundLink requires
  // hasFound, which keeps that text from view.
  look.useFoundTitle = tr("Use @%1").arg(look.foundLogin);
  if (github_) look.validationError = github_->validationErrorText();
  look.vaultError = vaultError_.value_or(QString());
  if (place_) look.footnote = footnote(*place_);
  return look;
}

void ConnectGitHubStepModel::update() {
  const Facts f = facts();
  // Set before the comparison below because the button is not part of Look: typing a token can
  // change the button while the look stays equal.
  primary_->setFields(primary(f));
  // The new look is stored before the signals go out, since the getters read look_ and a handler
  // must find the new value there.
  const Look was = std::exchange(look_, lookOf(f));
  if (was == look_) return;
  using S = ConnectGitHubStepModel;
  // A field added to Look needs its own line here; without one its property changes but bindings
  // are not told.
  LookChanges(this, was, look_)
      .tell(&Look::showsDetecting, &S::showsDetectingChanged)
      .tell(&Look::showsFound, &S::showsFoundChanged)
      .tell(&Look::showsSignIn, &S::showsSignInChanged)
      .tell(&Look::showsPaste, &S::showsPasteChanged)
      .tell(&Look::headingText, &S::headingTextChanged)
      .tell(&Look::notice, &S::noticeChanged)
      .tell(&Look::foundLogin, &S::foundLoginChanged)
      .tell(&Look::foundName, &S::foundNameChanged)
      .tell(&Look::foundAvatarURL, &S::foundAvatarURLChanged)
      .tell(&Look::foundCaption, &S::foundCaptionChanged)
      .tell(&Look::showsSignInLinks, &S::showsSignInLinksChanged)
      .tell(&Look::showsUseFoundLink, &S::showsUseFoundLinkChanged)
      .tell(&Look::showsSignInInstead, &S::showsSignInInsteadChanged)
      .tell(&Look::signInInsteadTitle, &S::signInInsteadTitleChanged)
      .tell(&Look::useFoundTitle, &S::useFoundTitleChanged)
      .tell(&Look::canSignIn, &S::canSignInChanged)
      .tell(&Look::validationError, &S::validationErrorChanged)
      .tell(&Look::vaultError, &S::vaultErrorChanged)
      .tell(&Look::footnote, &S::footnoteChanged);
}

// ---- the actions

void ConnectGitHubStepModel::appear() {
  // Missing services or a missing setup count as no notice, which gives false.
  const bool preferDaemon =
      services_ && services_->setup() != nullptr && services_->setup()->setupNotice().has_value();
  detect(QPointer<GitHubConnectionModel>(github_.get()), preferDaemon);
}

void ConnectGitHubStepModel::useAnotherAccount() {
  if (!github_) return;
  github_->setMode(Mode::signIn);
  // Starts the sign-in at once, with no further press of the button. Where the browser cannot be
  // used, mode signIn is shown as the pasted token, so the token field asks for focus instead.
  if (browserSignIn()) {
    startSignIn();
  } else {
    Q_EMIT tokenFocusRequested();
  }
}

void ConnectGitHubStepModel::pasteInstead() {
  if (!github_) return;
  github_->setMode(Mode::paste);
  Q_EMIT tokenFocusRequested();
}

void ConnectGitHubStepModel::useFoundAccount() {
  if (github_) github_->setMode(Mode::found);
}

void ConnectGitHubStepModel::signInInstead() {
  if (!github_) return;
  github_->setMode(github_->hasFound() ? Mode::found : Mode::signIn);
}

void ConnectGitHubStepModel::openTokenPage() {
  // setUrlOpener() can store an empty function, and calling one would throw.
  if (openURL_) openURL_(tokenURL());
}

void ConnectGitHubStepModel::runPrimary() {
  switch (primaryRun(facts())) {
    case Run::foundContinue:
      foundContinue();
      break;
    case Run::pasteContinue:
      pasteContinue();
      break;
    case Run::startSignIn:
      startSignIn();
      break;
    case Run::finish:
      if (!isFinishing_) finishTask(QPointer(this));
      break;
  }
}

void ConnectGitHubStepModel::foundContinue() {
  // If the found login is not accepted, the step stays where it is.
  if (github_ && github_->useFound()) finishTask(QPointer(this));
}

// Marked at once, so a second trigger in the same turn (Return, then Ctrl+Return, or a key's
// repeat) finds the check running and starts none of its own.
void ConnectGitHubStepModel::pasteContinue() {
  if (!github_ || !service_ || isContinuing_) return;
  isContinuing_ = true;
  update();
  // The token is read now and handed over by value, so editing the field during the check does not
  // change what is checked.
  pasteContinueTask(QPointer(this), service_->pastedToken());
}

QCoro::Task<> ConnectGitHubStepModel::pasteContinueTask(QPointer<ConnectGitHubStepModel> self,
                                                        QString token) {
  // self needs no check yet, as a QCoro task runs at once up to its first wait. The model gets its
  // own QPointer because github_ may be set to another one meanwhile.
  QPointer<GitHubConnectionModel> github = self->github_.get();
  const bool ok = github && co_await github->connectPasted(token);
  if (!self) co_return;
  // Cleared on failure as well; otherwise pasteContinue() would turn away each later try.
  self->isContinuing_ = false;
  self->update();
  if (ok) co_await finishTask(self);
}

void ConnectGitHubStepModel::startSignIn() {
  // A Failed device passes this test, which is how "Try again" starts over.
  if (!signIn_ || !browserSignIn() || isSigningIn(signIn_->deviceStatus())) return;
  signInTask(QPointer(this));
}

QCoro::Task<> ConnectGitHubStepModel::signInTask(QPointer<ConnectGitHubStepModel> self) {
  QPointer<GitHubSignIn> signIn = self->signIn_.get();
  const bool ok = signIn && co_await signIn->signIn(GitHubOAuth::scopes());
  if (!self) co_return;
  if (ok) co_await finishTask(self);
}

// Readies the vault, then moves on. A failure is shown here first; the next Continue goes on
// whatever the vault says (the failure also stays in the action note).
QCoro::Task<> ConnectGitHubStepModel::finishTask(QPointer<ConnectGitHubStepModel> self) {
  // Callers arrive here after a wait or straight from a press, so both the step's life and a run
  // already going are checked in this one place.
  if (!self || self->isFinishing_) co_return;
  QPointer<AppServices> services = self->services_.get();
  if (!services) co_return;
  // Read before the wait, and decides what a failure means. First failure: seen is false, so the
  // error is shown and the flow stays. Next Continue: seen is true, the vault is tried once more,
  // and even if it fails again the error is cleared and the flow advances.
  const bool seen = self->vaultError_.has_value();
  self->isFinishing_ = true;
  self->update();
  std::optional<QString> failure;
  // Without a setup monitor there is nothing to ready, so failure stays empty and the flow moves
  // on.
  if (services->setup() != nullptr) failure = co_await services->setup()->prepareVault();
  if (!self) co_return;
  self->isFinishing_ = false;
  if (failure && !seen) {
    self->setVaultError(failure);
    co_return;
  }
  self->setVaultError(std::nullopt);
  // The services are checked again because they may have gone during the wait.
  if (services && services->firstRun() != nullptr) services->firstRun()->advance();
}

void ConnectGitHubStepModel::setVaultError(std::optional<QString> error) {
  // Changes go through here so that the button, which turns to Continue on an error, is recomputed
  // along with the text.
  vaultError_ = std::move(error);
  update();
}

}  // namespace skeldrin::app
