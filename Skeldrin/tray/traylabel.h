#pragma once

// What the tray item says at a glance: whether the fleet has a problem, how many runners are busy
// and the tooltip, following the fleet model.

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

namespace skeldrin::app {

class FleetModel;

struct TrayLabelLook {
  bool problem = true;
  std::optional<qint64> busy{};
  QString tooltip;

  friend bool operator==(const TrayLabelLook&, const TrayLabelLook&) = default;
};

class TrayLabel : public QObject {
  Q_OBJECT

 public:
  explicit TrayLabel(FleetModel* fleet, QObject* parent = nullptr);

  const TrayLabelLook& look() const { return look_; }

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  QPointer<FleetModel> fleet_;
  TrayLabelLook look_;
};

// The fleet model's error text, else the product's name; then the busy runners out of the slots,
// which the icon caps at 99.
TrayLabelLook trayLabelLook(const FleetModel& fleet);

}  // namespace skeldrin::app
