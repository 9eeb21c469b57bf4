#include "Skeldrin/shell/sidebarfooter.h"

#include "Skeldrin/ui/fmt.h"
#include "SkeldrinCore/status/attention.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

QString SidebarFooterModel::headline(const std::optional<Status>& status,
                                     const std::optional<QString>& errorMessage) {
  if (status) return FleetCounts::from(*status).runningLine();
  if (errorMessage) return tr("Not connected");
  return tr("Connecting\u2026");
}

QString SidebarFooterModel::detail(const std::optional<Status>& status,
                                   const std::optional<QDateTime>& lastUpdated,
                                   const QDateTime& now, const QUrl& baseURL) {
  if (!status || !lastUpdated) return baseURL.host(QUrl::FullyEncoded);
  const qsizetype count = qsizetype(status->slots.size());
  const QString slots = count == 1 ? tr("1 slot") : tr("%1 slots").arg(count);
  return tr("%1 \u00b7 updated %2 ago").arg(slots, Fmt::duration(*lastUpdated, now));
}

QString SidebarFooterModel::headline() const {
  const FleetModel* fleet = fleetModel();
  if (fleet == nullptr) return headline(std::nullopt, std::nullopt);
  return headline(fleet->status(), fleet->errorMessage());
}

QString SidebarFooterModel::detail() const {
  const FleetModel* fleet = fleetModel();
  if (fleet == nullptr) return {};
  return detail(fleet->status(), fleet->lastUpdated(), fleet->now(), fleet->baseURL());
}

QVariantList SidebarFooterModel::look() const {
  QVariantList look = FleetView::look();
  look << headline() << detail();
  return look;
}

}  // namespace skeldrin::app
