/*
 * Joins the app's services, the runner setup and the GitHub connection into the state of one
 * onboarding step, and starts the runners from it. Signals from those followed objects end in
 * update(), which recomputes the picker's row problems and the start button before announcing the
 * change. A changed choice is first copied to the service as targets, but not before present() has
 * run. A start goes through start() into the coroutine run(), which reports a failure back through
 * setStartError() or moves the first-run flow on and refreshes the fleet. The coroutines that
 * outlive a call hold QPointers and test them again after waiting.
 */
#include "Skeldrin/onboarding/choosetargetstepmodel.h"

#include <QChar>

#include "Skeldrin/shell/fleetactions.h"
#include "SkeldrinCore/github/deviceflow.h"
#include "SkeldrinCore/github/pickerkeyboard.h"
#include "SkeldrinCore/service/controller.h"
#include "SkeldrinCore/service/targetproblems.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

namespace {

using ServicesLink = Followed<AppServices>::Link;

// A signal of one of the services' duties; nothing when the duty is missing.
template <class Duty, class Signal>
ServicesLink dutySignal(Duty* (AppServices::*duty)() const, Signal signal) {
  // The lambda keeps only the two member pointers and looks the duty up on whichever AppServices
  // it is handed, so one link description works for each services object followed in turn.
  return [duty, signal](AppServices& services, QObject* owner,
                        const Followed<AppServices>::Changed& changed) {
    Duty* d = (services.*duty)();
    if (d == nullptr) return QMetaObject::Connection();
    return QObject::connect(d, signal, owner, changed);
  };
}

}  // namespace

ChooseTargetStepModel::ChooseTargetStepModel(QObject* parent)
    : ChooseTargetStepModel(Options{}, parent) {}

// update() dereferences picker_ and primary_, so it first runs in the body, once both exist; that
// gives the button its fields before any signal has arrived.
ChooseTargetStepModel::ChooseTargetStepModel(Options options, QObject* parent)
    : QObject(parent),
      options_(options),
      services_(this,
                [this] {
                  // The form is filled from the configuration before either signal goes out, so
                  // whoever reads the properties in response sees the filled state.
                  startFromConfiguration();
                  Q_EMIT sourcesChanged();
                  update();
                },
                {dutySignal(&AppServices::fleet, &FleetModel::statusChanged),
                 dutySignal(&AppServices::setup, &SetupMonitor::setupChanged),
                 dutySignal(&AppServices::firstRun, &FirstRunNavigation::changed)}),
      service_(this,
               [this] {
                 Q_EMIT sourcesChanged();
                 update();
               },
               {Followed<ServiceSetupModel>::signal(&ServiceSetupModel::changed)}),
      github_(
          this, [this] { update(); },
          {Followed<GitHubConnectionModel>::signal(&GitHubConnectionModel::accountChanged),
           Followed<GitHubConnectionModel>::signal(&GitHubConnectionModel::sourceChanged),
           Followed<GitHubConnectionModel>::signal(&GitHubConnectionModel::isValidatingChanged)}),
      choice_(this, [this] { onSelectionChanged(); },
              {Followed<TargetChoice>::signal(&TargetChoice::changed)}),
      picker_(new RepoPickerModel(this)),
      errorModel_(new StartRunnersErrorModel(this)),
      primary_(new StepAction(this)) {
  primary_->setAction([this] { start(); });
  update();
  connect(picker_, &RepoPickerModel::startRequested, this, &ChooseTargetStepModel::start);
  connect(errorModel_, &StartRunnersErrorModel::retryRequested, this,
          &ChooseTargetStepModel::start);
}

void ChooseTargetStepModel::setServices(AppServices* services) {
  services_.set(services);
  errorModel_->setFirstRun(services != nullptr ? services->firstRun() : nullptr);
}

void ChooseTargetStepModel::setService(ServiceSetupModel* service) {
  service_.set(service);
  errorModel_->setService(service);
}

void ChooseTargetStepModel::setGitHub(GitHubConnectionModel* github) {
  // When set() returns false, the choice, the picker and the catalogue link stay as they are.
  if (!github_.set(github)) return;
  choice_.set(github != nullptr ? github->choice() : nullptr);
  picker_->setChoice(github != nullptr ? github->choice() : nullptr);
  picker_->setPrefetcher(github != nullptr ? github->catalog() : nullptr);
  QObject::disconnect(catalogLink_);
  // Before the step has come up no link is made here, since present() makes it; afterwards a
  // replaced connection has to be linked at once or its catalogue's revisions would not reach
  // preselect().
  if (github != nullptr && github->catalog() != nullptr && presented_) {
    catalogLink_ = connect(github->catalog(), &GitHubRepoPrefetcher::revisionChanged, this,
                           [this] { preselect(); });
  }
  Q_EMIT sourcesChanged();
}

