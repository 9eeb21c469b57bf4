/*
 * Derives the tray's look from the fleet model again on its health, status and error signals, and
 * announces it only when it differs from the stored one.
 */
#include "Skeldrin/tray/traylabel.h"

#include "SkeldrinCore/status/attention.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

TrayLabelLook trayLabelLook(const FleetModel& fleet) {
  TrayLabelLook look;
  look.problem = fleet.health() != FleetHealth::ok;
  look.tooltip = fleet.errorMessage().value_or(QStringLiteral("Skeldrin"));
  // Without a status busy stays empty, which countText draws as a dash rather than 0, and the
  // tooltip keeps its single line.
  if (const auto& status = fleet.status()) {
    look.busy = busyRunners(*status);
    look.tooltip += QLatin1Char('\n') + FleetCounts::from(*status).runningLine();
  }
  return look;
}

TrayLabel::TrayLabel(FleetModel* fleet, QObject* parent) : QObject(parent), fleet_(fleet) {
  for (auto signal :
       {&FleetModel::healthChanged, &FleetModel::statusChanged, &FleetModel::errorMessageChanged})
    connect(fleet_, signal, this, &TrayLabel::refresh);
  look_ = trayLabelLook(*fleet_);
}

void TrayLabel::refresh() {
  if (fleet_ == nullptr) return;
  TrayLabelLook look = trayLabelLook(*fleet_);
  if (look == look_) return;
  look_ = std::move(look);
  Q_EMIT changed();
}

}  // namespace skeldrin::app
