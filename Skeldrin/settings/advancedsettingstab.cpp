/*
 * Runs the work behind the advanced settings: moving the vault's secrets to the keychain, keeping
 * the watched daemon's admin token and deleting the local history. Each button starts a coroutine
 * that is not awaited, and the outcome comes back through members and change signals. The model
 * may be destroyed during an await, so each coroutine holds a QPointer and checks it before
 * touching a member again. Token work also carries a generation number, which drops answers that a
 * new address or a later save has overtaken.
 */
#include "Skeldrin/settings/advancedsettingstab.h"

#include <functional>

#include "Skeldrin/shell/appservices.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/vault/admintokens.h"
#include "SkeldrinCore/vault/secretvault.h"

namespace skeldrin::app {

namespace {

using Model = AdvancedSettingsTabModel;

// A button's operation, started and not awaited.
QCoro::Task<> start(QPointer<Model> self, std::function<QCoro::Task<>(Model&)> operation) {
  // The operation is held in this coroutine's frame, so what it captured, such as a token, lasts
  // until the awaited task ends.
  if (self) co_await operation(*self);
}

// The notice again once the vault knows where the secrets are (at start, it may not yet).
QCoro::Task<> whenReady(SecretVault* vault, QPointer<Model> self, std::function<void()> then) {
  co_await vault->ready();
  // The callback captures the bare model, so it may run only while the model still exists.
  if (self) then();
}

}  // namespace

AdvancedSettingsTabModel::AdvancedSettingsTabModel(QObject* parent)
    : QObject(parent),
      services_(this,
                [this] {
                  // The fleet comes from the services, so it is replaced with them and dropped
                  // when they go.
                  fleet_.set(services_ ? services_->fleet() : nullptr);
                  readVault();
                  if (SecretVault* v = vault(); v != nullptr && !v->isReady())
                    whenReady(v, this, [this] { readVault(); });
                  Q_EMIT servicesChanged();
                }),
      fleet_(this, [this] { fleetSwapped(); },
             {Followed<FleetModel>::signal(&FleetModel::baseURLChanged)}),
      history_(this, [this] { Q_EMIT historyChanged(); }) {}

AdvancedSettingsTabModel::~AdvancedSettingsTabModel() = default;

void AdvancedSettingsTabModel::setServices(AppServices* services) {
  services_.set(services);
}

// Null without services, so callers check the result before use.
SecretVault* AdvancedSettingsTabModel::vault() const {
  return services_ ? services_->vault() : nullptr;
}

QUrl AdvancedSettingsTabModel::watchedURL() const {
  return fleet_ ? fleet_->baseURL() : QUrl();
}

// --- the vault's storage ---------------------------------------------------------------------

QString AdvancedSettingsTabModel::vaultAction() const {
  return vaultNotice_ ? vaultNotice_->action.value_or(QString()) : QString();
}

void AdvancedSettingsTabModel::readVault() {
  SecretVault* v = vault();
  std::optional<VaultFileNotice> notice = v != nullptr ? v->fileNotice() : std::nullopt;
  // The last failure belongs to the notice it was shown under.
  std::optional<QString> error = notice ? vaultError_ : std::nullopt;
  // Called after steps that may have changed the vault's state; it signals only when the notice or
  // the error differs.
  if (notice == vaultNotice_ && error == vaultError_) return;
  vaultNotice_ = std::move(notice);
  vaultError_ = std::move(error);
  Q_EMIT vaultChanged();
}

void AdvancedSettingsTabModel::useKeychain() {
  start(this, [](Model& m) { return m.moveSecrets(); });
}

QCoro::Task<> AdvancedSettingsTabModel::moveSecrets() {
  QPointer self(this);
  SecretVault* v = vault();
  // The flag is set before the first await, so a second click during a move returns here.
  if (v == nullptr || movingSecrets_) co_return;
  movingSecrets_ = true;
  Q_EMIT vaultChanged();
  auto moving = v->useKeychain();
  auto moved = co_await std::move(moving);
  if (!self) co_return;
  movingSecrets_ = false;
  if (moved) {
    vaultError_.reset();
  } else {
    vaultError_ = moved.error().description();
  }
  // Sent whatever the outcome, because the flag has changed; readVault alone would stay silent if
  // the notice and error were the same. It then picks up the new notice and drops the error if
  // there is none.
  Q_EMIT vaultChanged();
  readVault();
}

// --- the admin token -------------------------------------------------------------------------

void AdvancedSettingsTabModel::setToken(const QString& token) {
  if (token == token_) return;
  token_ = token;
  Q_EMIT tokenChanged();
}

QString AdvancedSettingsTabModel::tokenDetail() const {
  return hasStoredToken_ ? tr("Saved") : QString();
}

QString AdvancedSettingsTabModel::tokenPrompt() const {
  return hasStoredToken_ ? tr("New token to replace it") : tr("The daemon's adminToken");
}

bool AdvancedSettingsTabModel::canSaveToken() const {
  // Blanks alone cannot be saved: storeToken would take them as a request to remove the token.
  return !savingToken_ && !token_.trimmed().isEmpty();
}

QString AdvancedSettingsTabModel::tokenFooter() const {
  return tr("Only for recycling, draining or resuming a daemon on another computer. Kept with "
            "Skeldrin's other secrets for %1.")
      .arg(watchedURL().toString());
}

void AdvancedSettingsTabModel::setTokenMessage(std::optional<TabMessage> message) {
  tokenMessage_ = std::move(message);
  Q_EMIT tokenChanged();
}

void AdvancedSettingsTabModel::fleetSwapped() {
  // A read or save for the old address no longer speaks for the row.
  ++tokenGeneration_;
  hasStoredToken_ = false;
  setTokenMessage(std::nullopt);
  start(this, [](Model& m) { return m.loadToken(); });
}

void AdvancedSettingsTabModel::shown() {
  readVault();
  start(this, [](Model& m) { return m.loadToken(); });
}

QCoro::Task<> AdvancedSettingsTabModel::loadToken() {
  QPointer self(this);
  SecretVault* v = vault();
  if (v == nullptr || !fleet_) co_return;
  const quint64 generation = tokenGeneration_;
  auto reading = AdminTokenStore(v).read(watchedURL());
  auto token = co_await std::move(reading);
  if (!self) co_return;
  // Reading may have found the keyring closed and the secrets in the file.
  readVault();
  // Checked only after readVault, since the vault's notice holds for every address while the token
  // belongs to one.
  if (generation != tokenGeneration_) co_return;
  if (token) {
    // The result has two layers: a read can succeed and find no token, which is not an error. A
    // failed read leaves hasStoredToken_ as it was.
    hasStoredToken_ = token->has_value();
    setTokenMessage(std::nullopt);
  } else {
    setTokenMessage(TabMessage{token.error().description(), SettingsKit::Error});
  }
}

void AdvancedSettingsTabModel::saveToken() {
  if (!canSaveToken()) return;
  // The token is copied at the click, so typing on while the save runs does not change what is
  // stored.
  start(this, [token = token_](Model& m) { return m.storeToken(token); });
}

void AdvancedSettingsTabModel::submitToken() {
  saveToken();
}

void AdvancedSettingsTabModel::removeToken() {
  if (savingToken_) return;
  setToken(QString());
  // An empty token is how storeToken is asked to remove the stored one.
  start(this, [](Model& m) { return m.storeToken(QString()); });
}

QCoro::Task<> AdvancedSettingsTabModel::storeToken(QString token) {
  QPointer self(this);
  SecretVault* v = vault();
  if (v == nullptr || !fleet_ || savingToken_) co_return;
  // Decided on what is stored: the store drops the blanks around a token.
  const bool saving = !token.trimmed().isEmpty();
  // Also overtakes a read already under way: one begun at 4 finds 5 on its return and is dropped,
  // so it cannot put back the state from before the save.
  const quint64 generation = ++tokenGeneration_;
  savingToken_ = true;
  Q_EMIT tokenChanged();
  auto storing =
      storeAdminToken(AdminTokenStore(v), services_->actions(), std::move(token), watchedURL());
  auto stored = co_await std::move(storing);
  if (!self) co_return;
  // Cleared before the generation check, or a change of address during the save would leave saving
  // blocked for good.
  savingToken_ = false;
  if (generation != tokenGeneration_) {
    Q_EMIT tokenChanged();
    co_return;
  }
  if (!stored) {
    setTokenMessage(TabMessage{stored.error().description(), SettingsKit::Error});
    co_return;
  }
  // The members are set first and setTokenMessage sends the one signal for them all. A failed save
  // returns earlier and keeps the typed token for another try.
  token_.clear();
  hasStoredToken_ = saving;
  setTokenMessage(TabMessage{saving ? tr("Admin token saved.") : tr("Admin token removed."),
                             SettingsKit::Success});
}

// --- the local history -----------------------------------------------------------------------

void AdvancedSettingsTabModel::deleteHistory() {
  start(this, [](Model& m) { return m.resetHistory(); });
}

QCoro::Task<> AdvancedSettingsTabModel::resetHistory() {
  QPointer self(this);
  HistoryStore* store = history_.get();
  if (store == nullptr || deletingHistory_) co_return;
  deletingHistory_ = true;
  // Announces the flag; the message itself is still the earlier one until the deletion ends.
  Q_EMIT historyMessageChanged();
  auto deleting = store->deleteAll();
  auto deleted = co_await std::move(deleting);
  if (!self) co_return;
  deletingHistory_ = false;
  if (deleted) {
    historyMessage_ = TabMessage{tr("Local history deleted."), SettingsKit::Success};
  } else {
    const QString reason = deleted.error().description();
    // An error without a description gets a general text, so the failure is not shown as an empty
    // message.
    historyMessage_ =
        TabMessage{reason.isEmpty() ? tr("Could not delete history.") : reason, SettingsKit::Error};
  }
  Q_EMIT historyMessageChanged();
}

}  // namespace skeldrin::app
