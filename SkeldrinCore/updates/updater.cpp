/*
 * Finds, fetches, checks and installs one update at a time. runCheck drives it as a coroutine:
 * fetch loads the feed, parseFeed turns it into items, compareVersions picks the highest above the
 * running version, and downloadAndUnpack leaves the result in staged_. The delegate then decides
 * whether install swaps the folders at once or the update waits for installOnQuit. checking_ spans
 * the whole run, so two checks cannot overlap, and schedule arms the timer for the next one after
 * it.
 */
#include "SkeldrinCore/updates/updater.h"

#include <fcntl.h>
#include <stdio.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>
#include <cstdlib>

#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/process/json.h"
#include "SkeldrinCore/process/pool.h"
#include "SkeldrinCore/service/signature.h"
#include "internal/runner/extract.h"

namespace skeldrin::app {

namespace {

// 4 MiB, or 4194304 bytes. fetch also uses this value to tell a feed from an archive when it picks
// the deadline.
constexpr qint64 kMaxFeedBytes = 4 << 20;
// 1 GiB. The archive is held in memory as a whole until it is verified and written, so this bounds
// that memory as well.
constexpr qint64 kMaxArchiveBytes = qint64{1} << 30;
constexpr std::chrono::seconds kFeedDeadline{30};
constexpr std::chrono::minutes kArchiveDeadline{30};

// Codes of failures other than the two the coordinator ignores.
constexpr int kFeedFailed = 2001;
constexpr int kDownloadFailed = 2002;
// Also given when the build has no key at all, before anything is downloaded.
constexpr int kSignatureFailed = 3001;
constexpr int kUnpackFailed = 3002;
constexpr int kWrongVersion = 3003;
constexpr int kInstallFailed = 4001;

// Two whole numbers compare by value, so "10" is above "9"; if either part is not a number, or
// does not fit 64 bits, both compare as text. "0-beta" against "0" is therefore a text comparison,
// and the longer one comes later. The numbers are compared and not subtracted because they are
// unsigned.
int comparePart(const QString& a, const QString& b) {
  bool okA = false, okB = false;
  const qulonglong x = a.toULongLong(&okA), y = b.toULongLong(&okB);
  if (okA && okB) return x < y ? -1 : (x > y ? 1 : 0);
  return QString::compare(a, b);
}

// The first differing part decides. "1.2" against "1.2.0" runs three rounds, the last one
// comparing a filled-in "0" with "0", and ends equal.
int compareDotted(const QString& a, const QString& b) {
  const QStringList pa = a.split(u'.'), pb = b.split(u'.');
  for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const QString x = i < pa.size() ? pa[i] : QStringLiteral("0");
    const QString y = i < pb.size() ? pb[i] : QStringLiteral("0");
    // Splitting an empty string gives one empty part, so an empty version or build equals "0".
    if (int c = comparePart(x.isEmpty() ? QStringLiteral("0") : x,
                            y.isEmpty() ? QStringLiteral("0") : y))
      return c;
  }
  return 0;
}

// Lets the feed write a value as text or as a number: 12 reads as "12". A number that is not whole
// reads as "0", because toInteger falls back to zero, so a dotted version has to be a JSON string.
std::optional<QString> text(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toInteger());
  return std::nullopt;
}

// A relative address resolves against the feed's own. Empty text counts as absent, since resolving
// it would yield the feed's address itself.
std::optional<QUrl> link(const QJsonObject& o, const char* key, const QUrl& base) {
  auto t = text(o, key);
  if (!t || t->isEmpty()) return std::nullopt;
  return base.resolved(QUrl(*t));
}

// Swaps two paths in one step.
bool exchange(const QString& a, const QString& b, QString* why) {
  const QByteArray x = QFile::encodeName(a), y = QFile::encodeName(b);
  // RENAME_EXCHANGE needs both paths to exist on one filesystem, which is why updates are unpacked
  // beside the installed app. There is no moment in which the install path is empty.
  if (::renameat2(AT_FDCWD, x.constData(), AT_FDCWD, y.constData(), RENAME_EXCHANGE) == 0)
    return true;
  *why = QString::fromLocal8Bit(strerror(errno));
  return false;
}

}  // namespace

// The build matters only when the versions are equal: 2.0 (5) is below 2.0 (12), but 0.9 (99) is
// below 1.0 (1).
int compareVersions(const QString& version, const QString& build, const QString& otherVersion,
                    const QString& otherBuild) {
  if (int c = compareDotted(version, otherVersion)) return c;
  return compareDotted(build, otherBuild);
}