QString ChooseTargetStepModel::title() {
  return tr("Pick a repository.");
}

// The first matching reason wins, so the order decides what the user reads. With an empty
// selection and no token the answer is "Pick a repository"; once a private repository is picked it
// becomes "Sign in with GitHub first". An empty result means the start is allowed.
std::optional<QString> ChooseTargetStepModel::blocker(const ChooseTargetFacts& facts) {
  // Nothing the user picks here can help: the step says why in full.
  if (facts.serviceUnavailable) return tr("Needs systemd's user manager");
  if (facts.selectionEmpty) return tr("Pick a repository");
  if (facts.hasPublicRepo) return tr("Public repositories aren't allowed");
  if (facts.needsOrgScope) return tr("Needs admin:org");
  if (!facts.hasSetupToken) return tr("Sign in with GitHub first");
  // Reached with a non-empty selection when the service is absent or does not accept its targets.
  if (!facts.targetIsValid) return tr("Pick a repository");
  return std::nullopt;
}

bool ChooseTargetStepModel::needsOrgScope(bool hasOrg,
                                          const std::optional<GitHubAccount>& account) {
  // An unknown account does not count as lacking the scope: with an organisation chosen and no
  // account the result is false, and blocker() goes on to ask for a sign-in if there is no token.
  return hasOrg && account && account->lacksOrgAdmin();
}

QHash<QString, QString> ChooseTargetStepModel::problems(
    const QStringList& targets, const std::optional<StartRunnersError>& error) {
  // The start's errors come after the targets' own problems, as in the settings. The targets
  // here follow the selection, valid and distinct, so a failed start's marks are what shows.
  QHash<QString, QString> errors;
  if (error) {
    using Kind = StartRunnersError::Kind;
    // A failed setup carries text that is split into messages per target, while for the two kinds
    // below the error's text is itself the target and serves as the key. Other kinds mark no row.
    if (error->kind == Kind::setupFailed)
      errors = DaemonServiceController::setupErrorsByTarget(error->text, targets);
    else if (error->kind == Kind::targetMissing || error->kind == Kind::noRunnerRegistered)
      errors.insert(error->text, error->description());
  }
  // Keys are lower-cased, so a lookup has to lower-case the target too.
  return problemsByLowerCasedTarget(targetProblemsShown(targets, errors));
}

RunnerCapacity ChooseTargetStepModel::capacity(const std::optional<Status>& status,
                                               const std::optional<Capacity>& planned,
                                               quint64 memory) {
  // A status without a capacity block counts the same as no status. If the plan is empty as well,
  // resolve() has just the memory to go by.
  const std::optional<Capacity> daemon = status && status->capacity ? status->capacity : planned;
  return RunnerCapacity::resolve(daemon, memory);
}

bool ChooseTargetStepModel::typesIntoSearch(const QString& text, Qt::KeyboardModifiers modifiers) {
  // Shift and the keypad flag are masked out because they come with ordinary typing; any other
  // modifier, as in Ctrl+C, leaves the key to shortcuts.
  if ((modifiers & ~Qt::KeyboardModifiers(Qt::ShiftModifier | Qt::KeypadModifier)) != 0)
    return false;
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    // Each character has to pass: "a", "7", "/", "-" and "_" do, while a space, a control
    // character such as Return, or a symbol such as "+" refuses the whole text.
    if (!c.isLetterOrNumber() && !c.isPunct() && !c.isMark()) return false;
  }
  return true;
}

QString ChooseTargetStepModel::headingText() const {
  const AppServices* services = services_.get();
  if (services == nullptr || services->setup() == nullptr) return {};
  const auto notice = services->setup()->setupNotice();
  // The same setup notice feeds this and problemNotice(); its kind decides which of the two
  // returns the text, so they are never both filled by one notice.
  return notice && notice->kind == SetupNotice::Kind::instruction ? notice->text : QString();
}

QString ChooseTargetStepModel::serviceProblem() const {
  return service_ ? service_->serviceProblem().value_or(QString()) : QString();
}

QString ChooseTargetStepModel::problemNotice() const {
  const AppServices* services = services_.get();
  if (services == nullptr || services->setup() == nullptr) return {};
  const auto notice = services->setup()->setupNotice();
  return notice && notice->kind == SetupNotice::Kind::problem ? notice->text : QString();
}

