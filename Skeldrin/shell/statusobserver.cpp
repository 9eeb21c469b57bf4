#include "Skeldrin/shell/statusobserver.h"

#include "Skeldrin/shell/fleetactions.h"
#include "Skeldrin/shell/notifier.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

StatusObserver::StatusObserver(Parts parts, QObject* parent) : QObject(parent), parts_(parts) {
  // One call per change, in order, on this thread: a short backoff between two polls is never
  // missed by the notifier.
  if (parts_.fleet != nullptr) {
    connect(parts_.fleet, &FleetModel::statusChanged, this, &StatusObserver::statusChanged,
            Qt::QueuedConnection);
  }
}

void StatusObserver::statusChanged() {
  if (parts_.fleet == nullptr || !parts_.fleet->status()) return;
  const Status& status = *parts_.fleet->status();
  if (parts_.notifier != nullptr) {
    parts_.notifier->observe(status,
                             parts_.defaults != nullptr && parts_.defaults->notifyFleetProblems());
  }
  if (parts_.history != nullptr) archive(parts_.history, status);
  // The mode is in the status: no second request.
  if (parts_.actions != nullptr) parts_.actions->takeMode(status);
}

QCoro::Task<> StatusObserver::archive(QPointer<HistoryStore> history, Status status) {
  const auto ingested = co_await history->ingest(std::move(status));
  if (!history) co_return;
  if (!ingested) {
    history->setLastError(ingested.error());
  } else if (history->lastError() == HistoryStoreError::missingStartedAt()) {
    history->setLastError(std::nullopt);
  }
}

}  // namespace skeldrin::app
