/*
 * Turns the fleet's status, error, times and address into the two texts under the sidebar. The
 * static functions compute them from plain values, lookOf joins them into a Look, and
 * refreshOwnLook swaps that in and has the changes told.
 */
#include "Skeldrin/shell/sidebarfooter.h"

#include <utility>

#include "Skeldrin/ui/fmt.h"
#include "Skeldrin/ui/look.h"
#include "SkeldrinCore/status/attention.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

// Starts from the look without a fleet, so before any refresh the headline reads as connecting and
// the detail is empty.
SidebarFooterModel::SidebarFooterModel(QObject* parent)
    : FleetView(parent), look_(lookOf(nullptr)) {}

QString SidebarFooterModel::headline(const std::optional<Status>& status,
                                     const std::optional<QString>& errorMessage) {
  // A status wins over an error: while the model still holds one, the running line stays even if
  // an error message is set.
  if (status) return FleetCounts::from(*status).runningLine();
  if (errorMessage) return tr("Not connected");
  return tr("Connecting\u2026");
}

QString SidebarFooterModel::detail(const std::optional<Status>& status,
                                   const std::optional<QDateTime>& lastUpdated,
                                   const QDateTime& now, const QUrl& baseURL) {
  // Both are needed, since an age without a status, or the reverse, can't fill the line. The host
  // comes without its port.
  if (!status || !lastUpdated) return baseURL.host(QUrl::FullyEncoded);
  const qsizetype count = qsizetype(status->slots.size());
  // Only exactly one takes the singular, so an empty fleet reads "0 slots".
  const QString slots = count == 1 ? tr("1 slot") : tr("%1 slots").arg(count);
  return tr("%1 \u00b7 updated %2 ago").arg(slots, Fmt::duration(*lastUpdated, now));
}

SidebarFooterModel::Look SidebarFooterModel::lookOf(const FleetModel* fleet) {
  if (fleet == nullptr) return {headline(std::nullopt, std::nullopt), QString()};
  return {headline(fleet->status(), fleet->errorMessage()),
          detail(fleet->status(), fleet->lastUpdated(), fleet->now(), fleet->baseURL())};
}

void SidebarFooterModel::refreshOwnLook() {
  // The new look is in place before any signal goes out, so a slot that reads headline() or
  // detail() gets the new text.
  const Look was = std::exchange(look_, lookOf(fleetModel()));
  LookChanges(this, was, look_)
      .tell(&Look::headline, &SidebarFooterModel::headlineChanged)
      .tell(&Look::detail, &SidebarFooterModel::detailChanged);
}

}  // namespace skeldrin::app
