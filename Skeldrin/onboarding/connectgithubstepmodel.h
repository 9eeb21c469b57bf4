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
#include <functional>
#include <optional>

#include "Skeldrin/onboarding/onboardingscaffold.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/setuptoken.h"
#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/vault/secretsplace.h"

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
  Q_PROPERTY(bool showsDetecting READ showsDetecting NOTIFY showsDetectingChanged)
  Q_PROPERTY(bool showsFound READ showsFound NOTIFY showsFoundChanged)
  Q_PROPERTY(bool showsSignIn READ showsSignIn NOTIFY showsSignInChanged)
  Q_PROPERTY(bool showsPaste READ showsPaste NOTIFY showsPasteChanged)
  Q_PROPERTY(QString headingTitle READ headingTitle CONSTANT)
  Q_PROPERTY(QString headingText READ headingText NOTIFY headingTextChanged)
  Q_PROPERTY(skeldrin::app::SetupNotice notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(QString foundLogin READ foundLogin NOTIFY foundLoginChanged)
  Q_PROPERTY(QString foundName READ foundName NOTIFY foundNameChanged)
  Q_PROPERTY(QUrl foundAvatarURL READ foundAvatarURL NOTIFY foundAvatarURLChanged)
  Q_PROPERTY(QString foundCaption READ foundCaption NOTIFY foundCaptionChanged)
  Q_PROPERTY(bool showsSignInLinks READ showsSignInLinks NOTIFY showsSignInLinksChanged)
  Q_PROPERTY(bool showsUseFoundLink READ showsUseFoundLink NOTIFY showsUseFoundLinkChanged)
  // The token content's way back to the found login or the browser sign-in.
  Q_PROPERTY(bool showsSignInInstead READ showsSignInInstead NOTIFY showsSignInInsteadChanged)
  Q_PROPERTY(QString signInInsteadTitle READ signInInsteadTitle NOTIFY signInInsteadTitleChanged)
  Q_PROPERTY(QString useFoundTitle READ useFoundTitle NOTIFY useFoundTitleChanged)
  // Whether this build can sign in through the browser, and if not, why and what to do.
  Q_PROPERTY(bool canSignIn READ canSignIn NOTIFY canSignInChanged)
  Q_PROPERTY(QString signInMissingText READ signInMissingText CONSTANT)
  Q_PROPERTY(QString tokenPrompt READ tokenPrompt CONSTANT)
  Q_PROPERTY(QString tokenPermissions READ tokenPermissions CONSTANT)
  // What the sign-in asks GitHub for, also on a retry.
  Q_PROPERTY(QStringList signInScopes READ signInScopes CONSTANT)
  Q_PROPERTY(QUrl tokenURL READ tokenURL CONSTANT)
  Q_PROPERTY(QString validationError READ validationError NOTIFY validationErrorChanged)
  // The vault could not be readied after connecting; the next Continue goes on regardless.
  Q_PROPERTY(QString vaultError READ vaultError NOTIFY vaultErrorChanged)
  Q_PROPERTY(QString footnote READ footnote NOTIFY footnoteChanged)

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
    DeviceStatus device = DeviceStatus::Idle;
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
  void setServices(AppServices* services);
  GitHubConnectionModel* github() const { return github_.get(); }
  void setGithub(GitHubConnectionModel* github);
  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service);
  void setSecretsPlace(SecretsPlace place);
  void setUrlOpener(std::function<void(const QUrl&)> open) { openURL_ = std::move(open); }

  Facts facts() const;
  StepAction* primary() const { return primary_; }
  Content content() const { return content(facts()); }
  bool showsDetecting() const { return look_.showsDetecting; }
  bool showsFound() const { return look_.showsFound; }
  bool showsSignIn() const { return look_.showsSignIn; }
  bool showsPaste() const { return look_.showsPaste; }
  QString headingTitle() const { return tr("Sign in with GitHub."); }
  QString headingText() const { return look_.headingText; }
  SetupNotice notice() const { return look_.notice; }
  QString foundLogin() const { return look_.foundLogin; }
  QString foundName() const { return look_.foundName; }
  QUrl foundAvatarURL() const { return look_.foundAvatarURL; }
  QString foundCaption() const { return look_.foundCaption; }
  bool showsSignInLinks() const { return look_.showsSignInLinks; }
  bool showsUseFoundLink() const { return look_.showsUseFoundLink; }
  bool showsSignInInstead() const { return look_.showsSignInInstead; }
  QString signInInsteadTitle() const { return look_.signInInsteadTitle; }
  QString useFoundTitle() const { return look_.useFoundTitle; }
  bool canSignIn() const { return look_.canSignIn; }
  QString signInMissingText() const;
  QString tokenPrompt() const { return QStringLiteral("github_pat_\u2026"); }
  // The daemon's own list of what a pasted token needs.
  QString tokenPermissions() const { return tokenPermissionsText(); }
  static QUrl tokenURL();
  QStringList signInScopes() const { return GitHubOAuth::scopes(); }
  QString validationError() const { return look_.validationError; }
  QString vaultError() const { return look_.vaultError; }
  // None until the vault says where the token goes.
  QString footnote() const { return look_.footnote; }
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
  // Each only when its own value moved.
  void showsDetectingChanged();
  void showsFoundChanged();
  void showsSignInChanged();
  void showsPasteChanged();
  void headingTextChanged();
  void noticeChanged();
  void foundLoginChanged();
  void foundNameChanged();
  void foundAvatarURLChanged();
  void foundCaptionChanged();
  void showsSignInLinksChanged();
  void showsUseFoundLinkChanged();
  void showsSignInInsteadChanged();
  void signInInsteadTitleChanged();
  void useFoundTitleChanged();
  void canSignInChanged();
  void validationErrorChanged();
  void vaultErrorChanged();
  void footnoteChanged();
  // The token field is to take the keyboard focus.
  void tokenFocusRequested();

 private:
  // What the step shows, one field a property.
  struct Look {
    bool showsDetecting = false;
    bool showsFound = false;
    bool showsSignIn = false;
    bool showsPaste = false;
    QString headingText;
    SetupNotice notice;
    QString foundLogin;
    QString foundName;
    QUrl foundAvatarURL;
    QString foundCaption;
    bool showsSignInLinks = false;
    bool showsUseFoundLink = false;
    bool showsSignInInstead = false;
    QString signInInsteadTitle;
    QString useFoundTitle;
    bool canSignIn = false;
    QString validationError;
    QString vaultError;
    QString footnote;
    friend bool operator==(const Look&, const Look&) = default;
  };
  // The look of the facts, with what else the sources say.
  Look lookOf(const Facts& f) const;
  // Whether this build signs in through the browser, as the sources say now.
  bool browserSignIn() const;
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
  Look look_;
  std::function<void(const QUrl&)> openURL_;
  Followed<AppServices> services_;
  Followed<GitHubConnectionModel> github_;
  Followed<GitHubSignIn> signIn_;
  Followed<ServiceSetupModel> service_;
};

}  // namespace skeldrin::app
