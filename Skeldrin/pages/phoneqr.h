#pragma once

// The phone sheet's model: the dashboard address a phone can open (with its QR code, the
// address to copy and an optional warning), or a card that says why there is none, worked out
// from the fleet model at every poll. A copy reads the clipboard back, so it can fail; the copy
// state lasts until the outcome changes.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/status/phonedashboard.h"

namespace skeldrin::app {

class FleetModel;

class PhoneQRModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/status/fleetmodel.h")
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet WRITE setFleet NOTIFY fleetChanged)
  // Which block shows: the address (ready) or the card.
  Q_PROPERTY(bool ready READ ready NOTIFY outcomeChanged)
  // The address a phone opens, as text; empty without one.
  Q_PROPERTY(QString address READ address NOTIFY outcomeChanged)
  // Beside a LAN address, the one that opens in this computer's browser; empty when the same.
  Q_PROPERTY(QString localAddress READ localAddress NOTIFY outcomeChanged)
  // The warning beside a ready address; empty for none.
  Q_PROPERTY(QString note READ note NOTIFY outcomeChanged)
  // The card's title and message while there is no address.
  Q_PROPERTY(QString title READ title NOTIFY outcomeChanged)
  Q_PROPERTY(QString message READ message NOTIFY outcomeChanged)
  Q_PROPERTY(bool copied READ copied NOTIFY copyChanged)
  Q_PROPERTY(bool copyFailed READ copyFailed NOTIFY copyChanged)
  Q_PROPERTY(QString copyTitle READ copyTitle NOTIFY copyChanged)

 public:
  // Puts plain text on the clipboard; whether the clipboard holds it afterwards.
  using Copier = std::function<bool(const QString&)>;

  // Copies through the app's clipboard unless told otherwise.
  explicit PhoneQRModel(QObject* parent = nullptr);

  FleetModel* fleet() const;
  void setFleet(FleetModel* fleet);
  void setCopier(Copier copier) { copy_ = std::move(copier); }

  const PhoneDashboard& outcome() const { return outcome_; }
  bool ready() const { return outcome_.ready() != nullptr; }
  QString address() const;
  QString localAddress() const;
  QString note() const;
  QString title() const;
  QString message() const;
  bool copied() const { return copied_; }
  bool copyFailed() const { return copyFailed_; }
  QString copyTitle() const;

  // Copies the address; nothing without one.
  Q_INVOKABLE void copy();

 Q_SIGNALS:
  void fleetChanged();
  void outcomeChanged();
  void copyChanged();

 private:
  void follow();
  void setCopyState(bool copied, bool failed);

  Copier copy_;
  Followed<FleetModel> fleet_;
  PhoneDashboard outcome_;
  bool copied_ = false;
  bool copyFailed_ = false;
};

}  // namespace skeldrin::app
