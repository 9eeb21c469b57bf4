#pragma once

// The app's real models handed to the setup monitor: what each of its checks calls, and the
// signals after which its facts may read otherwise.

#include "Skeldrin/shell/setupmonitor.h"

namespace skeldrin::app {

class GitHubConnectionModel;
class LaunchMigrations;
class SecretVault;
class ServiceSetupModel;
class UpdateCoordinator;

struct AppModels {
  FleetModel* fleet = nullptr;
  Preferences* defaults = nullptr;
  // Where the launch moves leave their notes.
  FleetActions* notes = nullptr;
  SecretVault* vault = nullptr;
  GitHubConnectionModel* github = nullptr;
  ServiceSetupModel* service = nullptr;
  UpdateCoordinator* updates = nullptr;
  LaunchMigrations* launch = nullptr;
  bool isolated = false;
};

// Every model that is there is bound; a missing one leaves its fact unknown. The models must
// outlive the SetupMonitor made from the result.
SetupMonitor::Parts setupParts(const AppModels& models);

}  // namespace skeldrin::app
