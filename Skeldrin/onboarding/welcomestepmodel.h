#pragma once

// The screens that take no input: the welcome screen with its count of jobs this computer runs
// at once, and the checking screen (which has no rule of its own).

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <optional>

#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/capacity.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

class WelcomeStepModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet WRITE setFleet NOTIFY changed)
  Q_PROPERTY(skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY changed)
  Q_PROPERTY(QString capacityLine READ capacityLine NOTIFY changed)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString subline READ subline CONSTANT)
  Q_PROPERTY(QStringList points READ points NOTIFY changed)
  // Why the service cannot run from where Skeldrin is; empty when it can.
  Q_PROPERTY(QString moveNotice READ moveNotice NOTIFY changed)

 public:
  explicit WelcomeStepModel(QObject* parent = nullptr);

  // The jobs at once: the running daemon's plan when its status has one, else the measured
  // plan, else the estimate from memory.
  static qint64 jobCount(const std::optional<Status>& status,
                         const std::optional<Capacity>& planned, quint64 physicalMemory);
  static QString capacityLine(qint64 count);

  FleetModel* fleet() const { return fleet_.get(); }
  void setFleet(FleetModel* fleet) { fleet_.set(fleet); }
  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service) { service_.set(service); }
  // This computer's memory unless a test says otherwise.
  void setPhysicalMemory(quint64 bytes);

  QString capacityLine() const;
  QString title() const;
  QString subline() const;
  QStringList points() const;
  QString moveNotice() const;

  // Measures the capacity once; each showing of the screen asks again.
  Q_INVOKABLE void measure();

 Q_SIGNALS:
  void changed();

 private:
  quint64 physicalMemory_;
  Followed<FleetModel> fleet_;
  Followed<ServiceSetupModel> service_;
};

}  // namespace skeldrin::app
