#include "Skeldrin/shell/appobjects.h"

#include "Skeldrin/shell/appparts.h"
#include "Skeldrin/shell/daemonstatus.h"
#include "Skeldrin/shell/notifier.h"
#include "Skeldrin/shell/statusobserver.h"
#include "SkeldrinCore/diagnostics/bugreportmodel.h"
#include "SkeldrinCore/diagnostics/system.h"
#include "SkeldrinCore/github/api.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/httpcache.h"
#include "SkeldrinCore/github/prefetcher.h"
#include "SkeldrinCore/github/tokenstore.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/host/probe.h"
#include "SkeldrinCore/host/sampler.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/process/listener.h"
#include "SkeldrinCore/process/pool.h"
#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/service/legacy.h"
#include "SkeldrinCore/service/loginitem.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/signature.h"
#include "SkeldrinCore/service/systemctl.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/loopback.h"
#include "SkeldrinCore/status/transport.h"
#include "SkeldrinCore/updates/adapters.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/idlerestart.h"
#include "SkeldrinCore/updates/servicegate.h"
#include "SkeldrinCore/updates/updater.h"
#include "SkeldrinCore/vault/migration.h"
#include "SkeldrinCore/vault/secretvault.h"

#include <QStandardPaths>
#include <QThreadPool>