std::expected<UpdateFeed, QString> parseFeed(const QByteArray& json, const QUrl& base) {
  const auto read = readJSONDocument(json, {.maxBytes = base::JSONBytes(kMaxFeedBytes)});
  if (!read) return std::unexpected(read.error());
  const QJsonDocument& doc = *read;
  if (!doc.isObject() || !doc.object().value(u"items"_qs).isArray())
    return std::unexpected(u"the feed has no list of items"_qs);
  UpdateFeed feed;
  for (const QJsonValue& v : doc.object().value(u"items"_qs).toArray()) {
    // An entry that is not an object becomes an empty one here, and the version test below then
    // skips it.
    const QJsonObject o = v.toObject();
    auto version = text(o, "version");
    if (!version || version->isEmpty()) continue;
    UpdateItem item;
    item.displayVersion = *version;
    item.build = text(o, "build").value_or(QString());
    // A missing address does not drop the item: it stays in the list with an invalid URL, which
    // downloadAndUnpack refuses.
    item.archiveURL = link(o, "url", base).value_or(QUrl());
    // Zero when absent, which downloadAndUnpack takes as "no length stated".
    item.length = o.value(u"length"_qs).toInteger();
    item.signature = QByteArray::fromBase64(text(o, "signature").value_or(QString()).toLatin1());
    item.description = text(o, "notes");
    item.descriptionFormat = text(o, "notesFormat");
    item.releaseNotesLink = link(o, "releaseNotesLink", base);
    item.fullReleaseNotesLink = link(o, "fullReleaseNotesLink", base);
    feed.items.push_back(std::move(item));
  }
  return feed;
}

// Fills in a session and a relaunch function if the caller gave none; quit may stay empty, as
// install tests it before the call. defaults is kept by reference and must outlive the updater.
Updater::Updater(Options options, Preferences& defaults, QObject* parent)
    : Updating(parent), options_(std::move(options)), defaults_(defaults) {
  if (!options_.session) options_.session = makeEphemeralSession();
  if (!options_.relaunch) {
    options_.relaunch = [](const QString& program) { return QProcess::startDetached(program, {}); };
  }
  pool_.setMaxThreadCount(1);
  // Single shot, because the wait is worked out afresh by schedule after each check.
  timer_.setSingleShot(true);
  // The task is not awaited: the coroutine runs on by itself and guards against the updater's
  // destruction with a QPointer.
  connect(&timer_, &QTimer::timeout, this, [this] { runCheck(false); });
  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { installOnQuit(); });
}

Updater::~Updater() {
  pool_.waitForDone();
}

QString Updater::programPath(const QString& appPath) {
  return QDir(appPath).filePath(u"Contents/MacOS/Skeldrin"_qs);
}

// Until this is called, canCheckForUpdates is false and schedule arms nothing, though runCheck
// itself does not test started_.
void Updater::start() {
  started_ = true;
  Q_EMIT canCheckForUpdatesChanged();
  schedule();
}

bool Updater::automaticallyChecksForUpdates() const {
  return defaults_.value(pref::updateAutomaticChecks);
}

// Rescheduling makes the change take effect at once: switching off stops a timer already armed,
// switching on arms one.
void Updater::setAutomaticallyChecksForUpdates(bool on) {
  defaults_.set(pref::updateAutomaticChecks, on);
  schedule();
}

bool Updater::automaticallyDownloadsUpdates() const {
  return defaults_.value(pref::updateAutomaticDownloads);
}

// Needs no rescheduling, since runCheck reads the setting only after it has found an update.
void Updater::setAutomaticallyDownloadsUpdates(bool on) {
  defaults_.set(pref::updateAutomaticDownloads, on);
}

std::optional<QDateTime> Updater::lastUpdateCheckDate() const {
  return defaults_.find(pref::updateLastCheck);
}

bool Updater::canCheckForUpdates() const {
  return started_ && !checking_;
}

void Updater::checkForUpdates() {
  if (!canCheckForUpdates()) return;
  runCheck(true);
}