bool ChooseTargetStepModel::hasAccount() const {
  return github_ && github_->account().has_value();
}

QString ChooseTargetStepModel::accountLogin() const {
  return hasAccount() ? github_->account()->user.login : QString();
}

QString ChooseTargetStepModel::accountName() const {
  return hasAccount() ? github_->account()->user.name.value_or(QString()) : QString();
}

QUrl ChooseTargetStepModel::accountAvatar() const {
  return hasAccount() ? github_->account()->user.avatarURL.value_or(QUrl()) : QUrl();
}

// Without a GitHub connection the defaults of the struct stand, so the selection counts as empty
// and the start is blocked. Without a service the target is invalid but the service is not
// reported as unavailable.
ChooseTargetFacts ChooseTargetStepModel::facts() const {
  ChooseTargetFacts f;
  if (const GitHubConnectionModel* github = github_.get()) {
    f.selectionEmpty = github->selection().isEmpty();
    f.hasPublicRepo = github->selection().hasPublicRepo();
    f.hasSetupToken = github->setupToken().has_value();
  }
  f.needsOrgScope = needsOrgScope();
  f.targetIsValid = service_ && service_->targetIsValid();
  f.serviceUnavailable = service_ && service_->serviceProblem().has_value();
  return f;
}

bool ChooseTargetStepModel::isWorking() const {
  // starting_ covers the time around the service's own work, so the step counts as busy from the
  // press until run() has the result.
  return starting_ || (service_ && service_->isWorking());
}

bool ChooseTargetStepModel::needsOrgScope() const {
  const GitHubConnectionModel* github = github_.get();
  return github != nullptr && needsOrgScope(github->selection().hasOrg(), github->account());
}

ChooseTargetStepModel::OrgScopeCase ChooseTargetStepModel::orgScopeCase() const {
  const GitHubConnectionModel* github = github_.get();
  if (github == nullptr) return OrgScopeCase::Reauthorize;
  // The CLI case is tested first because the device sign-in's state does not matter for a login
  // that came from gh.
  if (github->source() == GitHubConnectionModel::Source::githubCLI) return OrgScopeCase::CLI;
  // Without a device flow a new sign-in would fail at once: a new token is the way.
  if (!github->deviceSignIn()->canSignIn()) return OrgScopeCase::Paste;
  // Once a sign-in has left Idle, whatever its status, the device panel is the case shown.
  if (github->deviceSignIn()->device().status == GitHubSignIn::DeviceStatus::Idle)
    return OrgScopeCase::Reauthorize;
  return OrgScopeCase::Device;
}

QStringList ChooseTargetStepModel::orgScopes() {
  return GitHubOAuth::orgScopes();
}

bool ChooseTargetStepModel::isValidating() const {
  return github_ && github_->isValidating();
}

quint64 ChooseTargetStepModel::memory() const {
  // The override from the options wins, though value_or() still evaluates the measured value.
  return options_.physicalMemory.value_or(RunnerCapacity::physicalMemory());
}

RunnerCapacity ChooseTargetStepModel::runnerCapacity() const {
  const AppServices* services = services_.get();
  const FleetModel* fleet = services != nullptr ? services->fleet() : nullptr;
  static const std::optional<Status> none;
  static const std::optional<Capacity> nothing;
  return capacity(fleet != nullptr ? fleet->status() : none,
                  service_ ? service_->plannedCapacity() : nothing, memory());
}

int ChooseTargetStepModel::size() const {
  return service_ ? static_cast<int>(service_->size()) : 1;
}

void ChooseTargetStepModel::setSize(int size) {
  if (ServiceSetupModel* service = service_.get()) service->setSize(size);
}

QString ChooseTargetStepModel::countSuffix() const {
  const qsizetype count = github_ ? github_->selection().count() : 0;
  // Zero or one selected target reads "on this computer"; from two on the runners are shared.
  return count < 2 ? tr("on this computer") : tr("shared across your repos");
}

bool ChooseTargetStepModel::showsQueueNote() const {
  // True when there are fewer runners than selected targets: 2 runners for 3 targets show the
  // note, 3 for 3 do not.
  return github_ && size() < github_->selection().count();
}

QString ChooseTargetStepModel::labels() const {
  return service_ ? service_->labels() : QString();
}

void ChooseTargetStepModel::setLabels(const QString& labels) {
  if (ServiceSetupModel* service = service_.get()) service->setLabels(labels);
}

