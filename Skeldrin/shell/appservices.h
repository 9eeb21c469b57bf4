#pragma once

// The app's central object: the long-lived models, the state the windows share, and the user's
// actions on the fleet, each reported as one note.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

class FleetModel;

// The outcome of a user action.
struct ActionNote {
  QString text;
  bool isError = false;
  QDateTime date;
  friend bool operator==(const ActionNote&, const ActionNote&) = default;
};

enum class SidebarItem { overview, runners, runs, history };

// The admin tokens stored per daemon address.
class AdminTokenReader {
 public:
  virtual ~AdminTokenReader() = default;
  // The token for the daemon at url, none when none is stored; the reason when it cannot be
  // read (it begins "Couldn't read the admin token: ").
  virtual std::expected<std::optional<QString>, QString> read(const QUrl& url) = 0;
};

// Until the admin token store lands: no token for any daemon.
class NoAdminTokens : public AdminTokenReader {
 public:
  std::expected<std::optional<QString>, QString> read(const QUrl&) override { return {}; }
};

class AppServices : public QObject {
  Q_OBJECT
  Q_PROPERTY(int selection READ selectionIndex WRITE setSelectionIndex NOTIFY selectionChanged)
  Q_PROPERTY(bool hasNote READ hasNote NOTIFY lastActionChanged)
  Q_PROPERTY(QString noteText READ noteText NOTIFY lastActionChanged)
  Q_PROPERTY(bool noteIsError READ noteIsError NOTIFY lastActionChanged)
  Q_PROPERTY(QString mode READ modeText NOTIFY modeChanged)
  Q_PROPERTY(QString modeError READ modeErrorText NOTIFY modeErrorChanged)
  Q_PROPERTY(bool isChangingMode READ isChangingMode NOTIFY isChangingModeChanged)

 public:
  using Clock = std::function<QDateTime()>;

  AppServices(FleetModel* fleet, std::shared_ptr<AdminTokenReader> adminTokens, Clock clock,
              QObject* parent = nullptr);

  FleetModel* fleet() const { return fleet_; }

  SidebarItem selection() const { return selection_; }
  void setSelection(SidebarItem item);
  int selectionIndex() const { return static_cast<int>(selection_); }
  void setSelectionIndex(int index);

  const std::optional<ActionNote>& lastAction() const { return lastAction_; }
  void setLastAction(std::optional<ActionNote> note);
  bool hasNote() const { return lastAction_.has_value(); }
  QString noteText() const { return lastAction_ ? lastAction_->text : QString(); }
  bool noteIsError() const { return lastAction_ && lastAction_->isError; }
  // "Dismiss": the note goes from every window.
  Q_INVOKABLE void dismissNote() { setLastAction(std::nullopt); }

  const std::optional<DaemonRunMode>& mode() const { return mode_; }
  QString modeText() const { return mode_ ? rawValue(*mode_) : QString(); }
  const std::optional<QString>& modeError() const { return modeError_; }
  QString modeErrorText() const { return modeError_.value_or(QString()); }
  bool isChangingMode() const { return isChangingMode_; }

  // The client of the watched daemon, made again when its address changed or after
  // clearClient (a new admin token).
  DaemonClient client();
  void clearClient() { cachedClient_.reset(); }

  QCoro::Task<> refreshMode();
  QCoro::Task<> drain();
  QCoro::Task<> resume();
  // The daemon's refusal when an unforced recycle met a busy slot; otherwise the outcome is a
  // note.
  QCoro::Task<std::optional<QString>> recycle(QString slot, bool force);

 Q_SIGNALS:
  void selectionChanged();
  void lastActionChanged();
  void modeChanged();
  void modeErrorChanged();
  void isChangingModeChanged();

 private:
  QCoro::Task<> changeMode(
      QString done,
      std::function<QCoro::Task<std::expected<DaemonRunMode, DaemonClientError>>(DaemonClient)>
          operation);
  std::optional<QString> loadAdminToken(const QUrl& url);
  void note(QString text, bool isError);
  void setMode(std::optional<DaemonRunMode> mode);
  void setModeError(std::optional<QString> error);
  void setChangingMode(bool changing);

  FleetModel* fleet_;
  std::shared_ptr<AdminTokenReader> adminTokens_;
  Clock clock_;
  SidebarItem selection_ = SidebarItem::overview;
  std::optional<ActionNote> lastAction_;
  std::optional<DaemonRunMode> mode_;
  std::optional<QString> modeError_;
  bool isChangingMode_ = false;
  std::optional<DaemonClient> cachedClient_;
};

}  // namespace skeldrin::app
