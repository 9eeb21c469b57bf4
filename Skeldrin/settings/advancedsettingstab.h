#pragma once

// The rarely needed operations of the settings window: moving the secrets out of the plain file,
// the admin token of the watched daemon, and deleting the local history. Each outcome is a
// message under the row that started it, kept until that operation runs again.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <optional>

#include "Skeldrin/settings/settingskit.h"
#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {

class AppServices;
class FleetModel;
class HistoryStore;

// An outcome shown under a row.
struct TabMessage {
  QString text;
  SettingsKit::NoticeKind kind = SettingsKit::Error;
  friend bool operator==(const TabMessage&, const TabMessage&) = default;
};

class AdvancedSettingsTabModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("Skeldrin/shell/appservices.h")
  Q_MOC_INCLUDE("SkeldrinCore/history/store.h")
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(
      skeldrin::app::HistoryStore* history READ history WRITE setHistory NOTIFY historyChanged)

  // The vault's notice while the secrets are in the plain file; hidden otherwise.
  Q_PROPERTY(bool showsVaultNotice READ showsVaultNotice NOTIFY vaultChanged)
  Q_PROPERTY(QString vaultTitle READ vaultTitle NOTIFY vaultChanged)
  Q_PROPERTY(QString vaultText READ vaultText NOTIFY vaultChanged)
  Q_PROPERTY(QString vaultFooter READ vaultFooter NOTIFY vaultChanged)
  // The button that moves the secrets into the keyring; empty when there is none to move to.
  Q_PROPERTY(QString vaultAction READ vaultAction NOTIFY vaultChanged)
  Q_PROPERTY(QString vaultError READ vaultErrorText NOTIFY vaultChanged)
  Q_PROPERTY(bool movingSecrets READ movingSecrets NOTIFY vaultChanged)

  // The token being typed; never filled from the vault.
  Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
  Q_PROPERTY(bool hasStoredToken READ hasStoredToken NOTIFY tokenChanged)
  Q_PROPERTY(QString tokenDetail READ tokenDetail NOTIFY tokenChanged)
  Q_PROPERTY(QString tokenPrompt READ tokenPrompt NOTIFY tokenChanged)
  Q_PROPERTY(bool canSaveToken READ canSaveToken NOTIFY tokenChanged)
  Q_PROPERTY(QString tokenFooter READ tokenFooter NOTIFY tokenChanged)
  Q_PROPERTY(QString tokenMessage READ tokenMessageText NOTIFY tokenChanged)
  Q_PROPERTY(int tokenMessageKind READ tokenMessageKind NOTIFY tokenChanged)

  Q_PROPERTY(bool deletingHistory READ deletingHistory NOTIFY historyMessageChanged)
  Q_PROPERTY(QString historyMessage READ historyMessageText NOTIFY historyMessageChanged)
  Q_PROPERTY(int historyMessageKind READ historyMessageKind NOTIFY historyMessageChanged)

 public:
  explicit AdvancedSettingsTabModel(QObject* parent = nullptr);
  ~AdvancedSettingsTabModel() override;

  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services);
  HistoryStore* history() const { return history_.get(); }
  void setHistory(HistoryStore* history) { history_.set(history); }

  const std::optional<VaultFileNotice>& vaultNotice() const { return vaultNotice_; }
  bool showsVaultNotice() const { return vaultNotice_.has_value(); }
  QString vaultTitle() const { return vaultNotice_ ? vaultNotice_->title : QString(); }
  QString vaultText() const { return vaultNotice_ ? vaultNotice_->text : QString(); }
  QString vaultFooter() const { return vaultNotice_ ? vaultNotice_->footer : QString(); }
  QString vaultAction() const;
  const std::optional<QString>& vaultError() const { return vaultError_; }
  QString vaultErrorText() const { return vaultError_.value_or(QString()); }
  bool movingSecrets() const { return movingSecrets_; }

  const QString& token() const { return token_; }
  void setToken(const QString& token);
  bool hasStoredToken() const { return hasStoredToken_; }
  QString tokenDetail() const;
  QString tokenPrompt() const;
  // Something other than blanks is typed and no save is under way.
  bool canSaveToken() const;
  QString tokenFooter() const;
  const std::optional<TabMessage>& tokenMessage() const { return tokenMessage_; }
  QString tokenMessageText() const { return tokenMessage_ ? tokenMessage_->text : QString(); }
  int tokenMessageKind() const { return tokenMessage_ ? tokenMessage_->kind : SettingsKit::Error; }

  bool deletingHistory() const { return deletingHistory_; }
  const std::optional<TabMessage>& historyMessage() const { return historyMessage_; }
  QString historyMessageText() const { return historyMessage_ ? historyMessage_->text : QString(); }
  int historyMessageKind() const {
    return historyMessage_ ? historyMessage_->kind : SettingsKit::Error;
  }

  // The tab was shown: the vault's storage and the token are read again.
  Q_INVOKABLE void shown();
  // "Save": stores the typed token for the watched daemon.
  Q_INVOKABLE void saveToken();
  // Return in the field: saves like "Save", and does nothing while the field is blank, so only
  // "Remove" removes a token.
  Q_INVOKABLE void submitToken();
  // "Remove": the watched daemon's token goes; every other secret stays.
  Q_INVOKABLE void removeToken();
  // "Use Keyring".
  Q_INVOKABLE void useKeychain();
  // "Delete History", after the confirmation.
  Q_INVOKABLE void deleteHistory();

  // The same operations, awaited: finished when their outcome is shown.
  QCoro::Task<> loadToken();
  QCoro::Task<> storeToken(QString token);
  QCoro::Task<> moveSecrets();
  QCoro::Task<> resetHistory();

 Q_SIGNALS:
  void servicesChanged();
  void historyChanged();
  void vaultChanged();
  void tokenChanged();
  void historyMessageChanged();

 private:
  static QCoro::Task<> run(QPointer<AdvancedSettingsTabModel> self,
                           QCoro::Task<> (AdvancedSettingsTabModel::*operation)());
  SecretVault* vault() const;
  QUrl watchedURL() const;
  void fleetSwapped();
  void readVault();
  void setTokenMessage(std::optional<TabMessage> message);

  Followed<AppServices> services_;
  Followed<FleetModel> fleet_;
  Followed<HistoryStore> history_;

  std::optional<VaultFileNotice> vaultNotice_;
  std::optional<QString> vaultError_;
  bool movingSecrets_ = false;

  QString token_;
  bool hasStoredToken_ = false;
  std::optional<TabMessage> tokenMessage_;
  bool savingToken_ = false;
  // Told on every change of the watched address, so a read for the old one is dropped.
  quint64 tokenGeneration_ = 0;

  bool deletingHistory_ = false;
  std::optional<TabMessage> historyMessage_;
};

}  // namespace skeldrin::app
