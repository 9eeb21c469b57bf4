#pragma once

// The duties of AppServices made together over one fleet and setup parts of the caller's, for
// the tests and the demo windows; the app wires its own in AppObjects.

#include <functional>
#include <memory>

#include "Skeldrin/shell/appservices.h"

namespace skeldrin::app::testing_shell {

struct MadeServices {
  // The actions share the setup's fleet and clock and take its notes.
  explicit MadeServices(SetupMonitor::Parts parts,
                        std::shared_ptr<AdminTokenReader> adminTokens = {},
                        std::function<void(const QString&)> githubTokenRejected = {})
      : actions(parts.fleet, std::move(adminTokens), parts.clock),
        setup((parts.notes = &actions, std::move(parts))),
        firstRun(FirstRunNavigation::Parts{.setup = &setup,
                                           .sidebar = &sidebar,
                                           .defaults = setup.defaults(),
                                           .githubTokenRejected = std::move(githubTokenRejected)}),
        services(AppServices::Duties{.fleet = actions.fleet(),
                                     .actions = &actions,
                                     .setup = &setup,
                                     .firstRun = &firstRun,
                                     .sidebar = &sidebar}) {}

  FleetActions actions;
  SetupMonitor setup;
  SidebarNavigation sidebar;
  FirstRunNavigation firstRun;
  AppServices services;
};

}  // namespace skeldrin::app::testing_shell
