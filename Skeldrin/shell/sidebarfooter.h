#pragma once

// The connection line under the main window's sidebar: the fleet's health as a dot (dotTone),
// the running count (or the connection's state before there is a status), and the slot count
// with the age of the last good poll (or the daemon's host when there is nothing to age).

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <optional>

#include "Skeldrin/ui/fleetview.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// The base by its full name: Qt 6.4's QML type registrar resolves no other, and QML would not
// know this model is a FleetView.
class SidebarFooterModel : public skeldrin::app::FleetView {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString headline READ headline NOTIFY headlineChanged)
  Q_PROPERTY(QString detail READ detail NOTIFY detailChanged)

 public:
  explicit SidebarFooterModel(QObject* parent = nullptr);

  static QString headline(const std::optional<Status>& status,
                          const std::optional<QString>& errorMessage);
  static QString detail(const std::optional<Status>& status,
                        const std::optional<QDateTime>& lastUpdated, const QDateTime& now,
                        const QUrl& baseURL);

  QString headline() const { return look_.headline; }
  QString detail() const { return look_.detail; }

 Q_SIGNALS:
  void headlineChanged();
  void detailChanged();

 protected:
  void refreshOwnLook() override;

 private:
  // One field a property.
  struct Look {
    QString headline;
    QString detail;
    friend bool operator==(const Look&, const Look&) = default;
  };
  static Look lookOf(const FleetModel* fleet);

  Look look_;
};

}  // namespace skeldrin::app