// Counts the wait from the last recorded check: with an interval of 86400 seconds and a check 20
// hours ago, the timer fires in 4 hours. With no recorded check the wait is zero, so the check
// runs from the event loop and not inside this call.
void Updater::schedule() {
  timer_.stop();
  if (!started_ || !automaticallyChecksForUpdates()) return;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const auto last = lastUpdateCheckDate();
  const QDateTime next =
      last ? last->addMSecs(static_cast<qint64>(options_.checkInterval * 1000)) : now;
  // An overdue check gives a negative distance, raised to zero; the upper bound keeps the wait
  // within int milliseconds, about 24.8 days.
  timer_.start(std::chrono::milliseconds(std::clamp<qint64>(now.msecsTo(next), 0, INT_MAX)));
}

void Updater::setChecking(bool on) {
  checking_ = on;
  Q_EMIT canCheckForUpdatesChanged();
}

// An error tied to an item goes to didFailDownload, one without an item to didAbort. Without a
// delegate it is dropped silently.
void Updater::fail(const std::optional<UpdateItem>& item, int code, const QString& message) {
  if (!delegate_) return;
  const UpdaterError error{UpdaterError::domain, code, message};
  if (item)
    delegate_->didFailDownload(*item, error);
  else
    delegate_->didAbort(error);
}

QCoro::Task<std::expected<Updater::Fetched, Updater::FetchError>> Updater::fetch(QUrl url,
                                                                                 qint64 maxBytes) {
  // A cap of exactly kMaxFeedBytes gets the 30-second deadline; a larger cap means an archive and
  // gets 30 minutes.
  const auto deadline =
      maxBytes > kMaxFeedBytes
          ? std::chrono::duration_cast<std::chrono::milliseconds>(kArchiveDeadline)
          : std::chrono::duration_cast<std::chrono::milliseconds>(kFeedDeadline);
  // The signature covers the archive, not the feed that names it: both come over https.
  if (!isSecureWebURL(url))
    co_return std::unexpected(FetchError{u"the address is not https: "_qs + url.toString()});
  HTTPRequest request{url, "GET", {}, deadline};
  request.maxBodyBytes = maxBytes;
  auto answer = co_await perform(options_.session, request);
  if (!answer) co_return std::unexpected(FetchError{answer.error().localizedDescription});
  // Only 200 counts as success; another status, even from the 2xx range, becomes the error text.
  if (answer->status != 200) {
    co_return std::unexpected(FetchError{
        QStringLiteral("HTTP %1 %2").arg(answer->status).arg(httpReasonPhrase(answer->status))});
  }
  co_return Fetched{answer->body};
}

QCoro::Task<> Updater::runCheck(bool userInitiated) {
  // A call during a running check ends here without telling the delegate.
  if (checking_) co_return;
  // The updater may be destroyed while the coroutine is suspended. self then turns null, and it is
  // tested after the awaits below before members are touched again.
  QPointer<Updater> self(this);
  setChecking(true);
  auto body = co_await fetch(options_.feedURL, kMaxFeedBytes);
  if (!self) co_return;
  // Fetch and parse errors are folded into one text, so a single branch reports both.
  std::expected<UpdateFeed, QString> feed =
      body ? parseFeed(body->body, options_.feedURL) : std::unexpected(body.error().text);
  if (!feed) {
    fail(std::nullopt, kFeedFailed, u"Could not read the update feed: "_qs + feed.error());
    setChecking(false);
    schedule();
    co_return;
  }
  // schedule counts the next wait from this time, so it is stored before the call at the end.
  defaults_.set(pref::updateLastCheck, QDateTime::currentDateTimeUtc());
  Q_EMIT lastUpdateCheckDateChanged();
  if (delegate_) delegate_->didFinishLoading(*feed);

  // Points into feed->items, which stays unchanged for the rest of the coroutine. The search does
  // not rely on the feed's order, and of two equal items the earlier one wins.
  const UpdateItem* best = nullptr;
  for (const auto& item : feed->items) {
    const bool newer = compareVersions(item.displayVersion, item.build, options_.currentVersion,
                                       options_.currentBuild) > 0;
    if (newer && (!best || compareVersions(item.displayVersion, item.build, best->displayVersion,
                                           best->build) > 0))
      best = &item;
  }
  if (!best) {
    if (delegate_) delegate_->didNotFindUpdate();
    // A scheduled check that finds nothing stops at didNotFindUpdate; one the user asked for also
    // gets an answer through didAbort.
    if (userInitiated) fail(std::nullopt, UpdaterError::noUpdateCode, u"You're up to date."_qs);
  } else {
    const UpdateItem item = *best;
    if (delegate_) delegate_->didFindUpdate(item);
    // A check the user asked for downloads even with automatic downloads off; a scheduled one then
    // ends after didFindUpdate.
    if (userInitiated || automaticallyDownloadsUpdates()) {
      auto failure = co_await downloadAndUnpack(item);
      // downloadAndUnpack also returns no error when the updater went away during the fetch, so
      // this test comes before failure is read as success.
      if (!self) co_return;
      if (failure) {
        if (delegate_) delegate_->didFailDownload(item, *failure);
      } else {
        // The delegate may keep this and call it much later: self covers a destroyed updater, and
        // install ignores the call if nothing is staged or it is already installed.
        auto installNow = [self] {
          if (self) self->install(true);
        };
        const bool held = delegate_ && delegate_->shouldPostponeRelaunch(item, installNow);
        // The delegate may have called installNow before it returned, so staged_ is looked at
        // again to avoid a second install.
        if (staged_ && !staged_->installed) {
          staged_->held = held;
          if (!held) install(true);
        }
      }
    }
  }
  setChecking(false);
  schedule();
}

