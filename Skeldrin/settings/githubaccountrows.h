#pragma once

// The account lines of the fleet tab's GitHub card: the account of the token the daemon uses
// (or why it could not be looked up, or that nobody is signed in), the last failed sign-out, and
// the confirmation that guards signing out.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/github/records.h"
#include "SkeldrinCore/vault/secretsplace.h"

namespace skeldrin::app {

class GitHubConnectionModel;
class SetupMonitor;

class GitHubAccountRowsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/github/connection.h")
  Q_MOC_INCLUDE("Skeldrin/shell/setupmonitor.h")
  Q_PROPERTY(skeldrin::app::GitHubConnectionModel* github READ github WRITE setGithub NOTIFY
                 sourcesChanged)
  // Asked to check the setup again after a sign-out.
  Q_PROPERTY(skeldrin::app::SetupMonitor* setup READ setup WRITE setSetup NOTIFY sourcesChanged)
  Q_PROPERTY(Line line READ line NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString handle READ handle NOTIFY changed)
  Q_PROPERTY(QString caption READ caption NOTIFY changed)
  // The account's user, for its avatar.
  Q_PROPERTY(QString login READ login NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QUrl avatarURL READ avatarURL NOTIFY changed)
  // The notice in place of the account: the lookup's failure or that nobody is signed in.
  Q_PROPERTY(QString notice READ notice NOTIFY changed)
  Q_PROPERTY(QString signOutError READ signOutError NOTIFY changed)
  Q_PROPERTY(bool confirmSignOut READ confirmSignOut NOTIFY changed)
  Q_PROPERTY(QString confirmMessage READ confirmMessage NOTIFY changed)

 public:
  enum class Line { Account, LookupFailed, NotSignedIn };
  Q_ENUM(Line)

  explicit GitHubAccountRowsModel(QObject* parent = nullptr);

  // "Fine-grained token" without scopes, else the scopes sorted and joined by " · ".
  static QString caption(const GitHubAccount& account);
  static QString confirmMessage(SecretsPlace place);

  GitHubConnectionModel* github() const { return github_.get(); }
  void setGithub(GitHubConnectionModel* github);
  SetupMonitor* setup() const { return setup_.get(); }
  void setSetup(SetupMonitor* setup);
  // The vault's place as found, or as a test says.
  void setSecretsPlace(SecretsPlace place);

  Line line() const;
  QString title() const;
  QString handle() const;
  QString caption() const;
  QString login() const;
  QString name() const;
  QUrl avatarURL() const;
  QString notice() const;
  QString signOutError() const { return signOutError_.value_or(QString()); }
  bool confirmSignOut() const { return confirmSignOut_; }
  QString confirmMessage() const { return confirmMessage(place_); }

  // Looks the daemon's account up again (each time the rows are shown).
  Q_INVOKABLE void load();
  Q_INVOKABLE void askToSignOut();
  Q_INVOKABLE void cancelSignOut();
  // Removes the vault's token; a failure stays below the account line.
  Q_INVOKABLE void signOut();

 Q_SIGNALS:
  void sourcesChanged();
  void changed();
  // A sign-out ended, done or failed.
  void signOutFinished();

 private:
  struct Look {
    Line line = Line::NotSignedIn;
    std::optional<GitHubAccount> account;
    QString notice;
    friend bool operator==(const Look&, const Look&) = default;
  };
  Look lookNow() const;
  void follow();
  void signedOut(std::optional<QString> error);
  friend struct SignOutRun;

  Followed<GitHubConnectionModel> github_;
  Followed<SetupMonitor> setup_;
  Look look_;
  SecretsPlace place_ = SecretsPlace::keyring;
  bool placeGiven_ = false;
  bool confirmSignOut_ = false;
  std::optional<QString> signOutError_;
};

}  // namespace skeldrin::app
