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
               refreshLook();
             },
             // The model sets every value of a poll's answer (or of a new address) before it
             // signals, now (or the address) first: that signal sees the whole new look, and the
             // derived values' signals after it find it told. A poll's start moves only now.
             {Followed<FleetModel>::signal(&FleetModel::nowChanged),
              Followed<FleetModel>::signal(&FleetModel::baseURLChanged),
              Followed<FleetModel>::signal(&FleetModel::isStaleChanged),
              Followed<FleetModel>::signal(&FleetModel::healthChanged),
              Followed<FleetModel>::signal(&FleetModel::errorMessageChanged)}) {}

QVariantList FleetView::look() const {
  return {updatedText(), updatedTone(), dotTone(), hasError(), errorMessage(), baseURL()};
}

void FleetView::refreshLook() {
  QVariantList look = this->look();
  if (look == look_) return;
  look_ = std::move(look);
  Q_EMIT changed();
}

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
