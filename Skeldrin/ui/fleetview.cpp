#include "Skeldrin/ui/fleetview.h"

#include "Skeldrin/ui/fmt.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

namespace {

UpdatedLineLook lookOf(const FleetModel* fleet) {
  if (fleet == nullptr)
    return updatedLine(std::nullopt, QDateTime(), std::nullopt, FleetHealth::down, true);
  return updatedLine(fleet->lastUpdated(), fleet->now(), fleet->errorMessage(), fleet->health(),
                     fleet->isStale());
}

}  // namespace

FleetModel* FleetView::fleetModel() const {
  return fleet_.data();
}

QObject* FleetView::fleet() const {
  return fleet_.data();
}

void FleetView::setFleet(QObject* object) {
  auto* fleet = qobject_cast<FleetModel*>(object);
  if (fleet == fleet_) return;
  if (fleet_ != nullptr) disconnect(fleet_, nullptr, this, nullptr);
  fleet_ = fleet;
  if (fleet_ != nullptr) {
    for (auto signal :
         {&FleetModel::statusChanged, &FleetModel::lastUpdatedChanged, &FleetModel::nowChanged,
          &FleetModel::errorMessageChanged, &FleetModel::healthChanged, &FleetModel::isStaleChanged,
          &FleetModel::baseURLChanged}) {
      connect(fleet_, signal, this, &FleetView::changed);
    }
  }
  Q_EMIT fleetChanged();
  Q_EMIT changed();
}

QString FleetView::updatedText() const {
  return lookOf(fleet_).text;
}

QString FleetView::updatedTone() const {
  return lookOf(fleet_).tone;
}

QString FleetView::dotTone() const {
  return lookOf(fleet_).dotTone;
}

bool FleetView::hasError() const {
  return fleet_ != nullptr && fleet_->errorMessage().has_value();
}

QString FleetView::errorMessage() const {
  return fleet_ != nullptr ? fleet_->errorMessage().value_or(QString()) : QString();
}

QString FleetView::baseURL() const {
  return fleet_ != nullptr ? fleet_->baseURL().toString() : QString();
}

}  // namespace skeldrin::app
