#pragma once

// Each new status of the fleet, in order: the notifier compares it with the one before, the
// history archives its new events, and the daemon's run mode is taken from it.

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

class FleetActions;
class FleetModel;
class FleetNotifier;
class HistoryStore;
class Preferences;

class StatusObserver : public QObject {
  Q_OBJECT

 public:
  // A missing part is skipped; the parts must outlive the observer.
  struct Parts {
    FleetModel* fleet = nullptr;
    FleetNotifier* notifier = nullptr;
    // Where "notifyFleetProblems" is kept.
    Preferences* defaults = nullptr;
    HistoryStore* history = nullptr;
    FleetActions* actions = nullptr;
  };

  explicit StatusObserver(Parts parts, QObject* parent = nullptr);

 private:
  void statusChanged();
  // Archives the status's events on the store's thread and keeps the store's shown error.
  static QCoro::Task<> archive(QPointer<HistoryStore> history, Status status);

  Parts parts_;
};

}  // namespace skeldrin::app
