/*
 * Picks a daemon address at construction, then polls it: start runs poll, which awaits refresh and
 * only afterwards schedules its next turn, so one loop never overlaps itself. refresh fetches the
 * status and hands the outcome to apply, which stores it and emits the signals. Two counters guard
 * the code after a co_await: pollRun_ ends a loop that a later start replaced, and generation_
 * drops a reply for an address since left. Derived values are not stored; a change to the fields
 * must take derived() first and pass it to notifyDerived afterwards.
 */
#include "SkeldrinCore/status/fleetmodel.h"

#include <QFile>
#include <QPointer>
#include <QTimer>
#include <utility>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/status/loopback.h"

namespace skeldrin::app {

Q_LOGGING_CATEGORY(lcFleet, "com.skeldrin.app.fleet")

namespace {

class QtPollTimer final : public PollTimer {
 public:
  QtPollTimer() {
    timer_.setSingleShot(true);
    // No context object is given; the connection ends with timer_, the sender, which is a member
    // of this object.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The call may schedule the next one.
      auto fire = std::exchange(fire_, nullptr);
      if (fire) fire();
    });
  }
  void schedule(std::chrono::milliseconds after, std::function<void()> fire) override {
    fire_ = std::move(fire);
    // Starting a QTimer that is already running restarts it, so the earlier deadline goes together
    // with the earlier call.
    timer_.start(after);
  }
  void cancel() override {
    timer_.stop();
    fire_ = nullptr;
  }

 private:
  QTimer timer_;
  std::function<void()> fire_;
};

QDateTime systemNow() {
  return QDateTime::currentDateTimeUtc();
}

QString absoluteString(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded);
}

// The launch argument, else the stored text; a stored text that gives way is logged.
QUrl launchBaseURL(const Preferences& defaults, BuildFlavor flavor) {
  const std::optional<QString> argument = defaults.argumentValue(pref::daemonURL.key);
  const std::optional<QString> persisted = argument ? std::nullopt : defaults.find(pref::daemonURL);
  const bool userSet = defaults.value(pref::daemonURLUserSet);
  const QUrl url = FleetModel::resolveBaseURL(argument, persisted, userSet, flavor);
  if (!argument && persisted) {
    const auto parsed = StatusClient::parseBaseURL(*persisted);
    if (!parsed || *parsed != url)
      qCInfo(lcFleet, "Ignoring daemonURL %s (not set in Settings); watching %s",
             qUtf8Printable(*persisted), qUtf8Printable(absoluteString(url)));
  }
  return url;
}

}  // namespace

std::unique_ptr<PollTimer> makePollTimer() {
  return std::make_unique<QtPollTimer>();
}

FleetModel::FleetModel(Preferences& defaults, Session session, BuildFlavor flavor, QObject* parent)
    : FleetModel(defaults, std::move(session), flavor, systemNow, makePollTimer(), parent) {}

// Members are initialised in the order the class declares them, and this list depends on it: now_
// calls clock_, and client_ is built from baseURL_ and session_. An empty clock or a null timer is
// replaced by the system one.
FleetModel::FleetModel(Preferences& defaults, Session session, BuildFlavor flavor, Clock clock,
                       std::unique_ptr<PollTimer> timer, QObject* parent)
    : QObject(parent),
      defaults_(defaults),
      session_(std::move(session)),
      clock_(clock ? std::move(clock) : Clock(systemNow)),
      timer_(timer ? std::move(timer) : makePollTimer()),
      now_(clock_()),
      baseURL_(launchBaseURL(defaults, flavor)),
      client_(baseURL_, session_) {}

FleetModel::~FleetModel() = default;

QUrl FleetModel::resolveBaseURL(const std::optional<QString>& argument,
                                const std::optional<QString>& persisted, bool userSet,
                                BuildFlavor flavor) {
  const QUrl fallback(StatusClient::defaultBaseURL);
  if (argument) {
    if (auto url = StatusClient::parseBaseURL(*argument)) return *url;
  }
  if (!persisted) return fallback;
  const auto url = StatusClient::parseBaseURL(*persisted);
  if (!url) return fallback;
  // Another machine's address is always the user's own choice.
  if (!isLoopbackURL(*url)) return *url;
  if (flavor == BuildFlavor::developer) return *url;
  // A release build trusts a loopback address on another port only from the settings: another
  // build of the app may have left its own daemon's address behind.
  if (url->port() == fallback.port()) return *url;
  if (userSet) return *url;
  return fallback;
}

// Measured against now_, not the running clock, so the answer holds still until a poll or a reply
// moves now_ and the change can be signalled.
bool FleetModel::isStale() const {
  return FleetDisplay::isStale(lastUpdated_, now_);
}

QString FleetModel::title() const {
  return FleetDisplay::title(status_, isStale());
}

FleetHealth FleetModel::health() const {
  return FleetDisplay::health(status_, lastError_.has_value(), isStale(), lastFailureIncrease_,
                              now_);
}

std::optional<QString> FleetModel::errorMessage() const {
  if (!lastError_) return std::nullopt;
  return lastError_->description();
}

