/*
 * Turns successive fleet statuses into desktop notifications and sends them over D-Bus.
 * FleetNotifier compares each status with the one recorded before it and hands what changed to the
 * sink; a refusal comes back through a callback and becomes the error text. The D-Bus sink first
 * learns how the server reads bodies, then sends. Replies arrive through watchers or coroutines,
 * so they need a running event loop.
 */
#include "Skeldrin/shell/notifier.h"

#include <qcoro/qcorodbuspendingcall.h>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QPointer>

#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/status/problems.h"

namespace skeldrin::app {

namespace {

const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// A function rather than a constant, so the translation is looked up when the text is needed and
// not during static initialization.
QString refusedText() {
  return QObject::tr(
      "Notifications are turned off for Skeldrin. Allow them in your desktop's notification "
      "settings.");
}

}  // namespace

DBusNotificationSink::DBusNotificationSink(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

// True only says the bus is reached. A missing notification service shows up later, as a failed
// Notify or in permission().
bool DBusNotificationSink::usable() const {
  return bus_.isConnected();
}

void DBusNotificationSink::deliver(const QString& title, const QString& body,
                                   std::function<void(std::optional<QString>)> done) {
  // Tests whether an answer is stored, not whether it is true: a stored false goes straight on to
  // sending.
  if (!bodyMarkup_) {
    // The server's answer decides how bodies are written; asked once, without waiting here.
    QDBusMessage ask =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    // The sink owns the watcher, so if the sink is destroyed first, the handler and done never
    // run.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, body, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
              w->deleteLater();
              const QDBusReply<QStringList> caps = *w;
              // A failed query is stored as false too, so the repeated deliver finds a value and
              // does not ask again.
              bodyMarkup_ = caps.isValid() && caps.value().contains(QStringLiteral("body-markup"));
              deliver(title, body, std::move(done));
            });
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("desktop-entry"), kAppID}};
  // The C++ types form the D-Bus signature, so 0u must stay unsigned and -1 signed. 0 replaces no
  // earlier notification, and -1 leaves the timeout to the server.
  call << QStringLiteral("Skeldrin") << 0u << kAppID << title
       << (*bodyMarkup_ ? body.toHtmlEscaped() : body) << QStringList() << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [done = std::move(done)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (w->isError()) {
              done(w->error().message());
            } else {
              done(std::nullopt);
            }
          });
}

QCoro::Task<std::expected<bool, QString>> DBusNotificationSink::permission() {
  if (!bus_.isConnected()) co_return std::unexpected(QObject::tr("no session bus"));
  // A notification service on the bus is the permission: without one nothing is shown.
  QDBusMessage ask = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  ask << service;
  const QDBusMessage owned = co_await bus_.asyncCall(ask);
  if (owned.type() == QDBusMessage::ErrorMessage) co_return std::unexpected(owned.errorMessage());
  // A reply without arguments gives an invalid QVariant, which reads as false.
  if (!owned.arguments().value(0).toBool()) {
    // Not running now, but perhaps started on demand.
    QDBusMessage activatable = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
    const QDBusMessage names = co_await bus_.asyncCall(activatable);
    co_return names.arguments().value(0).toStringList().contains(service);
  }
  co_return true;
}

FleetNotifier::FleetNotifier(std::shared_ptr<NotificationSink> sink, QObject* parent)
    : QObject(parent), sink_(std::move(sink)) {}

void FleetNotifier::setError(std::optional<QString> error) {
  // Without this check, the same failure repeated would emit errorChanged each time.
  if (error_ == error) return;
  error_ = std::move(error);
  Q_EMIT errorChanged();
}

void FleetNotifier::observe(const Status& status, bool enabled) {
  // A first status, one from another host or one seen while disabled is only recorded, so enabling
  // later does not announce old changes.
  if (enabled && lastFailures_ && lastHost_ && *lastHost_ == status.host) {
    for (const Slot& slot : status.slots) {
      if (slot.state != SlotState::backoff) continue;
      const auto was = lastStates_.constFind(slot.name);
      // Only the step into backoff is announced; a slot with no earlier state counts as just
      // entering it.
      if (was != lastStates_.constEnd() && *was == SlotState::backoff) continue;
      post(tr("%1 is backing off").arg(slot.name),
           slot.lastError ? inAppAdvice(*slot.lastError)
                          : tr("The runner failed to start; Skeldrin will retry."));
    }
    // From 6 to 9 failures n is 3. From 9 to 0 it is -9 and nothing is posted, but 0 becomes the
    // new base, so a following 1 counts as one failure.
    const qint64 n = status.summary.failures - *lastFailures_;
    if (n > 0) {
      // One arg call with both strings fills them together, so a %1 inside the host name stays as
      // it is.
      post(n == 1 ? tr("A job failed on %1").arg(status.host)
                  : tr("%1 jobs failed on %2").arg(QString::number(n), status.host),
           tr("Open Skeldrin to see the slot and its last error."));
    }
  }
  lastStates_.clear();
  for (const Slot& slot : status.slots) {
    if (!lastStates_.contains(slot.name)) lastStates_.insert(slot.name, slot.state);
  }
  lastFailures_ = status.summary.failures;
  lastHost_ = status.host;
}

void FleetNotifier::post(const QString& title, const QString& body) {
  if (!sink_->usable()) return;
  // The sink is shared and may answer after the notifier is gone, hence the QPointer. Success
  // leaves an earlier error in place.
  sink_->deliver(title, body, [self = QPointer(this)](std::optional<QString> refused) {
    if (refused && self) self->setError(tr("Could not show a notification: %1").arg(*refused));
  });
}

QCoro::Task<bool> FleetNotifier::requestAuthorization() {
  // The notifier may be destroyed while the answer is pending; no member may be touched after the
  // await until this is checked.
  QPointer self(this);
  if (!sink_->usable()) {
    setError(tr("Notifications need Skeldrin to run in a desktop session."));
    co_return false;
  }
  const std::expected<bool, QString> answer = co_await sink_->permission();
  if (!self) co_return false;
  if (!answer) {
    setError(tr("Could not request notification permission: %1").arg(answer.error()));
    co_return false;
  }
  if (!*answer) {
    setError(refusedText());
    co_return false;
  }
  setError(std::nullopt);
  co_return true;
}

}  // namespace skeldrin::app
