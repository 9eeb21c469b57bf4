#pragma once

// The warning-tinted card of attention items: the first item alone, or all of them; each item's
// one button; the details of every item on request.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <vector>

#include "SkeldrinCore/status/attention.h"

namespace skeldrin::app {

class AttentionCardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The items in the order given, each {id, title, detail, action}; detail and action may be
  // missing, action is "openFleetSettings" or "showRunners".
  Q_PROPERTY(QVariantList items READ variantItems WRITE setVariantItems NOTIFY changed)
  Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY changed)
  Q_PROPERTY(bool showsDetails READ showsDetails WRITE setShowsDetails NOTIFY changed)
  // The rows shown: {id, title, tooltip, actionTitle}; actionTitle is empty without a button.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool showsMoreButton READ showsMoreButton NOTIFY changed)
  Q_PROPERTY(QString moreButtonTitle READ moreButtonTitle NOTIFY changed)
  Q_PROPERTY(bool showsDetailsButton READ showsDetailsButton NOTIFY changed)
  Q_PROPERTY(QString detailsButtonTitle READ detailsButtonTitle NOTIFY changed)
  Q_PROPERTY(QString detailsText READ detailsText NOTIFY changed)

 public:
  explicit AttentionCardModel(QObject* parent = nullptr) : QObject(parent) {}

  // An item as QML hands it to the card, and back.
  static QVariantMap toVariant(const AttentionItem& item);
  static QVariantList toVariant(const std::vector<AttentionItem>& items);
  static AttentionItem fromVariant(const QVariantMap& map);

  const std::vector<AttentionItem>& items() const { return items_; }
  void setItems(std::vector<AttentionItem> items);
  QVariantList variantItems() const { return toVariant(items_); }
  void setVariantItems(const QVariantList& items);

  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  bool showsDetails() const { return showsDetails_; }
  void setShowsDetails(bool shows);
  Q_INVOKABLE void toggleExpanded() { setExpanded(!expanded_); }
  Q_INVOKABLE void toggleDetails() { setShowsDetails(!showsDetails_); }

  // All items while expanded, else the first.
  std::vector<AttentionItem> visible() const;
  QVariantList rows() const;
  bool showsMoreButton() const { return items_.size() >= 2; }
  QString moreButtonTitle() const;
  bool showsDetailsButton() const;
  QString detailsButtonTitle() const;
  // The detail of every item, hidden ones too, one a line.
  QString detailsText() const;

  // The button of the item with this id: signals what its action asks for.
  Q_INVOKABLE void trigger(const QString& id);

 Q_SIGNALS:
  void changed();
  void openSettings();
  void showRunners();

 private:
  std::vector<AttentionItem> items_;
  bool expanded_ = false;
  bool showsDetails_ = false;
};

}  // namespace skeldrin::app
