#pragma once

// The daemon as the app's own systemd user unit: the bundle carries the unit file, registering
// links it into the user's unit folder and enables it, and its state is read from systemd. The
// rest of the app reaches this through LoginItemServicing, so tests can put a fake in its place.

#include <qcoro/qcorotask.h>
#include <QString>
#include <expected>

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
  virtual QCoro::Task<std::expected<void, LoginItemError>> registerService() = 0;
  virtual QCoro::Task<std::expected<void, LoginItemError>> unregisterService() = 0;
  // Does what the user would do to allow the service (unmask it); the result shows in status.
  virtual QCoro::Task<void> openSystemSettings() = 0;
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

  // The bundle lacks its unit file: notFound; systemd reports the unit masked: requiresApproval;
  // linked here and enabled (also for this boot only): enabled; anything else: notRegistered.
  QCoro::Task<DaemonAgentState> status() const override;
  // Links the unit file into the unit folder, reloads systemd and enables and starts the unit.
  // A masked unit fails with kDeniedByUser and keeps its link; any other failure takes back the
  // link this call made.
  QCoro::Task<std::expected<void, LoginItemError>> registerService() override;
  // Disables and stops the unit, removes the link and reloads systemd. A masked unit fails
  // after that: the mask stays, so the service is not gone.
  QCoro::Task<std::expected<void, LoginItemError>> unregisterService() override;
  // Unmasks the unit, and registers it again when the mask had taken the link's place.
  QCoro::Task<void> openSystemSettings() override;

 private:
  QCoro::Task<bool> isMasked() const;

  QString unitFile_;
  QString unitFolder_;
  Systemctl systemctl_;
};

}  // namespace skeldrin::app
