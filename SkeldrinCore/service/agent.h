#pragma once

// The daemon inside the bundle as the app's systemd user unit: checks that the app lies where the
// unit keeps working, moves the standalone daemon's unit out of the way, registers, restarts,
// stops, migrates at launch and waits for the user's approval. The truth lives in systemd and in
// the unit files; nothing is kept here.

#include <qcoro/qcorotask.h>
#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/service/legacy.h"
#include "SkeldrinCore/service/loginitem.h"
#include "SkeldrinCore/status/tone.h"

namespace skeldrin::app {

// An injected wait: false when it could not wait the whole time (the task was cancelled).
using Sleep = std::function<QCoro::Task<bool>(std::chrono::milliseconds)>;
// A sleep on the event loop's timer.
Sleep defaultSleep();

// Whether the app may put its own daemon in the place of the unit skeldrin install-service set
// up. Asked by every path that starts the app's daemon; only an allowed one touches that unit.
struct TakeOver {
  enum class Kind {
    allowed,
    // The app's vault holds no GitHub token: its daemon would exit at once.
    noToken,
    // The unit serves another configuration (config; empty when the unit cannot be read), which
    // the app's daemon would swap for its own.
    otherConfig,
  };
  Kind kind = Kind::allowed;
  QString config{};

  bool allowed() const { return kind == Kind::allowed; }
  // Why the unit keeps running, and the way out, for the user.
  QString description() const;

  // The decision from its facts: whether the app's vault holds a token, the configuration the
  // unit serves (none when unreadable) and the one the app's daemon serves.
  static TakeOver decide(bool holdsToken, const std::optional<QString>& unitConfig,
                         const QString& appConfig);

  friend bool operator==(const TakeOver&, const TakeOver&) = default;
};

struct LegacyMigration {
  struct Migrated {
    DaemonAgentState state;
    friend bool operator==(const Migrated&, const Migrated&) = default;
  };
  struct Failed {
    QString message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct NotNeeded {
    friend bool operator==(const NotNeeded&, const NotNeeded&) = default;
  };
  // The standalone unit keeps running: the app may not take it over.
  struct Kept {
    TakeOver why;
    friend bool operator==(const Kept&, const Kept&) = default;
  };
  std::variant<Migrated, Failed, NotNeeded, Kept> value;

  friend bool operator==(const LegacyMigration&, const LegacyMigration&) = default;
};

// stopped: not installed. loaded: installed, its process's state not reported; inactive: installed
// and stopped; failed: its daemon ended by a failure.
enum class BackgroundServiceStatus {
  running,
  stopped,
  needsApproval,
  missingFromApp,
  unknown,
  loaded,
  starting,
  stopping,
  inactive,
  failed,
  // Failed again after systemd started it again on its own.
  keepsFailing,
  // The daemon that answers is not the one the service runs.
  otherDaemon,
};

QString title(BackgroundServiceStatus status);
Tone tone(BackgroundServiceStatus status);
// The settings row's status from the unit's state and whether systemd has it loaded (each absent
// while unknown), and what its process does.
BackgroundServiceStatus resolveBackgroundServiceStatus(
    std::optional<DaemonAgentState> agent, std::optional<bool> loaded,
    ServiceUnitState::Activity activity = ServiceUnitState::Activity::unknown);

class DaemonAgent {
 public:
  using Result = std::expected<void, DaemonServiceError>;
  // Whether the app's vault holds the GitHub token the app's daemon serves with.
  using HoldsToken = std::function<QCoro::Task<bool>()>;
  // Whether the caller has just stored the token the app's daemon serves with (a setup given
  // one); otherwise the vault is asked.
  enum class Token { ask, justStored };

  // Without holdsToken the token counts as held.
  DaemonAgent(DaemonServiceController controller, std::shared_ptr<LoginItemServicing> service,
              LegacyLaunchAgent legacy, HoldsToken holdsToken = {});

  const DaemonServiceController& controller() const { return controller_; }
  const LegacyLaunchAgent& legacy() const { return legacy_; }

  QCoro::Task<DaemonAgentState> state() const;
  QCoro::Task<void> openLoginItems() const;

  // The one decision whether the standalone unit may give way to the app's daemon; allowed when
  // there is none.
  QCoro::Task<TakeOver> takeOver(Token token = Token::ask) const;
  // Whether the daemon that answers on port is the one the app's own service runs, which alone
  // the app may restart (and drain for a restart); why not, for the user, when it is not.
  QCoro::Task<std::expected<void, QString>> runsDaemonOn(quint16 port) const;
  // Whether the unit's main process listens on port: false when systemd names no process, none
  // when systemd cannot be asked.
  QCoro::Task<std::optional<bool>> unitListensOn(quint16 port) const;
  // What a setup with source means for the token.
  static Token tokenFrom(const TokenSource& source);
  // Whether the app's daemon can be started before anything is written for it: noUserManager
  // while systemd's user manager does not answer, serviceKept when takeOver refuses.
  QCoro::Task<Result> readyToStart(Token token = Token::ask) const;
  // Every call below that may end the daemon the service runs takes the gate's leave.
  // Refused with serviceKept when takeOver does not allow it.
  QCoro::Task<Result> start(ServiceEnding leave, Token token = Token::ask) const;
  Result checkRunnable() const;
  // True when this call registered the unit.
  [[nodiscard]] QCoro::Task<std::expected<bool, DaemonServiceError>> replaceLegacy(
      ServiceEnding leave) const;
  QCoro::Task<Result> registerService(ServiceEnding leave) const;
  QCoro::Task<Result> stop(ServiceEnding leave) const;
  // Whether migrateLegacy would put the app's daemon in the standalone unit's place, ending the
  // daemon that unit runs.
  QCoro::Task<bool> replacesLegacy() const;
  QCoro::Task<LegacyMigration> migrateLegacy(ServiceEnding leave) const;
  // At launch: the registered service is another place's (the app was moved or copied), so this
  // copy registers its own and the service runs the daemon it carries. None when nothing was to
  // be done; a copy that cannot keep a service (checkRunnable) takes nothing over.
  QCoro::Task<std::optional<Result>> followBundle(ServiceEnding leave) const;
  // Whether followBundle has a service to take over.
  bool followsBundle() const;
  QCoro::Task<DaemonAgentState> waitForApproval(std::chrono::milliseconds every,
                                                std::chrono::milliseconds timeout,
                                                Sleep sleep = defaultSleep()) const;

 private:
  DaemonServiceController controller_;
  std::shared_ptr<LoginItemServicing> service_;
  LegacyLaunchAgent legacy_;
  HoldsToken holdsToken_;
};

}  // namespace skeldrin::app
