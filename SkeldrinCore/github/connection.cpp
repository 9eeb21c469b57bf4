/*
 * Finds a GitHub login, offers it, adopts it and drops it again, mostly in coroutines. A login
 * from gh or the vault is first held as an offer in found_ and foundToken_; it becomes the
 * connection only through adopt, which useFound, connectPasted and recheckCLI share. The model can
 * be destroyed while a coroutine waits, so a coroutine that uses members after an await holds a
 * QPointer and returns once it is null. Preselection edits a copy of the selection and hands it
 * back to choice_.
 */
#include "SkeldrinCore/github/connection.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

#include "SkeldrinCore/github/cli.h"
#include "SkeldrinCore/process/context.h"
#include "SkeldrinCore/process/searchpath.h"

namespace skeldrin::app {
namespace {

// The end of a detection, which later callers wait for.
class DetectionEnd : public QObject {
  Q_OBJECT
 public:
  // Set before done is emitted: the signal comes once, so a caller that waited for it after the
  // end would wait forever.
  bool finished = false;

 Q_SIGNALS:
  void done();
};

}  // namespace

// Shared by the detect call that runs, by detectTask_ and by the callers that join, so the
// signal's sender outlives the model if it has to.
struct GitHubConnectionModel::Detection {
  DetectionEnd end;
};

GitHubConnectionModel::Parts GitHubConnectionModel::Parts::live() {
  Session session = makeEphemeralSession();
  Parts s;
  s.api = [session](const QString& token) {
    return GitHubAPI(token, GitHubAPI::defaultBaseURL(), session);
  };
  s.locateCLI = [] { return GitHubCLI::locate(processEnvironment()); };
  s.runner = std::make_shared<SystemProcessRunner>();
  s.deviceFlow = [session]() -> std::optional<GitHubDeviceFlow> {
    const auto id = GitHubOAuth::clientID();
    if (!id) return std::nullopt;
    return GitHubDeviceFlow(*id, GitHubDeviceFlow::defaultBaseURL(), session);
  };
  s.sleep = [](std::shared_ptr<SignInCancel> cancel) {
    return GitHubDeviceFlow::timerSleep(std::move(cancel));
  };
  s.vault = [] { return SecretVault::shared(); };
  s.isolationReason = [] { return StoreContext::current().isolationReason(); };
  // copyText and openURL are still empty here; calling an empty std::function throws, so they must
  // be filled in or tested first.
  return s;
}

// signIn_ receives the model while it is still being built: parts_ is ready by then, choice_ is
// not. Both objects are children and are deleted with the model.
GitHubConnectionModel::GitHubConnectionModel(GitHubRepoPrefetcher* catalog, Parts parts,
                                             QObject* parent)
    : QObject(parent),
      catalog_(catalog),
      parts_(std::move(parts)),
      signIn_(new GitHubSignIn(this)),
      choice_(new TargetChoice(this)) {}

GitHubConnectionModel::~GitHubConnectionModel() = default;

// Without an isolationReason function the process counts as not isolated. The reason is asked for
// again on each call.
bool GitHubConnectionModel::isolated() const {
  return parts_.isolationReason && parts_.isolationReason().has_value();
}

// The token and the client live in the coroutine's own frame, so the lookup reads nothing of the
// model once it waits.
QCoro::Task<GitHubConnectionModel::Lookup> GitHubConnectionModel::lookup(QString token) {
  const GitHubAPI api = parts_.api(token);
  co_return co_await api.account();
}

// Empty when there is no vault function or it yields null. Readers then act as if no token were
// saved, and signOut goes on with nothing to remove.
QCoro::Task<std::optional<GitHubTokenStore>> GitHubConnectionModel::tokens() {
  if (!parts_.vault) co_return std::nullopt;
  SecretVault* vault = co_await parts_.vault();
  if (!vault) co_return std::nullopt;
  co_return GitHubTokenStore(vault);
}

// Detection.

QCoro::Task<> GitHubConnectionModel::detect(bool preferDaemon) {
  // Returns before setDetecting, so isDetecting_ keeps its value, which is true on a new model.
  if (isPreview_ || isolated()) co_return;
  // The copied pointer keeps the detection alive during the wait. The joining caller's
  // preferDaemon has no effect.
  if (auto running = detectTask_) {
    if (!running->end.finished) co_await qCoro(&running->end, &DetectionEnd::done);
    co_return;
  }
  auto detection = std::make_shared<Detection>();
  // Published before the first await, so that a call made while this one waits joins it.
  detectTask_ = detection;
  QPointer<GitHubConnectionModel> self(this);
  co_await runDetect(preferDaemon);
  // Reset before done is emitted: a joined caller that resumes and detects again must start a new
  // run, not meet the ended one.
  if (self && detectTask_ == detection) detectTask_.reset();
  detection->end.finished = true;
  // Emitted even when the model is gone, since joined callers would otherwise stay suspended. They
  // touch no member afterwards.
  Q_EMIT detection->end.done();
}

// Stops at the first login whose account GitHub confirms: the vault if preferred, then gh, then
// the vault, which is thus read twice when the preferred read gave nothing. Each way out with the
// model alive ends in setDetecting(false).
QCoro::Task<> GitHubConnectionModel::runDetect(bool preferDaemon) {
  QPointer<GitHubConnectionModel> self(this);
  setDetecting(true);
  if (preferDaemon) {
    auto saved = co_await keychainLogin();
    if (!self) co_return;
    if (saved) {
      offer({Source::keychain, saved->second}, saved->first);
      setDetecting(false);
      co_return;
    }
  }

  const std::optional<QString> gh = parts_.locateCLI ? parts_.locateCLI() : std::nullopt;
  std::shared_ptr<ProcessRunning> runner = parts_.runner;
  // Stays at NotInstalled without a runner, so the branch below, which dereferences runner, is
  // skipped and the vault is tried.
  GitHubCLIStatus status{GitHubCLIStatus::NotInstalled{}};
  if (runner) status = co_await GitHubCLI::status(*runner, gh);
  if (!self) co_return;
  if (status.isSignedIn()) {
    const auto token = co_await GitHubCLI::token(*runner, gh);
    if (!self) co_return;
    // A token that gh cannot give or GitHub refuses is no error here: control falls through to the
    // vault.
    if (token) {
      const auto account = co_await lookup(*token);
      if (!self) co_return;
      if (account) {
        offer({Source::githubCLI, *account}, *token);
        setDetecting(false);
        co_return;
      }
    }
  }
  if (!self) co_return;

  auto saved = co_await keychainLogin();
  if (!self) co_return;
  if (saved) {
    offer({Source::keychain, saved->second}, saved->first);
  } else {
    // An offer from an earlier run is withdrawn too. Only the found mode needs an offer to show,
    // so the paste mode stays.
    clearFound();
    if (mode_ == Mode::found) setMode(Mode::signIn);
  }
  setDetecting(false);
}

QCoro::Task<std::optional<std::pair<QString, GitHubAccount>>>
GitHubConnectionModel::keychainLogin() {
  QPointer<GitHubConnectionModel> self(this);
  const auto store = co_await tokens();
  if (!store || !self) co_return std::nullopt;
  const auto token = co_await store->read();
  // The first test is a failed read, the second a vault without a token; both count as no login.
  if (!token || !*token || !self) co_return std::nullopt;
  const auto account = co_await lookup(**token);
  // No check of self is needed here, as only locals are used from now on.
  if (!account) co_return std::nullopt;
  co_return std::pair{**token, *account};
}

void GitHubConnectionModel::offer(Found found, QString token) {
  const bool adopted = token_.has_value();
  found_ = std::move(found);
  foundToken_ = token;
  Q_EMIT foundChanged();
  // With a connection in use, an offer must not start loading another token's catalogue.
  if (!adopted && catalog_) catalog_->prefetch(token);
  // The mode moves only from signIn, and not while a sign-in runs or an error is on show, so an
  // offer does not take the page from the user.
  if (mode_ == Mode::signIn && !signIn_->isBusy() && !validationError_) setMode(Mode::found);
}

void GitHubConnectionModel::clearFound() {
  found_.reset();
  foundToken_.reset();
  Q_EMIT foundChanged();
}

// Adoption.

void GitHubConnectionModel::adopt(QString token, GitHubAccount account, Source source,
                                  bool keepChoice) {
  // Also true when no token was held. Adopting the same token again, say from gh after a paste,
  // keeps the selection and the finished lookups.
  if (token_ != token) {
    if (!keepChoice) resetSelection();
    // Another token may see other repositories.
    lookedUp_.clear();
  }
  token_ = token;
  account_ = std::move(account);
  // Token and account are both set by now, as isConnected reads one and accountLogin the other. A
  // slot run here still sees the previous source_.
  Q_EMIT accountChanged();
  source_ = source;
  Q_EMIT sourceChanged();
  setValidationError(std::nullopt);
  if (catalog_) catalog_->prefetch(token);
}

// The offer is kept after adoption, so it can be taken again once another token has replaced it.
bool GitHubConnectionModel::useFound() {
  if (!found_ || !foundToken_) return false;
  adopt(*foundToken_, found_->account, found_->source, false);
  return true;
}

QCoro::Task<bool> GitHubConnectionModel::connectPasted(QString pastedToken) {
  const QString token = pastedToken.trimmed();
  if (token.isEmpty()) co_return false;
  // Runs after trimming, so only white space inside the token is refused, and before any request
  // is sent.
  if (!isOneWordToken(token)) {
    setValidationError(GitHubAPIError::notOneWord().description());
    co_return false;
  }
  QPointer<GitHubConnectionModel> self(this);
  setValidating(true);
  const auto account = co_await lookup(token);
  if (!self) co_return false;
  if (!account) {
    setValidationError(account.error().description());
    setValidating(false);
    co_return false;
  }
  // Adopted before validating ends, so a slot on isValidatingChanged already finds the new
  // account.
  adopt(token, *account, Source::pasted, false);
  setValidating(false);
  co_return true;
}

// Asks gh for the token without asking its status first. No token ends quietly; only a refused
// lookup sets an error, and the old connection then stays.
QCoro::Task<> GitHubConnectionModel::recheckCLI() {
  if (isPreview_ || isolated()) co_return;
  QPointer<GitHubConnectionModel> self(this);
  setValidating(true);
  const std::optional<QString> gh = parts_.locateCLI ? parts_.locateCLI() : std::nullopt;
  std::shared_ptr<ProcessRunning> runner = parts_.runner;
  if (!runner) {
    setValidating(false);
    co_return;
  }
  const auto token = co_await GitHubCLI::token(*runner, gh);
  if (!self) co_return;
  if (!token) {
    setValidating(false);
    co_return;
  }
  const auto account = co_await lookup(*token);
  if (!self) co_return;
  if (account) {
    adopt(*token, *account, Source::githubCLI, true);
  } else {
    setValidationError(account.error().description());
  }
  setValidating(false);
}

// Losing the connection.

void GitHubConnectionModel::dropConnection() {
  // The offer, the mode, the selection and the catalogue are left to the callers.
  token_.reset();
  account_.reset();
  Q_EMIT accountChanged();
  source_.reset();
  Q_EMIT sourceChanged();
}

void GitHubConnectionModel::tokenRejected(const QString& message) {
  const std::optional<Source> offered =
      found_ ? std::optional<Source>(found_->source) : std::nullopt;
  // Compares sources, not tokens, and must run before dropConnection clears source_. A refused
  // pasted token leaves an offer from gh in place.
  if (offered == source_) clearFound();
  dropConnection();
  setMode(Mode::signIn);
  setValidationError(message);
  if (catalog_) catalog_->reset();
  resetSelection();
}

QCoro::Task<std::expected<void, GitHubTokenStoreError>> GitHubConnectionModel::signOut() {
  QPointer<GitHubConnectionModel> self(this);
  // The vault comes first: if the removal fails, the error is returned before any state has
  // changed. A preview leaves the vault alone.
  if (!isPreview_) {
    const auto store = co_await tokens();
    if (!self) co_return {};
    if (store) {
      const auto removed = co_await store->remove();
      if (!self) co_return removed;
      if (!removed) co_return std::unexpected(removed.error());
    }
  }
  setDaemonAccount(std::nullopt);
  setDaemonAccountError(std::nullopt);
  dropConnection();
  // Only the vault's token was removed, so an offer from gh is still good.
  if (found_ && found_->source == Source::keychain) {
    clearFound();
    setMode(Mode::signIn);
  }
  if (catalog_) catalog_->reset();
  resetSelection();
  co_return {};
}

QCoro::Task<> GitHubConnectionModel::loadDaemonAccount() {
  if (isPreview_) co_return;
  QPointer<GitHubConnectionModel> self(this);
  const auto store = co_await tokens();
  if (!self || !store) co_return;
  const auto token = co_await store->read();
  if (!self) co_return;
  // A failed read or lookup keeps the account last seen and sets the error; only a vault without a
  // token clears both.
  if (!token) {
    setDaemonAccountError(token.error().message);
    co_return;
  }
  if (!*token) {
    setDaemonAccount(std::nullopt);
    setDaemonAccountError(std::nullopt);
    co_return;
  }
  const auto account = co_await lookup(**token);
  if (!self) co_return;
  if (account) {
    setDaemonAccount(*account);
    setDaemonAccountError(std::nullopt);
  } else {
    setDaemonAccountError(account.error().description());
  }
}

// Only a pasted or device-flow token is handed over as text; for the other two the source alone is
// named.
std::optional<TokenSource> GitHubConnectionModel::setupToken() const {
  if (!token_ || !source_) return std::nullopt;
  switch (*source_) {
    case Source::githubCLI:
      return TokenSource::githubCLI();
    case Source::keychain:
      return TokenSource::existing();
    case Source::deviceFlow:
    case Source::pasted:
      return TokenSource::paste(*token_);
  }
  return std::nullopt;
}

void GitHubConnectionModel::preselectDefault(const QStringList& configured) {
  if (isPreview_) return;
  // Points into the prefetcher's own catalogue, so it must not be kept past this call. Null until
  // a catalogue is loaded.
  const GitHubCatalog* catalog = catalog_ && catalog_->catalog() ? &*catalog_->catalog() : nullptr;
  // The configured targets whatever the catalogue holds: it lists at most the newest pushes, and
  // nothing offline. One it lacks stands alone until it is looked up on its own below.
  std::vector<GitHubTarget> targets;
  for (const QString& text : configured) {
    // Text that does not parse is skipped; if none parses, the default repository is used below.
    if (auto target = GitHubTarget::parse(text, catalog)) targets.push_back(*target);
  }
  TargetSelection selection = choice_->selection();
  if (!targets.empty()) {
    selection.preselect(targets);
  } else {
    std::optional<GitHubTarget> target;
    if (catalog != nullptr) {
      if (auto repo = catalog->defaultRepo()) target = GitHubTarget::repository(*repo);
    }
    selection.preselect(target);
  }
  QStringList unlisted;
  if (!selection.isUserEdited()) {
    for (const GitHubTarget& target : targets) {
      if (catalog == nullptr || !selection.contains(target)) continue;
      // A catalogue that came after the preselection knows the record better.
      if (auto listed = catalog->find(target.target())) {
        selection.update(*listed);
      } else if (target.kind() == GitHubTarget::Kind::repo && !lookedUp_.contains(target.key())) {
        // Marked before the request goes out, so repeated calls ask once for each token; adopt
        // empties the set when the token changes.
        lookedUp_.insert(target.key());
        unlisted << target.target();
      }
    }
  }
  choice_->set(std::move(selection));
  // Not awaited: the lookups run on by themselves, and the selection must be set first because
  // they update it.
  if (!unlisted.isEmpty() && token_) lookUpTargets(this, parts_.api(*token_), unlisted);
}

QCoro::Task<> GitHubConnectionModel::lookUpTargets(QPointer<GitHubConnectionModel> self,
                                                   GitHubAPI api, QStringList names) {
  for (const QString& name : names) {
    const auto repo = co_await api.repo(name);
    if (!self) co_return;
    // One the token cannot see keeps its stand-alone record: setup names the problem.
    if (!repo) continue;
    // Read again after each await, as the user may have edited meanwhile; an edit ends the
    // remaining lookups too.
    TargetSelection selection = self->choice_->selection();
    if (selection.isUserEdited()) co_return;
    selection.update(GitHubTarget::repository(*repo));
    self->choice_->set(std::move(selection));
  }
}

// Properties.

void GitHubConnectionModel::setMode(Mode mode) {
  mode_ = mode;
  Q_EMIT modeChanged();
}

void GitHubConnectionModel::setPreview(bool preview) {
  isPreview_ = preview;
  Q_EMIT isPreviewChanged();
}

// After useFound the same token is listed twice.
QList<QString> GitHubConnectionModel::heldTokens() const {
  QList<QString> tokens;
  if (token_) tokens.append(*token_);
  if (foundToken_) tokens.append(*foundToken_);
  return tokens;
}

void GitHubConnectionModel::setDetecting(bool v) {
  isDetecting_ = v;
  Q_EMIT isDetectingChanged();
}

void GitHubConnectionModel::setValidating(bool v) {
  isValidating_ = v;
  Q_EMIT isValidatingChanged();
}

void GitHubConnectionModel::setValidationError(std::optional<QString> text) {
  validationError_ = std::move(text);
  Q_EMIT validationErrorChanged();
}

void GitHubConnectionModel::resetSelection() {
  // Nothing chosen, and nothing chosen by hand.
  choice_->set(TargetSelection());
}

void GitHubConnectionModel::setDaemonAccount(std::optional<GitHubAccount> account) {
  daemonAccount_ = std::move(account);
  Q_EMIT daemonAccountChanged();
}

void GitHubConnectionModel::setDaemonAccountError(std::optional<QString> text) {
  daemonAccountError_ = std::move(text);
  Q_EMIT daemonAccountErrorChanged();
}

}  // namespace skeldrin::app

#include "connection.moc"