void ChooseTargetStepModel::setShowAdvanced(bool open) {
  // Setting the same value emits nothing, which keeps a two-way binding from looping.
  if (open == showAdvanced_) return;
  showAdvanced_ = open;
  Q_EMIT changed();
}

void ChooseTargetStepModel::present() {
  // Has to come first: startFromConfiguration() returns early and onSelectionChanged() skips the
  // service's targets while this is false.
  presented_ = true;
  QPointer<ServiceSetupModel> service = service_.get();
  QPointer<GitHubConnectionModel> github = github_.get();
  startFromConfiguration();
  // Comes after the configuration was applied, so labels it brought are kept and the defaults fill
  // just an empty field.
  if (service && service->labels().isEmpty()) service->setLabels(defaultLabels);
  onSelectionChanged();
  if (github) {
    // Dropping the old link first keeps a repeated present() from running preselect() twice for
    // each revision.
    QObject::disconnect(catalogLink_);
    if (GitHubRepoPrefetcher* catalog = github->catalog()) {
      catalogLink_ =
          connect(catalog, &GitHubRepoPrefetcher::revisionChanged, this, [this] { preselect(); });
    }
    preselect();
    // Detection is skipped for a connection that already has an account source or is a preview.
    if (!github->isConnected() && !github->isPreview()) detect(github);
    if (GitHubRepoPrefetcher* catalog = github->catalog()) catalog->refreshIfStale();
  }
  measure(this, service);
}

QCoro::Task<> ChooseTargetStepModel::detect(QPointer<GitHubConnectionModel> github) {
  co_await github->detect(true);
  // The connection may have been destroyed during the wait; the QPointer, held by value in the
  // coroutine, then reads as null.
  if (!github) co_return;
  // A login found is adopted; none leaves the blocker asking for a sign-in.
  github->useFound();
}

QCoro::Task<> ChooseTargetStepModel::measure(QPointer<ChooseTargetStepModel> self,
                                             QPointer<ServiceSetupModel> service) {
  if (!service) co_return;
  co_await service->loadCapacity();
  // The chosen flag is read after the wait, so a count picked while the capacity was loading is
  // not overwritten.
  if (!self || !service || service->sizeChosen()) co_return;
  service->setSize(self->runnerCapacity().maxSlots());
  // Marks the proposed count as settled, so a later present() leaves it alone.
  service->setSizeChosen(true);
}

void ChooseTargetStepModel::onSelectionChanged() {
  const TargetChoice* choice = choice_.get();
  ServiceSetupModel* service = service_.get();
  if (presented_ && choice != nullptr && service != nullptr) {
    const QStringList targets = choice->targets();
    // Equal lists are not written again, which spares the service a needless change.
    if (service->targets() != targets) service->setTargets(targets);
  }
  update();
}

void ChooseTargetStepModel::startFromConfiguration() {
  const AppServices* services = services_.get();
  const SetupMonitor* setup = services != nullptr ? services->setup() : nullptr;
  // Reached from present() as well as from the services' signals, so a configuration read late is
  // still applied, but nothing is before the step has come up.
  if (!presented_ || setup == nullptr || !setup->configuration().exists()) return;
  if (ServiceSetupModel* service = service_.get()) service->startFrom(setup->configuration());
  // A check that read the file after the step came up still fills an untouched selection.
  const GitHubConnectionModel* github = github_.get();
  // A selection the user emptied by hand is marked as edited and stays empty.
  if (github != nullptr && github->selection().isEmpty() && !github->selection().isUserEdited())
    preselect();
}

void ChooseTargetStepModel::preselect() {
  GitHubConnectionModel* github = github_.get();
  if (github == nullptr) return;
  const AppServices* services = services_.get();
  const SetupMonitor* setup = services != nullptr ? services->setup() : nullptr;
  // A configuration's targets stay what the step starts with, after a sign-out too.
  github->preselectDefault(setup != nullptr ? setup->configuredTargets() : QStringList());
}

// The problems and the button's fields are set before changed() is emitted, so listeners read a
// consistent state. The blocker serves twice: its absence enables the button, its text is the
// hint.
void ChooseTargetStepModel::update() {
  const QStringList targets = service_ ? service_->targets() : QStringList();
  picker_->setProblems(problems(targets, startError_));
  const std::optional<QString> blocked = blocker();
  primary_->setFields({.title = tr("Start runners"),
                       .workingTitle = tr("Starting…"),
                       .isWorking = isWorking(),
                       .isEnabled = !blocked,
                       .hint = blocked});
  Q_EMIT changed();
}

