#pragma once

// What every view of the background service drives: the setup form (targets, runner count,
// labels, where the token comes from, whether an existing configuration is replaced), the
// capacity measured on this computer, what is known of the systemd unit, and the outcome of the
// last operation. Operations never fail towards their caller: they land in the model's state or
// in their result.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "SkeldrinCore/github/records.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/service/starter.h"
#include "SkeldrinCore/service/trouble.h"
#include "SkeldrinCore/status/capacity.h"
#include "SkeldrinCore/status/daemonconfig.h"

namespace skeldrin::app {

class ServiceSetupModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList targets READ targets WRITE setTargets NOTIFY changed)
  Q_PROPERTY(qint64 size READ size WRITE setSize NOTIFY changed)
  Q_PROPERTY(QString labels READ labels WRITE setLabels NOTIFY changed)
  Q_PROPERTY(bool sizeChosen READ sizeChosen WRITE setSizeChosen NOTIFY changed)
  Q_PROPERTY(QString tokenMode READ tokenModeText WRITE setTokenModeText NOTIFY changed)
  Q_PROPERTY(QString pastedToken READ pastedToken WRITE setPastedToken NOTIFY changed)
  Q_PROPERTY(bool overwrite READ overwrite WRITE setOverwrite NOTIFY changed)
  Q_PROPERTY(bool isWorking READ isWorking NOTIFY changed)
  Q_PROPERTY(QString output READ outputText NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(QString capacityError READ capacityErrorText NOTIFY changed)
  Q_PROPERTY(QString setupBlocker READ setupBlockerText NOTIFY changed)
  Q_PROPERTY(bool targetIsValid READ targetIsValid NOTIFY changed)
  Q_PROPERTY(QString unappliedNotice READ unappliedNotice NOTIFY changed)

 public:
  enum class TokenMode { githubCLI, paste, existing };
  // Which kind of command the shown output or error came from: a setup (the GitHub card's),
  // or a command on the service itself (install, restart, uninstall, a failed look at it).
  enum class ResultOf { none, setup, service };
  static constexpr std::array allTokenModes{TokenMode::githubCLI, TokenMode::paste,
                                            TokenMode::existing};
  static QString text(TokenMode mode);
  static std::optional<TokenMode> tokenModeFrom(const QString& text);

  static constexpr std::chrono::milliseconds approvalEvery{2'000};
  static constexpr std::chrono::milliseconds approvalTimeout{600'000};

  using CheckToken =
      std::function<QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>>(QString token)>;
  // A status fetch for a daemon base URL.
  using StatusClientFor = std::function<RunnerStarter::FetchStatus(QUrl)>;

  // A StatusClient for the URL, its failures read as no status.
  static StatusClientFor defaultStatusClient();

  // What the model reaches beyond its agent; every member has a working default.
  struct Parts {
    // Whose token a pasted one is (GitHub's account call).
    CheckToken checkToken;
    StatusClientFor statusClient;
    // The capacity block of the status the fleet model shows, when there is one.
    std::function<std::optional<Capacity>()> statusCapacity;
    Sleep sleep;
    std::chrono::milliseconds startTimeout = RunnerStarter::defaultTimeout;
    std::optional<quint64> physicalMemory;
    // The service gate, which every stop, restart and take-over of the service passes. Without
    // it the model never ends the service: each such operation fails and says so.
    EndService endService;
    // Where the mark of settings written but not yet started with is kept; none keeps it in
    // memory.
    Preferences* defaults = nullptr;
  };

  explicit ServiceSetupModel(DaemonAgent agent, QObject* parent = nullptr);
  ServiceSetupModel(DaemonAgent agent, Parts parts, QObject* parent = nullptr);

  // ~/.skeldrin/config.json of the current user.
  static QString configPath();
  bool hasConfig() const;

  const QStringList& targets() const { return targets_; }
  qint64 size() const { return size_; }
  const QString& labels() const { return labels_; }
  bool sizeChosen() const { return sizeChosen_; }
  TokenMode tokenMode() const { return tokenMode_; }
  QString tokenModeText() const { return text(tokenMode_); }
  const QString& pastedToken() const { return pastedToken_; }
  bool overwrite() const { return overwrite_; }
  void setTargets(const QStringList& v);
  void setSize(qint64 v);
  void setLabels(const QString& v);
  void setSizeChosen(bool v);
  void setTokenMode(TokenMode v);
  void setTokenModeText(const QString& v);
  void setPastedToken(const QString& v);
  void setOverwrite(bool v);

  // The daemon's configuration as the form's start, the first time one is given that exists:
  // its targets when the form has none, its runner count unless one was chosen, its labels
  // when the form has none. A setup from the form then changes only what the user changed.
  void startFrom(const DaemonConfig& config);

  const std::optional<Capacity>& plannedCapacity() const { return plannedCapacity_; }
  const std::optional<QString>& capacityError() const { return capacityError_; }
  // False also when systemd could not be asked: without a user session there is no service to
  // wait for.
  const std::optional<bool>& isLoaded() const { return isLoaded_; }
  // Why systemd could not be asked about the service, for the user; none once it answers.
  const std::optional<QString>& serviceProblem() const { return serviceProblem_; }
  // Why the service cannot run here and the ways out, from systemctl's failure.
  static QString serviceProblemText(const DaemonServiceError& error);
  // What the unit's process does, as systemd said at the last look; none when it could not be
  // asked.
  const std::optional<ServiceUnitState>& unitState() const { return unitState_; }
  const std::optional<DaemonAgentState>& agentState() const { return agentState_; }
  // Why the daemon refuses its configuration file, at the last judgement; none when it can use
  // it or there is none.
  const std::optional<QString>& configFault() const { return configFault_; }
  // Why the daemon that answers is not this service's, at the last judgement; none when it is,
  // none answers, or it cannot be told.
  const std::optional<QString>& otherDaemon() const { return otherDaemon_; }
  // What is wrong with the service, for every view that shows the fleet.
  std::optional<ServiceTrouble> trouble() const;
  // Judges the configuration file and whether the daemon that answered at address (when one
  // answered) is this service's; the unit's state is the last look's.
  QCoro::Task<> judgeService(bool answered, QUrl address);
  bool isWorking() const { return isWorking_; }
  const std::optional<QString>& output() const { return output_; }
  const std::optional<QString>& error() const { return error_; }
  ResultOf resultOf() const { return resultOf_; }
  QString outputText() const { return output_.value_or(QString()); }
  QString errorText() const { return error_.value_or(QString()); }
  QString capacityErrorText() const { return capacityError_.value_or(QString()); }
  const DaemonAgent& agent() const { return agent_; }

  // Whether setup wrote settings the running service has not started with yet (its restart was
  // left to wait, cancelled, dropped at quit, or failed).
  bool settingsUnapplied() const;
  // What the views say of it; empty when nothing waits to be applied.
  QString unappliedNotice() const;
  // The service's own daemon says when it started: one started after the unapplied settings
  // were saved (a restart outside the app, a login, the update's restart) runs with them.
  void serviceDaemonStarted(const QDateTime& startedAt);

  BackgroundServiceStatus serviceStatus() const;
  bool targetIsValid() const;
  QHash<QString, QString> setupErrorsByTarget() const;
  std::optional<QString> setupBlocker() const;
  QString setupBlockerText() const { return setupBlocker().value_or(QString()); }
  // The daemon's plan refuses the size, but the running daemon's status allows it.
  bool needsOvercommit() const;
  SetupOptions options() const;

  QCoro::Task<void> refreshLoaded();
  // The launch's moves of the service: the standalone daemon's unit to the app's (left running
  // while the agent's takeOver refuses), else a unit of another copy of the app to this one. A
  // message for the app's last-action note and whether it tells of a problem; none when there was
  // nothing to move or this copy took over quietly. Both take-overs end the daemon that runs, so
  // both pass the service gate.
  QCoro::Task<std::optional<std::pair<QString, bool>>> migrateLegacyService();
  // Stopping ends the polling after the current wait; a stopped wait yields false.
  QCoro::Task<bool> waitForApproval(std::stop_token stop = {});
  QCoro::Task<void> loadCapacity();
  // With a token source, setup takes the token from there instead of the form's choice. The
  // service's restart passes the gate: with jobs running the user chooses, and a restart left to
  // wait for them still writes the setup at once. True when the setup was written.
  QCoro::Task<bool> setupAndStart(std::optional<TokenSource> token = std::nullopt);
  // Sets up for the form's targets with this token and waits for a runner on the daemon of this
  // computer; none when one registered.
  QCoro::Task<std::optional<StartRunnersError>> startRunners(TokenSource token);
  QCoro::Task<void> install();
  QCoro::Task<void> uninstall();
  // systemd's restart of the unit (which starts a stopped one) through the gate, its outcome
  // kept apart from the model's result: what the gate did, and what failed when it ran.
  struct UnitRestart {
    EndingAnswer answer = EndingAnswer::cancelled;
    std::optional<QString> failure;
  };
  QCoro::Task<UnitRestart> restartUnit();

 Q_SIGNALS:
  void changed();

 private:
  using Outcome = std::expected<QString, QString>;
  using Operation = std::function<QCoro::Task<Outcome>()>;
  using EndingOperation = std::function<QCoro::Task<Outcome>(ServiceEnding)>;

  QCoro::Task<bool> perform(Operation operation, ResultOf kind);
  // perform for an operation that may end the service: it runs through the gate, after prepare
  // (which ends nothing) when there is one. True when prepare succeeded and the operation ran
  // and succeeded, or was left to wait for the running jobs.
  QCoro::Task<bool> performEnding(ServiceEndingKind ending, EndingOperation operation,
                                  ResultOf kind, Operation prepare = {});
  // An outcome into output or error.
  void land(const Outcome& outcome);
  // What the model says while an ending waits for the running jobs.
  // Reads the capacity plan when none was read yet.
  QCoro::Task<void> measureBeforeSetup();
  static QCoro::Task<Outcome> checkAndSetup(DaemonAgent agent, SetupOptions options,
                                            std::optional<QString> tokenToCheck,
                                            CheckToken checkToken);
  static QCoro::Task<Outcome> startService(DaemonAgent agent, ServiceEnding leave,
                                           DaemonAgent::Token token, QString done);
  static QCoro::Task<Outcome> stopService(DaemonAgent agent, ServiceEnding leave);
  // Whether the service could start now: none, or why not.
  static QCoro::Task<std::optional<QString>> notReady(DaemonAgent agent, DaemonAgent::Token token);
  RunnerStarter::FetchStatus localStatus() const;
  void setSettingsUnapplied(bool unapplied);
  // endService, marking what its preparation wrote as unapplied until its action starts the
  // service again.
  EndService markingUnapplied(EndService endService);

  template <class T>
  void assign(T& field, T value) {
    field = std::move(value);
    Q_EMIT changed();
  }

  DaemonAgent agent_;
  Parts parts_;

  QStringList targets_;
  qint64 size_ = 1;
  QString labels_;
  bool sizeChosen_ = false;
  TokenMode tokenMode_ = TokenMode::githubCLI;
  QString pastedToken_;
  bool overwrite_ = false;
  bool startedFromConfig_ = false;
  std::optional<Capacity> plannedCapacity_;
  std::optional<QString> capacityError_;
  std::optional<bool> isLoaded_;
  std::optional<ServiceUnitState> unitState_;
  std::optional<QString> serviceProblem_;
  std::optional<QString> configFault_;
  std::optional<QString> otherDaemon_;
  std::optional<DaemonAgentState> agentState_;
  bool isWorking_ = false;
  bool unapplied_ = false;
  std::optional<QDateTime> savedAt_;
  // The shown output says the service started: a later look that finds it down drops it.
  bool outputSaysStarted_ = false;
  std::optional<QString> output_;
  std::optional<QString> error_;
  ResultOf resultOf_ = ResultOf::none;
};

}  // namespace skeldrin::app
