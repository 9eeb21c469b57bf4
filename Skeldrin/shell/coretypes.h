/*
 * Attaches QML registration to core types from the outside: a struct without data carries the
 * macros for each type, and QML_FOREIGN points them at the core class. The objects become named
 * elements that QML can name and bind to but not create, while the last two structs register value
 * types. The structs need no instance; Qt's build tools read them, and the included headers supply
 * the classes they refer to.
 */
#pragma once

// The core's models and values as QML sees them: registered in the app's module under their own
// names, so bindings are checked against their properties; the models made only by the app.

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include "SkeldrinCore/diagnostics/bugreportmodel.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/signin.h"
#include "SkeldrinCore/github/targetchoice.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/host/sampler.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/capacity.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/idlerestart.h"
#include "SkeldrinCore/updates/servicegate.h"

namespace skeldrin::app {

// QML_FOREIGN makes the registration apply to FleetModel instead of this struct, and Q_GADGET is
// needed for moc to process the macros at all. The QML_UNCREATABLE text is the error a page gets
// when it tries to declare one.
struct FleetModelForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::FleetModel)
  QML_NAMED_ELEMENT(FleetModel)
  QML_UNCREATABLE("The app makes its one FleetModel.")
};

// AppEnvironment hands this type out through its history property, and the registration is what
// lets QML resolve that property's type.
struct HistoryStoreForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::HistoryStore)
  QML_NAMED_ELEMENT(HistoryStore)
  QML_UNCREATABLE("The app makes its one HistoryStore.")
};

struct UpdateCoordinatorForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::UpdateCoordinator)
  QML_NAMED_ELEMENT(UpdateCoordinator)
  QML_UNCREATABLE("The app makes its one UpdateCoordinator.")
};

struct IdleRestartForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::IdleRestart)
  QML_NAMED_ELEMENT(IdleRestart)
  QML_UNCREATABLE("The update coordinator makes the one IdleRestart.")
};

struct ServiceGateForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::ServiceGate)
  QML_NAMED_ELEMENT(ServiceGate)
  QML_UNCREATABLE("The app makes its one ServiceGate.")
};

struct ServiceSetupModelForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::ServiceSetupModel)
  QML_NAMED_ELEMENT(ServiceSetupModel)
  QML_UNCREATABLE("The app makes its one ServiceSetupModel.")
};

struct GitHubConnectionModelForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::GitHubConnectionModel)
  QML_NAMED_ELEMENT(GitHubConnectionModel)
  QML_UNCREATABLE("The app makes its one GitHubConnectionModel.")
};

struct GitHubRepoPrefetcherForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::GitHubRepoPrefetcher)
  QML_NAMED_ELEMENT(GitHubRepoPrefetcher)
  QML_UNCREATABLE("The GitHub connection makes its one catalogue loader.")
};

struct GitHubSignInForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::GitHubSignIn)
  QML_NAMED_ELEMENT(GitHubSignIn)
  QML_UNCREATABLE("The GitHub connection makes its one sign-in.")
};

// The text speaks of several choices, unlike those that promise one object, so a page must use the
// instance it is handed.
struct TargetChoiceForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::TargetChoice)
  QML_NAMED_ELEMENT(TargetChoice)
  QML_UNCREATABLE("The GitHub connection and the target sheet make their choices.")
};

struct SystemUsageSamplerForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::SystemUsageSampler)
  QML_NAMED_ELEMENT(SystemUsageSampler)
  QML_UNCREATABLE("The app makes its one SystemUsageSampler.")
};

struct PreferencesForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::Preferences)
  QML_NAMED_ELEMENT(Preferences)
  QML_UNCREATABLE("The app keeps its one Preferences.")
};

struct BugReportModelForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::BugReportModel)
  QML_NAMED_ELEMENT(BugReportModel)
  QML_UNCREATABLE("The app makes its one BugReportModel.")
};

// Values the views take whole, read in QML by their properties.
struct SetupNoticeForeign {
  // Value type names start in lower case in QML. A gadget has no signals, so a binding sees a new
  // value when the property that holds it notifies.
  Q_GADGET
  QML_FOREIGN(skeldrin::app::SetupNotice)
  QML_VALUE_TYPE(setupNotice)
};

struct RunnerCapacityForeign {
  Q_GADGET
  QML_FOREIGN(skeldrin::app::RunnerCapacity)
  QML_VALUE_TYPE(runnerCapacity)
};

}  // namespace skeldrin::app