void ChooseTargetStepModel::setStartError(std::optional<StartRunnersError> error) {
  // Stored before update(), which reads it to mark the picker's rows. An empty error clears both
  // the marks and the error model.
  startError_ = std::move(error);
  errorModel_->setError(startError_);
  update();
}

void ChooseTargetStepModel::start() {
  // The button's state is not relied on: the error model's retry and the picker's start request
  // also arrive here, so each condition is tested again.
  if (blocker()) return;
  if (isWorking()) return;
  const std::optional<TokenSource> token = github_ ? github_->setupToken() : std::nullopt;
  if (!token) return;
  // Set before setStartError(), whose update() then already shows the button as working and clears
  // the previous attempt's error.
  starting_ = true;
  setStartError(std::nullopt);
  // Setup writes the configuration before the daemon answers: the step stays meanwhile.
  if (AppServices* services = services_.get(); services != nullptr && services->firstRun())
    services->firstRun()->runnersStarting();
  run(this, service_.get(), services_.get(), *token);
}

QCoro::Task<> ChooseTargetStepModel::run(QPointer<ChooseTargetStepModel> self,
                                         QPointer<ServiceSetupModel> service,
                                         QPointer<AppServices> services, TokenSource token) {
  // Starts out as cancelled, so a service that is already gone ends as a failure and not as a
  // successful start.
  std::optional<StartRunnersError> error = StartRunnersError{StartRunnersError::Kind::cancelled};
  if (service) error = co_await service->startRunners(std::move(token));
  if (self) {
    // Cleared before either call below, because both recompute the button from isWorking().
    self->starting_ = false;
    if (error)
      self->setStartError(error);
    else
      self->update();
  }
  // A destroyed step does not stop a successful start from moving the flow on; only an error or
  // missing services does.
  if (error || !services) co_return;
  // The flow moves to the done step; the fleet and the run mode are read again after it.
  QPointer<FleetModel> fleet = services->fleet();
  QPointer<FleetActions> actions = services->actions();
  if (FirstRunNavigation* firstRun = services->firstRun()) co_await firstRun->runnersStarted();
  if (fleet) co_await fleet->refresh();
  if (actions) co_await actions->refreshMode();
}

void ChooseTargetStepModel::escape() {
  PickerKeyboard keyboard;
  // The keyboard handler takes a selection it may edit, so it gets a copy and the real choice
  // stays untouched.
  TargetSelection copy = github_ ? github_->selection() : TargetSelection();
  const auto effect = keyboard.handle(PickerKeyboard::Escape{picker_->query().isEmpty()}, {}, copy);
  if (effect == PickerKeyboard::Effect::clearSearch) {
    picker_->setQuery(QString());
  } else if (effect == PickerKeyboard::Effect::back) {
    AppServices* services = services_.get();
    FirstRunNavigation* firstRun = services != nullptr ? services->firstRun() : nullptr;
    if (firstRun != nullptr && firstRun->canGoBack()) firstRun->goBack();
  }
}

bool ChooseTargetStepModel::typeAhead(const QString& text, int modifiers) {
  // False tells the caller the key was not used. Otherwise the text is appended, so "sk" followed
  // by "e" searches for "ske".
  if (!typesIntoSearch(text, Qt::KeyboardModifiers(modifiers))) return false;
  picker_->setQuery(picker_->query() + text);
  return true;
}

QCoro::Task<> ChooseTargetStepModel::recheck(QPointer<GitHubConnectionModel> github) {
  if (github) co_await github->recheckCLI();
}

void ChooseTargetStepModel::recheckCLI() {
  recheck(github_.get());
}

void ChooseTargetStepModel::reauthorize() {
  // Asks for the organisation scopes; when the device status leaves Idle, orgScopeCase() turns
  // from Reauthorize to Device.
  if (GitHubConnectionModel* github = github_.get())
    github->deviceSignIn()->startSignIn(GitHubOAuth::orgScopes());
}

void ChooseTargetStepModel::pasteNewToken() {
  GitHubConnectionModel* github = github_.get();
  AppServices* services = services_.get();
  FirstRunNavigation* firstRun = services != nullptr ? services->firstRun() : nullptr;
  // All conditions are checked before the mode is touched, so a flow that cannot go back keeps its
  // sign-in mode. The mode is then set ahead of goBack(), so the token step finds paste already
  // selected.
  if (github == nullptr || firstRun == nullptr || !firstRun->canGoBack()) return;
  github->setMode(GitHubConnectionModel::Mode::paste);
  firstRun->goBack();
}

}  // namespace skeldrin::app
