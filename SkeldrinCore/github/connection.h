#pragma once

// The app's one record of the user's GitHub connection: the token that setup will hand to the
// daemon and the account behind it, where that token came from, the login that detection offers,
// the targets chosen for setup and the account of the token the daemon already holds; its
// device-flow sign-in is an object of its own (GitHubSignIn), and so is the choice of targets
// (TargetChoice), which the model empties when the account changes. It reaches GitHub only through
// the REST client and the device flow, gh only through GitHubCLI and the vault only through
// GitHubTokenStore, each made by a factory given at construction. Lives on the GUI thread; every
// assignment notifies, changed or not.

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/github/api.h"
#include "SkeldrinCore/github/deviceflow.h"
#include "SkeldrinCore/github/prefetcher.h"
#include "SkeldrinCore/github/records.h"
#include "SkeldrinCore/github/selection.h"
#include "SkeldrinCore/github/setuptoken.h"
#include "SkeldrinCore/github/signin.h"
#include "SkeldrinCore/github/targetchoice.h"
#include "SkeldrinCore/github/tokenstore.h"
#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {

class GitHubConnectionModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isDetecting READ isDetecting NOTIFY isDetectingChanged)
  Q_PROPERTY(bool hasFound READ hasFound NOTIFY foundChanged)
  Q_PROPERTY(QString foundLogin READ foundLogin NOTIFY foundChanged)
  Q_PROPERTY(Source foundSource READ foundSource NOTIFY foundChanged)
  Q_PROPERTY(Mode mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(bool isConnected READ isConnected NOTIFY accountChanged)
  Q_PROPERTY(QString accountLogin READ accountLogin NOTIFY accountChanged)
  Q_PROPERTY(Source source READ sourceValue NOTIFY sourceChanged)
  Q_PROPERTY(bool isValidating READ isValidating NOTIFY isValidatingChanged)
  Q_PROPERTY(QString validationError READ validationErrorText NOTIFY validationErrorChanged)
  // The device-flow sign-in, an object of its own.
  Q_PROPERTY(skeldrin::app::GitHubSignIn* signIn READ deviceSignIn CONSTANT)
  // The targets chosen for setup, an object of its own.
  Q_PROPERTY(skeldrin::app::TargetChoice* choice READ choice CONSTANT)
  Q_PROPERTY(QString daemonAccountLogin READ daemonAccountLogin NOTIFY daemonAccountChanged)
  Q_PROPERTY(
      QString daemonAccountError READ daemonAccountErrorText NOTIFY daemonAccountErrorChanged)
  Q_PROPERTY(bool isPreview READ isPreview WRITE setPreview NOTIFY isPreviewChanged)
  // The catalogue of the repositories the account administers.
  Q_PROPERTY(skeldrin::app::GitHubRepoPrefetcher* catalog READ catalog CONSTANT)

 public:
  // Which way of connecting the connect step shows.
  enum class Mode { found, signIn, paste };
  Q_ENUM(Mode)
  // Where a token came from; keychain is the token saved in the shared vault.
  enum class Source { githubCLI, keychain, deviceFlow, pasted };
  Q_ENUM(Source)

  struct Found {
    Source source = Source::githubCLI;
    GitHubAccount account{};
    friend bool operator==(const Found&, const Found&) = default;
  };

  using Lookup = std::expected<GitHubAccount, GitHubAPIError>;

  // Everything the model reaches outside itself.
  struct Parts {
    // The REST client for a token, for account lookups.
    std::function<GitHubAPI(const QString& token)> api;
    // Where gh is; absent when it is not installed.
    std::function<std::optional<QString>()> locateCLI;
    std::shared_ptr<ProcessRunning> runner;
    // A device flow; absent when this build has no OAuth application to sign in with.
    std::function<std::optional<GitHubDeviceFlow>()> deviceFlow;
    // The wait between polls of one sign-in, ended early by its cancel.
    std::function<GitHubDeviceFlow::Sleep(std::shared_ptr<SignInCancel>)> sleep;
    // The vault the daemon shares with the app.
    std::function<QCoro::Task<SecretVault*>()> vault;
    // Why this process must keep away from the real stores (nothing then is detected).
    std::function<std::optional<QString>()> isolationReason;
    // Puts text on the clipboard; false when it was not taken.
    std::function<bool(const QString&)> copyText;
    // Opens a page in the default browser.
    std::function<void(const QUrl&)> openURL;

    // The real ones: the default API and web hosts on one shared session, gh along the
    // completed search path, the shared vault, the process's store context. The clipboard and
    // the browser are the app module's to give.
    static Parts live();
  };

  // The catalog must outlive the model.
  explicit GitHubConnectionModel(GitHubRepoPrefetcher* catalog, Parts parts = Parts::live(),
                                 QObject* parent = nullptr);
  ~GitHubConnectionModel() override;

  // Looks for an existing login and offers it; a detection already running is joined.
  QCoro::Task<> detect(bool preferDaemon = false);
  // Adopts the offered login; false when there is none.
  bool useFound();
  // Checks a pasted token with GitHub and adopts it; false when it is blank or refused. (Not
  // named connect: that would hide QObject::connect.)
  QCoro::Task<bool> connectPasted(QString pastedToken);
  // Asks gh for its token again, checks it and adopts it, keeping the chosen targets.
  QCoro::Task<> recheckCLI();
  // The device-flow sign-in; it adopts the account it signs in to.
  GitHubSignIn* deviceSignIn() const { return signIn_; }
  // The adopted token was refused when runners were started.
  void tokenRejected(const QString& message);
  // Removes the vault's token and drops the connection; a vault failure changes nothing.
  [[nodiscard]] QCoro::Task<std::expected<void, GitHubTokenStoreError>> signOut();
  // The account of the vault's token.
  QCoro::Task<> loadDaemonAccount();
  // How the daemon's setup gets the adopted token.
  std::optional<TokenSource> setupToken() const;
  // Puts the daemon's configured targets into an untouched selection, whatever the catalog lists
  // (a repository it lacks is looked up on its own; offline each stands alone); without any, the
  // loaded catalog's default repository.
  void preselectDefault(const QStringList& configured = {});

  GitHubRepoPrefetcher* catalog() const { return catalog_; }
  bool isDetecting() const { return isDetecting_; }
  const std::optional<Found>& found() const { return found_; }
  Mode mode() const { return mode_; }
  void setMode(Mode mode);
  const std::optional<GitHubAccount>& account() const { return account_; }
  const std::optional<Source>& source() const { return source_; }
  bool isValidating() const { return isValidating_; }
  const std::optional<QString>& validationError() const { return validationError_; }
  // The targets chosen for setup: the pickers edit them there.
  TargetChoice* choice() const { return choice_; }
  const TargetSelection& selection() const { return choice_->selection(); }
  const std::optional<GitHubAccount>& daemonAccount() const { return daemonAccount_; }
  const std::optional<QString>& daemonAccountError() const { return daemonAccountError_; }
  bool isPreview() const { return isPreview_; }
  void setPreview(bool preview);

  // For views.
  bool hasFound() const { return found_.has_value(); }
  QString foundLogin() const { return found_ ? found_->account.user.login : QString(); }
  Source foundSource() const { return found_ ? found_->source : Source::githubCLI; }
  bool isConnected() const { return token_.has_value(); }
  QString accountLogin() const { return account_ ? account_->user.login : QString(); }
  Source sourceValue() const { return source_.value_or(Source::githubCLI); }
  QString validationErrorText() const { return validationError_.value_or(QString()); }
  // The tokens held in memory (the adopted one, the one detection found): nothing written for
  // others to read may carry them, saved in the vault or not.
  QList<QString> heldTokens() const;
  QString daemonAccountLogin() const {
    return daemonAccount_ ? daemonAccount_->user.login : QString();
  }
  QString daemonAccountErrorText() const { return daemonAccountError_.value_or(QString()); }

 Q_SIGNALS:
  void isDetectingChanged();
  void foundChanged();
  void modeChanged();
  void accountChanged();
  void sourceChanged();
  void isValidatingChanged();
  void validationErrorChanged();
  void daemonAccountChanged();
  void daemonAccountErrorChanged();
  void isPreviewChanged();

 private:
  friend class GitHubSignIn;
  struct Detection;

  bool isolated() const;
  QCoro::Task<Lookup> lookup(QString token);
  QCoro::Task<std::optional<GitHubTokenStore>> tokens();
  QCoro::Task<> runDetect(bool preferDaemon);
  // The vault's token and its account, when both are there.
  QCoro::Task<std::optional<std::pair<QString, GitHubAccount>>> keychainLogin();
  void offer(Found found, QString token);
  void clearFound();
  void adopt(QString token, GitHubAccount account, Source source, bool keepChoice);
  void dropConnection();

  void setDetecting(bool v);
  void setValidating(bool v);
  void setValidationError(std::optional<QString> text);
  void resetSelection();
  void setDaemonAccount(std::optional<GitHubAccount> account);
  void setDaemonAccountError(std::optional<QString> text);
  // Each configured repository the catalogue lacks, looked up on its own: its record replaces
  // the stand-alone one while the selection is untouched.
  static QCoro::Task<> lookUpTargets(QPointer<GitHubConnectionModel> self, GitHubAPI api,
                                     QStringList names);

  GitHubRepoPrefetcher* catalog_;
  Parts parts_;

  bool isDetecting_ = true;
  std::optional<Found> found_;
  Mode mode_ = Mode::signIn;
  std::optional<GitHubAccount> account_;
  std::optional<Source> source_;
  bool isValidating_ = false;
  std::optional<QString> validationError_;
  std::optional<GitHubAccount> daemonAccount_;
  std::optional<QString> daemonAccountError_;
  bool isPreview_ = false;

  std::optional<QString> token_;
  std::optional<QString> foundToken_;
  std::shared_ptr<Detection> detectTask_;
  GitHubSignIn* signIn_;
  TargetChoice* choice_;
  // The keys of the repositories looked up on their own with the adopted token.
  QSet<QString> lookedUp_;
};

}  // namespace skeldrin::app
