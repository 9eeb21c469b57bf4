#pragma once

// The device-flow sign-in of the GitHub connection: asking GitHub for a code, the code shown and
// put on the clipboard, the wait for the user's approval, and what went wrong. A sign-in that
// ends with a token stores it in the vault and hands the account to the connection. Lives on the
// GUI thread; every assignment notifies, changed or not.

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

#include "SkeldrinCore/github/deviceflow.h"

namespace skeldrin::app {

class GitHubConnectionModel;

class GitHubSignIn : public QObject {
  Q_OBJECT
  Q_PROPERTY(DeviceStatus deviceStatus READ deviceStatus NOTIFY deviceChanged)
  Q_PROPERTY(QString deviceUserCode READ deviceUserCode NOTIFY deviceChanged)
  Q_PROPERTY(QUrl deviceVerificationURI READ deviceVerificationURI NOTIFY deviceChanged)
  Q_PROPERTY(QString deviceError READ deviceError NOTIFY deviceChanged)
  Q_PROPERTY(bool codeCopied READ codeCopied NOTIFY codeCopiedChanged)
  Q_PROPERTY(bool canSignIn READ canSignIn CONSTANT)

 public:
  enum class DeviceStatus { Idle, Requesting, Waiting, Failed };
  Q_ENUM(DeviceStatus)

  struct DeviceState {
    DeviceStatus status = DeviceStatus::Idle;
    std::optional<GitHubDeviceCode> code{};  // waiting
    QString message{};                       // failed
    friend bool operator==(const DeviceState&, const DeviceState&) = default;
  };

  // Shown when this build cannot sign in with a code.
  static QString signInUnavailableText();

  // Made by its connection, whose services it uses.
  explicit GitHubSignIn(GitHubConnectionModel* connection);
  ~GitHubSignIn() override;

  // A device-flow sign-in, replacing one that runs; true when an account was adopted.
  QCoro::Task<bool> signIn(QStringList scopes = GitHubOAuth::scopes());
  // The same for a view's button: starts it and does not wait.
  Q_INVOKABLE void startSignIn(const QStringList& scopes);
  Q_INVOKABLE void cancelSignIn();
  // Puts the waiting sign-in's user code on the clipboard.
  Q_INVOKABLE void copyCode();

  const DeviceState& device() const { return device_; }
  bool codeCopied() const { return codeCopied_; }
  bool canSignIn() const;
  // Asking for a code or waiting for the user: the connection leaves its way of connecting.
  bool isBusy() const {
    return device_.status == DeviceStatus::Requesting || device_.status == DeviceStatus::Waiting;
  }

  DeviceStatus deviceStatus() const { return device_.status; }
  QString deviceUserCode() const { return device_.code ? device_.code->userCode : QString(); }
  QUrl deviceVerificationURI() const {
    return device_.code ? device_.code->verificationURI : QUrl();
  }
  QString deviceError() const { return device_.message; }

 Q_SIGNALS:
  void deviceChanged();
  void codeCopiedChanged();

 private:
  struct Run;

  QCoro::Task<bool> runDeviceFlow(QStringList scopes, std::shared_ptr<Run> run);
  // Ends a sign-in that failed, unless a newer one or a cancel took its place.
  bool endSignIn(const std::shared_ptr<Run>& run, const GitHubDeviceFlowError& error);
  void setDevice(DeviceState state);
  void setCodeCopied(bool v);

  GitHubConnectionModel* connection_;
  DeviceState device_;
  bool codeCopied_ = false;
  std::shared_ptr<Run> running_;
};

}  // namespace skeldrin::app
