#pragma once

// The app's one object for its own updates. It mirrors the updater's state for the updates page
// and the menu, holds every downloaded update's relaunch behind an install gate (drain the
// daemon, wait for idle within the user's policy), finishes the update at the next launch
// (restart a daemon left on the old program, give the fleet back), gives the fleet back when the
// user quits during a gate, and records outcomes in the update history. All of it runs on the
// app's event loop; collaborators are injected, so the app shell wires the real ones.

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QSet>
#include <QTimeZone>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/updates/gate.h"
#include "SkeldrinCore/updates/item.h"
#include "SkeldrinCore/updates/policy.h"
#include "SkeldrinCore/updates/protocols.h"
#include "SkeldrinCore/updates/releasenotes.h"
#include "SkeldrinCore/updates/resumer.h"
#include "SkeldrinCore/updates/updating.h"

namespace skeldrin::app {

class IdleRestart;
class Preferences;

class UpdateCoordinator : public QObject, public UpdaterDelegate {
  Q_OBJECT
  Q_MOC_INCLUDE("SkeldrinCore/updates/idlerestart.h")
  Q_PROPERTY(skeldrin::app::IdleRestart* serviceRestart READ serviceRestart CONSTANT)

 public:
  // The feed's key in the bundle's Info.plist.
  static inline const QString feedURLKey = QStringLiteral("SkeldrinFeedURL");

  // What the coordinator reads of the app bundle's Info.plist.
  struct Bundle {
    std::optional<QString> shortVersion;  // CFBundleShortVersionString
    std::optional<QString> version;       // CFBundleVersion
    std::optional<QString> feedURL;       // present when the key holds a text, even empty
  };

  struct Parts {
    std::shared_ptr<DaemonControlling> daemon;
    std::shared_ptr<DaemonRestarting> restarter;
    std::weak_ptr<UpdateHistorySink> history;
    std::shared_ptr<GateClock> clock;
    // Makes the daemon client that resumes the fleet on a thread of its own when the app quits.
    BlockingResume::MakeDaemon quitDaemon;
    // The user's zone, read again for every policy.
    std::function<QTimeZone()> zone = [] { return QTimeZone::systemTimeZone(); };
    // The app's start-up work (moving an older service) that finishing an update waits for.
    std::optional<QFuture<void>> launchPreparation;
  };

  // Starts the updater when the bundle names a feed, mirrors it, and finishes an update that
  // the previous run let install.
  UpdateCoordinator(Parts parts, Preferences& defaults, Bundle bundle,
                    std::unique_ptr<Updating> updater, QObject* parent = nullptr);
  ~UpdateCoordinator() override;

  // Observable state.
  // Whether this build updates itself: its bundle names a feed. A build without one leaves its
  // updates to wherever it was installed from.
  bool updatesAvailable() const { return updatesAvailable_; }
  bool canCheckForUpdates() const { return canCheckForUpdates_; }
  const std::optional<QDateTime>& lastCheck() const { return lastCheck_; }
  const std::optional<QString>& pendingVersion() const { return pendingVersion_; }
  const std::optional<ReleaseNotes>& pendingNotes() const { return pendingNotes_; }
  const std::optional<ReleaseNotes>& latestAppcastNotes() const { return latestAppcastNotes_; }
  const std::optional<QString>& latestAppcastVersion() const { return latestAppcastVersion_; }
  const std::optional<QString>& gateStatus() const { return gateStatus_; }
  const std::optional<QString>& lastError() const { return lastError_; }
  // The updater's answer to a check the user started that found nothing ("You're up to date.");
  // none again once a check starts, an update is found or a check fails.
  const std::optional<QString>& checkAnswer() const { return checkAnswer_; }
  bool automaticallyChecksForUpdates() const { return automaticallyChecks_; }
  void setAutomaticallyChecksForUpdates(bool on);
  bool automaticallyDownloadsUpdates() const { return automaticallyDownloads_; }
  void setAutomaticallyDownloadsUpdates(bool on);
  const UpdatePreferences& preferences() const { return preferences_; }
  void setPreferences(const UpdatePreferences& preferences);

