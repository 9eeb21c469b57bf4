#include "Skeldrin/pages/targetstrip.h"

#include <QObject>
#include <QVariantMap>

namespace skeldrin::app {

std::vector<TargetCard> TargetStrip::cards(const std::vector<TargetGroup>& groups,
                                           const std::optional<QString>& selection) {
  std::vector<TargetCard> out;
  out.reserve(groups.size());
  for (const TargetGroup& group : groups) {
    const TargetStatus& t = group.status;
    TargetCard card;
    card.key = t.target.toLower();
    card.target = t.target;
    card.counts = QObject::tr("%1 busy \u00b7 %2 idle \u00b7 %3 queued")
                      .arg(t.busy)
                      .arg(t.idle)
                      .arg(t.queued);
    card.warning = t.lastError.has_value();
    card.selected = selection == card.key;
    if (t.lastError) {
      card.tooltip = *t.lastError;
    } else if (card.selected) {
      card.tooltip = QObject::tr("Show every target");
    } else {
      card.tooltip = QObject::tr("Show only %1").arg(t.target);
    }
    out.push_back(std::move(card));
  }
  return out;
}

QVariantList TargetStrip::toVariant(const std::vector<TargetCard>& cards) {
  QVariantList out;
  for (const TargetCard& card : cards) {
    out.append(QVariantMap{{QStringLiteral("key"), card.key},
                           {QStringLiteral("target"), card.target},
                           {QStringLiteral("counts"), card.counts},
                           {QStringLiteral("warning"), card.warning},
                           {QStringLiteral("tooltip"), card.tooltip},
                           {QStringLiteral("selected"), card.selected}});
  }
  return out;
}

std::optional<QString> TargetStrip::clicked(const QString& key,
                                            const std::optional<QString>& selection) {
  if (selection == key) return std::nullopt;
  return key;
}

}  // namespace skeldrin::app