QCoro::Task<std::optional<UpdaterError>> Updater::downloadAndUnpack(UpdateItem item) {
  auto error = [&](int code, const QString& message) {
    return std::optional<UpdaterError>(UpdaterError{UpdaterError::domain, code, message});
  };
  // Besides saving the download, this keeps the key loop below from running over an empty list,
  // which would leave invalid unset and so read as a valid signature.
  if (options_.publicKeys.isEmpty()) {
    co_return error(kSignatureFailed,
                    u"This build has no update signing key, so it installs no updates."_qs);
  }
  if (!item.archiveURL.isValid())
    co_return error(kDownloadFailed, u"The update has no archive address."_qs);
  QPointer<Updater> self(this);
  auto fetched = co_await fetch(item.archiveURL, kMaxArchiveBytes);
  if (!self) co_return std::nullopt;
  if (!fetched) {
    co_return error(kDownloadFailed, u"Could not download the update: "_qs + fetched.error().text);
  }
  const QByteArray* bytes = &fetched->body;
  // Stops on a length mismatch before the signature is computed; a length of zero or less skips
  // the test.
  if (item.length > 0 && bytes->size() != item.length) {
    co_return error(kDownloadFailed, QStringLiteral("The update's archive has %1 bytes, not %2.")
                                         .arg(bytes->size())
                                         .arg(item.length));
  }

  QDir().mkpath(options_.cacheFolder);
  // The version comes from the feed and becomes part of a file name, so slashes are replaced:
  // "2/0" gives Skeldrin-2_0.tar.gz.
  const QString archive = QDir(options_.cacheFolder)
                              .filePath(QStringLiteral("Skeldrin-%1.tar.gz")
                                            .arg(QString(item.displayVersion).replace(u'/', u'_')));
  QSaveFile file(archive);
  if (!file.open(QIODevice::WriteOnly) || file.write(*bytes) != bytes->size() || !file.commit())
    co_return error(kDownloadFailed, u"Could not keep the update: "_qs + file.errorString());

  // Nothing is unpacked before the signature holds.
  std::optional<DaemonSignatureError> invalid;
  // One matching key is enough. With {other, signer}, the first round sets invalid and the second
  // clears it; if none matches, the first key's error is the one reported.
  for (const QByteArray& key : options_.publicKeys) {
    auto valid = DaemonCodeSignature::verifyBytes(*bytes, item.signature, key);
    if (valid) {
      invalid.reset();
      break;
    }
    if (!invalid) invalid = valid.error();
  }
  if (invalid) {
    QFile::remove(archive);
    co_return error(kSignatureFailed,
                    u"The update's signature is not valid ("_qs + invalid->message + u")."_qs);
  }

  const QFileInfo app(options_.appPath);
  // mkdtemp overwrites the six X in this buffer with the name it created. The folder lies in the
  // app's parent so that the exchange in install stays on one filesystem.
  QByteArray pattern = QFile::encodeName(app.dir().filePath(u".Skeldrin.app.update-XXXXXX"_qs));
  if (!::mkdtemp(pattern.data()))
    co_return error(kUnpackFailed,
                    u"Could not unpack the update: "_qs + QString::fromLocal8Bit(strerror(errno)));
  const QString folder = QFile::decodeName(pattern);
  // Made apart from the co_await (GCC 12: process/pool.h).
  QFuture<base::Status> unpacking = runOnPool(
      pool_, [from = QFile::encodeName(archive).toStdString(), into = pattern.toStdString()] {
        return runner::detail::extractTarGz(from, into);
      });
  const base::Status unpacked = co_await unpacking;
  const QString newApp = QDir(folder).filePath(u"Skeldrin.app"_qs);
  QString why;
  if (!unpacked)
    why = QString::fromStdString(unpacked.error().Text());
  else if (!QFileInfo(programPath(newApp)).isExecutable())
    why = u"the archive holds no Skeldrin.app with its program"_qs;
  if (!why.isEmpty()) {
    QDir(folder).removeRecursively();
    co_return error(kUnpackFailed, u"Could not unpack the update: "_qs + why);
  }
  // The feed is not signed: the version that counts is the one the signed app names itself.
  if (auto refused = refuseVersion(newApp, item)) {
    QDir(folder).removeRecursively();
    co_return error(kWrongVersion, *refused);
  }
  // An earlier update that was staged but not installed, such as a held one, gives way to the new
  // one; an installed one had its folder removed by install.
  if (staged_ && !staged_->installed) QDir(staged_->folder).removeRecursively();
  staged_ = Staged{.item = item, .folder = folder};
  co_return std::nullopt;
}

