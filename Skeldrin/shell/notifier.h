#pragma once

// Desktop notifications about the fleet: a slot that starts backing off, and jobs that failed.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// Where notifications go.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Whether notifications can be shown at all in this session.
  virtual bool usable() const = 0;
  // Hands one notification over; done gets the reason when it was refused.
  virtual void deliver(const QString& title, const QString& body,
                       std::function<void(std::optional<QString> refused)> done) = 0;
  // Whether the desktop shows notifications; a failure's reason otherwise.
  [[nodiscard]] virtual QCoro::Task<std::expected<bool, QString>> permission() = 0;
};

// The desktop's notification service, org.freedesktop.Notifications on the session bus. A
// desktop without one shows none.
class DBusNotificationSink : public QObject, public NotificationSink {
  Q_OBJECT
 public:
  static inline const QString service = QStringLiteral("org.freedesktop.Notifications");

  explicit DBusNotificationSink(QDBusConnection bus = QDBusConnection::sessionBus(),
                                QObject* parent = nullptr);

  bool usable() const override;
  void deliver(const QString& title, const QString& body,
               std::function<void(std::optional<QString>)> done) override;
  [[nodiscard]] QCoro::Task<std::expected<bool, QString>> permission() override;

 private:
  QDBusConnection bus_;
  // Whether the server reads markup in bodies (then text is escaped); asked once.
  std::optional<bool> bodyMarkup_;
};

class FleetNotifier : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one FleetNotifier.")
  // The last problem with notifications, for the settings; empty when there is none.
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)

 public:
  explicit FleetNotifier(std::shared_ptr<NotificationSink> sink, QObject* parent = nullptr);

  // Notifies of what changed since the last status, when enabled; always records the status.
  void observe(const Status& status, bool enabled);
  // Asked when the user turns fleet notifications on.
  QCoro::Task<bool> requestAuthorization();

  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  void setError(std::optional<QString> error);

 Q_SIGNALS:
  void errorChanged();

 private:
  void post(const QString& title, const QString& body);

  std::shared_ptr<NotificationSink> sink_;
  std::optional<QString> error_;
  QHash<QString, SlotState> lastStates_;
  std::optional<qint64> lastFailures_;
  std::optional<QString> lastHost_;
};

}  // namespace skeldrin::app
