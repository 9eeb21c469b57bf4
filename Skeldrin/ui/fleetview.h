#pragma once

// What the pages' status pieces read of a FleetModel: the updated line and the unavailable view;
// the base of the views that read more of it.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/theme.h"

namespace skeldrin::app {

class FleetModel;

class FleetView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/status/fleetmodel.h")
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet WRITE setFleet NOTIFY fleetChanged)
  Q_PROPERTY(QString updatedText READ updatedText NOTIFY updatedTextChanged)
  Q_PROPERTY(
      skeldrin::app::palette::ThemeColor updatedTone READ updatedTone NOTIFY updatedToneChanged)
  Q_PROPERTY(skeldrin::app::palette::ThemeColor dotTone READ dotTone NOTIFY dotToneChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY hasErrorChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(QString baseURL READ baseURL NOTIFY baseURLChanged)

 public:
  explicit FleetView(QObject* parent = nullptr);

  FleetModel* fleet() const;
  void setFleet(FleetModel* fleet);

  QString updatedText() const { return look_.updatedText; }
  ThemeColor updatedTone() const { return look_.updatedTone; }
  ThemeColor dotTone() const { return look_.dotTone; }
  bool hasError() const { return look_.hasError; }
  QString errorMessage() const { return look_.errorMessage; }
  QString baseURL() const { return look_.baseURL; }

 Q_SIGNALS:
  void fleetChanged();
  // Each only when its value differs from the one shown: once for a poll's answer, and at its
  // start only when the age or the health shown moved on.
  void updatedTextChanged();
  void updatedToneChanged();
  void dotToneChanged();
  void hasErrorChanged();
  void errorMessageChanged();
  void baseURLChanged();

 protected:
  FleetModel* fleetModel() const;
  // Whenever the fleet may have changed what the view shows, after this view's own signals: a
  // view that shows more takes and tells its own look here.
  virtual void refreshOwnLook() {}

 private:
  // One field a property.
  struct Look {
    QString updatedText;
    ThemeColor updatedTone = ThemeColor::Muted;
    ThemeColor dotTone = ThemeColor::Error;
    bool hasError = false;
    QString errorMessage;
    QString baseURL;
    friend bool operator==(const Look&, const Look&) = default;
  };
  static Look lookOf(const FleetModel* fleet);
  void refreshLook();

  Followed<FleetModel> fleet_;
  Look look_;
};

}  // namespace skeldrin::app
