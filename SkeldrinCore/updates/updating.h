#pragma once

// What the update coordinator asks of the updater and what the updater tells it back. The
// updater checks the feed, downloads, verifies, installs and relaunches; the coordinator decides
// when a downloaded update may relaunch the app.

#include <QDateTime>
#include <QObject>
#include <functional>
#include <optional>

#include "SkeldrinCore/updates/item.h"

namespace skeldrin::app {

// Called on the updater's thread (the app's event loop), in this order for one cycle: the feed
// loaded, then found or not found; a failed download or an aborted cycle; then, for a
// downloaded update, whether to postpone the relaunch or the install at quit.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // true: the delegate holds the relaunch and calls install when it may go on (at most once).
  virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> install) = 0;
  // true: the update is not installed at this quit; the delegate may call install instead.
  virtual bool willInstallOnQuit(const UpdateItem& item, std::function<void()> install) = 0;
  virtual void didFinishLoading(const UpdateFeed& feed) = 0;
  virtual void didFindUpdate(const UpdateItem& item) = 0;
  virtual void didNotFindUpdate() = 0;
  virtual void didFailDownload(const UpdateItem& item, const UpdaterError& error) = 0;
  virtual void didAbort(const UpdaterError& error) = 0;
};

class Updating : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Schedules automatic checks; an updater that is not started only answers questions.
  virtual void start() = 0;
  virtual void setDelegate(UpdaterDelegate* delegate) = 0;

  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
  virtual std::optional<QDateTime> lastUpdateCheckDate() const = 0;
  virtual bool canCheckForUpdates() const = 0;
  // Seconds between automatic checks.
  virtual double updateCheckInterval() const = 0;
  // A check the user asked for.
  virtual void checkForUpdates() = 0;

 Q_SIGNALS:
  void canCheckForUpdatesChanged();
  void lastUpdateCheckDateChanged();
};

}  // namespace skeldrin::app
