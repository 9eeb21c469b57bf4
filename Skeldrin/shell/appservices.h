#pragma once

// The app's central object: the fleet it watches and the duties the windows share, each an
// object of its own (the fleet actions and their notes, the setup monitor, the first-run
// navigation, the sidebar's page). AppObjects makes and wires them; this object only hands them
// out, to C++ and to QML.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <optional>

#include "Skeldrin/shell/firstrunnavigation.h"
#include "Skeldrin/shell/fleetactions.h"
#include "Skeldrin/shell/setupmonitor.h"
#include "Skeldrin/shell/sidebarnavigation.h"

namespace skeldrin::app {

class FleetModel;
class SecretVault;

class AppServices : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one AppServices.")
  Q_PROPERTY(skeldrin::app::FleetActions* actions READ actions CONSTANT)
  Q_PROPERTY(skeldrin::app::SetupMonitor* setup READ setup CONSTANT)
  Q_PROPERTY(skeldrin::app::FirstRunNavigation* firstRun READ firstRun CONSTANT)
  Q_PROPERTY(skeldrin::app::SidebarNavigation* sidebar READ sidebar CONSTANT)
  // Why the history is kept in memory only; empty when it is on disk.
  Q_PROPERTY(QString historyWarning READ historyWarningText CONSTANT)

 public:
  // The duties, made elsewhere; each must outlive this object.
  struct Duties {
    FleetModel* fleet = nullptr;
    FleetActions* actions = nullptr;
    SetupMonitor* setup = nullptr;
    FirstRunNavigation* firstRun = nullptr;
    SidebarNavigation* sidebar = nullptr;
    std::optional<QString> historyWarning{};
    // The shared vault; none where the secrets are not the app's to keep (demo windows).
    SecretVault* vault = nullptr;
  };

  explicit AppServices(Duties duties, QObject* parent = nullptr)
      : QObject(parent), duties_(std::move(duties)) {}

  FleetModel* fleet() const { return duties_.fleet; }
  FleetActions* actions() const { return duties_.actions; }
  SetupMonitor* setup() const { return duties_.setup; }
  FirstRunNavigation* firstRun() const { return duties_.firstRun; }
  SidebarNavigation* sidebar() const { return duties_.sidebar; }
  SecretVault* vault() const { return duties_.vault; }
  const std::optional<QString>& historyWarning() const { return duties_.historyWarning; }
  QString historyWarningText() const { return duties_.historyWarning.value_or(QString()); }

 private:
  Duties duties_;
};

}  // namespace skeldrin::app
