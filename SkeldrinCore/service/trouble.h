#pragma once

// What is wrong with the background service, said one way wherever the app shows its fleet: the
// main window's bar, Settings › Fleet and the last onboarding step all read it from here.

#include <QString>
#include <optional>

#include "SkeldrinCore/service/unitstate.h"

namespace skeldrin::app {

struct ServiceTrouble {
  enum class Kind { stopped, failed, keepsFailing, otherDaemon };
  Kind kind = Kind::stopped;
  QString title;
  // The reason and the way out; empty when the title says it all.
  QString detail;

  // From what systemd says of the unit, why the daemon refuses its configuration file, and why
  // the daemon that answers is not the service's (each absent when there is nothing to say).
  // Another daemon comes first: the fleet on screen is not the service's.
  static std::optional<ServiceTrouble> of(const std::optional<ServiceUnitState>& unit,
                                          const std::optional<QString>& configFault,
                                          const std::optional<QString>& otherDaemon);

  // Why the daemon that answers at address is not the service's, with the way out; failure is
  // why the service's own daemon ended, when it did.
  static QString otherDaemonDetail(const QString& address, const QString& failure);

  friend bool operator==(const ServiceTrouble&, const ServiceTrouble&) = default;
};

}  // namespace skeldrin::app
