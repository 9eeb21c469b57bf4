/*
 * Reduces the followed service's last error and output to the one result the view shows. A
 * replaced service and each of its changed signals lead to update(), which announces a result only
 * when it differs.
 */
#include "Skeldrin/setup/serviceresultmodel.h"

#include "SkeldrinCore/service/setupmodel.h"

namespace skeldrin::app {

ServiceResult ServiceResult::of(const std::optional<QString>& error,
                                const std::optional<QString>& output) {
  if (error) return {Kind::Error, *error};
  if (output && !output->isEmpty()) return {Kind::Output, *output};
  return {};
}

ServiceResultModel::ServiceResultModel(QObject* parent)
    : QObject(parent),
      service_(this,
               [this] {
                 Q_EMIT serviceChanged();
                 update();
               },
               {[this](ServiceSetupModel& s, QObject*, const auto&) {
                 return connect(&s, &ServiceSetupModel::changed, this, &ServiceResultModel::update);
               }}) {}

void ServiceResultModel::update() {
  // Without a service the result is the default, None with empty text, so clearing the service
  // also clears the view.
  ServiceResult next =
      service_ ? ServiceResult::of(service_->error(), service_->output()) : ServiceResult{};
  if (next == result_) return;
  result_ = std::move(next);
  Q_EMIT changed();
}

}  // namespace skeldrin::app
