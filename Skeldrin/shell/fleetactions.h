#pragma once

// The user's actions on the fleet (pause, resume, recycle) and the daemon's run mode, each
// outcome reported as one note that every window's page footer shows.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/status/records.h"
#include "SkeldrinCore/vault/admintokens.h"

namespace skeldrin::app {

class FleetModel;

// The outcome of a user action.
struct ActionNote {
  QString text;
  bool isError = false;
  QDateTime date;
  friend bool operator==(const ActionNote&, const ActionNote&) = default;
};

// The admin tokens stored per daemon address.
class AdminTokenReader {
 public:
  using Result = std::expected<std::optional<QString>, QString>;
  virtual ~AdminTokenReader() = default;
  // The token for the daemon at url, none when none is stored; the reason when it cannot be
  // read (it begins "Couldn't read the admin token: "). Awaited on the GUI thread: the store is
  // read elsewhere.
  [[nodiscard]] virtual QCoro::Task<Result> read(QUrl url) = 0;
};

// No token for any daemon: a fleet without a vault.
class NoAdminTokens : public AdminTokenReader {
 public:
  [[nodiscard]] QCoro::Task<Result> read(QUrl) override { co_return Result{}; }
};

// The tokens kept in the shared vault, read on the vault's own thread.
class VaultAdminTokens : public AdminTokenReader {
 public:
  explicit VaultAdminTokens(AdminTokenStore store) : store_(store) {}
  [[nodiscard]] QCoro::Task<Result> read(QUrl url) override;

 private:
  AdminTokenStore store_;
};

class FleetActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one FleetActions.")
  Q_PROPERTY(bool hasNote READ hasNote NOTIFY lastActionChanged)
  Q_PROPERTY(QString noteText READ noteText NOTIFY lastActionChanged)
  Q_PROPERTY(bool noteIsError READ noteIsError NOTIFY lastActionChanged)
  Q_PROPERTY(QString mode READ modeText NOTIFY modeChanged)
  Q_PROPERTY(QString modeError READ modeErrorText NOTIFY modeErrorChanged)
  Q_PROPERTY(bool isChangingMode READ isChangingMode NOTIFY isChangingModeChanged)

 public:
  using Clock = std::function<QDateTime()>;
  // How long a note that announced a run mode stays once the daemon reports that mode.
  static constexpr qint64 noteReadingSeconds = 10;

  // No admin tokens and the system clock when not given.
  explicit FleetActions(FleetModel* fleet, std::shared_ptr<AdminTokenReader> adminTokens = {},
                        Clock clock = {}, QObject* parent = nullptr);

  FleetModel* fleet() const { return fleet_; }
  QDateTime now() const { return clock_(); }

  const std::optional<ActionNote>& lastAction() const { return lastAction_; }
  void setLastAction(std::optional<ActionNote> note);
  // A note dated now.
  void note(QString text, bool isError);
  bool hasNote() const { return lastAction_.has_value(); }
  QString noteText() const { return lastAction_ ? lastAction_->text : QString(); }
  bool noteIsError() const { return lastAction_ && lastAction_->isError; }
  // "Dismiss": the note goes from every window.
  Q_INVOKABLE void dismissNote() { setLastAction(std::nullopt); }

  const std::optional<DaemonMode>& mode() const { return mode_; }
  QString modeText() const { return mode_ ? rawValue(*mode_) : QString(); }
  const std::optional<QString>& modeError() const { return modeError_; }
  QString modeErrorText() const { return modeError_.value_or(QString()); }
  bool isChangingMode() const { return isChangingMode_; }

  // The client of the watched daemon, made again when its address changed or after
  // clearClient (a new admin token); its token is read off the GUI thread.
  QCoro::Task<DaemonClient> client();
  void clearClient() {
    cachedClient_.reset();
    ++clientEpoch_;
  }

  QCoro::Task<> refreshMode();
  // The run mode a status just fetched reports: the answer refreshMode would get from the same
  // document, without asking the daemon again.
  void takeMode(const Status& status);
  // One poll now, then the run mode read again: the pages' and the menu's Refresh.
  QCoro::Task<> refreshFleet();
  // The same, started from a view and not awaited: it runs to its end when the view closes.
  Q_INVOKABLE void startRefresh();
  QCoro::Task<> drain();
  QCoro::Task<> resume();
  // The daemon's refusal when an unforced recycle met a busy slot; otherwise the outcome is a
  // note.
  QCoro::Task<std::optional<QString>> recycle(QString slot, bool force);

 Q_SIGNALS:
  void lastActionChanged();
  void modeChanged();
  void modeErrorChanged();
  void isChangingModeChanged();

 private:
  // done is the note of a success, which announces the mode `announces`.
  QCoro::Task<> changeMode(
      QString done, DaemonMode announces,
      std::function<QCoro::Task<std::expected<DaemonMode, DaemonClientError>>(DaemonClient)>
          operation);
  QCoro::Task<std::optional<QString>> loadAdminToken(QUrl url);
  // The note goes when it announced the mode just read and has been up for noteReadingSeconds.
  void retireAnnouncement();
  // A mode read's answer: the mode, or the error shown beside the last one.
  void applyMode(const std::expected<DaemonMode, DaemonClientError>& mode);
  void setMode(std::optional<DaemonMode> mode);
  void setModeError(std::optional<QString> error);
  void setChangingMode(bool changing);

  FleetModel* fleet_;
  std::shared_ptr<AdminTokenReader> adminTokens_;
  Clock clock_;
  std::optional<ActionNote> lastAction_;
  // The run mode the shown note announces ("Pausing: …" the drained fleet), if any.
  std::optional<DaemonMode> noteAnnounces_;
  std::optional<DaemonMode> mode_;
  std::optional<QString> modeError_;
  bool isChangingMode_ = false;
  std::optional<DaemonClient> cachedClient_;
  // Tells the clients made before clearClient from those made after.
  quint64 clientEpoch_ = 0;
};

// Stores token for the daemon at url and, once it is stored, lets actions make a new client,
// so its next request carries the new token.
QCoro::Task<AdminTokenStore::Result<void>> storeAdminToken(AdminTokenStore store,
                                                           QPointer<FleetActions> actions,
                                                           QString token, QUrl url);

}  // namespace skeldrin::app
