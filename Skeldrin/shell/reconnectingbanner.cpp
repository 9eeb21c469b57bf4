#include "Skeldrin/shell/reconnectingbanner.h"

#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

ReconnectingBannerModel::ReconnectingBannerModel(QObject* parent)
    : QObject(parent),
      services_(this,
                [this] {
                  Q_EMIT servicesChanged();
                  Q_EMIT changed();
                },
                {[this](AppServices& s, QObject*, const auto&) {
                  return connect(s.setup(), &SetupMonitor::setupChanged, this,
                                 &ReconnectingBannerModel::changed);
                }}),
      service_(this,
               [this] {
                 Q_EMIT serviceChanged();
                 Q_EMIT changed();
               },
               {Followed<ServiceSetupModel>::signal(&ServiceSetupModel::changed)}) {}

QString ReconnectingBannerModel::message() {
  return tr("Reconnecting to the Skeldrin service\u2026");
}

std::optional<QString> ReconnectingBannerModel::downMessage(
    const std::optional<ServiceUnitState>& unit) {
  if (!unit || !unit->loaded || !unit->isDown()) return std::nullopt;
  if (unit->activity == ServiceUnitState::Activity::failed)
    return tr("The Skeldrin service failed.");
  return tr("The Skeldrin service is stopped.");
}

const std::optional<ServiceUnitState>* ReconnectingBannerModel::unitState() const {
  return service_ ? &service_->unitState() : nullptr;
}

bool ReconnectingBannerModel::isDown() const {
  const auto* unit = unitState();
  return unit != nullptr && downMessage(*unit).has_value();
}

ThemeColor ReconnectingBannerModel::tone() const {
  const bool failed = isDown() && (*unitState())->activity == ServiceUnitState::Activity::failed;
  return themeColor(failed ? Tone::error : Tone::faint);
}

QString ReconnectingBannerModel::currentMessage() const {
  const auto* unit = unitState();
  if (unit == nullptr) return message();
  return downMessage(*unit).value_or(message());
}

QString ReconnectingBannerModel::detail() const {
  if (!isDown()) return {};
  return (*unitState())->failure();
}

bool ReconnectingBannerModel::offersRestart() const {
  if (isDown()) return true;
  return services_ && services_->setup()->offersServiceRestart();
}

QString ReconnectingBannerModel::restartTitle() const {
  if (isDown()) return isRestarting_ ? tr("Starting\u2026") : tr("Start service");
  return isRestarting_ ? tr("Restarting\u2026") : tr("Restart service");
}

void ReconnectingBannerModel::restart() {
  if (isRestarting_) return;
  setRestarting(true);
  run(this);
}

void ReconnectingBannerModel::setRestarting(bool restarting) {
  isRestarting_ = restarting;
  Q_EMIT changed();
}

QCoro::Task<> ReconnectingBannerModel::run(QPointer<ReconnectingBannerModel> self) {
  if (self->service_) {
    const bool wasDown = self->isDown();
    // A daemon that does not answer may still run the jobs its last status showed: the gate
    // asks before the restart ends them.
    QCoro::Task<ServiceSetupModel::UnitRestart> restart = self->service_->restartUnit();
    const ServiceSetupModel::UnitRestart restarted = co_await std::move(restart);
    if (!self) co_return;
    self->restartError_ = restarted.failure;
    Q_EMIT self->changed();
    // systemd is asked again, so a started service is no longer said to be stopped.
    QPointer<ServiceSetupModel> service = self->service_.get();
    if (service != nullptr && wasDown) {
      auto refreshing = service->refreshLoaded();
      co_await std::move(refreshing);
    }
    if (!self) co_return;
  }
  // The refreshes run after a failed restart too: the daemon may have come back by itself.
  QPointer<AppServices> services = self->services_.get();
  if (services != nullptr && services->fleet() != nullptr) {
    auto poll = services->fleet()->refresh();
    co_await std::move(poll);
  }
  if (services != nullptr) {
    auto mode = services->actions()->refreshMode();
    co_await std::move(mode);
  }
  if (!self) co_return;
  self->setRestarting(false);
}

}  // namespace skeldrin::app
