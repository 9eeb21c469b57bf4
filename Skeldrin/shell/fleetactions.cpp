/*
 * Sends commands to the daemon and keeps what the page shows about them: the mode, a mode error,
 * whether a change is running, and a note on the last action. A command gets its client from
 * client(), which reads the admin token and caches the result, then awaits the daemon and, as a
 * rule, writes a note and refreshes the fleet. Since this object can be destroyed during an await,
 * the coroutines hold a QPointer to it and test that before touching members again.
 */
#include "Skeldrin/shell/fleetactions.h"

#include <QPointer>

#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

// A missing reader becomes NoAdminTokens and a missing clock the system's UTC time, so later code
// calls both without a null test.
FleetActions::FleetActions(FleetModel* fleet, std::shared_ptr<AdminTokenReader> adminTokens,
                           Clock clock, QObject* parent)
    : QObject(parent),
      fleet_(fleet),
      adminTokens_(adminTokens ? std::move(adminTokens) : std::make_shared<NoAdminTokens>()),
      clock_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })) {}

void FleetActions::setLastAction(std::optional<ActionNote> note) {
  if (lastAction_ == note) return;
  lastAction_ = std::move(note);
  // A new note drops the old note's announcement, so changeMode has to set noteAnnounces_ after it
  // calls note().
  noteAnnounces_.reset();
  Q_EMIT lastActionChanged();
}

void FleetActions::retireAnnouncement() {
  // Once the fleet is in the mode the note announced, the page shows it: the note has told
  // all it had to.
  if (!lastAction_ || !noteAnnounces_ || mode_ != noteAnnounces_) return;
  // Too fresh to retire: no timer follows here, so the note stays until a mode report arrives once
  // noteReadingSeconds have passed.
  if (lastAction_->date.secsTo(clock_()) < noteReadingSeconds) return;
  setLastAction(std::nullopt);
}

void FleetActions::note(QString text, bool isError) {
  setLastAction(ActionNote{std::move(text), isError, clock_()});
}

void FleetActions::setMode(std::optional<DaemonMode> mode) {
  if (mode_ == mode) return;
  mode_ = mode;
  Q_EMIT modeChanged();
}

void FleetActions::setModeError(std::optional<QString> error) {
  if (modeError_ == error) return;
  modeError_ = std::move(error);
  Q_EMIT modeErrorChanged();
}

void FleetActions::setChangingMode(bool changing) {
  if (isChangingMode_ == changing) return;
  isChangingMode_ = changing;
  Q_EMIT isChangingModeChanged();
}

QCoro::Task<AdminTokenReader::Result> VaultAdminTokens::read(QUrl url) {
  auto reading = store_.read(std::move(url));  // by name (GCC 12: process/pool.h)
  auto token = co_await std::move(reading);
  if (!token) co_return std::unexpected(token.error().description());
  co_return *token;
}

QCoro::Task<AdminTokenStore::Result<void>> storeAdminToken(AdminTokenStore store,
                                                           QPointer<FleetActions> actions,
                                                           QString token, QUrl url) {
  auto stored = co_await store.write(std::move(token), std::move(url));
  // A client cached before the write would still carry the old token. The write can outlast the
  // actions object, hence the guarded pointer.
  if (stored && actions) actions->clearClient();
  co_return stored;
}

QCoro::Task<std::optional<QString>> FleetActions::loadAdminToken(QUrl url) {
  QPointer self(this);
  // The reader outlives this object's end while it reads.
  const std::shared_ptr<AdminTokenReader> tokens = adminTokens_;
  auto reading = tokens->read(url);  // by name (GCC 12: process/pool.h)
  auto token = co_await std::move(reading);
  if (!token) {
    if (self) note(tr("Admin token for %1: %2").arg(url.toString(), token.error()), true);
    co_return std::nullopt;
  }
  co_return *token;
}