namespace skeldrin::app {

namespace {

DaemonServiceController makeController(const QString& binary,
                                       const std::shared_ptr<ProcessRunning>& runner) {
  return DaemonServiceController(
      binary, runner, Systemctl(runner),
      DaemonCodeSignature::verifierForCurrentBuild(currentBuildFlavor()));
}

std::unique_ptr<UpdateCoordinator> makeCoordinator(const AppObjects::Options& o,
                                                   const std::shared_ptr<UpdateHistorySink>& sink,
                                                   const DaemonAgent& agent, ServiceGate* gate,
                                                   QFuture<void> launchPrepared) {
  // Always the daemon on this computer, whichever daemon the fleet model watches.
  const QString config = DaemonConfig::path();
  UpdateCoordinator::Parts c;
  c.daemon = std::make_shared<LocalDaemonControl>(config);
  // The update drains the fleet and waits for its jobs first; the gate still counts them.
  c.restarter = std::make_shared<ServiceRestarter>(
      agent, config,
      [gate = QPointer<ServiceGate>(gate)]() -> QCoro::Task<std::optional<ServiceEnding>> {
        if (!gate) co_return std::nullopt;
        QCoro::Task<std::optional<ServiceEnding>> asking = gate->ifIdle(ServiceEndingKind::restart);
        co_return co_await std::move(asking);
      });
  c.history = sink;
  c.clock = std::make_shared<SystemGateClock>();
  // Read on the thread that resumes the fleet at quit.
  c.quitDaemon = [config](std::chrono::milliseconds deadline) {
    const QUrl local = DaemonConfig::read(config).value_or(DaemonConfig{}).localURL();
    return std::unique_ptr<DaemonControlling>(
        new DaemonClientControl(DaemonClient(local, std::nullopt, nullptr, deadline)));
  };
  c.launchPreparation = std::move(launchPrepared);

  const UpdateCoordinator::Bundle bundle{
      o.bundle.value(QStringLiteral("CFBundleShortVersionString")),
      o.bundle.value(QStringLiteral("CFBundleVersion")),
      o.bundle.value(UpdateCoordinator::feedURLKey)};
  Updater::Options u;
  u.feedURL = QUrl(bundle.feedURL.value_or(QString()));
  u.appPath = o.bundle.path.value_or(QString());
  u.currentVersion = bundle.shortVersion.value_or(QString());
  u.currentBuild = bundle.version.value_or(QString());
  u.publicKeys = DaemonCodeSignature::updateKeys();
  u.cacheFolder =
      QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/updates");
  u.quit = o.quit;
  auto updater = std::make_unique<Updater>(u, Preferences::standard());
  return std::make_unique<UpdateCoordinator>(std::move(c), Preferences::standard(), bundle,
                                             std::move(updater));
}

// An ending of the service that waited for jobs when the app last ended without giving it up (it
// crashed, or was killed): the fleet drained for it is given back, and the ending is asked for
// again through the gate, which asks the user while jobs run.
QCoro::Task<> finishPendingEnding(QPointer<IdleRestart> idle, QPointer<ServiceSetupModel> service) {
  if (!idle) co_return;
  const std::optional<ServiceEndingKind> pending = idle->pendingFromLastRun();
  QCoro::Task<std::optional<QString>> giving = idle->giveBackFromLastRun();
  co_await std::move(giving);
  if (!pending || !service) {
    if (idle) idle->forgetPendingFromLastRun();
    co_return;
  }
  switch (*pending) {
    case ServiceEndingKind::restart: {
      QCoro::Task<void> installing = service->install();
      co_await std::move(installing);
      break;
    }
    case ServiceEndingKind::stop: {
      QCoro::Task<void> uninstalling = service->uninstall();
      co_await std::move(uninstalling);
      break;
    }
    case ServiceEndingKind::replace:
      // The launch's own take-over asks again.
      break;
  }
  // Answered: done, cancelled, or waiting again under its own mark. An app that ended while
  // asking left it for the next launch.
  if (idle) idle->forgetPendingFromLastRun();
}

// Settings saved but not applied are applied by any later start of the service's own daemon,
// the app's or not: the watched status says when that daemon started.
QCoro::Task<> noteServiceStart(QPointer<FleetModel> fleet, QPointer<ServiceSetupModel> service,
                               QString config) {
  if (!fleet || !service || !service->settingsUnapplied() || !fleet->status()) co_return;
  const std::optional<QDateTime> started = fleet->status()->startedAt;
  const QUrl watched = fleet->baseURL();
  if (!started) co_return;
  const DaemonConfig served = co_await DaemonConfig::load(config);
  if (!service || !sameDaemonAddress(watched, served.localURL())) co_return;
  service->serviceDaemonStarted(*started);
}

void followServiceStarts(FleetModel* fleet, ServiceSetupModel* service, const QString& config) {
  QObject::connect(
      fleet, &FleetModel::statusChanged, service,
      [fleet = QPointer<FleetModel>(fleet), service = QPointer<ServiceSetupModel>(service),
       config] { noteServiceStart(fleet, service, config); });
}

// The status of the daemon the fleet watches at the moment of asking.
QCoro::Task<std::optional<QString>> watchedDaemonStatus(QPointer<FleetModel> fleet) {
  if (!fleet) co_return std::nullopt;
  // Made outside the co_await (GCC 12: process/pool.h).
  auto status = daemonStatusJSON(fleet->baseURL());
  co_return co_await std::move(status);
}

// Whether the vault holds the GitHub token the app's daemon serves with; one that cannot be
// read counts as none.
QCoro::Task<bool> holdsGitHubToken(SecretVault* vault) {
  const GitHubTokenStore store(vault);
  auto token = co_await store.read();
  co_return token && token->has_value();
}

}  // namespace

QString AppObjects::daemonBinaryFor(const MainBundle& bundle) {
  const QString override = qEnvironmentVariable("SKELDRIN_DAEMON_BINARY");
  if (!override.isEmpty()) return override;
  return DaemonServiceController::bundledBinaryPath(bundle.path.value_or(QString()));
}

AppObjects::AppObjects(Options o) {
  const StoreContext context = StoreContext::current();
  makeGitHub(o);
  makeFleet(o, context);
  makeHistory(context);
  makeUpdatesAndService(o, context);
  makeActions(o);
  makeSetup(o, context);
  makeNavigation(o);
  makeServices(o);
  makeBugReport(o);
}

void AppObjects::start() {
  if (started_) return;
  started_ = true;
  fleet_->start();
  setup_->startSetupChecks();
}

// The GitHub connection with its catalog over the default API; the usage sampler, started and
// stopped by the tray panel; the notifier; the launch move of older secrets.
void AppObjects::makeGitHub(const Options& o) {
  catalog_ = std::make_unique<GitHubRepoPrefetcher>(
      GitHubRepoPrefetcher::live(GitHubAPI::defaultBaseURL(), makeEphemeralSession()),
      std::make_shared<GitHubHTTPCache>());
  auto github = GitHubConnectionModel::Parts::live();
  github.copyText = o.copyText;
  github.openURL = o.openURL;
  github.runner = runner_;
  github_ = std::make_unique<GitHubConnectionModel>(catalog_.get(), std::move(github));
}

void AppObjects::makeFleet(const Options& o, const StoreContext& context) {
  usage_ = std::make_unique<SystemUsageSampler>(SystemUsageSampler::defaultInterval,
                                                SystemProbe::physicalMemory());
  notifier_ = std::make_unique<FleetNotifier>(
      o.notifications ? o.notifications : std::make_shared<DBusNotificationSink>());
  launch_ = std::make_unique<LaunchMigrations>(LaunchMigrations::releaseAppStep(
      context, *o.vault, std::make_shared<SystemLegacyKeychain>()));
  fleet_ = std::make_unique<FleetModel>(*o.defaults, nullptr, context.flavor);
}

void AppObjects::makeHistory(const StoreContext& context) {
  HistoryStore::Opened opened = HistoryStore::openForApp(context);
  history_ = opened.store;
  historyWarning_ = opened.warning;
  historySink_ = std::make_shared<HistoryStoreSink>(history_.get());
}

void AppObjects::makeUpdatesAndService(const Options& o, const StoreContext& context) {
  const DaemonServiceController controller =
      makeController(o.daemonBinary.value_or(daemonBinaryFor(o.bundle)), runner_);
  const Systemctl systemctl(runner_);
  DaemonAgent agent(
      controller,
      std::make_shared<SystemdUnitAgent>(
          SystemdUnitAgent::bundledUnitFile(o.bundle.path.value_or(QString())),
          userUnitFolder(context.environment), systemctl),
      LegacyLaunchAgent(LegacyLaunchAgent::defaultUnitPath(context.environment), systemctl),
      o.vault ? DaemonAgent::HoldsToken([vault = o.vault] { return holdsGitHubToken(vault); })
              : DaemonAgent::HoldsToken());
  launchPrepared_.start();
  const QString config = DaemonConfig::path();
  FleetModel* fleet = fleet_.get();
  const LegacyLaunchAgent legacy = agent.legacy();
  serviceGate_ = std::make_unique<ServiceGate>(ServiceGate::Parts{
      .counter = std::make_shared<LocalDaemonControl>(config),
      .unitRunsAnsweringDaemon = [agent, config]() -> QCoro::Task<std::optional<bool>> {
        const DaemonConfig served = co_await DaemonConfig::load(config);
        const int port = served.localURL().port();
        auto listening =
            agent.unitListensOn(port > 0 && port <= 65535 ? static_cast<quint16>(port) : 0);
        co_return co_await std::move(listening);
      },
      .unitProcess = [controller]() -> QCoro::Task<std::optional<qint64>> {
        auto pid = co_await controller.servicePID();
        if (!pid) co_return std::nullopt;
        co_return *pid;
      },
      .standaloneInstalled = [legacy] { return legacy.isInstalled(); },
      .lastKnownJobs = [fleet = QPointer<FleetModel>(fleet),
                        config]() -> QCoro::Task<std::optional<qint64>> {
        if (!fleet || !fleet->status()) co_return std::nullopt;
        const QUrl watched = fleet->baseURL();
        const qint64 busy = busyRunners(*fleet->status());
        // Another daemon's fleet says nothing of the service's jobs.
        const DaemonConfig served = co_await DaemonConfig::load(config);
        if (!sameDaemonAddress(watched, served.localURL())) co_return std::nullopt;
        co_return busy;
      },
  });
  updates_ = makeCoordinator(o, historySink_, agent, serviceGate_.get(), launchPrepared_.future());
  serviceGate_->setIdleRestart(updates_->serviceRestart());

  ServiceSetupModel::Parts parts;
  parts.statusCapacity = [fleet]() -> std::optional<Capacity> {
    if (!fleet->status()) return std::nullopt;
    return fleet->status()->capacity;
  };
  parts.endService = serviceGate_->endService();
  parts.defaults = o.defaults;
  service_ = std::make_unique<ServiceSetupModel>(std::move(agent), std::move(parts));
  finishPendingEnding(updates_->serviceRestart(), service_.get());
  followServiceStarts(fleet, service_.get(), config);
}

void AppObjects::makeActions(const Options& o) {
  std::shared_ptr<AdminTokenReader> tokens;
  if (o.vault) tokens = std::make_shared<VaultAdminTokens>(AdminTokenStore(o.vault));
  actions_ = std::make_unique<FleetActions>(fleet_.get(), std::move(tokens));
}

void AppObjects::makeSetup(const Options& o, const StoreContext& context) {
  SetupMonitor::Parts parts = setupParts(AppModels{
      .fleet = fleet_.get(),
      .defaults = o.defaults,
      .notes = actions_.get(),
      .vault = o.vault,
      .github = github_.get(),
      .service = service_.get(),
      .updates = updates_.get(),
      .launch = launch_.get(),
      .isolated = context.isolationReason().has_value(),
  });
  QPromise<void>* prepared = &launchPrepared_;
  parts.launchPrepared = [prepared] { prepared->finish(); };
  setup_ = std::make_unique<SetupMonitor>(std::move(parts));
}

void AppObjects::makeNavigation(const Options& o) {
  sidebar_ = std::make_unique<SidebarNavigation>();
  GitHubConnectionModel* github = github_.get();
  firstRun_ = std::make_unique<FirstRunNavigation>(FirstRunNavigation::Parts{
      .setup = setup_.get(),
      .sidebar = sidebar_.get(),
      .defaults = o.defaults,
      .githubTokenRejected = [github](const QString& reason) { github->tokenRejected(reason); },
  });
}

void AppObjects::makeServices(const Options& o) {
  observer_ = std::make_unique<StatusObserver>(StatusObserver::Parts{
      .fleet = fleet_.get(),
      .notifier = notifier_.get(),
      .defaults = o.defaults,
      .history = history_.get(),
      .actions = actions_.get(),
  });
  services_ = std::make_unique<AppServices>(AppServices::Duties{
      .fleet = fleet_.get(),
      .actions = actions_.get(),
      .setup = setup_.get(),
      .firstRun = firstRun_.get(),
      .sidebar = sidebar_.get(),
      .historyWarning = historyWarning_,
      .vault = o.vault,
  });
}

void AppObjects::makeBugReport(const Options& o) {
  const QPointer<FleetModel> fleet = fleet_.get();
  bugReport_ = std::make_unique<BugReportModel>(BugReportModel::Parts{
      .client = SupportClient(SupportClient::configuredBaseURL(), makeEphemeralSession()),
      .appVersion = BugReport::appVersionOf(o.bundle),
      .osVersion = SystemFacts::osVersion(),
      .architecture = SystemFacts::architecture(),
      .diagnosticsProvider = [fleet] { return watchedDaemonStatus(fleet); },
      .heldSecrets =
          [vault = o.vault, github = QPointer<GitHubConnectionModel>(github_.get())] {
            return vaultSecrets(vault, github ? github->heldTokens() : QList<QString>{});
          },
  });
}

AppObjects::~AppObjects() {
  // A check still waiting on a child (systemctl, the daemon's own commands) goes on to its end
  // while everything it may touch is there; left suspended it would never end.
  runner_->endRuns(std::chrono::seconds(2));
  // The duties first: their tasks hold them weakly and stop touching the models.
  bugReport_.reset();
  services_.reset();
  observer_.reset();
  firstRun_.reset();
  sidebar_.reset();
  setup_.reset();
  actions_.reset();
  if (launchPrepared_.future().isRunning()) launchPrepared_.finish();
}

}  // namespace skeldrin::app
