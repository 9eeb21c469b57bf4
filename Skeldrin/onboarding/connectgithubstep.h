#pragma once

// The connect step: which way of connecting it shows (a found login, the browser sign-in, a
// pasted token), its primary button by state, and what a successful connection does next
// (readies the vault, then moves the flow on). A build without an OAuth application offers the
// pasted token and the GitHub CLI's login only, and says why.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <optional>

#include "Skeldrin/onboarding/onboardingscaffold.h"
#include "Skeldrin/settings/secretsplace.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/service/setupmodel.h"

namespace skeldrin::app {

class ConnectGitHubStepModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY sourcesChanged)
  Q_PROPERTY(skeldrin::app::GitHubConnectionModel* github READ github WRITE setGithub NOTIFY
                 sourcesChanged)
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY sourcesChanged)
  Q_PROPERTY(skeldrin::app::StepAction* primary READ primary CONSTANT)
  // Which main content shows (one of the four).
  Q_PROPERTY(bool showsDetecting READ showsDetecting NOTIFY changed)
  Q_PROPERTY(bool showsFound READ showsFound NOTIFY changed)
  Q_PROPERTY(bool showsSignIn READ showsSignIn NOTIFY changed)
  Q_PROPERTY(bool showsPaste READ showsPaste NOTIFY changed)
  Q_PROPERTY(QString headingTitle READ headingTitle CONSTANT)
  Q_PROPERTY(QString headingText READ headingText NOTIFY changed)
  Q_PROPERTY(skeldrin::app::SetupNotice notice READ notice NOTIFY changed)
  Q_PROPERTY(QString foundLogin READ foundLogin NOTIFY changed)
  Q_PROPERTY(QString foundName READ foundName NOTIFY changed)
  Q_PROPERTY(QUrl foundAvatarURL READ foundAvatarURL NOTIFY changed)
  Q_PROPERTY(QString foundCaption READ foundCaption NOTIFY changed)
  Q_PROPERTY(bool showsSignInLinks READ showsSignInLinks NOTIFY changed)
  Q_PROPERTY(bool showsUseFoundLink READ showsUseFoundLink NOTIFY changed)
  // The token content's way back to the found login or the browser sign-in.
  Q_PROPERTY(bool showsSignInInstead READ showsSignInInstead NOTIFY changed)
  Q_PROPERTY(QString signInInsteadTitle READ signInInsteadTitle NOTIFY changed)
  Q_PROPERTY(QString useFoundTitle READ useFoundTitle NOTIFY changed)
  // Whether this build can sign in through the browser, and if not, why and what to do.
  Q_PROPERTY(bool canSignIn READ canSignIn NOTIFY sourcesChanged)
  Q_PROPERTY(QString signInMissingText READ signInMissingText CONSTANT)
  Q_PROPERTY(QString tokenPrompt READ tokenPrompt CONSTANT)
  // What the sign-in asks GitHub for, also on a retry.
  Q_PROPERTY(QStringList signInScopes READ signInScopes CONSTANT)
  Q_PROPERTY(QUrl tokenURL READ tokenURL CONSTANT)
  Q_PROPERTY(QString validationError READ validationError NOTIFY changed)
  // The vault could not be readied after connecting; the next Continue goes on regardless.
  Q_PROPERTY(QString vaultError READ vaultError NOTIFY changed)
  Q_PROPERTY(QString footnote READ footnote NOTIFY changed)

 public:
  // The main content, by the first rule that holds.
  enum class Content { detecting, found, signIn, paste };
  using Mode = GitHubConnectionModel::Mode;
  using Source = GitHubConnectionModel::Source;
  using DeviceStatus = GitHubSignIn::DeviceStatus;

  // The facts the content and the primary button follow.
  struct Facts {
    Mode mode = Mode::signIn;
    bool canSignIn = true;
    bool isDetecting = false;
    bool hasFound = false;
    DeviceStatus device = DeviceStatus::idle;
    bool isValidating = false;
    // A pasted-token check this step started and that has not ended.
    bool isContinuing = false;
    QString pastedToken{};
    // Connected, and the vault failed to get ready: shown, and Continue goes on.
    bool hasVaultError = false;
    // Readying the vault after connecting.
    bool isFinishing = false;
  };
  // What the step does when the primary button runs.
  enum class Run { foundContinue, pasteContinue, startSignIn, finish };

  // The way of connecting shown: browser sign-in becomes the pasted token where the build
  // cannot sign in.
  static Mode shownMode(const Facts& f);
  static Content content(const Facts& f);
  static StepAction::Fields primary(const Facts& f);
  static Run primaryRun(const Facts& f);
  static QString foundCaption(Source source);
  static QString footnote(SecretsPlace place);

  explicit ConnectGitHubStepModel(QObject* parent = nullptr);

  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services) { services_.set(services); }
  GitHubConnectionModel* github() const { return github_.get(); }
  void setGithub(GitHubConnectionModel* github);
  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service) { service_.set(service); }
  void setSecretsPlace(SecretsPlace place);
  void setUrlOpener(std::function<void(const QUrl&)> open) { openURL_ = std::move(open); }

  Facts facts() const;
  StepAction* primary() const { return primary_; }
  Content content() const { return content(facts()); }
  bool showsDetecting() const { return content() == Content::detecting; }
  bool showsFound() const { return content() == Content::found; }
  bool showsSignIn() const { return content() == Content::signIn; }
  bool showsPaste() const { return content() == Content::paste; }
  QString headingTitle() const { return tr("Sign in with GitHub."); }
  QString headingText() const;
  QString noticeText() const;
  bool noticeIsProblem() const;
  SetupNotice notice() const {
    return {noticeText(),
            noticeIsProblem() ? SetupNotice::Kind::problem : SetupNotice::Kind::instruction};
  }
  QString foundLogin() const;
  QString foundName() const;
  QUrl foundAvatarURL() const;
  QString foundCaption() const;
  bool showsSignInLinks() const;
  bool showsUseFoundLink() const;
  bool showsSignInInstead() const;
  QString signInInsteadTitle() const;
  QString useFoundTitle() const;
  bool canSignIn() const;
  QString signInMissingText() const;
  QString tokenPrompt() const { return QStringLiteral("github_pat_\u2026"); }
  static QUrl tokenURL();
  QStringList signInScopes() const { return GitHubOAuth::scopes(); }
  QString validationError() const;
  QString vaultError() const { return vaultError_.value_or(QString()); }
  // None until the vault says where the token goes.
  QString footnote() const { return place_ ? footnote(*place_) : QString(); }
  bool isContinuing() const { return isContinuing_; }

  // The screen came up: look for a login, the vault's first while the setup is being redone.
  Q_INVOKABLE void appear();
  // The links of the mode contents.
  Q_INVOKABLE void useAnotherAccount();
  Q_INVOKABLE void pasteInstead();
  Q_INVOKABLE void useFoundAccount();
  Q_INVOKABLE void signInInstead();
  Q_INVOKABLE void openTokenPage();

 Q_SIGNALS:
  void sourcesChanged();
  void changed();
  // The token field is to take the keyboard focus.
  void tokenFocusRequested();

 private:
  QVariantList look() const;
  void update();
  void runPrimary();
  void foundContinue();
  void pasteContinue();
  void startSignIn();
  static QCoro::Task<> pasteContinueTask(QPointer<ConnectGitHubStepModel> self, QString token);
  static QCoro::Task<> signInTask(QPointer<ConnectGitHubStepModel> self);
  static QCoro::Task<> finishTask(QPointer<ConnectGitHubStepModel> self);
  void setVaultError(std::optional<QString> error);

  StepAction* primary_;
  std::optional<SecretsPlace> place_;
  bool isContinuing_ = false;
  bool isFinishing_ = false;
  std::optional<QString> vaultError_;
  bool placeGiven_ = false;
  QVariantList lookSeen_;
  std::function<void(const QUrl&)> openURL_;
  Followed<AppServices> services_;
  Followed<GitHubConnectionModel> github_;
  Followed<GitHubSignIn> signIn_;
  Followed<ServiceSetupModel> service_;
};

}  // namespace skeldrin::app