std::optional<PhoneDashboard::Unavailable> FleetModel::dashboardUnreachable() const {
  return PhoneDashboard::unreachable(status_, lastError_, isStale(), baseURL_);
}

std::vector<AttentionItem> FleetModel::attention() const {
  const bool configured = FleetAttention::isConfigured(
      defaults_.uiTour(), QFile::exists(DaemonConfig::path()), baseURL_);
  return FleetAttention::items(status_, errorMessage(), configured);
}

FleetModel::Derived FleetModel::derived() const {
  return {isStale(), title(), health(), errorMessage()};
}

void FleetModel::notifyDerived(const Derived& before) {
  const Derived after = derived();
  if (after.isStale != before.isStale) Q_EMIT isStaleChanged();
  if (after.title != before.title) Q_EMIT titleChanged();
  if (after.health != before.health) Q_EMIT healthChanged();
  if (after.errorMessage != before.errorMessage) Q_EMIT errorMessageChanged();
}

// Called as a refresh begins, so the last snapshot can turn stale while the daemon has yet to
// answer.
void FleetModel::setNow(const QDateTime& date) {
  const Derived before = derived();
  now_ = date;
  Q_EMIT nowChanged();
  notifyDerived(before);
}

void FleetModel::start() {
  if (polling_) return;
  polling_ = true;
  // The new number outdates a poll still waiting from before a stop. The returned task is dropped
  // on purpose; a QCoro coroutine starts at once and runs on without it.
  poll(++pollRun_);
}

// A request under way is not cancelled: its reply is still applied, but poll then finds polling_
// false and schedules nothing.
void FleetModel::stop() {
  polling_ = false;
  timer_->cancel();
}

QCoro::Task<> FleetModel::poll(quint64 run) {
  QPointer<FleetModel> self(this);
  co_await refresh();
  // The model may be gone, stopped, or polling again in a newer loop.
  if (!self || !polling_ || pollRun_ != run) co_return;
  // The pause begins after the reply, so a reply that takes 2 s puts 5 s between two requests.
  timer_->schedule(pollInterval, [this, run] { poll(run); });
}

QCoro::Task<> FleetModel::refresh() {
  QPointer<FleetModel> self(this);
  setNow(clock_());
  const qint64 generation = generation_;
  // A copy, because setBaseURL may replace client_ while the fetch is suspended.
  const StatusClient client = client_;
  auto outcome = co_await client.fetchStatus();
  // A reply for an address the model has left is dropped whole.
  if (!self || generation_ != generation) co_return;
  // The clock is read again, so lastUpdated_ is the time of the reply, not of the request.
  apply(std::move(outcome), clock_());
}

void FleetModel::apply(std::expected<Status, StatusClientError> outcome, const QDateTime& date) {
  const Derived before = derived();
  // Every value first, then the signals: a view that reads several of them at the first signal
  // sees the whole new snapshot, not a mix of old and new.
  now_ = date;
  const bool ok = outcome.has_value();
  bool failuresRose = false;
  if (ok) {
    // A rise needs an earlier snapshot of the same host: mini going from 3 to 4 counts, while a
    // first snapshot or studio with 9 after mini with 4 does not. It must be worked out before
    // status_ is overwritten.
    failuresRose = status_ && status_->host == outcome->host &&
                   status_->summary.failures < outcome->summary.failures;
    if (failuresRose) lastFailureIncrease_ = date;
    status_ = std::move(*outcome);
    lastError_.reset();
    lastUpdated_ = date;
  } else {
    // status_ and lastUpdated_ stay as they were, so the last good snapshot remains visible and
    // ages until it is stale.
    lastError_ = std::move(outcome.error());
  }
  Q_EMIT nowChanged();
  if (failuresRose) Q_EMIT lastFailureIncreaseChanged();
  if (ok) Q_EMIT statusChanged();
  Q_EMIT lastErrorChanged();
  if (ok) Q_EMIT lastUpdatedChanged();
  notifyDerived(before);
  Q_EMIT snapshotChanged();
}

std::expected<void, StatusClientError> FleetModel::setBaseURL(const QString& text) {
  auto url = StatusClient::parseBaseURL(text);
  if (!url) return std::unexpected(url.error());
  // Stored before the comparison below, so entering the current address again still marks it as
  // the user's, which lets a loopback address on another port survive the next launch.
  defaults_.set(pref::daemonURL, absoluteString(*url));
  defaults_.set(pref::daemonURLUserSet, true);
  if (*url == baseURL_) return {};

  const Derived before = derived();
  // From here on, a reply to any refresh begun earlier fails the generation check.
  ++generation_;
  baseURL_ = *url;
  client_ = StatusClient(baseURL_, session_);
  status_.reset();
  lastError_.reset();
  lastUpdated_.reset();
  lastFailureIncrease_.reset();
  Q_EMIT baseURLChanged();
  Q_EMIT statusChanged();
  Q_EMIT lastErrorChanged();
  Q_EMIT lastUpdatedChanged();
  Q_EMIT lastFailureIncreaseChanged();
  notifyDerived(before);
  Q_EMIT snapshotChanged();

  // Ask the new daemon now rather than at the loop's next turn; the loop carries on with the
  // new client.
  refresh();
  return {};
}

}  // namespace skeldrin::app