  const QString& currentVersion() const { return currentVersion_; }
  const QString& currentBuild() const { return currentBuild_; }
  bool resumeFlagSet() const { return resumeFlag_->isSet(); }
  bool isGating() const { return activeGate_.has_value(); }
  bool isFinishing() const { return resumeRunning_; }
  // A restart of the service the user asked for, held while jobs run: the same daemon, restarter
  // and clock as an update's.
  IdleRestart* serviceRestart() const { return serviceRestart_; }

  // A check the user asked for.
  void checkForUpdates();
  // With automatic checks on: the last check (now when none) plus the check interval.
  std::optional<QDateTime> nextScheduledCheck() const;
  // A fresh gate under the current policy; the persisted resume flag unless flag is given.
  std::shared_ptr<InstallGate> makeGate(std::shared_ptr<ResumeFlagStore> flag = nullptr) const;

  // Completes an update after the relaunch; at every launch, and again at a deferred retry.
  void finishPendingUpdate();
  // The updates page's "Resume Fleet": gives the fleet back without restarting the daemon.
  void resumeFleetNow();
  // The app is quitting: a running gate or resume is stopped and the fleet given back at once
  // if it was active before the update drained it (at most 3 s).
  void applicationWillTerminate();

  // UpdaterDelegate.
  bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> install) override;
  bool willInstallOnQuit(const UpdateItem& item, std::function<void()> install) override;
  void didFinishLoading(const UpdateFeed& feed) override;
  void didFindUpdate(const UpdateItem& item) override;
  void didNotFindUpdate() override;
  void didFailDownload(const UpdateItem& item, const UpdaterError& error) override;
  void didAbort(const UpdaterError& error) override;

  // Holds the installation of item: true when the coordinator will call install itself.
  bool gateInstall(const UpdateItem& item, std::function<void()> install);

 Q_SIGNALS:
  void changed();
  void resumeFinished();

 private:
  QCoro::Task<> runGateTask(QString version, std::function<void()> install, QUuid identity,
                            Cancellation cancel);
  QCoro::Task<> runGate(QString version, std::function<void()> install, Cancellation cancel);
  QCoro::Task<> runResume(std::shared_ptr<PostUpdateResumer> resumer);
  QCoro::Task<> retryFinish(QDateTime at, Cancellation cancel);
  QCoro::Task<> resumeByHand(std::shared_ptr<InstallGate> gate);
  QCoro::Task<> resumeAfterFailedInstall(std::shared_ptr<InstallGate> gate);
  void handlePostUpdate(const ResumeResult& result);
  void didFail(const UpdaterError& error, const std::optional<UpdateItem>& item);
  void endGate(const QUuid& identity);
  void record(const QString& version, const UpdateOutcome& outcome);
  QDateTime retryAt(const DeferReason& reason) const;
  GatePolicy policy() const;
  template <typename T>
  void assign(T& field, T value);

  Parts parts_;
  Preferences& defaults_;
  std::shared_ptr<UserDefaultsResumeFlag> resumeFlag_;
  std::shared_ptr<UserDefaultsGateTimeout> timeouts_;
  std::unique_ptr<Updating> updater_;

  bool updatesAvailable_ = false;
  bool canCheckForUpdates_ = false;
  std::optional<QDateTime> lastCheck_;
  std::optional<QString> pendingVersion_;
  std::optional<ReleaseNotes> pendingNotes_;
  std::optional<ReleaseNotes> latestAppcastNotes_;
  std::optional<QString> latestAppcastVersion_;
  std::optional<QString> gateStatus_;
  std::optional<QString> lastError_;
  std::optional<QString> checkAnswer_;
  bool automaticallyChecks_ = true;
  bool automaticallyDownloads_ = true;
  UpdatePreferences preferences_;

  QString currentVersion_;
  QString currentBuild_;
  Cancellation gateCancel_;
  std::optional<QUuid> activeGate_;
  std::optional<QString> clearedVersion_;
  QSet<QString> deferredRecorded_;
  bool userInitiatedCheck_ = false;

  bool resumeRunning_ = false;
  Cancellation resumeCancel_;
  // The flag of the gate that drains an old daemon before its restart: set while that fleet
  // must be given back.
  std::shared_ptr<EphemeralResumeFlag> restartDrainFlag_;
  IdleRestart* serviceRestart_ = nullptr;
  // Ends every wait of this object's tasks when it goes away.
  Cancellation lifetime_ = std::make_shared<CancelToken>();
};

}  // namespace skeldrin::app
