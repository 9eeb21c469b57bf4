/*
 * Condenses a fleet model and a service setup model into one Look value that the settings tab's
 * properties read. Followed model signals lead to follow(), which rebuilds the Look, compares it
 * with the stored one and announces a difference through changed(). The open error, the address
 * error and the served port live outside the Look, so their setters emit changed() themselves.
 * Button actions go the other way, through small detached coroutines that hold QPointers because
 * either object may die while they are suspended. The approval wait runs only between appear() and
 * disappear(), and a stop source shared with its coroutine ends it.
 */
#include "Skeldrin/settings/fleetsettingstab.h"

#include <qcoro/qcorotask.h>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>

#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/phonedashboard.h"
#include "SkeldrinCore/updates/idlerestart.h"

namespace skeldrin::app {
namespace {

// Each started by a button or by the tab and not awaited: the tab or the model may go first.
QCoro::Task<> refreshLoaded(QPointer<ServiceSetupModel> service) {
  // The QPointer is a by-value parameter, so it lives in the coroutine frame; a plain reference
  // could dangle once the caller returns. A null service makes this a no-op, which lets callers
  // pass service_.get() unchecked.
  if (service) co_await service->refreshLoaded();
}
QCoro::Task<> installService(QPointer<ServiceSetupModel> service) {
  if (service) co_await service->install();
}
QCoro::Task<> uninstallService(QPointer<ServiceSetupModel> service) {
  if (service) co_await service->uninstall();
}
QCoro::Task<> openLoginItemsOf(QPointer<ServiceSetupModel> service) {
  if (service) co_await service->agent().openLoginItems();
}

}  // namespace

struct ApprovalWait {
  // The stop source is taken by value: copies share one stop state, so a stop requested through
  // the tab's copy is seen here even after the tab has dropped its own.
  static QCoro::Task<> run(QPointer<FleetSettingsTabModel> tab, QPointer<ServiceSetupModel> service,
                           std::stop_source stop) {
    if (service) co_await service->waitForApproval(stop.get_token());
    // A stopped wait was replaced or dropped by the tab already.
    if (tab && !stop.stop_requested()) tab->approvalWait_.reset();
  }
};

// Signals of all three followed models end in follow(). The call in the body fills the Look before
// a model is set, so the tab starts with the "no background service" problem rather than an empty
// one. The served port is that of a default DaemonConfig until appear() has the file read.
FleetSettingsTabModel::FleetSettingsTabModel(QObject* parent)
    : QObject(parent),
      fleet_(this, [this] { follow(); },
             {Followed<FleetModel>::signal(&FleetModel::snapshotChanged),
              Followed<FleetModel>::signal(&FleetModel::isStaleChanged),
              Followed<FleetModel>::signal(&FleetModel::baseURLChanged)}),
      service_(this, [this] { follow(); },
               {Followed<ServiceSetupModel>::signal(&ServiceSetupModel::changed)}),
      restart_(this, [this] { follow(); }, {Followed<IdleRestart>::signal(&IdleRestart::changed)}),
      open_([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      servedPort_(DaemonConfig().servedPort()) {
  follow();
}

FleetSettingsTabModel::~FleetSettingsTabModel() {
  stopApprovalWait();
}

QString FleetSettingsTabModel::statusText(BackgroundServiceStatus status) {
  return title(status);
}

ThemeColor FleetSettingsTabModel::statusTone(BackgroundServiceStatus status) {
  return themeColor(tone(status));
}

// An unknown load state counts as not loaded and gives "Install & Start".
QString FleetSettingsTabModel::installTitle(const std::optional<bool>& isLoaded) {
  return isLoaded.value_or(false) ? tr("Restart") : tr("Install & Start");
}

QString FleetSettingsTabModel::installTitle(const std::optional<bool>& isLoaded,
                                            BackgroundServiceStatus status) {
  using S = BackgroundServiceStatus;
  if (status == S::inactive || status == S::failed || status == S::keepsFailing ||
      status == S::otherDaemon)
    return tr("Start");
  return installTitle(isLoaded);
}

std::optional<QString> FleetSettingsTabModel::stateNotice(
    BackgroundServiceStatus status, const std::optional<ServiceUnitState>& unit,
    const std::optional<ServiceTrouble>& trouble) {
  // Without a trouble to quote, these two states fall through both checks below and give no
  // notice.
  if ((status == BackgroundServiceStatus::keepsFailing ||
       status == BackgroundServiceStatus::otherDaemon) &&
      trouble)
    return trouble->detail.isEmpty() ? trouble->title : trouble->title + u' ' + trouble->detail;
  if (status == BackgroundServiceStatus::inactive)
    return tr("The background service is stopped, so no runner takes jobs. Start runs it again.");
  if (status != BackgroundServiceStatus::failed) return std::nullopt;
  // A missing unit state and an empty failure text are treated alike, so the notice never shows
  // empty parentheses.
  const QString why = unit ? unit->failure() : QString();
  if (why.isEmpty())
    return tr("The background service failed, so no runner takes jobs. Start runs it again.");
  return tr("The background service failed (%1), so no runner takes jobs. Start runs it again "
            "once the cause is mended.")
      .arg(why);
}

std::optional<QString> FleetSettingsTabModel::otherAddresses(const std::vector<QString>& lanURLs,
                                                             const std::optional<QUrl>& here) {
  QStringList parts;
  if (lanURLs.size() >= 2) {
    QStringList rest;
    for (auto it = lanURLs.begin() + 1; it != lanURLs.end(); ++it)
      rest << QString(*it).remove(QStringLiteral("http://"));
    parts << tr("Also %1").arg(rest.join(QStringLiteral(" \u00B7 ")));
  }
  if (here) parts << tr("On this computer: %1").arg(here->toString(QUrl::FullyEncoded));
  if (parts.isEmpty()) return std::nullopt;
  return parts.join(QStringLiteral(" \u00B7 "));
}

QString FleetSettingsTabModel::abbreviatingHome(const QString& path, const QString& home) {
  // An empty or root home would match nearly every absolute path or none sensibly, so the path
  // stays as it is.
  if (home.isEmpty() || home == QLatin1String("/")) return path;
  if (path == home) return QStringLiteral("~");
  // The slash in the prefix keeps sibling folders apart: with home /home/ab, /home/ab/x becomes
  // ~/x while /home/abc/x is unchanged. Cutting at home.size() keeps that slash in the result.
  if (path.startsWith(home + u'/')) return u'~' + path.mid(home.size());
  return path;
}

QString FleetSettingsTabModel::lanFooter() {
  // The daemon advertises itself as skeldrin.local unless its configuration names another host.
  return tr(
      "Read-only, for phones and computers on your network. Turn off skeldrin.local with "
      "\"bonjour\": false in ~/.skeldrin/config.json.");
}

QString FleetSettingsTabModel::watchFooter(const QString& port) {
  return tr("Another computer: http://<name>.local:%1. Recycle and drain there need its admin "
            "token (Advanced).")
      .arg(port);
}

QString FleetSettingsTabModel::unitName() {
  return kDaemonUnit;
}

QCoro::Task<> FleetSettingsTabModel::readServedPort(QPointer<FleetSettingsTabModel> tab) {
  const DaemonConfig config = co_await DaemonConfig::load(DaemonConfig::path());
  // The tab may have gone during the load, so it is checked before its first use after the await.
  if (!tab || tab->servedPort_ == config.servedPort()) co_return;
  tab->servedPort_ = config.servedPort();
  Q_EMIT tab->changed();
}

QString FleetSettingsTabModel::logsPath() {
  return DaemonConfig::logsFolder();
}

QString FleetSettingsTabModel::logsDetail() {
  return abbreviatingHome(logsPath(), QDir::homePath());
}

QString FleetSettingsTabModel::defaultURL() {
  return StatusClient::defaultBaseURL;
}

void FleetSettingsTabModel::setFleet(FleetModel* fleet) {
  if (fleet_.set(fleet)) Q_EMIT sourcesChanged();
}

void FleetSettingsTabModel::setService(ServiceSetupModel* service) {
  if (service_.set(service)) Q_EMIT sourcesChanged();
}

// Reads the models without changing the tab, so follow() can compare the result with the old Look.
// Without a service, the service fields keep their defaults, with status unknown.
FleetSettingsTabModel::Look FleetSettingsTabModel::lookNow() const {
  Look look;
  if (const ServiceSetupModel* service = service_.get()) {
    look.status = service->serviceStatus();
    look.isLoaded = service->isLoaded();
    look.binaryPath =
        abbreviatingHome(service->agent().controller().binaryPath(), QDir::homePath());
    look.isWorking = service->isWorking();
    look.stateNotice = stateNotice(look.status, service->unitState(), service->trouble());
    look.serviceProblem = service->serviceProblem();
    // A setup's result shows in the GitHub card, which ran it; without systemd the card shows
    // the ways out whatever ran last.
    look.showsResult = look.serviceProblem.has_value() ||
                       (service->resultOf() != ServiceSetupModel::ResultOf::setup &&
                        (service->error() || !service->output().value_or(QString()).isEmpty()));
  }
  const FleetModel* fleet = fleet_.get();
  // No fleet is resolved as no status, no error, stale and an empty address, so the same code
  // below supplies the text for that case too.
  const PhoneDashboard phone =
      fleet != nullptr ? PhoneDashboard::resolve(fleet->status(), fleet->lastError(),
                                                 fleet->isStale(), fleet->baseURL())
                       : PhoneDashboard::resolve(std::nullopt, std::nullopt, true, QUrl());
  std::optional<QUrl> here;
  // If the dashboard is neither ready nor unavailable, the address stays empty and so does here.
  if (const auto* ready = phone.ready()) {
    look.lanAddress = ready->url.toString(QUrl::FullyEncoded);
    here = ready->here;
  } else if (const auto* unavailable = phone.unavailable()) {
    look.lanAddress = unavailable->title;
  }
  if (fleet != nullptr) {
    // The other addresses need a status from the daemon; until one exists, even the address for
    // this computer is not listed.
    if (fleet->status()) look.otherAddresses = otherAddresses(fleet->status()->lanURLs, here);
    look.dashboardURL = fleet->baseURL().toString(QUrl::FullyEncoded);
    if (auto none = fleet->dashboardUnreachable()) look.dashboardProblem = none->message;
  } else {
    look.dashboardProblem = tr("No background service to show.");
  }
  return look;
}

void FleetSettingsTabModel::follow() {
  Look next = lookNow();
  // A model signal that alters nothing shown ends here, so bindings are not evaluated again for
  // it.
  if (next == look_) return;
  // showsApproval() reads look_, so the old answer must be taken before the move below replaces
  // it.
  const bool approvalBefore = showsApproval();
  look_ = std::move(next);
  Q_EMIT changed();
  // Only a change of the approval state starts or stops the wait; other changes leave a running
  // one alone.
  if (showsApproval() != approvalBefore) followApproval();
}

void FleetSettingsTabModel::followApproval() {
  if (!shown_ || !showsApproval() || !service_) {
    stopApprovalWait();
    return;
  }
  // Calling this again while a wait runs keeps that one, so two never poll side by side.
  if (approvalWait_) return;
  // Must be set before run() starts: the coroutine runs at once up to its first suspension and, if
  // it finishes there, clears this field itself. Set afterwards, the field would claim a wait that
  // had already ended.
  approvalWait_.emplace();
  ApprovalWait::run(this, service_.get(), *approvalWait_);
}

void FleetSettingsTabModel::stopApprovalWait() {
  // The request has to come before the reset: dropping the source alone would not tell the
  // coroutine, whose copy keeps the stop state alive.
  if (approvalWait_) approvalWait_->request_stop();
  approvalWait_.reset();
}

void FleetSettingsTabModel::setDraft(const QString& draft) {
  if (draft == draft_) return;
  draft_ = draft;
  Q_EMIT draftChanged();
}

void FleetSettingsTabModel::appear() {
  // followApproval() below refuses to wait while this is false.
  shown_ = true;
  // Replaces an edit that was not saved with the address being watched.
  if (fleet_) setDraft(fleet_->baseURL().toString(QUrl::FullyEncoded));
  readServedPort(this);
  refresh();
  followApproval();
}

void FleetSettingsTabModel::disappear() {
  shown_ = false;
  stopApprovalWait();
}

void FleetSettingsTabModel::refresh() {
  refreshLoaded(service_.get());
}

void FleetSettingsTabModel::setRestart(IdleRestart* restart) {
  if (restart_.set(restart)) Q_EMIT sourcesChanged();
}

void FleetSettingsTabModel::install() {
  // With no service set this check passes, since the default Look is idle and has no problem; the
  // null check in the coroutine then makes the call do nothing.
  if (!canChangeService()) return;
  // The service gate asks when the restart would end running jobs.
  installService(service_.get());
}

void FleetSettingsTabModel::uninstall() {
  if (canChangeService()) uninstallService(service_.get());
}

void FleetSettingsTabModel::openLoginItems() {
  openLoginItemsOf(service_.get());
}

void FleetSettingsTabModel::setOpenError(std::optional<QString> text) {
  if (text == openError_) return;
  openError_ = std::move(text);
  Q_EMIT changed();
}

void FleetSettingsTabModel::openLogs() {
  const QString folder = logsPath();
  // Checked first so that a folder not yet created gets its own message instead of a file manager
  // failure.
  if (!QFileInfo::exists(folder)) {
    setOpenError(tr("No logs yet. They appear once the background service has started."));
    return;
  }
  if (!open_ || !open_(QUrl::fromLocalFile(folder))) {
    setOpenError(tr("The file manager could not open %1.").arg(folder));
    return;
  }
  // A success clears the message left by an earlier failed try.
  setOpenError(std::nullopt);
}

void FleetSettingsTabModel::openDashboard() {
  // Opens the address being watched, not the draft in the field.
  if (fleet_ && open_ && canOpenDashboard()) open_(fleet_->baseURL());
}

void FleetSettingsTabModel::save() {
  FleetModel* fleet = fleet_.get();
  if (fleet == nullptr) return;
  const auto saved = fleet->setBaseURL(draft_);
  std::optional<QString> error;
  // A successful save leaves error empty, which clears an earlier failure below. On failure the
  // draft is kept, so the text can be corrected.
  if (!saved) error = saved.error().description();
  if (error == urlError_) return;
  urlError_ = std::move(error);
  Q_EMIT changed();
}

void FleetSettingsTabModel::resetToDefault() {
  // Has to precede save(), which takes its address from the draft.
  setDraft(defaultURL());
  save();
}

}  // namespace skeldrin::app
