#pragma once

// The daemon as the app's own systemd user unit: the bundle carries the unit file, registering
// links it into the user's unit folder and enables it, and its state is read from systemd. The
// rest of the app reaches this through LoginItemServicing, so tests can put a fake in its place.

#include <qcoro/qcorotask.h>
#include <QString>
#include <expected>
#include <optional>

#include "SkeldrinCore/service/ending.h"
#include "SkeldrinCore/service/systemctl.h"

namespace skeldrin::app {

enum class DaemonAgentState {
  enabled,           // registered and allowed to run
  requiresApproval,  // the unit is masked: the user must unmask it
  notRegistered,
  notFound,  // the bundle lacks the unit file
};

// Why registering or unregistering failed. The codes follow the platform's service-management
// errors so that callers tell the cases apart.
struct LoginItemError {
  static constexpr int kFailed = 1;
  static constexpr int kJobNotFound = 6;
  static constexpr int kJobPlistNotFound = 8;
  static constexpr int kDeniedByUser = 11;
  static constexpr int kAlreadyRegistered = 12;

  int code = kFailed;
  QString message;

  bool isAlreadyRegistered() const { return code == kAlreadyRegistered; }
  bool isDeniedByUser() const { return code == kDeniedByUser; }
  bool isNotFound() const { return code == kJobNotFound || code == kJobPlistNotFound; }

  friend bool operator==(const LoginItemError&, const LoginItemError&) = default;
};

class LoginItemServicing {
 public:
  virtual ~LoginItemServicing() = default;

  virtual QCoro::Task<DaemonAgentState> status() const = 0;
  // Both may end the daemon the unit runs: registering restarts a unit that ran another place's.
  [[nodiscard]] virtual QCoro::Task<std::expected<void, LoginItemError>> registerService(
      ServiceEnding leave) = 0;
  [[nodiscard]] virtual QCoro::Task<std::expected<void, LoginItemError>> unregisterService(
      ServiceEnding leave) = 0;
  // Does what the user would do to allow the service (unmask it); the result shows in status.
  virtual QCoro::Task<void> openSystemSettings() = 0;
  // The service registered is another place's: another copy of the app, or this one before it
  // was moved. Registering again makes it this copy's.
  virtual bool namesAnotherPlace() const { return false; }
};

class SystemdUnitAgent : public LoginItemServicing {
 public:
  // unitFile: the unit file the bundle carries; unitFolder: the user's systemd unit folder.
  SystemdUnitAgent(QString unitFile, QString unitFolder, Systemctl systemctl);

  // The unit file inside a bundle: <bundle>/Contents/Library/systemd/com.skeldrin.daemon.service.
  static QString bundledUnitFile(const QString& bundlePath);

  // Where the link lives: the unit folder joined with the unit's name.
  QString unitPath() const;
  // Whether the unit path is a link to this bundle's unit file.
  bool isLinked() const;
  // The daemon the unit runs: the one in the bundle that carries the unit file.
  QString daemonPath() const;
  // The unit file for a daemon program, by the daemon's own renderer (launchd::RenderUnit, which
  // the install also writes the bundle's unit with); why not for a path no unit can start (a
  // control character, a quote or a backslash).
  static std::expected<QString, QString> unitText(const QString& daemonPath);

  // The bundle lacks its unit file: notFound; systemd reports the unit masked: requiresApproval;
  // linked here and enabled (also for this boot only): enabled; anything else: notRegistered.
  QCoro::Task<DaemonAgentState> status() const override;
  // Makes the bundle's unit file start this bundle's daemon (a moved or copied bundle carries
  // the path of its first place), links it into the unit folder, reloads systemd and enables and
  // starts the unit; a unit that ran another place's daemon is restarted. A masked unit fails
  // with kDeniedByUser and keeps its link; any other failure takes back the link this call made.
  [[nodiscard]] QCoro::Task<std::expected<void, LoginItemError>> registerService(
      ServiceEnding leave) override;
  // Disables and stops the unit, removes the link and reloads systemd. A masked unit fails
  // after that: the mask stays, so the service is not gone.
  [[nodiscard]] QCoro::Task<std::expected<void, LoginItemError>> unregisterService(
      ServiceEnding leave) override;
  // Unmasks the unit, and registers it again when the mask had taken the link's place.
  QCoro::Task<void> openSystemSettings() override;
  // A link in the unit folder to another bundle's unit file (or to one no longer there), or
  // this bundle's unit file starting a daemon elsewhere.
  bool namesAnotherPlace() const override;

 private:
  QCoro::Task<bool> isMasked() const;
  // registerService's work; a unit that ran another place's daemon is restarted only when
  // restartOther.
  QCoro::Task<std::expected<void, LoginItemError>> link(bool restartOther);
  // Whether the bundle's unit file starts this bundle's daemon.
  bool startsThisDaemon() const;
  // Rewrites the bundle's unit file as the unit of this bundle's daemon; true when it changed.
  std::expected<bool, LoginItemError> writeUnit() const;

  QString unitFile_;
  QString unitFolder_;
  Systemctl systemctl_;
};

}  // namespace skeldrin::app
