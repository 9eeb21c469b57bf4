/*
 * Keeps the state of the last onboarding step in line with three sources it follows: the app's
 * services, the GitHub connection and the service setup. Their changes lead to update(), which
 * rebuilds the repository rows, emits changed() and starts a check of which daemon answers. The
 * status line, runs-on line and offer are not stored but worked out when read, so changed() is
 * what makes QML read them again. The verdict on the daemon arrives later from a coroutine and is
 * kept in otherDaemon_.
 */
#include "Skeldrin/onboarding/donestepmodel.h"

#include <QDesktopServices>

#include "Skeldrin/shell/setupmonitor.h"
#include "Skeldrin/ui/kit.h"
#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/service/pitch.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

namespace {

// Each part is replaced only when empty, so a caller can supply one and keep the defaults for the
// others. Later code calls all three without checking them.
DoneStepModel::Parts withDefaults(DoneStepModel::Parts parts) {
  if (!parts.copyText) parts.copyText = [](const QString& text) { return Kit::copyText(text); };
  if (!parts.openURL) parts.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  if (!parts.loadWorkflow) {
    parts.loadWorkflow = [] {
      return SampleWorkflow::read(MainBundle::current().path.value_or(QString()));
    };
  }
  return parts;
}

}  // namespace

DoneStepModel::DoneStepModel(QObject* parent) : DoneStepModel(Parts{}, parent) {}

DoneStepModel::DoneStepModel(Parts parts, QObject* parent)
    : QObject(parent),
      parts_(withDefaults(std::move(parts))),
      services_(
          this,
          [this] {
            Q_EMIT sourcesChanged();
            update();
          },
          {[](AppServices& services, QObject* owner,
              const Followed<AppServices>::Changed& changed) {
             // Without a fleet there is nothing to connect to, and the empty connection stands for
             // that. status() then gives no value and the line reads "Starting runners…".
             if (services.fleet() == nullptr) return QMetaObject::Connection();
             return QObject::connect(services.fleet(), &FleetModel::statusChanged, owner, changed);
           },
           // The configured labels, which the runs-on line names.
           [](AppServices& services, QObject* owner,
              const Followed<AppServices>::Changed& changed) {
             if (services.setup() == nullptr) return QMetaObject::Connection();
             return QObject::connect(services.setup(), &SetupMonitor::setupChanged, owner, changed);
           }}),
      github_(this,
              [this] {
                Q_EMIT sourcesChanged();
                update();
              },
              {[](GitHubConnectionModel& github, QObject* owner,
                  const Followed<GitHubConnectionModel>::Changed& changed) {
                // The chosen targets, an object the connection holds for its whole life.
                return QObject::connect(github.choice(), &TargetChoice::changed, owner, changed);
              }}),
      // What the service's unit does, which the other daemon's text names.
      service_(this,
               [this] {
                 Q_EMIT sourcesChanged();
                 update();
               },
               {Followed<ServiceSetupModel>::signal(&ServiceSetupModel::changed)}),
      rows_(new KeyedListModel<DoneRepoRow>(
          {
              {"fullName", [](const DoneRepoRow& r) { return QVariant(r.fullName); }},
              {"toolTip", [](const DoneRepoRow& r) { return QVariant(r.toolTip); }},
          },
          this)),
      primary_(new StepAction(this)) {
  primary_->setFields({.title = tr("Open Skeldrin")});
  primary_->setAction([this] { finish(); });
}

QString DoneStepModel::title() {
  return tr("Your computer is ready.");
}

QString DoneStepModel::text() {
  return tr("Add this line to a workflow:");
}

QString DoneStepModel::otherDaemonTitle() {
  return tr("Another daemon answers on this computer.");
}

QString DoneStepModel::otherDaemonText(const QString& address, const QString& failure) {
  return ServiceTrouble::otherDaemonDetail(address, failure);
}

QString DoneStepModel::currentText() const {
  const ServiceSetupModel* service = service_.get();
  // The flag is a stored verdict, while the text belongs to the service and may have gone since.
  // Both are checked, so the optional below is never read while empty and the ordinary text is
  // shown instead.
  if (!otherDaemon_ || service == nullptr || !service->otherDaemon()) return text();
  return *service->otherDaemon();
}

QString DoneStepModel::runsOn() const {
  return SampleWorkflow::runsOnLine(labels());
}

DoneStepModel::Offer DoneStepModel::offer(qsizetype repoCount) {
  if (repoCount == 0) return Offer::None;
  if (repoCount == 1) return Offer::Single;
  return repoCount <= 3 ? Offer::List : Offer::Scroll;
}

// First means first in the daemon's order, not in time. If b has finished a job and a later turns
// busy, the answer changes from b to a. The job count keeps a slot in the answer once it is idle
// again.
std::optional<QString> DoneStepModel::firstJobRunner(const std::optional<Status>& status) {
  if (!status) return std::nullopt;
  for (const Slot& slot : status->slots) {
    if (slot.state == SlotState::busy || slot.jobsCompleted >= 1) return slot.name;
  }
  return std::nullopt;
}

