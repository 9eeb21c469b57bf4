#pragma once

// The app's own updater: reads a JSON feed, finds the newest release above the running one,
// downloads its archive to the cache, checks the archive's Ed25519 signature before anything is
// unpacked, unpacks it beside the installed app, and swaps the app folder by rename when the
// delegate lets it install; the new app is started once this one has quit. An update the delegate
// holds is never installed behind its back, also not at quit. A build without a signing key
// reads the feed but installs nothing.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <expected>
#include <functional>
#include <optional>

#include "SkeldrinCore/status/transport.h"
#include "SkeldrinCore/updates/item.h"
#include "SkeldrinCore/updates/updating.h"

namespace skeldrin::app {

class Preferences;

// Dotted numbers compared one by one (a missing part counts as 0; a part that is not a number
// compares as text), then the builds the same way. Negative, zero or positive.
int compareVersions(const QString& version, const QString& build, const QString& otherVersion,
                    const QString& otherBuild);

// The feed's JSON: {"items": [{"version", "build", "url", "length", "signature", "notes",
// "notesFormat", "releaseNotesLink", "fullReleaseNotesLink"}]}, newest first. Items without a
// version are left out; an unreadable document is an error text.
[[nodiscard]] std::expected<UpdateFeed, QString> parseFeed(const QByteArray& json,
                                                           const QUrl& base);

class Updater : public Updating {
  Q_OBJECT
 public:
  static constexpr double defaultCheckInterval = 86400;

  struct Options {
    QUrl feedURL;
    QString appPath;  // the installed Skeldrin.app folder
    QString currentVersion;
    QString currentBuild;
    QList<QByteArray> publicKeys;  // raw 32 bytes each; an update signed by any of them installs;
                                   // none: nothing is installed
    QString cacheFolder;           // where archives are downloaded
    double checkInterval = defaultCheckInterval;
    // Starts the installed app's program once this process is gone; by default a new process
    // of the program inside appPath.
    std::function<bool(const QString& program)> relaunch;
    // Asks the app to quit after an install that relaunches.
    std::function<void()> quit;
    Session session;
  };

  Updater(Options options, Preferences& defaults, QObject* parent = nullptr);
  ~Updater() override;

  void start() override;
  void setDelegate(UpdaterDelegate* delegate) override { delegate_ = delegate; }
  bool automaticallyChecksForUpdates() const override;
  void setAutomaticallyChecksForUpdates(bool on) override;
  bool automaticallyDownloadsUpdates() const override;
  void setAutomaticallyDownloadsUpdates(bool on) override;
  std::optional<QDateTime> lastUpdateCheckDate() const override;
  bool canCheckForUpdates() const override;
  double updateCheckInterval() const override { return options_.checkInterval; }
  void checkForUpdates() override;

  // The program inside an app folder.
  static QString programPath(const QString& appPath);

  // The app quits (connected to aboutToQuit): starts the new app after an install that
  // relaunches, else installs a downloaded update that nobody holds, without relaunching. A held
  // update is dropped.
  void installOnQuit();

  // Runs one check and, when an update is found and may be downloaded, the download and unpack;
  // done when the delegate has been asked about the relaunch. For tests and scheduled checks.
  QCoro::Task<> runCheck(bool userInitiated);

 private:
  struct Staged {
    UpdateItem item;
    QString folder;  // the unpacked update beside the install, holding Skeldrin.app
    bool held = false;
    bool installed = false;
  };

  struct FetchError {
    QString text;
  };
  struct Fetched {
    QByteArray body;
  };
  [[nodiscard]] QCoro::Task<std::expected<Fetched, FetchError>> fetch(QUrl url, qint64 maxBytes);
  QCoro::Task<std::optional<UpdaterError>> downloadAndUnpack(UpdateItem item);
  // Why the unpacked app may not replace this one: its Info.plist names another version than
  // the feed's item, or one that is not newer than the running app.
  std::optional<QString> refuseVersion(const QString& newApp, const UpdateItem& item) const;
  std::optional<UpdaterError> install(bool relaunch);
  void schedule();
  void setChecking(bool on);
  void fail(const std::optional<UpdateItem>& item, int code, const QString& text);

  Options options_;
  Preferences& defaults_;
  UpdaterDelegate* delegate_ = nullptr;
  bool started_ = false;
  bool checking_ = false;
  bool relaunchPending_ = false;
  QTimer timer_;
  std::optional<Staged> staged_;
  // Unpacks off the GUI thread. Last, so it is joined before anything above goes.
  QThreadPool pool_;
};

}  // namespace skeldrin::app
