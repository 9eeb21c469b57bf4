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
  std::variant<Migrated, Failed, NotNeeded> value;

  friend bool operator==(const LegacyMigration&, const LegacyMigration&) = default;
};

enum class BackgroundServiceStatus { running, stopped, needsApproval, missingFromApp, unknown };

QString title(BackgroundServiceStatus status);
Tone tone(BackgroundServiceStatus status);
// The settings row's status from the unit's state and whether systemd has it loaded (each absent
// while unknown).
BackgroundServiceStatus resolveBackgroundServiceStatus(std::optional<DaemonAgentState> agent,
                                                       std::optional<bool> loaded);

class DaemonAgent {
 public:
  using Result = std::expected<void, DaemonServiceError>;

  DaemonAgent(DaemonServiceController controller, std::shared_ptr<LoginItemServicing> service,
              LegacyLaunchAgent legacy);

  const DaemonServiceController& controller() const { return controller_; }
  const LegacyLaunchAgent& legacy() const { return legacy_; }

  QCoro::Task<DaemonAgentState> state() const;
  QCoro::Task<void> openLoginItems() const;

  QCoro::Task<Result> start() const;
  Result checkRunnable() const;
  // True when this call registered the unit.
  [[nodiscard]] QCoro::Task<std::expected<bool, DaemonServiceError>> replaceLegacy() const;
  QCoro::Task<Result> registerService() const;
  QCoro::Task<Result> stop() const;
  QCoro::Task<LegacyMigration> migrateLegacy() const;
  // At launch: the registered service is another place's (the app was moved or copied), so this
  // copy registers its own and the service runs the daemon it carries. None when nothing was to
  // be done; a copy that cannot keep a service (checkRunnable) takes nothing over.
  QCoro::Task<std::optional<Result>> followBundle() const;
  QCoro::Task<DaemonAgentState> waitForApproval(std::chrono::milliseconds every,
                                                std::chrono::milliseconds timeout,
                                                Sleep sleep = defaultSleep()) const;

 private:
  DaemonServiceController controller_;
  std::shared_ptr<LoginItemServicing> service_;
  LegacyLaunchAgent legacy_;
};

}  // namespace skeldrin::app
