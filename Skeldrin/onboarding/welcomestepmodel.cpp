/*
 * Supplies what the welcome screen shows: fixed pitch texts, a line with the number of jobs run at
 * once, and a notice when the binary sits in a location the service cannot run from. The texts are
 * built afresh on each read from the followed fleet and service and from the stored memory size. A
 * signal from either object is passed on as changed, which makes QML read the texts again.
 */
#include "Skeldrin/onboarding/welcomestepmodel.h"

#include <qcoro/qcorotask.h>
#include <QPointer>

#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/service/errors.h"
#include "SkeldrinCore/service/pitch.h"

namespace skeldrin::app {

WelcomeStepModel::WelcomeStepModel(QObject* parent)
    : QObject(parent),
      physicalMemory_(RunnerCapacity::physicalMemory()),
      fleet_(this, [this] { Q_EMIT changed(); },
             {Followed<FleetModel>::signal(&FleetModel::statusChanged)}),
      service_(this, [this] { Q_EMIT changed(); },
               {Followed<ServiceSetupModel>::signal(&ServiceSetupModel::changed)}) {}

qint64 WelcomeStepModel::jobCount(const std::optional<Status>& status,
                                  const std::optional<Capacity>& planned, quint64 physicalMemory) {
  // A status that carries no capacity counts the same as no status, so the measured plan is taken.
  // If that is missing too, resolve gets an empty source and has only the memory size to go on.
  const std::optional<Capacity>& source = status && status->capacity ? status->capacity : planned;
  return RunnerCapacity::resolve(source, physicalMemory).maxSlots();
}

QString WelcomeStepModel::capacityLine(qint64 count) {
  if (count == 1) return tr("This computer runs 1 job at once");
  return tr("This computer runs %1 jobs at once").arg(count);
}

void WelcomeStepModel::setPhysicalMemory(quint64 bytes) {
  if (bytes == physicalMemory_) return;
  physicalMemory_ = bytes;
  Q_EMIT changed();
}

QString WelcomeStepModel::capacityLine() const {
  // Empty values for an unset fleet or service; as named locals they outlive the jobCount call,
  // which takes its arguments by reference.
  const std::optional<Status> none;
  const std::optional<Capacity> noPlan;
  return capacityLine(jobCount(fleet_ ? fleet_->status() : none,
                               service_ ? service_->plannedCapacity() : noPlan, physicalMemory_));
}

QString WelcomeStepModel::title() const {
  return Pitch::title;
}

QString WelcomeStepModel::subline() const {
  return Pitch::subline;
}

QStringList WelcomeStepModel::points() const {
  return {capacityLine(), tr("A fresh runner for every job, recycled automatically"),
          tr("Live dashboard on your network and phone")};
}

QString WelcomeStepModel::moveNotice() const {
  if (!service_) return {};
  // Told before the user signs in: starting runners would be refused from here.
  const QString& path = service_->agent().controller().binaryPath();
  if (!DaemonServiceController::isTransientLocation(path)) return {};
  return DaemonServiceError::notInApplications(path).description();
}

void WelcomeStepModel::measure() {
  // Not awaited: the measurement looks after its model's lifetime itself.
  if (ServiceSetupModel* service = service_.get()) service->loadCapacity();
}

}  // namespace skeldrin::app
