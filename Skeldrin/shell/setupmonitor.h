#pragma once

// The setup facts the gate reads (the fleet's answers, the daemon's token, the GitHub session,
// the service's load state, the configured targets, an update's gate), the setup checks that
// refresh them every few seconds, and the launch moves that run before the first check.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/status/daemonconfig.h"

namespace skeldrin::app {

class FleetActions;
class FleetModel;
class Preferences;

class SetupMonitor : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one SetupMonitor.")
  Q_PROPERTY(bool offersServiceRestart READ offersServiceRestart NOTIFY setupChanged)
  Q_PROPERTY(QStringList configuredTargets READ configuredTargets NOTIFY setupChanged)
  Q_PROPERTY(bool isRedoingSetup READ isRedoingSetup NOTIFY setupChanged)
  // Why the service's state cannot be known (no systemd user session); empty when it can.
  Q_PROPERTY(QString serviceProblem READ serviceProblemText NOTIFY setupChanged)

 public:
  using Clock = std::function<QDateTime()>;
  // Connects a model's change signal to changed, in context; the connection made.
  using FactSignal =
      std::function<QMetaObject::Connection(QObject* context, std::function<void()> changed)>;

  // What the checks reach; a missing part leaves its fact unknown or its step undone.
  struct Parts {
    FleetModel* fleet = nullptr;
    Clock clock{};
    Preferences* defaults = nullptr;
    // Where the launch moves and a failed vault preparation leave their notes.
    FleetActions* notes = nullptr;
    // The daemon's configuration file.
    QString configPath{};
    // Whether this process keeps away from the real stores (tests, tours).
    bool isolated = false;
    // The vault read again when another process wrote it.
    std::function<QCoro::Task<>()> reloadVault{};
    // The GitHub token the daemon uses; the reason when it cannot be read.
    std::function<QCoro::Task<std::expected<std::optional<QString>, QString>>()> readToken{};
    // The GitHub connection holds a token and an account.
    std::function<bool()> hasSessionToken{};
    // Looks for a GitHub login for onboarding, the daemon's first when asked.
    std::function<QCoro::Task<>(bool preferDaemon)> detectGitHub{};
    // The service's load state (none until known) and asking systemd again.
    std::function<std::optional<bool>()> serviceLoaded{};
    std::function<QCoro::Task<>()> refreshServiceLoaded{};
    // Why systemd could not be asked about the service, for the user.
    std::function<std::optional<QString>()> serviceProblem{};
    // Judges, after the service's state, whether the daemon that answered (when one did) at
    // the address is the service's, and the configuration file.
    std::function<QCoro::Task<>(bool answered, QUrl address)> judgeService{};
    // The daemon refuses its configuration file, at the last judgement.
    std::function<bool()> configRefused{};
    // What is wrong with the service at the last judgement (another daemon answering among it);
    // none when nothing is.
    std::function<std::optional<ServiceTrouble>()> serviceTrouble{};
    // Moves an older standalone daemon to the login service; its note when there is one.
    std::function<QCoro::Task<std::optional<std::pair<QString, bool>>>()> migrateLegacyService{};
    // Points the autostart entry of a moved or copied app at this copy.
    std::function<QCoro::Task<>()> followAutostart{};
    // An update is being installed.
    std::function<bool()> updateInProgress{};
    // The launch move of older secrets into the vault, run once; its message when it has one.
    std::function<QCoro::Task<std::optional<QString>>()> migrateSecrets{};
    // Told once the launch moves (secrets, then the older service) are over.
    std::function<void()> launchPrepared{};
    // The vault's first use by the onboarding window; the failure's description.
    std::function<QCoro::Task<std::optional<QString>>()> prepareVault{};
    // The models' signals after which a fact may read otherwise (the session, the service's
    // load state, an update's gate): the state follows them without waiting for a check.
    std::vector<FactSignal> factSignals{};
    // The pause between one setup check's end and the next.
    std::chrono::milliseconds checkInterval{std::chrono::seconds(10)};
  };

  explicit SetupMonitor(Parts parts, QObject* parent = nullptr);

  SetupFacts setupFacts() const;
  // While the user redoes the setup, the state asks for runners whatever the facts say.
  SetupState setupState() const;
  std::optional<SetupNotice> setupNotice() const;
  bool offersServiceRestart() const;
  // What is wrong with the service, said wherever the fleet shows.
  std::optional<ServiceTrouble> serviceTrouble() const {
    return parts_.serviceTrouble ? parts_.serviceTrouble() : std::nullopt;
  }
  // Why the fleet on screen comes from a daemon that is not the service's; none when it does not.
  std::optional<QString> otherDaemon() const {
    const std::optional<ServiceTrouble> trouble = serviceTrouble();
    if (!trouble || trouble->kind != ServiceTrouble::Kind::otherDaemon) return std::nullopt;
    return trouble->detail;
  }
  bool showsOtherDaemon() const { return otherDaemon().has_value(); }
  std::optional<QString> serviceProblem() const;
  QString serviceProblemText() const { return serviceProblem().value_or(QString()); }
  const std::optional<bool>& hasDaemonToken() const { return hasDaemonToken_; }
  const QStringList& configuredTargets() const { return configuredTargets_; }
  // The daemon's configuration as the last check read it.
  const DaemonConfig& configuration() const { return configuration_; }
  const std::optional<QString>& configuredTarget() const { return configuredTarget_; }
  bool isRedoingSetup() const { return isRedoingSetup_; }
  void setRedoingSetup(bool redoing);
  bool onboardingCompleted() const;
  Preferences* defaults() const { return parts_.defaults; }

  // One setup check.
  QCoro::Task<> refreshSetup();
  // Readies the vault for the onboarding window; a failure becomes an error note and is
  // returned, so the step that asked can show it too.
  [[nodiscard]] QCoro::Task<std::optional<QString>> prepareVault();
  // The older service's move first, then a setup check every checkInterval; once.
  void startSetupChecks();

 Q_SIGNALS:
  // A setup check finished, a fact changed, or the first-run flow moved.
  void setupChanged();

 private:
  void note(const QString& text, bool isError);
  void factMayHaveChanged();
  void prefetchGitHubForOnboarding();
  static QCoro::Task<> runSetupChecks(QPointer<SetupMonitor> self);
  static QCoro::Task<> runSetupCheck(QPointer<SetupMonitor> self);

  Parts parts_;
  Clock clock_;
  QDateTime launchedAt_;
  QDateTime setupClock_;
  std::optional<bool> hasDaemonToken_;
  QStringList configuredTargets_;
  std::optional<QString> configuredTarget_;
  DaemonConfig configuration_;
  bool isRedoingSetup_ = false;
  bool setupChecksStarted_ = false;
  // The facts as last told by a fact signal, so an unrelated change of the same model is quiet.
  SetupFacts factsSeen_;
  // The pause between one check's end and the next; it goes with this object, so nothing
  // waits on it afterwards.
  QTimer setupTimer_;
};

}  // namespace skeldrin::app
