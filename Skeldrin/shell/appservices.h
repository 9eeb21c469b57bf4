#pragma once

// The app's central object: the long-lived models, the state the windows share, and the user's
// actions on the fleet, each reported as one note.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/service/firstrun.h"
#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

class FleetModel;
class FleetNotifier;
class HistoryStore;
class Preferences;

// The outcome of a user action.
struct ActionNote {
  QString text;
  bool isError = false;
  QDateTime date;
  friend bool operator==(const ActionNote&, const ActionNote&) = default;
};

enum class SidebarItem { overview, runners, runs, history };

// The admin tokens stored per daemon address.
class AdminTokenReader {
 public:
  virtual ~AdminTokenReader() = default;
  // The token for the daemon at url, none when none is stored; the reason when it cannot be
  // read (it begins "Couldn't read the admin token: ").
  virtual std::expected<std::optional<QString>, QString> read(const QUrl& url) = 0;
};

// Until the admin token store lands: no token for any daemon.
class NoAdminTokens : public AdminTokenReader {
 public:
  std::expected<std::optional<QString>, QString> read(const QUrl&) override { return {}; }
};

class AppServices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one AppServices.")
  Q_PROPERTY(int selection READ selectionIndex WRITE setSelectionIndex NOTIFY selectionChanged)
  Q_PROPERTY(bool hasNote READ hasNote NOTIFY lastActionChanged)
  Q_PROPERTY(QString noteText READ noteText NOTIFY lastActionChanged)
  Q_PROPERTY(bool noteIsError READ noteIsError NOTIFY lastActionChanged)
  Q_PROPERTY(QString mode READ modeText NOTIFY modeChanged)
  Q_PROPERTY(QString modeError READ modeErrorText NOTIFY modeErrorChanged)
  Q_PROPERTY(bool isChangingMode READ isChangingMode NOTIFY isChangingModeChanged)
  // The first-run screen (FirstRunScreen's order) and the setup facts behind it.
  Q_PROPERTY(int screen READ screenIndex NOTIFY setupChanged)
  Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY setupChanged)
  Q_PROPERTY(bool isRedoingSetup READ isRedoingSetup NOTIFY setupChanged)
  Q_PROPERTY(bool offersServiceRestart READ offersServiceRestart NOTIFY setupChanged)
  Q_PROPERTY(QStringList configuredTargets READ configuredTargets NOTIFY setupChanged)
  // Why the service's state cannot be known (no systemd user session); empty when it can.
  Q_PROPERTY(QString serviceProblem READ serviceProblemText NOTIFY setupChanged)
  // Why the history is kept in memory only; empty when it is on disk.
  Q_PROPERTY(QString historyWarning READ historyWarningText CONSTANT)

 public:
  using Clock = std::function<QDateTime()>;

  // What the app is made of. The models it reaches through functions are the service setup
  // model, the GitHub connection and the vault; a missing one leaves its duty undone.
  struct Parts {
    FleetModel* fleet = nullptr;
    std::shared_ptr<AdminTokenReader> adminTokens = std::make_shared<NoAdminTokens>();
    Clock clock{};
    Preferences* defaults = nullptr;
    HistoryStore* history = nullptr;
    std::optional<QString> historyWarning{};
    FleetNotifier* notifier = nullptr;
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
    // The daemon refused the connection's token.
    std::function<void(const QString&)> githubTokenRejected{};
    // The service's load state (none until known) and asking systemd again.
    std::function<std::optional<bool>()> serviceLoaded{};
    // Why systemd could not be asked about the service, for the user.
    std::function<std::optional<QString>()> serviceProblem{};
    std::function<QCoro::Task<>()> refreshServiceLoaded{};
    // Moves an older standalone daemon to the login service; its note when there is one.
    std::function<QCoro::Task<std::optional<std::pair<QString, bool>>>()> migrateLegacyService{};
    // An update is being installed.
    std::function<bool()> updateInProgress{};
    // The launch move of older secrets into the vault, run once; its message when it has one.
    std::function<QCoro::Task<std::optional<QString>>()> migrateSecrets{};
    // Told once the launch moves (secrets, then the older service) are over.
    std::function<void()> launchPrepared{};
    // The vault's first use by the onboarding window; the failure's description.
    std::function<QCoro::Task<std::optional<QString>>()> prepareVault{};
    // The pause between one setup check's end and the next.
    std::chrono::milliseconds checkInterval{std::chrono::seconds(10)};
    // Each new status goes to the notifier and the history, and the mode is read again.
    bool observeStatus = true;
  };

  explicit AppServices(Parts parts, QObject* parent = nullptr);
  // Only the fleet actions (the other duties left undone).
  AppServices(FleetModel* fleet, std::shared_ptr<AdminTokenReader> adminTokens, Clock clock,
              QObject* parent = nullptr);

  FleetModel* fleet() const { return fleet_; }

  SidebarItem selection() const { return selection_; }
  void setSelection(SidebarItem item);
  int selectionIndex() const { return static_cast<int>(selection_); }
  void setSelectionIndex(int index);

  const std::optional<ActionNote>& lastAction() const { return lastAction_; }
  void setLastAction(std::optional<ActionNote> note);
  bool hasNote() const { return lastAction_.has_value(); }
  QString noteText() const { return lastAction_ ? lastAction_->text : QString(); }
  bool noteIsError() const { return lastAction_ && lastAction_->isError; }
  // "Dismiss": the note goes from every window.
  Q_INVOKABLE void dismissNote() { setLastAction(std::nullopt); }

  const std::optional<DaemonRunMode>& mode() const { return mode_; }
  QString modeText() const { return mode_ ? rawValue(*mode_) : QString(); }
  const std::optional<QString>& modeError() const { return modeError_; }
  QString modeErrorText() const { return modeError_.value_or(QString()); }
  bool isChangingMode() const { return isChangingMode_; }

  // Setup: the facts the gate reads, the state it gives, and the checks that refresh them.
  SetupFacts setupFacts() const;
  SetupState setupState() const;
  std::optional<SetupNotice> setupNotice() const;
  bool offersServiceRestart() const;
  std::optional<QString> serviceProblem() const;
  QString serviceProblemText() const { return serviceProblem().value_or(QString()); }
  const std::optional<bool>& hasDaemonToken() const { return hasDaemonToken_; }
  const QStringList& configuredTargets() const { return configuredTargets_; }
  const std::optional<QString>& configuredTarget() const { return configuredTarget_; }
  const std::optional<QString>& historyWarning() const { return historyWarning_; }
  QString historyWarningText() const { return historyWarning_.value_or(QString()); }
  QDateTime setupClock() const { return setupClock_; }
  // One setup check.
  QCoro::Task<> refreshSetup();
  // Readies the vault for the onboarding window; a failure becomes an error note.
  QCoro::Task<> prepareVault();
  // The older service's move first, then a setup check every checkInterval; once.
  void startSetupChecks();

  // First-run navigation.
  FirstRunScreen screen() const;
  int screenIndex() const { return static_cast<int>(screen()); }
  bool canGoBack() const;
  bool isRedoingSetup() const { return isRedoingSetup_; }
  const FirstRunFlow& flow() const { return flow_; }
  Q_INVOKABLE void advance();
  Q_INVOKABLE void goBack();
  QCoro::Task<> runnersStarted();
  Q_INVOKABLE void completeSetup();
  Q_INVOKABLE void reconnectGitHub(const QString& reason);
  Q_INVOKABLE void resetOnboarding();
  Q_INVOKABLE void replayIntro();

  // The client of the watched daemon, made again when its address changed or after
  // clearClient (a new admin token).
  DaemonClient client();
  void clearClient() { cachedClient_.reset(); }

  QCoro::Task<> refreshMode();
  QCoro::Task<> drain();
  QCoro::Task<> resume();
  // The daemon's refusal when an unforced recycle met a busy slot; otherwise the outcome is a
  // note.
  QCoro::Task<std::optional<QString>> recycle(QString slot, bool force);

 Q_SIGNALS:
  void selectionChanged();
  void lastActionChanged();
  void modeChanged();
  void modeErrorChanged();
  void isChangingModeChanged();
  // A setup check finished, or the first-run flow moved.
  void setupChanged();

 private:
  QCoro::Task<> changeMode(
      QString done,
      std::function<QCoro::Task<std::expected<DaemonRunMode, DaemonClientError>>(DaemonClient)>
          operation);
  std::optional<QString> loadAdminToken(const QUrl& url);
  void note(QString text, bool isError);
  void setMode(std::optional<DaemonRunMode> mode);
  void setModeError(std::optional<QString> error);
  void setChangingMode(bool changing);
  void statusChanged();
  void prefetchGitHubForOnboarding();
  static QCoro::Task<> runSetupChecks(QPointer<AppServices> self);
  static QCoro::Task<> runSetupCheck(QPointer<AppServices> self);

  Parts parts_;
  FleetModel* fleet_;
  std::shared_ptr<AdminTokenReader> adminTokens_;
  Clock clock_;
  QDateTime launchedAt_;
  QDateTime setupClock_;
  std::optional<bool> hasDaemonToken_;
  QStringList configuredTargets_;
  std::optional<QString> configuredTarget_;
  std::optional<QString> historyWarning_;
  FirstRunFlow flow_{};
  bool isRedoingSetup_ = false;
  bool setupChecksStarted_ = false;
  SidebarItem selection_ = SidebarItem::overview;
  std::optional<ActionNote> lastAction_;
  std::optional<DaemonRunMode> mode_;
  std::optional<QString> modeError_;
  bool isChangingMode_ = false;
  std::optional<DaemonClient> cachedClient_;
  // The pause between one check's end and the next; it goes with this object, so nothing
  // waits on it afterwards.
  QTimer setupTimer_;
};

}  // namespace skeldrin::app
