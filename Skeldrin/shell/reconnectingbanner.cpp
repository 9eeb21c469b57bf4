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

std::optional<ServiceTrouble> ReconnectingBannerModel::trouble() const {
  if (!service_) return std::nullopt;
  return service_->trouble();
}

bool ReconnectingBannerModel::isDown() const {
  return trouble().has_value();
}

ThemeColor ReconnectingBannerModel::tone() const {
  const auto found = trouble();
  const bool stopped = !found || found->kind == ServiceTrouble::Kind::stopped;
  return themeColor(stopped ? Tone::faint : Tone::error);
}

QString ReconnectingBannerModel::currentMessage() const {
  const auto found = trouble();
  return found ? found->title : message();
}

QString ReconnectingBannerModel::detail() const {
  const auto found = trouble();
  return found ? found->detail : QString();
}

bool ReconnectingBannerModel::offersRestart() const {
  // Another daemon gives way only to the user: starting the service would fail on its address.
  if (const auto found = trouble()) return found->kind != ServiceTrouble::Kind::otherDaemon;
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
