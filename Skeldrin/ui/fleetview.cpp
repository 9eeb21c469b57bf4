#include "Skeldrin/ui/fleetview.h"

#include <utility>

#include "Skeldrin/ui/fmt.h"
#include "Skeldrin/ui/look.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

FleetView::FleetView(QObject* parent)
    : QObject(parent),
      fleet_(this, [this] { refreshLook(); },
             // The model sets every value of a poll's answer (or of a new address) before it
             // signals, now (or the address) first: that signal sees the whole new look, and the
             // derived values' signals after it find it told. A poll's start moves only now.
             {Followed<FleetModel>::signal(&FleetModel::nowChanged),
              Followed<FleetModel>::signal(&FleetModel::baseURLChanged),
              Followed<FleetModel>::signal(&FleetModel::isStaleChanged),
              Followed<FleetModel>::signal(&FleetModel::healthChanged),
              Followed<FleetModel>::signal(&FleetModel::errorMessageChanged)}),
      look_(lookOf(nullptr)) {}

FleetView::Look FleetView::lookOf(const FleetModel* fleet) {
  if (fleet == nullptr) {
    const UpdatedLineLook line =
        updatedLine(std::nullopt, QDateTime(), std::nullopt, FleetHealth::down, true);
    return {line.text, line.tone, line.dotTone, false, QString(), QString()};
  }
  const UpdatedLineLook line = updatedLine(
      fleet->lastUpdated(), fleet->now(), fleet->errorMessage(), fleet->health(), fleet->isStale());
  return {line.text,
          line.tone,
          line.dotTone,
          fleet->errorMessage().has_value(),
          fleet->errorMessage().value_or(QString()),
          fleet->baseURL().toString()};
}

void FleetView::refreshLook() {
  const Look was = std::exchange(look_, lookOf(fleet_.get()));
  if (was != look_) {
    using V = FleetView;
    LookChanges(this, was, look_)
        .tell(&Look::updatedText, &V::updatedTextChanged)
        .tell(&Look::updatedTone, &V::updatedToneChanged)
        .tell(&Look::dotTone, &V::dotToneChanged)
        .tell(&Look::hasError, &V::hasErrorChanged)
        .tell(&Look::errorMessage, &V::errorMessageChanged)
        .tell(&Look::baseURL, &V::baseURLChanged);
  }
  refreshOwnLook();
}

FleetModel* FleetView::fleetModel() const {
  return fleet_.get();
}

FleetModel* FleetView::fleet() const {
  return fleet_.get();
}

void FleetView::setFleet(FleetModel* fleet) {
  if (fleet_.set(fleet)) Q_EMIT fleetChanged();
}

}  // namespace skeldrin::app
