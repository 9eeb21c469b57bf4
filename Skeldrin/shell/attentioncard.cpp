#include "Skeldrin/shell/attentioncard.h"

#include <QStringList>
#include <algorithm>

namespace skeldrin::app {

namespace {

const QString kOpenFleetSettings = QStringLiteral("openFleetSettings");
const QString kShowRunners = QStringLiteral("showRunners");

QString actionTitle(const std::optional<AttentionItem::Action>& action) {
  if (!action) return {};
  return *action == AttentionItem::Action::openFleetSettings
             ? AttentionCardModel::tr("Open Settings")
             : AttentionCardModel::tr("Show runners");
}

}  // namespace

QVariantMap AttentionCardModel::toVariant(const AttentionItem& item) {
  QVariantMap map{{QStringLiteral("id"), item.id}, {QStringLiteral("title"), item.title}};
  if (item.detail) map.insert(QStringLiteral("detail"), *item.detail);
  if (item.action) {
    map.insert(QStringLiteral("action"), *item.action == AttentionItem::Action::openFleetSettings
                                             ? kOpenFleetSettings
                                             : kShowRunners);
  }
  return map;
}

QVariantList AttentionCardModel::toVariant(const std::vector<AttentionItem>& items) {
  QVariantList list;
  for (const AttentionItem& item : items)
    list.append(toVariant(item));
  return list;
}

AttentionItem AttentionCardModel::fromVariant(const QVariantMap& map) {
  AttentionItem item{map.value(QStringLiteral("id")).toString(),
                     map.value(QStringLiteral("title")).toString()};
  // A JavaScript null or undefined is no detail.
  const QVariant detail = map.value(QStringLiteral("detail"));
  if (detail.isValid() && !detail.isNull()) item.detail = detail.toString();
  const QString action = map.value(QStringLiteral("action")).toString();
  if (action == kOpenFleetSettings) item.action = AttentionItem::Action::openFleetSettings;
  if (action == kShowRunners) item.action = AttentionItem::Action::showRunners;
  return item;
}

void AttentionCardModel::setItems(std::vector<AttentionItem> items) {
  items_ = std::move(items);
  // Without items there is no card: the next problems make a new one, closed.
  if (items_.empty()) expanded_ = showsDetails_ = false;
  Q_EMIT changed();
}

void AttentionCardModel::setVariantItems(const QVariantList& items) {
  std::vector<AttentionItem> list;
  for (const QVariant& v : items)
    list.push_back(fromVariant(v.toMap()));
  setItems(std::move(list));
}

void AttentionCardModel::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  Q_EMIT changed();
}

void AttentionCardModel::setShowsDetails(bool shows) {
  if (shows == showsDetails_) return;
  showsDetails_ = shows;
  Q_EMIT changed();
}

std::vector<AttentionItem> AttentionCardModel::visible() const {
  if (expanded_ || items_.size() <= 1) return items_;
  return {items_.front()};
}

QVariantList AttentionCardModel::rows() const {
  QVariantList rows;
  for (const AttentionItem& item : visible()) {
    rows.append(QVariantMap{{QStringLiteral("id"), item.id},
                            {QStringLiteral("title"), item.title},
                            {QStringLiteral("tooltip"), item.detail.value_or(item.title)},
                            {QStringLiteral("actionTitle"), actionTitle(item.action)}});
  }
  return rows;
}

QString AttentionCardModel::moreButtonTitle() const {
  if (expanded_) return tr("Show less");
  return tr("%1 more").arg(qsizetype(items_.size()) - 1);
}

bool AttentionCardModel::showsDetailsButton() const {
  return std::any_of(items_.begin(), items_.end(),
                     [](const AttentionItem& i) { return i.detail.has_value(); });
}

QString AttentionCardModel::detailsButtonTitle() const {
  return showsDetails_ ? tr("Hide details") : tr("Details");
}

QString AttentionCardModel::detailsText() const {
  QStringList lines;
  for (const AttentionItem& item : items_) {
    if (item.detail) lines << *item.detail;
  }
  return lines.join(u'\n');
}

void AttentionCardModel::trigger(const QString& id) {
  for (const AttentionItem& item : items_) {
    if (item.id != id || !item.action) continue;
    if (*item.action == AttentionItem::Action::openFleetSettings) {
      Q_EMIT openSettings();
    } else {
      Q_EMIT showRunners();
    }
    return;
  }
}

}  // namespace skeldrin::app