QCoro::Task<DaemonClient> FleetActions::client() {
  QPointer self(this);
  const QUrl base = fleet_->baseURL();
  if (cachedClient_ && cachedClient_->baseURL() == base) co_return *cachedClient_;
  // Taken before the token is read: if it differs afterwards, the client made here still goes to
  // this caller but is not cached.
  const quint64 epoch = clientEpoch_;
  auto loading = loadAdminToken(base);  // by name (GCC 12: process/pool.h)
  std::optional<QString> token = co_await std::move(loading);
  DaemonClient made(base, std::move(token));
  // Kept unless the address moved or a new token came while the token was read.
  if (self && clientEpoch_ == epoch && fleet_->baseURL() == base) cachedClient_.emplace(made);
  co_return made;
}

namespace {

QCoro::Task<> refreshFleetOf(QPointer<FleetActions> actions) {
  if (actions) co_await actions->refreshFleet();
}

}  // namespace

void FleetActions::startRefresh() {
  refreshFleetOf(this);
}

QCoro::Task<> FleetActions::refreshMode() {
  QPointer self(this);
  const DaemonClient daemon = co_await client();
  if (!self) co_return;
  const auto mode = co_await daemon.fetchMode();
  if (self) applyMode(mode);
}

void FleetActions::applyMode(const std::expected<DaemonMode, DaemonClientError>& mode) {
  if (mode) {
    setMode(*mode);
    setModeError(std::nullopt);
    retireAnnouncement();
  } else {
    // mode_ keeps its last known value beside the error, so a failed read doesn't blank the mode.
    setModeError(mode.error().description());
  }
}

void FleetActions::takeMode(const Status& status) {
  applyMode(DaemonClient::runMode(status.modeText, false));
}

QCoro::Task<> FleetActions::refreshFleet() {
  QPointer self(this);
  co_await fleet_->refresh();
  if (!self) co_return;
  co_await refreshMode();
}

QCoro::Task<> FleetActions::changeMode(
    QString done, DaemonMode announces,
    std::function<QCoro::Task<std::expected<DaemonMode, DaemonClientError>>(DaemonClient)>
        operation) {
  QPointer self(this);
  setChangingMode(true);
  const DaemonClient daemon = co_await client();
  if (!self) co_return;
  // operation is a parameter, so it lives in this coroutine's frame and the lambda from resume()
  // stays alive while it is suspended.
  auto mode = co_await operation(daemon);
  if (!self) co_return;
  if (mode) {
    setMode(*mode);
    note(done, false);
    // The note can retire once a report gives this mode: after drain() it stays until the daemon
    // says drained, whatever mode the request itself returned.
    noteAnnounces_ = announces;
  } else {
    note(mode.error().description(), true);
  }
  co_await fleet_->refresh();
  // Cleared after the refresh, on failure too; the early returns above happen when the object is
  // gone.
  if (self) setChangingMode(false);
}

QCoro::Task<> FleetActions::drain() {
  return changeMode(tr("Pausing: busy runners finish their current job, then stop."),
                    DaemonMode::drained, [](DaemonClient daemon) { return daemon.requestDrain(); });
}

QCoro::Task<> FleetActions::resume() {
  return changeMode(
      tr("Resumed: runners register again and pick up jobs."), DaemonMode::active,
      [](DaemonClient daemon) -> QCoro::Task<std::expected<DaemonMode, DaemonClientError>> {
        auto resumed = co_await daemon.requestResume();
        if (!resumed) co_return std::unexpected(resumed.error());
        // changeMode needs a mode, and a successful resume is taken to mean active.
        co_return DaemonMode::active;
      });
}

QCoro::Task<std::optional<QString>> FleetActions::recycle(QString slot, bool force) {
  QPointer self(this);
  const DaemonClient daemon = co_await client();
  if (!self) co_return std::nullopt;
  auto recycled = co_await daemon.recycle(slot, force);
  if (!self) co_return std::nullopt;
  if (recycled) {
    note(tr("Recycling %1: it registers a fresh runner in a few seconds.").arg(slot), false);
  } else if (recycled.error().kind == DaemonClientError::Kind::conflict && !force) {
    // The one case that returns text: an unforced conflict goes back to the caller without a note
    // or refresh, while a conflict under force becomes an error note.
    co_return recycled.error().message;
  } else {
    note(tr("Recycle %1: %2").arg(slot, recycled.error().description()), true);
  }
  co_await fleet_->refresh();
  co_return std::nullopt;
}

}  // namespace skeldrin::app
