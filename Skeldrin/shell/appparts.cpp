/*
 * Turns a set of model pointers into the callbacks and change signals a SetupMonitor works with.
 * Callbacks that have to wait run one of the small coroutines below, which awaits the model and,
 * for the vault, reduces errors to plain text. A null model gets no callbacks and no signal, while
 * followAutostart is bound regardless because it needs no model.
 */
#include "Skeldrin/shell/appparts.h"

#include <QThreadPool>

#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/tokenstore.h"
#include "SkeldrinCore/service/autostart.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/vault/migration.h"
#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {

namespace {

// The pointer is a parameter, so the coroutine frame holds its own copy. The captures of a
// coroutine lambda stay in the lambda object and would dangle if that object went away during a
// suspension.
QCoro::Task<> reloadVault(SecretVault* vault) {
  co_await vault->reloadIfChanged();
}

// Keeps a failed read apart from an absent token: the first comes back as unexpected text, the
// second as a successful result holding an empty optional.
QCoro::Task<std::expected<std::optional<QString>, QString>> readToken(SecretVault* vault) {
  const GitHubTokenStore store(vault);
  auto token = co_await store.read();
  if (!token) co_return std::unexpected(token.error().description());
  co_return *token;
}

// The result reads inversely: nullopt means success, a string is the failure.
QCoro::Task<std::optional<QString>> prepareVault(SecretVault* vault) {
  auto prepared = co_await vault->prepare();
  if (!prepared) co_return prepared.error().description();
  co_return std::nullopt;
}

QCoro::Task<> detect(GitHubConnectionModel* github, bool preferDaemon) {
  co_await github->detect(preferDaemon);
}

QCoro::Task<> refreshLoaded(ServiceSetupModel* service) {
  co_await service->refreshLoaded();
}

QCoro::Task<> judgeService(ServiceSetupModel* service, bool answered, QUrl address) {
  auto judging = service->judgeService(answered, std::move(address));
  co_await std::move(judging);
}

QCoro::Task<std::optional<std::pair<QString, bool>>> migrateService(ServiceSetupModel* service) {
  auto note = co_await service->migrateLegacyService();
  co_return note;
}

// The entry is a local of the coroutine, so it lives until the awaited work has finished.
QCoro::Task<> followAutostart() {
  const AutostartEntry entry(AutostartEntry::Options::standard());
  auto following = entry.follow(*QThreadPool::globalInstance());
  co_await std::move(following);
}

QCoro::Task<std::optional<QString>> migrateSecrets(LaunchMigrations* launch) {
  auto message = co_await launch->runVault();
  co_return message;
}

// The signal of sender connected to the monitor's check of its facts.
template <class Sender, class Signal>
SetupMonitor::FactSignal factSignal(Sender* sender, Signal signal) {
  // With context as receiver, Qt drops the connection when either object is destroyed and runs
  // changed in the context's thread. The signal's arguments, if it has some, are discarded.
  return [sender, signal](QObject* context, std::function<void()> changed) {
    return QObject::connect(sender, signal, context, std::move(changed));
  };
}

}  // namespace

SetupMonitor::Parts setupParts(const AppModels& m) {
  SetupMonitor::Parts parts;
  parts.fleet = m.fleet;
  parts.defaults = m.defaults;
  parts.notes = m.notes;
  parts.configPath = ServiceSetupModel::configPath();
  parts.isolated = m.isolated;
  parts.followAutostart = [] { return followAutostart(); };
  // The local copy lets the lambdas capture the pointer itself and not m, a reference that may be
  // gone when they run.
  if (SecretVault* vault = m.vault) {
    parts.reloadVault = [vault] { return reloadVault(vault); };
    parts.readToken = [vault] { return readToken(vault); };
    parts.prepareVault = [vault] { return prepareVault(vault); };
  }
  if (GitHubConnectionModel* github = m.github) {
    // Both must hold: a connection without an account counts as no session token.
    parts.hasSessionToken = [github] { return github->isConnected() && github->account(); };
    parts.detectGitHub = [github](bool preferDaemon) { return detect(github, preferDaemon); };
    parts.factSignals.push_back(factSignal(github, &GitHubConnectionModel::accountChanged));
  }
  if (ServiceSetupModel* service = m.service) {
    parts.serviceLoaded = [service] { return service->isLoaded(); };
    parts.serviceProblem = [service] { return service->serviceProblem(); };
    parts.refreshServiceLoaded = [service] { return refreshLoaded(service); };
    parts.judgeService = [service](bool answered, QUrl address) {
      return judgeService(service, answered, std::move(address));
    };
    parts.configRefused = [service] { return service->configFault().has_value(); };
    parts.serviceTrouble = [service] { return service->trouble(); };
    parts.migrateLegacyService = [service] { return migrateService(service); };
    parts.factSignals.push_back(factSignal(service, &ServiceSetupModel::changed));
  }
  if (UpdateCoordinator* updates = m.updates) {
    parts.updateInProgress = [updates] { return updates->isGating(); };
    parts.factSignals.push_back(factSignal(updates, &UpdateCoordinator::changed));
  }
  if (LaunchMigrations* launch = m.launch) {
    parts.migrateSecrets = [launch] { return migrateSecrets(launch); };
  }
  return parts;
}

}  // namespace skeldrin::app
