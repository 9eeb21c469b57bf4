#pragma once

// The app's real models handed to AppServices: what each of its duties calls.

#include "Skeldrin/shell/appservices.h"

namespace skeldrin::app {

class GitHubConnectionModel;
class LaunchMigrations;
class SecretVault;
class ServiceSetupModel;
class UpdateCoordinator;

struct AppModels {
  FleetModel* fleet = nullptr;
  Preferences* defaults = nullptr;
  HistoryStore* history = nullptr;
  std::optional<QString> historyWarning{};
  FleetNotifier* notifier = nullptr;
  SecretVault* vault = nullptr;
  GitHubConnectionModel* github = nullptr;
  ServiceSetupModel* service = nullptr;
  UpdateCoordinator* updates = nullptr;
  LaunchMigrations* launch = nullptr;
  bool isolated = false;
};

// Every model that is there is bound; a missing one leaves its duty undone. The models must
// outlive the AppServices made from the result.
AppServices::Parts bindAppModels(const AppModels& models);

}  // namespace skeldrin::app
