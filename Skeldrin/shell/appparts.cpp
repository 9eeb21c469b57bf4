#include "Skeldrin/shell/appparts.h"

#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/tokenstore.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/vault/migration.h"
#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {

namespace {

QCoro::Task<> reloadVault(SecretVault* vault) {
  co_await vault->reloadIfChanged();
}

QCoro::Task<std::expected<std::optional<QString>, QString>> readToken(SecretVault* vault) {
  const GitHubTokenStore store(vault);
  auto token = co_await store.read();
  if (!token) co_return std::unexpected(token.error().errorDescription());
  co_return *token;
}

QCoro::Task<std::optional<QString>> prepareVault(SecretVault* vault) {
  auto prepared = co_await vault->prepare();
  if (!prepared) co_return prepared.error().errorDescription();
  co_return std::nullopt;
}

QCoro::Task<> detect(GitHubConnectionModel* github, bool preferDaemon) {
  co_await github->detect(preferDaemon);
}

QCoro::Task<> refreshLoaded(ServiceSetupModel* service) {
  co_await service->refreshLoaded();
}

QCoro::Task<std::optional<std::pair<QString, bool>>> migrateService(ServiceSetupModel* service) {
  auto note = co_await service->migrateLegacyService();
  co_return note;
}

QCoro::Task<std::optional<QString>> migrateSecrets(LaunchMigrations* launch) {
  auto message = co_await launch->runVault();
  co_return message;
}

}  // namespace

AppServices::Parts bindAppModels(const AppModels& m) {
  AppServices::Parts parts;
  parts.fleet = m.fleet;
  parts.defaults = m.defaults;
  parts.history = m.history;
  parts.historyWarning = m.historyWarning;
  parts.notifier = m.notifier;
  parts.configPath = ServiceSetupModel::configPath();
  parts.isolated = m.isolated;
  if (SecretVault* vault = m.vault) {
    parts.reloadVault = [vault] { return reloadVault(vault); };
    parts.readToken = [vault] { return readToken(vault); };
    parts.prepareVault = [vault] { return prepareVault(vault); };
  }
  if (GitHubConnectionModel* github = m.github) {
    parts.hasSessionToken = [github] { return github->isConnected() && github->account(); };
    parts.detectGitHub = [github](bool preferDaemon) { return detect(github, preferDaemon); };
    parts.githubTokenRejected = [github](const QString& reason) { github->tokenRejected(reason); };
  }
  if (ServiceSetupModel* service = m.service) {
    parts.serviceLoaded = [service] { return service->isLoaded(); };
    parts.serviceProblem = [service] { return service->serviceProblem(); };
    parts.refreshServiceLoaded = [service] { return refreshLoaded(service); };
    parts.migrateLegacyService = [service] { return migrateService(service); };
  }
  if (UpdateCoordinator* updates = m.updates) {
    parts.updateInProgress = [updates] { return updates->isGating(); };
  }
  if (LaunchMigrations* launch = m.launch) {
    parts.migrateSecrets = [launch] { return migrateSecrets(launch); };
  }
  return parts;
}

}  // namespace skeldrin::app