// Three tests in order: the app names a version, it agrees with the feed's item, and it is above
// the running one. No value means the app may be used.
std::optional<QString> Updater::refuseVersion(const QString& newApp, const UpdateItem& item) const {
  const MainBundle bundle = MainBundle::enclosing(programPath(newApp));
  const QString version = bundle.value(u"CFBundleShortVersionString"_qs).value_or(QString());
  const QString build = bundle.value(u"CFBundleVersion"_qs).value_or(QString());
  if (version.isEmpty()) return u"The update's app does not name its version in its Info.plist."_qs;
  // Version and build are compared apart, each with empty builds, so 2.0 (19) fails against 2.0
  // (20). A build the feed leaves out is not compared. The comparison is by number, so "2.0.0"
  // still matches "2.0".
  if (compareVersions(version, QString(), item.displayVersion, QString()) != 0 ||
      (!item.build.isEmpty() && compareVersions(build, QString(), item.build, QString()) != 0)) {
    return QStringLiteral("The update's app is version %1 (%2), not %3 (%4) as the feed says.")
        .arg(version, build, item.displayVersion, item.build);
  }
  if (compareVersions(version, build, options_.currentVersion, options_.currentBuild) <= 0) {
    return QStringLiteral("The update's app, version %1 (%2), is not newer than this one, %3 (%4).")
        .arg(version, build, options_.currentVersion, options_.currentBuild);
  }
  return std::nullopt;
}

// No value means either success or nothing left to install, so a repeated call is harmless.
std::optional<UpdaterError> Updater::install(bool relaunch) {
  if (!staged_ || staged_->installed) return std::nullopt;
  const QString newApp = QDir(staged_->folder).filePath(u"Skeldrin.app"_qs);
  QString why;
  // On failure staged_ stays as it was, so a later call can try the same update again.
  if (!exchange(newApp, options_.appPath, &why)) {
    const UpdaterError error{UpdaterError::domain, kInstallFailed,
                             u"Could not install the update: "_qs + why};
    fail(std::nullopt, error.code, error.localizedDescription);
    return error;
  }
  staged_->installed = true;
  // The old app now lies in the staging folder.
  QDir(staged_->folder).removeRecursively();
  if (relaunch) {
    // Set before quit is called, since quitting may lead to installOnQuit, which reads it. The new
    // program is started there and not here.
    relaunchPending_ = true;
    if (options_.quit) options_.quit();
  }
  return std::nullopt;
}

// Has three outcomes: start the app that was already swapped in, drop a held update, or install a
// waiting one.
void Updater::installOnQuit() {
  if (relaunchPending_) {
    // Cleared first so that a second call does not start the program twice.
    relaunchPending_ = false;
    options_.relaunch(programPath(options_.appPath));
    return;
  }
  if (!staged_ || staged_->installed) return;
  if (staged_->held) {
    // Held by the delegate: never installed behind its back; the download is dropped.
    QDir(staged_->folder).removeRecursively();
    staged_.reset();
    return;
  }
  const UpdateItem item = staged_->item;
  // The callback passed here does nothing, so a delegate that answers true leaves the update
  // uninstalled at this quit. Without a delegate it installs.
  const bool heldNow = delegate_ && delegate_->willInstallOnQuit(item, [] {});
  if (!heldNow) install(false);
}

}  // namespace skeldrin::app
