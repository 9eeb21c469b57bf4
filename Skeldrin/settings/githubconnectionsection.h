#pragma once

// The fleet tab's GitHub card: where the daemon's token comes from, the targets with their
// problems, the runner count within what this computer can run, the labels, and the one button
// that writes the daemon's configuration and (re)starts the service. Every value it edits lives
// in the service setup model; the card keeps only whether its last run succeeded.

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/targetproblems.h"
#include "SkeldrinCore/status/capacity.h"
#include "SkeldrinCore/updates/idlerestart.h"
#include "SkeldrinCore/vault/secretsplace.h"

namespace skeldrin::app {

class FleetModel;
class GitHubConnectionModel;
class SetupMonitor;

// One choice of where the token comes from.
struct TokenModeRow {
  QString mode;  // the setup model's raw text
  QString title;
  QString key() const { return mode; }
  friend bool operator==(const TokenModeRow&, const TokenModeRow&) = default;
};

class GitHubConnectionSectionModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/status/fleetmodel.h")
  Q_MOC_INCLUDE("Skeldrin/shell/setupmonitor.h")
  Q_MOC_INCLUDE("SkeldrinCore/github/connection.h")
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* model READ model WRITE setModel NOTIFY sourcesChanged)
  // The account the rows show: with them, setup takes its token from there.
  Q_PROPERTY(skeldrin::app::GitHubConnectionModel* github READ github WRITE setGithub NOTIFY
                 sourcesChanged)
  // Where an ending of the service waits for running jobs.
  Q_PROPERTY(
      skeldrin::app::IdleRestart* restart READ restart WRITE setRestart NOTIFY sourcesChanged)
  // The running daemon's capacity.
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet WRITE setFleet NOTIFY sourcesChanged)
  // The targets of the daemon's configuration file.
  Q_PROPERTY(skeldrin::app::SetupMonitor* setup READ setup WRITE setSetup NOTIFY sourcesChanged)
  // The card shows account rows of its own; without them it offers the token choice.
  Q_PROPERTY(bool hasAccountRows READ hasAccountRows WRITE setHasAccountRows NOTIFY changed)
  Q_PROPERTY(bool showsTokenChoice READ showsTokenChoice NOTIFY changed)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* tokenModes READ tokenModes CONSTANT)
  Q_PROPERTY(QString tokenHelp READ tokenHelp NOTIFY changed)
  Q_PROPERTY(bool showsPastedToken READ showsPastedToken NOTIFY changed)
  Q_PROPERTY(QString targetsSummary READ targetsSummary NOTIFY changed)
  Q_PROPERTY(QString targetsTooltip READ targetsTooltip NOTIFY changed)
  Q_PROPERTY(bool hasTargets READ hasTargets NOTIFY changed)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* problems READ problems CONSTANT)
  Q_PROPERTY(skeldrin::app::RunnerCapacity capacity READ capacity NOTIFY changed)
  // The form's runner count.
  Q_PROPERTY(int size READ size NOTIFY changed)
  Q_PROPERTY(QString capacityLine READ capacityLine NOTIFY changed)
  Q_PROPERTY(QString capacityError READ capacityError NOTIFY changed)
  Q_PROPERTY(bool showsSuccess READ showsSuccess NOTIFY changed)
  Q_PROPERTY(QString unappliedNotice READ unappliedNotice NOTIFY changed)
  Q_PROPERTY(bool showsResult READ showsResult NOTIFY changed)
  Q_PROPERTY(bool isWorking READ isWorking NOTIFY changed)
  Q_PROPERTY(QString buttonTitle READ buttonTitle NOTIFY changed)
  Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
  Q_PROPERTY(QString buttonTooltip READ buttonTooltip NOTIFY changed)
  Q_PROPERTY(QString footer READ footer NOTIFY changed)

 public:
  using TokenMode = ServiceSetupModel::TokenMode;

  explicit GitHubConnectionSectionModel(QObject* parent = nullptr);

  // The rules, each from its facts.
  static QString capacityLine(const RunnerCapacity& capacity);
  static std::vector<TokenMode> tokenModes(bool hasConfig);
  static QString tokenTitle(TokenMode mode);
  static QString tokenHelp(TokenMode mode, SecretsPlace place);
  static QString buttonTitle(bool isWorking, bool hasConfig);
  static QString footer(bool isWorking, const std::optional<QString>& blocker, SecretsPlace place);
  // Where setup takes the token of the account shown: the adopted token's own source, else the
  // token saved in the vault when it has an account; none leaves it to the form.
  static std::optional<TokenSource> accountToken(const GitHubConnectionModel* github);

  ServiceSetupModel* model() const { return model_.get(); }
  void setModel(ServiceSetupModel* model);
  FleetModel* fleet() const { return fleet_.get(); }
  void setFleet(FleetModel* fleet);
  SetupMonitor* setup() const { return setup_.get(); }
  void setSetup(SetupMonitor* setup);
  GitHubConnectionModel* github() const { return github_.get(); }
  void setGithub(GitHubConnectionModel* github);
  IdleRestart* restart() const { return restart_; }
  void setRestart(IdleRestart* restart);
  bool hasAccountRows() const { return hasAccountRows_; }
  void setHasAccountRows(bool v);
  // What this computer's memory is taken to be, and the vault's place, as a test says.
  void setPhysicalMemory(quint64 bytes);
  void setSecretsPlace(SecretsPlace place);

  RunnerCapacity capacity() const { return look_.capacity; }
  bool showsTokenChoice() const { return !hasAccountRows_; }
  KeyedListModelBase* tokenModes() const { return tokenModes_; }
  const std::vector<TokenModeRow>& tokenModeRows() const { return tokenModes_->rows(); }
  QString tokenHelp() const { return look_.tokenHelp; }
  bool showsPastedToken() const { return showsTokenChoice() && look_.pasting; }
  QString targetsSummary() const;
  QString targetsTooltip() const;
  bool hasTargets() const { return !look_.targets.isEmpty(); }
  KeyedListModelBase* problems() const { return problems_; }
  const std::vector<TargetProblem>& problemRows() const { return problems_->rows(); }
  int maxSlots() const { return static_cast<int>(look_.capacity.maxSlots()); }
  int size() const { return static_cast<int>(look_.size); }
  QString capacityLine() const { return capacityLine(look_.capacity); }
  QString capacityError() const { return look_.capacityError; }
  // While a restart waits for running jobs, its notice is the card's one state; settings the
  // service has not started with are no success either.
  bool showsSuccess() const {
    return succeeded_ && look_.error.isEmpty() && !look_.isWorking && !look_.restartWaits &&
           look_.unappliedNotice.isEmpty();
  }
  QString unappliedNotice() const { return look_.unappliedNotice; }
  bool showsResult() const { return look_.showsResult; }
  bool isWorking() const { return look_.isWorking; }
  QString buttonTitle() const { return buttonTitle(look_.isWorking, look_.hasConfig); }
  bool canConnect() const { return model_ && !look_.blocker; }
  QString buttonTooltip() const;
  QString footer() const { return footer(look_.isWorking, look_.blocker, look_.place); }
  bool succeeded() const { return succeeded_; }

  // The card is shown: empty targets are filled from the configuration, the count is held
  // within the capacity, and this computer is measured.
  Q_INVOKABLE void appear();
  // Writes the configuration and (re)starts the service.
  Q_INVOKABLE void connectService();
  // The count picked from the runner-count picker.
  Q_INVOKABLE void chooseSize(int count);
  // Chooses the token choice beside the current one (-1 before, 1 after); none past the ends.
  Q_INVOKABLE void stepTokenMode(int by);

 Q_SIGNALS:
  void sourcesChanged();
  void changed();
  // A run started from the card ended.
  void connectFinished();

 private:
  struct Look {
    RunnerCapacity capacity{1, std::nullopt, true};
    bool hasConfig = false;
    bool pasting = false;
    QString tokenHelp;
    QStringList targets;
    qint64 size = 1;
    QString capacityError;
    QString error;
    bool showsResult = false;
    bool isWorking = false;
    bool restartWaits = false;
    QString unappliedNotice;
    std::optional<QString> blocker;
    SecretsPlace place = SecretsPlace::keyring;
    friend bool operator==(const Look&, const Look&) = default;
  };
  Look lookNow() const;
  void follow();
  // Lowers the count to the capacity; never raises it.
  void holdSizeWithin(qint64 maxSlots);
  void setSucceeded(bool v);
  friend struct ConnectRun;

  Followed<ServiceSetupModel> model_;
  Followed<FleetModel> fleet_;
  Followed<SetupMonitor> setup_;
  Followed<GitHubConnectionModel> github_;
  QPointer<IdleRestart> restart_;
  KeyedListModel<TokenModeRow>* tokenModes_;
  KeyedListModel<TargetProblem>* problems_;
  Look look_;
  quint64 physicalMemory_;
  SecretsPlace place_ = SecretsPlace::keyring;
  bool placeGiven_ = false;
  bool hasAccountRows_ = false;
  bool succeeded_ = false;
  bool shown_ = false;
};

}  // namespace skeldrin::app
