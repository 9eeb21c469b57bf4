#pragma once

// The app's live view of one daemon: which address to watch, its status polled every 3 s, the
// last good snapshot with the times and the error around it, and what the tray shows of it.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/status/attention.h"
#include "SkeldrinCore/status/display.h"
#include "SkeldrinCore/status/phonedashboard.h"
#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/status/statusclient.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

class Preferences;

// Where the model logs the stored address it ignores at launch.
Q_DECLARE_LOGGING_CATEGORY(lcFleet)

// The pause between polls. The model owns it; tests put in one they fire themselves.
class PollTimer {
 public:
  virtual ~PollTimer() = default;
  // Calls fire once, after `after`; replaces a call still pending.
  virtual void schedule(std::chrono::milliseconds after, std::function<void()> fire) = 0;
  // Drops the pending call, if any.
  virtual void cancel() = 0;
};

// A PollTimer on the thread's event loop.
std::unique_ptr<PollTimer> makePollTimer();

// Lives on the main thread; nothing but the model writes its state. Every assignment of a stored
// field emits its signal, also of an equal value; the derived values signal when they change.
class FleetModel : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<QDateTime()>;

  static constexpr std::chrono::seconds pollInterval{3};

  // Reads the address to watch from defaults (a launch argument first); does not poll yet.
  // Without a session every client makes its own ephemeral one.
  FleetModel(Preferences& defaults, Session session, BuildFlavor flavor, QObject* parent = nullptr);
  // The same with the clock and the pause between polls given.
  FleetModel(Preferences& defaults, Session session, BuildFlavor flavor, Clock clock,
             std::unique_ptr<PollTimer> timer, QObject* parent = nullptr);
  ~FleetModel() override;

  // The address to watch, from the launch argument, the stored text, whether the user entered
  // that text in the settings, and the build's flavour. Never fails: the default address stands
  // in for everything unusable or untrusted.
  static QUrl resolveBaseURL(const std::optional<QString>& argument,
                             const std::optional<QString>& persisted, bool userSet,
                             BuildFlavor flavor);

  const std::optional<Status>& status() const { return status_; }
  const std::optional<StatusClientError>& lastError() const { return lastError_; }
  const std::optional<QDateTime>& lastUpdated() const { return lastUpdated_; }
  const std::optional<QDateTime>& lastFailureIncrease() const { return lastFailureIncrease_; }
  const QDateTime& now() const { return now_; }
  const QUrl& baseURL() const { return baseURL_; }

  bool isStale() const;
  QString title() const;
  FleetHealth health() const;
  std::optional<QString> errorMessage() const;
  // Why the daemon's dashboard (in the browser, or a phone's QR code) cannot open now: no daemon
  // answers at the watched address. It follows snapshotChanged and isStaleChanged.
  std::optional<PhoneDashboard::Unavailable> dashboardUnreachable() const;
  // What the user should look at, empty unless a fleet is configured. Worked out afresh at each
  // call (the configuration file is looked for each time); it follows statusChanged,
  // errorMessageChanged and baseURLChanged.
  std::vector<AttentionItem> attention() const;

  bool isPolling() const { return polling_; }

  // Polls now and then every pollInterval after each reply, unless already polling.
  void start();
  void stop();
  // One poll now; ends when its reply was applied, or dropped because the address changed.
  QCoro::Task<> refresh();

  // Stores the typed address as the user's and watches it from now on (asking it at once);
  // a text that is no daemon address changes nothing.
  [[nodiscard]] std::expected<void, StatusClientError> setBaseURL(const QString& text);

 Q_SIGNALS:
  void statusChanged();
  void lastErrorChanged();
  void lastUpdatedChanged();
  void lastFailureIncreaseChanged();
  void nowChanged();
  void baseURLChanged();
  void isStaleChanged();
  void titleChanged();
  void healthChanged();
  void errorMessageChanged();
  // Once after a poll's answer was applied (a status or an error) and after the address changed,
  // after the signals of the single values: a view drawn from the whole snapshot follows this
  // alone and redraws once a poll. A poll's start, which only moves `now` on, does not send it.
  void snapshotChanged();

 private:
  struct Derived {
    bool isStale;
    QString title;
    FleetHealth health;
    std::optional<QString> errorMessage;
  };
  Derived derived() const;
  // Signals the derived values that differ from before.
  void notifyDerived(const Derived& before);

  void apply(std::expected<Status, StatusClientError> outcome, const QDateTime& date);
  void setNow(const QDateTime& date);
  QCoro::Task<> poll(quint64 run);

  Preferences& defaults_;
  Session session_;
  Clock clock_;
  std::unique_ptr<PollTimer> timer_;

  std::optional<Status> status_;
  std::optional<StatusClientError> lastError_;
  std::optional<QDateTime> lastUpdated_;
  std::optional<QDateTime> lastFailureIncrease_;
  QDateTime now_;
  QUrl baseURL_;
  StatusClient client_;
  bool polling_ = false;
  quint64 pollRun_ = 0;  // raised by start: a loop whose run is over ends at its next turn
  qint64 generation_ = 0;
};

}  // namespace skeldrin::app
