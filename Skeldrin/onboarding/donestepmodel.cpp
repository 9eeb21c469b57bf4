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
  const QString what =
      failure.isEmpty()
          ? tr("The daemon at %1 is not the one Skeldrin's service runs: perhaps a skeldrin "
               "serve started in a terminal.")
                .arg(address)
          : tr("Skeldrin's service failed (%2) while another daemon answers at %1: perhaps a "
               "skeldrin serve started in a terminal.")
                .arg(address, failure);
  return what + QLatin1Char(' ') +
         tr("The two ways of running don't mix: stop that daemon, then choose Start in "
            "Settings \u203a Fleet so that Skeldrin's own service serves your runners.");
}

QString DoneStepModel::currentText() const {
  if (!otherDaemon_) return text();
  const AppServices* services = services_.get();
  const QString address = services != nullptr && services->fleet() != nullptr
                              ? services->fleet()->baseURL().toString(QUrl::FullyEncoded)
                              : QString();
  const ServiceSetupModel* service = service_.get();
  const QString failure =
      service != nullptr && service->unitState() ? service->unitState()->failure() : QString();
  return otherDaemonText(address, failure);
}

QString DoneStepModel::runsOn() const {
  return SampleWorkflow::runsOnLine(labels());
}

DoneStepModel::Offer DoneStepModel::offer(qsizetype repoCount) {
  if (repoCount == 0) return Offer::None;
  if (repoCount == 1) return Offer::Single;
  return repoCount <= 3 ? Offer::List : Offer::Scroll;
}

std::optional<QString> DoneStepModel::firstJobRunner(const std::optional<Status>& status) {
  if (!status) return std::nullopt;
  for (const Slot& slot : status->slots) {
    if (slot.state == SlotState::busy || slot.jobsCompleted >= 1) return slot.name;
  }
  return std::nullopt;
}

QString DoneStepModel::statusText(const std::optional<Status>& status) {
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
  rows_->setRows(std::move(rows));
  Q_EMIT changed();
  checkDaemon();
}

void DoneStepModel::checkDaemon() {
  if (judging_) {
    judgeAgain_ = true;
    return;
  }
  judging_ = true;
  judgeDaemon(this);
}

QCoro::Task<> DoneStepModel::judgeDaemon(QPointer<DoneStepModel> self) {
  bool other = false;
  do {
    self->judgeAgain_ = false;
    const AppServices* services = self->services_.get();
    const FleetModel* fleet = services != nullptr ? services->fleet() : nullptr;
    const ServiceSetupModel* service = self->service_.get();
    // Another daemon holds the address when one answers while systemd says the service's own
    // is down (it died of the address being taken); a service on its way up is waited for.
    if (fleet == nullptr || !fleet->status() || fleet->isStale() || service == nullptr ||
        !service->unitState() || !service->unitState()->isDown()) {
      other = false;
      continue;
    }
    const int port = fleet->baseURL().port(80);
    // A copy: the check outlives neither the step nor the model it came from.
    const DaemonAgent agent = service->agent();
    auto asking = agent.runsDaemonOn(port > 0 && port <= 65535 ? static_cast<quint16>(port) : 0);
    const auto ours = co_await std::move(asking);
    if (!self) co_return;
    other = !ours;
  } while (self->judgeAgain_);
  self->judging_ = false;
  self->setOtherDaemon(other);
}

void DoneStepModel::setOtherDaemon(bool other) {
  if (other == otherDaemon_) return;
  otherDaemon_ = other;
  Q_EMIT changed();
}

void DoneStepModel::copy() {
  const bool taken = parts_.copyText(runsOn());
  copied_ = taken;
  Q_EMIT changed();
}

void DoneStepModel::addWorkflow(int row) {
  const GitHubConnectionModel* github = github_.get();
  if (github == nullptr) return;
  const std::vector<GitHubRepo> repos = github->selection().repos();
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
  if (AppServices* services = services_.get(); services != nullptr && services->firstRun())
    services->firstRun()->completeSetup();
}

}  // namespace skeldrin::app
