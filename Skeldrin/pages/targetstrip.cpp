/*
 * Builds the target cards from the groups and the page's selection, and works out the selection
 * that follows a click. It keeps no state of its own. The page passes its selection in, stores
 * what clicked returns and has the cards built again.
 */
#include "Skeldrin/pages/targetstrip.h"

#include <QObject>

#include "SkeldrinCore/status/problems.h"

namespace skeldrin::app {

std::vector<TargetCard> TargetStrip::cards(const std::vector<TargetGroup>& groups,
                                           const std::optional<QString>& selection) {
  std::vector<TargetCard> out;
  out.reserve(groups.size());
  for (const TargetGroup& group : groups) {
    const TargetStatus& t = group.status;
    TargetCard card;
    card.lowered = t.target.toLower();
    card.target = t.target;
    card.counts = QObject::tr("%1 busy \u00b7 %2 idle \u00b7 %3 queued")
                      .arg(t.busy)
                      .arg(t.idle)
                      .arg(t.queued);
    card.warning = t.lastError.has_value();
    // An unset selection equals no key, so no card is selected then. The selection must already be
    // in lower case to match.
    card.selected = selection == card.lowered;
    // An error takes the tooltip even on a selected card, so its advice is not hidden by the click
    // hint.
    if (t.lastError) {
      card.tooltip = inAppAdvice(*t.lastError);
    } else if (card.selected) {
      card.tooltip = QObject::tr("Show every target");
    } else {
      card.tooltip = QObject::tr("Show only %1").arg(t.target);
    }
    out.push_back(std::move(card));
  }
  return out;
}

TargetCardsModel* makeTargetCardsModel(QObject* parent) {
  using C = TargetCard;
  return new TargetCardsModel({{"key", [](const C& c) { return QVariant(c.lowered); }},
                               {"target", [](const C& c) { return QVariant(c.target); }},
                               {"counts", [](const C& c) { return QVariant(c.counts); }},
                               {"warning", [](const C& c) { return QVariant(c.warning); }},
                               {"tooltip", [](const C& c) { return QVariant(c.tooltip); }},
                               {"selected", [](const C& c) { return QVariant(c.selected); }}},
                              parent);
}

std::optional<QString> TargetStrip::clicked(const QString& key,
                                            const std::optional<QString>& selection) {
  // With "acme" selected, a click on "acme" clears the selection and a click on "beta" moves it
  // there.
  if (selection == key) return std::nullopt;
  return key;
}

}  // namespace skeldrin::app
