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
      service_(this, [this] { Q_EMIT serviceChanged(); }) {}

QString ReconnectingBannerModel::message() {
  return tr("Reconnecting to the Skeldrin service\u2026");
}

bool ReconnectingBannerModel::offersRestart() const {
  return services_ && services_->setup()->offersServiceRestart();
}

QString ReconnectingBannerModel::restartTitle() const {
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
    // A copy: the restart outlives neither the banner nor the model it came from.
    const DaemonServiceController controller = self->service_->agent().controller();
    auto restart = controller.restartService();
    auto restarted = co_await std::move(restart);
    if (!self) co_return;
    self->restartError_ =
        restarted ? std::nullopt : std::optional<QString>(restarted.error().description());
    Q_EMIT self->changed();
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