QString DoneStepModel::statusText(const std::optional<Status>& status) {
  // The job is looked for before idleness, since a slot that finished its job may be idle again
  // and would otherwise bring back the waiting line.
  if (const auto runner = firstJobRunner(status)) return tr("First job ran on %1").arg(*runner);
  const bool idle = status && std::ranges::any_of(status->slots, [](const Slot& s) {
                      return s.state == SlotState::idle;
                    });
  return idle ? tr("Waiting for the first job…") : tr("Starting runners…");
}

QString DoneStepModel::toolTip(const QString& fullName) {
  return tr("Opens %1 on GitHub with %2 filled in").arg(fullName, SampleWorkflow::path);
}

QString DoneStepModel::singleToolTip() const {
  return rows_->rows().empty() ? QString() : rows_->rows().front().toolTip;
}

QStringList DoneStepModel::labels() const {
  const AppServices* services = services_.get();
  if (services == nullptr || services->setup() == nullptr) return {};
  return services->setup()->configuration().labels();
}

std::optional<Status> DoneStepModel::status() const {
  const AppServices* services = services_.get();
  if (services == nullptr || services->fleet() == nullptr) return std::nullopt;
  return services->fleet()->status();
}

void DoneStepModel::update() {
  std::vector<DoneRepoRow> rows;
  if (const GitHubConnectionModel* github = github_.get()) {
    for (const GitHubRepo& repo : github->selection().repos())
      rows.push_back({repo.id, repo.fullName, toolTip(repo.fullName)});
  }
  // The rows are replaced before changed() goes out, because offer() and singleToolTip() read them
  // and listeners would otherwise see the old list. Without a connection the list becomes empty.
  rows_->setRows(std::move(rows));
  Q_EMIT changed();
  checkDaemon();
}

// Allows one check at a time. Calls made during a check only set a flag, so three of them lead to
// one further round, not three.
void DoneStepModel::checkDaemon() {
  if (judging_) {
    judgeAgain_ = true;
    return;
  }
  // Set before the call because the coroutine runs at once up to its first suspension, and with no
  // service it finishes there. Set afterwards, the flag would stay true and block later checks.
  judging_ = true;
  judgeDaemon(this);
}

// Static and given a QPointer because the model may be destroyed while the check is suspended. The
// pointer then turns null, where a captured this would dangle.
QCoro::Task<> DoneStepModel::judgeDaemon(QPointer<DoneStepModel> self) {
  // The service's own judgement, asked at once when the fleet or the service moves, rather than
  // at the next setup check.
  do {
    // Cleared before the sources are read, so a change that arrives during the wait sets it again
    // and causes another round with fresh values.
    self->judgeAgain_ = false;
    const AppServices* services = self->services_.get();
    const FleetModel* fleet = services != nullptr ? services->fleet() : nullptr;
    QPointer<ServiceSetupModel> service = self->service_.get();
    // In a do-while loop, continue jumps to the condition. The flag was just cleared, so the loop
    // ends and the verdict below becomes false.
    if (service == nullptr) continue;
    // A stale status is left from an earlier answer, so it does not count as the daemon answering
    // now.
    const bool answered = fleet != nullptr && fleet->status() && !fleet->isStale();
    auto judging = service->judgeService(answered, fleet != nullptr ? fleet->baseURL() : QUrl());
    co_await std::move(judging);
    // Nothing of the model may be touched after the wait until this check has passed.
    if (!self) co_return;
  } while (self->judgeAgain_);
  self->judging_ = false;
  // The service is fetched again because it may have been replaced or removed during the wait.
  const ServiceSetupModel* service = self->service_.get();
  self->setOtherDaemon(service != nullptr && service->otherDaemon().has_value());
}

void DoneStepModel::setOtherDaemon(bool other) {
  // Emits only on a real change, and does not go through update(), so a verdict does not itself
  // start another check.
  if (other == otherDaemon_) return;
  otherDaemon_ = other;
  Q_EMIT changed();
}

void DoneStepModel::copy() {
  const bool taken = parts_.copyText(runsOn());
  // A refused copy also takes back an earlier "Copied", so the label tells how the latest attempt
  // went.
  copied_ = taken;
  Q_EMIT changed();
}

void DoneStepModel::addWorkflow(int row) {
  const GitHubConnectionModel* github = github_.get();
  if (github == nullptr) return;
  const std::vector<GitHubRepo> repos = github->selection().repos();
  // The row indexes the current selection, which update() also uses to build the rows in the same
  // order. A negative row, or one past the end after the selection shrank, is ignored.
  if (row < 0 || row >= static_cast<int>(repos.size())) return;
  const auto yaml = parts_.loadWorkflow();
  if (!yaml) {
    qWarning("The sample workflow cannot be read: %s", qPrintable(yaml.error()));
    return;
  }
  const GitHubRepo& repo = repos[static_cast<size_t>(row)];
  parts_.openURL(SampleWorkflow::newFileURL(repo.fullName, repo.defaultBranch,
                                            SampleWorkflow::withRunsOn(*yaml, labels())));
}

void DoneStepModel::finish() {
  // Does not look at the fleet or the daemon, so onboarding can end before a runner is up. Without
  // services or a first run it does nothing.
  if (AppServices* services = services_.get(); services != nullptr && services->firstRun())
    services->firstRun()->completeSetup();
}

}  // namespace skeldrin::app
