#pragma once

// What the pages' status pieces read of a FleetModel: the updated line and the unavailable view;
// the base of the views that read more of it.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include "Skeldrin/ui/followed.h"

namespace skeldrin::app {

class FleetModel;

class FleetView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/status/fleetmodel.h")
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet WRITE setFleet NOTIFY fleetChanged)
  Q_PROPERTY(QString updatedText READ updatedText NOTIFY changed)
  Q_PROPERTY(QString updatedTone READ updatedTone NOTIFY changed)
  Q_PROPERTY(QString dotTone READ dotTone NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(QString baseURL READ baseURL NOTIFY changed)

 public:
  explicit FleetView(QObject* parent = nullptr);

  FleetModel* fleet() const;
  void setFleet(FleetModel* fleet);

  QString updatedText() const;
  QString updatedTone() const;
  QString dotTone() const;
  bool hasError() const;
  QString errorMessage() const;
  QString baseURL() const;

 Q_SIGNALS:
  void fleetChanged();
  // Only when what the view shows differs from what it showed: once for a poll's answer, and at
  // its start only when the age or the health shown moved on.
  void changed();

 protected:
  FleetModel* fleetModel() const;
  // The values QML reads; a view that shows more appends its own.
  virtual QVariantList look() const;

 private:
  // Tells changed when the look differs from the last one told.
  void refreshLook();

  Followed<FleetModel> fleet_;
  QVariantList look_;
};

}  // namespace skeldrin::app
