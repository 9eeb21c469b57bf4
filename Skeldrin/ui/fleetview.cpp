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

FleetView::FleetView(QObject* parent)
    : QObject(parent),
      fleet_(this,
             [this] {
               Q_EMIT fleetChanged();
               Q_EMIT changed();
             },
             {Followed<FleetModel>::signal(&FleetModel::statusChanged),
              Followed<FleetModel>::signal(&FleetModel::lastUpdatedChanged),
              Followed<FleetModel>::signal(&FleetModel::nowChanged),
              Followed<FleetModel>::signal(&FleetModel::errorMessageChanged),
              Followed<FleetModel>::signal(&FleetModel::healthChanged),
              Followed<FleetModel>::signal(&FleetModel::isStaleChanged),
              Followed<FleetModel>::signal(&FleetModel::baseURLChanged)}) {}

FleetModel* FleetView::fleetModel() const {
  return fleet_.get();
}

FleetModel* FleetView::fleet() const {
  return fleet_.get();
}

void FleetView::setFleet(FleetModel* fleet) {
  fleet_.set(fleet);
}

QString FleetView::updatedText() const {
  return lookOf(fleet_.get()).text;
}

QString FleetView::updatedTone() const {
  return lookOf(fleet_.get()).tone;
}

QString FleetView::dotTone() const {
  return lookOf(fleet_.get()).dotTone;
}

bool FleetView::hasError() const {
  return fleet_ && fleet_->errorMessage().has_value();
}

QString FleetView::errorMessage() const {
  return fleet_ ? fleet_->errorMessage().value_or(QString()) : QString();
}

QString FleetView::baseURL() const {
  return fleet_ ? fleet_->baseURL().toString() : QString();
}

}  // namespace skeldrin::app
