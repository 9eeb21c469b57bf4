/*
 * Holds the state of a setup form for the background service and carries out its commands. The
 * setters fill the fields, setupBlocker names what is still missing, and options gathers the
 * fields for setup. Commands run through perform or performEnding, which mark the model as
 * working, store the output or the error and ask systemd again; startRunners does this itself.
 * Whatever may end a running service is handed to parts_.endService, whose answer says whether it
 * ran, waits or was cancelled. Coroutines that may outlive the model hold a QPointer and test it
 * after waiting. A separate mark remembers settings written but not yet started with.
 */
#include "SkeldrinCore/service/setupmodel.h"

#include <QFile>
#include <QPointer>
#include <algorithm>
#include <array>
#include <memory>

#include "SkeldrinCore/github/api.h"
#include "SkeldrinCore/service/systemctl.h"
#include "SkeldrinCore/status/daemonconfig.h"
#include "SkeldrinCore/status/statusclient.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"

namespace skeldrin::app {

namespace {

// Each check makes its own API client, which lives in the coroutine's frame and so lasts as long
// as the request.
ServiceSetupModel::CheckToken defaultCheckToken() {
  return [](QString token) -> QCoro::Task<std::expected<GitHubAccount, GitHubAPIError>> {
    const GitHubAPI api(token, GitHubAPI::defaultBaseURL());
    co_return co_await api.account();
  };
}

// land compares a result with this exact text to recognise a start, so the commands that report
// one must use this function.
QString startedText() {
  return QStringLiteral("Background service started.");
}

}  // namespace

// One client is shared by the returned function and its copies, so repeated polls of an address
// reuse it. A failed fetch becomes nullopt: the caller learns that no status came, not why.
ServiceSetupModel::StatusClientFor ServiceSetupModel::defaultStatusClient() {
  return [](QUrl url) -> RunnerStarter::FetchStatus {
    auto client = std::make_shared<StatusClient>(url);
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so the
    // caller has to keep this function alive until its task ends.
    return [client]() -> QCoro::Task<std::optional<Status>> {
      auto status = co_await client->fetchStatus();
      if (!status) co_return std::nullopt;
      co_return std::move(*status);
    };
  };
}

QString ServiceSetupModel::text(TokenMode mode) {
  struct Text {
    TokenMode value;
    QStringView text;
  };
  static constexpr std::array<Text, 3> texts{{
      {TokenMode::githubCLI, u"Use GitHub CLI login"},
      {TokenMode::paste, u"Paste a token"},
      {TokenMode::existing, u"Keep saved token"},
  }};
  // The result is dereferenced unchecked, so each TokenMode needs its row in the table.
  return std::ranges::find(texts, mode, &Text::value)->text.toString();
}

std::optional<ServiceSetupModel::TokenMode> ServiceSetupModel::tokenModeFrom(const QString& t) {
  // Goes through text, so both directions share one table and can't drift apart.
  for (TokenMode mode : allTokenModes) {
    if (text(mode) == t) return mode;
  }
  return std::nullopt;
}

ServiceSetupModel::ServiceSetupModel(DaemonAgent agent, QObject* parent)
    : ServiceSetupModel(std::move(agent), Parts{}, parent) {}

ServiceSetupModel::ServiceSetupModel(DaemonAgent agent, Parts parts, QObject* parent)
    : QObject(parent), agent_(std::move(agent)), parts_(std::move(parts)) {
  // Parts left empty get defaults here, so the rest of the class calls them unchecked. endService
  // gets none: its users test for it, and without it nothing may end the service.
  if (!parts_.checkToken) parts_.checkToken = defaultCheckToken();
  if (!parts_.statusClient) parts_.statusClient = defaultStatusClient();
  if (!parts_.statusCapacity) parts_.statusCapacity = [] { return std::optional<Capacity>(); };
  if (!parts_.sleep) parts_.sleep = defaultSleep();
  // The first size is a recommendation from the physical memory alone, as no plan has been
  // measured yet. loadCapacity lowers it later if the daemon's plan allows less.
  const quint64 memory = parts_.physicalMemory.value_or(RunnerCapacity::physicalMemory());
  size_ = RunnerCapacity::resolve(std::nullopt, memory).recommended();
}

QString ServiceSetupModel::configPath() {
  return DaemonConfig::path();
}

bool ServiceSetupModel::hasConfig() const {
  return QFile::exists(configPath());
}

void ServiceSetupModel::setTargets(const QStringList& v) {
  assign(targets_, v);
}
void ServiceSetupModel::setSize(qint64 v) {
  assign(size_, v);
}
void ServiceSetupModel::setLabels(const QString& v) {
  assign(labels_, v);
}
void ServiceSetupModel::setSizeChosen(bool v) {
  assign(sizeChosen_, v);
}
void ServiceSetupModel::setTokenMode(TokenMode v) {
  assign(tokenMode_, v);
}
void ServiceSetupModel::setTokenModeText(const QString& v) {
  // Text that matches no mode leaves the current one.
  if (auto mode = tokenModeFrom(v)) setTokenMode(*mode);
}
void ServiceSetupModel::setPastedToken(const QString& v) {
  assign(pastedToken_, v);
}
void ServiceSetupModel::setOverwrite(bool v) {
  assign(overwrite_, v);
}

void ServiceSetupModel::startFrom(const DaemonConfig& config) {
  // Taken over once, from the first configuration that exists, so a later read can't undo what the
  // user has changed since. A missing file doesn't use up that one time. Fields already filled in
  // are kept.
  if (startedFromConfig_ || !config.exists()) return;
  startedFromConfig_ = true;
  if (targets_.isEmpty() && !config.targets().isEmpty()) setTargets(config.targets());
  if (!sizeChosen_ && config.size()) {
    setSize(*config.size());
    setSizeChosen(true);
  }
  // The labels are one text field here; options splits it again with parseLabels.
  if (labels_.isEmpty() && !config.labels().isEmpty()) setLabels(config.labels().join(u','));
}

BackgroundServiceStatus ServiceSetupModel::serviceStatus() const {
  const BackgroundServiceStatus status = resolveBackgroundServiceStatus(
      agentState_, isLoaded_,
      unitState_ ? unitState_->activity : ServiceUnitState::Activity::unknown);
  // Trouble overrides the resolved status only for a loaded service, and only for these two kinds;
  // with another kind the resolved status stands.
  if (const auto trouble = this->trouble(); trouble && isLoaded_.value_or(false)) {
    if (trouble->kind == ServiceTrouble::Kind::otherDaemon)
      return BackgroundServiceStatus::otherDaemon;
    if (trouble->kind == ServiceTrouble::Kind::keepsFailing)
      return BackgroundServiceStatus::keepsFailing;
  }
  return status;
}

std::optional<ServiceTrouble> ServiceSetupModel::trouble() const {
  return ServiceTrouble::of(unitState_, configFault_, otherDaemon_);
}

// Looks for two faults: a configuration file that can't be used, and a daemon at the address that
// isn't the service's. changed() is sent only if a finding differs from the last one, so repeated
// polls with the same result stay silent.
QCoro::Task<> ServiceSetupModel::judgeService(bool answered, QUrl address) {
  QPointer<ServiceSetupModel> self(this);
  auto reading = DaemonConfig::faultOf(configPath());
  std::optional<QString> fault = co_await std::move(reading);
  if (!self) co_return;
  std::optional<QString> other;
  // A copy, since refreshLoaded may replace unitState_ while this coroutine waits.
  const std::optional<ServiceUnitState> unit = unitState_;
  if (answered && isLoaded_.value_or(false) && unit) {
    const QString shown = address.toString(QUrl::FullyEncoded);
    if (unit->isDown()) {
      // The service's own daemon is not running, yet one answers: most often it died of the
      // address being taken.
      other = ServiceTrouble::otherDaemonDetail(shown, unit->failure());
    } else if (unit->activity == ServiceUnitState::Activity::running) {
      // The unit runs a process: it is the service's daemon only if it holds the address.
      // Without a process systemd names, nothing can be told.
      const int port = address.port(80);
      const DaemonAgent agent = agent_;
      auto asked = agent.controller().servicePID();
      const auto pid = co_await std::move(asked);
      if (!self) co_return;
      if (pid && *pid > 0) {
        auto asking =
            agent.unitListensOn(port > 0 && port <= 65535 ? static_cast<quint16>(port) : 0);
        const std::optional<bool> ours = co_await std::move(asking);
        if (!self) co_return;
        // nullopt isn't equal to false, so when nobody can tell who holds the port, no other
        // daemon is reported.
        if (ours == false) other = ServiceTrouble::otherDaemonDetail(shown, QString());
      }
    }
  }
  if (fault == configFault_ && other == otherDaemon_) co_return;
  configFault_ = std::move(fault);
  otherDaemon_ = std::move(other);
  Q_EMIT changed();
}

bool ServiceSetupModel::targetIsValid() const {
  return !targets_.isEmpty() && targets_.size() <= config::MaxTargets &&
         DaemonServiceController::targetProblems(targets_).isEmpty();
}

QHash<QString, QString> ServiceSetupModel::setupErrorsByTarget() const {
  if (!error_) return {};
  return DaemonServiceController::setupErrorsByTarget(*error_, targets_);
}

std::optional<QString> ServiceSetupModel::setupBlocker() const {
  // The first obstacle found is the one named, so the order of the checks decides what the user
  // reads when several apply.
  if (isWorking_) return QString::fromUtf8("Setting up…");
  // Setup ends by starting the service, which cannot start without systemd's user manager.
  if (serviceProblem_) return serviceProblem_;
  if (targets_.isEmpty()) return QStringLiteral("Pick a repository or organization to continue");
  if (targets_.size() > config::MaxTargets)
    return QStringLiteral("Pick at most %1 repositories to continue").arg(config::MaxTargets);
  if (!DaemonServiceController::targetProblems(targets_).isEmpty())
    return QStringLiteral("Fix the highlighted repositories to continue");
  // Line breaks are not blanks here.
  if (tokenMode_ == TokenMode::paste && trimmedOfBlanks(pastedToken_).isEmpty())
    return QStringLiteral("Paste a GitHub token to continue");
  return std::nullopt;
}

// True only if capacity::NeedsOvercommit says so for the size and the measured plan, and the size
// still fits both the status's budget and capacity::MaxSlots. With a budget of 6 slots, a size of
// 7 never asks for it. Without a plan or a budget the answer is false, so an estimate can't lead
// to an overcommit.
bool ServiceSetupModel::needsOvercommit() const {
  if (!plannedCapacity_) return false;
  const std::optional<Capacity> budget = parts_.statusCapacity();
  if (!budget) return false;
  const qint64 planned = RunnerCapacity::resolve(plannedCapacity_, 0).maxSlots();
  return capacity::NeedsOvercommit(size_, planned) &&
         size_ <= std::min<qint64>(budget->maxSlots, capacity::MaxSlots);
}

SetupOptions ServiceSetupModel::options() const {
  SetupOptions o;
  o.targets = targets_;
  o.size = size_;
  o.labels = DaemonServiceController::parseLabels(labels_);
  switch (tokenMode_) {
    case TokenMode::githubCLI:
      o.token = TokenSource::githubCLI();
      break;
    case TokenMode::paste:
      // The token goes in as it was typed; setupAndStart takes it from here to have it checked.
      o.token = TokenSource::paste(pastedToken_);
      break;
    case TokenMode::existing:
      o.token = TokenSource::existing();
      break;
  }
  o.overwrite = overwrite_;
  o.overcommit = needsOvercommit();
  return o;
}

QString ServiceSetupModel::serviceProblemText(const DaemonServiceError& error) {
  return DaemonServiceError::noUserManagerFrom(error).description();
}

QCoro::Task<void> ServiceSetupModel::refreshLoaded() {
  // A check may outlive the model (the app quitting while systemctl runs): the agent is a copy,
  // and nothing is touched once the model is gone.
  QPointer<ServiceSetupModel> self(this);
  const DaemonAgent agent = agent_;
  const DaemonAgentState state = co_await agent.state();
  if (!self) co_return;
  assign(agentState_, std::optional(state));
  auto loaded = co_await agent.controller().serviceState();
  if (!self) co_return;
  if (loaded) {
    assign(isLoaded_, std::optional(loaded->loaded));
    assign(unitState_, std::optional(*loaded));
    // An answer from systemd lifts an earlier problem, which would otherwise go on blocking setup
    // in setupBlocker.
    assign(serviceProblem_, std::optional<QString>());
    // "Started" is not said under a service that has stopped since.
    if (!isWorking_ && outputSaysStarted_ && loaded->loaded && loaded->isDown()) {
      // Only a start's text is withdrawn. land sets the flag from the exact wording, so other
      // output, such as setup's own, stays.
      outputSaysStarted_ = false;
      assign(output_, std::optional<QString>());
    }
  } else {
    assign(unitState_, std::optional<ServiceUnitState>());
    // Asking again gives the same answer: the service is not there until systemd answers.
    assign(isLoaded_, std::optional(false));
    assign(serviceProblem_, std::optional(serviceProblemText(loaded.error())));
    // Within a command the failure ends that command's result; every view shows the ways out,
    // not systemctl's failure.
    if (!isWorking_) assign(resultOf_, ResultOf::service);
    // perform and performEnding refresh after landing a result, so this replaces the command's own
    // error.
    assign(error_, serviceProblem_);
  }
}

// Moves a legacy service, or one that has to follow this bundle, over to this copy of the app. The
// result is a sentence for the user, or nullopt if there is nothing to say; its flag is true for a
// failure or an approval still to be given.
QCoro::Task<std::optional<std::pair<QString, bool>>> ServiceSetupModel::migrateLegacyService() {
  QPointer<ServiceSetupModel> self(this);
  const DaemonAgent agent = agent_;
  const EndService endService = parts_.endService;
  // What the launch found and did; the gate's answer, when it was asked.
  auto migration = std::make_shared<LegacyMigration>(LegacyMigration{LegacyMigration::NotNeeded{}});
  auto followed = std::make_shared<std::optional<DaemonAgent::Result>>();
  std::optional<EndingAnswer> answer;
  if (agent.legacy().isInstalled()) {
    // Without endService the move can't be made, and the code goes on to checks that only find out
    // why the old service stays.
    if (co_await agent.replacesLegacy() && endService) {
      // The action may run long after this coroutine has returned, once the jobs are done. It
      // therefore holds copies and a shared result, and no pointer to the model.
      EndingAction move = [agent,
                           migration](ServiceEnding leave) -> QCoro::Task<std::optional<QString>> {
        *migration = co_await agent.migrateLegacy(leave);
        co_return std::nullopt;
      };
      QCoro::Task<EndingAnswer> asking = endService(ServiceEndingKind::replace, move, {});
      answer = co_await std::move(asking);
    } else if (const TakeOver decision = co_await agent.takeOver(); !decision.allowed()) {
      *migration = LegacyMigration{LegacyMigration::Kept{decision}};
    } else if (auto runnable = agent.checkRunnable(); !runnable) {
      *migration = LegacyMigration{LegacyMigration::Failed{runnable.error().description()}};
    }
  } else if (agent.followsBundle() && endService) {
    EndingAction follow = [agent,
                           followed](ServiceEnding leave) -> QCoro::Task<std::optional<QString>> {
      *followed = co_await agent.followBundle(leave);
      co_return std::nullopt;
    };
    QCoro::Task<EndingAnswer> asking = endService(ServiceEndingKind::replace, follow, {});
    answer = co_await std::move(asking);
  }
  if (!self) co_return std::nullopt;
  co_await refreshLoaded();
  // The answer is looked at before migration and followed, because those tell nothing until the
  // action has run.
  if (answer == EndingAnswer::whenIdle)
    co_return std::pair(QString::fromUtf8("This copy of Skeldrin takes the background service "
                                          "over once its running jobs finish."),
                        false);
  if (answer == EndingAnswer::cancelled)
    co_return std::pair(QString::fromUtf8("The background service keeps running as before, with "
                                          "its jobs: this copy of Skeldrin takes it over when you "
                                          "choose Install & Start in Settings \u203a Fleet."),
                        false);
  // The standalone daemon keeps running: the user is told why, but nothing is wrong.
  if (const auto* kept = std::get_if<LegacyMigration::Kept>(&migration->value))
    co_return std::pair(kept->why.description(), false);
  if (const auto* moved = std::get_if<LegacyMigration::Migrated>(&migration->value)) {
    if (moved->state == DaemonAgentState::requiresApproval)
      co_return std::pair(QString::fromUtf8("Skeldrin's background service moved to a systemd "
                                            "user service and is waiting for approval: allow "
                                            "Skeldrin in Settings \u203a Fleet."),
                          true);
    co_return std::pair(QString::fromUtf8("Skeldrin's background service now runs as the "
                                          "systemd user service %1.")
                            .arg(kDaemonUnit),
                        false);
  }
  if (const auto* failed = std::get_if<LegacyMigration::Failed>(&migration->value))
    co_return std::pair(QString::fromUtf8("Couldn't move the background service to a systemd "
                                          "user service (it keeps running as before): ") +
                            failed->message,
                        true);
  // Two levels: the first star tests whether followBundle ran at all, the double one whether it
  // succeeded.
  if (*followed && !**followed)
    co_return std::pair(QString::fromUtf8("Couldn't move the background service to this copy of "
                                          "Skeldrin (it keeps running the one registered "
                                          "before): ") +
                            (*followed)->error().description(),
                        true);
  co_return std::nullopt;
}

QCoro::Task<bool> ServiceSetupModel::waitForApproval(std::stop_token stop) {
  co_await refreshLoaded();
  // Polling makes sense only while approval is what is missing; any other state gives the answer
  // at once.
  if (agentState_ != DaemonAgentState::requiresApproval)
    co_return agentState_ == DaemonAgentState::enabled;
  // A stopped wait tells the agent it could not wait, which ends its polling.
  Sleep sleep = [sleep = parts_.sleep, stop](std::chrono::milliseconds d) -> QCoro::Task<bool> {
    // The stop is tested before and after the sleep, so one requested during the sleep ends the
    // polling too, without another round.
    if (stop.stop_requested()) co_return false;
    const bool slept = co_await sleep(d);
    co_return slept && !stop.stop_requested();
  };
  const DaemonAgentState state =
      co_await agent_.waitForApproval(approvalEvery, approvalTimeout, std::move(sleep));
  // A stop wins over whatever state the agent reports, so a wait that was called off doesn't count
  // as an approval.
  if (stop.stop_requested()) co_return false;
  co_await refreshLoaded();
  co_return state == DaemonAgentState::enabled;
}

QCoro::Task<void> ServiceSetupModel::loadCapacity() {
  // The measurement may outlive the model (a view asked and went): the agent is a copy, and
  // nothing is touched once the model is gone.
  QPointer<ServiceSetupModel> self(this);
  const DaemonAgent agent = agent_;
  auto plan = co_await agent.controller().capacityPlan();
  if (!self) co_return;
  if (!plan) {
    // The daemon reads its config file before it measures: a file it cannot read is the cause
    // to name, with where it breaks and what mends it.
    auto reading = DaemonConfig::faultOf(configPath());
    const std::optional<QString> fault = co_await std::move(reading);
    if (!self) co_return;
    if (fault) {
      // Only the error changes: the size stays as it is, and if no plan has been stored yet,
      // measureBeforeSetup will measure again.
      assign(capacityError_,
             std::optional(QString::fromUtf8("The daemon can't use its configuration (%1): "
                                             "correct the file, or move it aside and set up "
                                             "again; showing an estimate.")
                               .arg(*fault)));
      co_return;
    }
    assign(capacityError_,
           std::optional(QStringLiteral("Couldn't measure this computer (") +
                         plan.error().description() + QStringLiteral("); showing an estimate.")));
    co_return;
  }
  assign(plannedCapacity_, std::optional(*plan));
  assign(capacityError_, std::optional<QString>());
  // Lowered to fit, never raised.
  const qint64 most = RunnerCapacity::resolve(*plan, 0).maxSlots();
  // With a plan of 5 slots, a size of 8 becomes 5 and a size of 3 stays 3.
  assign(size_, std::min(size_, most));
}

QCoro::Task<void> ServiceSetupModel::measureBeforeSetup() {
  // Whether setup needs an overcommit is decided on setup's own plan (capacity::NeedsOvercommit):
  // a count the form took from an estimate is fitted to it first, so setup never refuses it and
  // advises a flag the app has no place for.
  if (!plannedCapacity_) co_await loadCapacity();
}

// output_ and error_ exclude each other: storing one clears the other. The comparison with
// startedText uses the text before it is trimmed.
void ServiceSetupModel::land(const Outcome& outcome) {
  outputSaysStarted_ = outcome && *outcome == startedText();
  if (outcome) {
    assign(output_, std::optional(outcome->trimmed()));
    assign(error_, std::optional<QString>());
  } else {
    assign(output_, std::optional<QString>());
    assign(error_, std::optional(outcome.error()));
  }
}

// Runs an operation that doesn't need endService. The refresh comes before isWorking_ falls,
// because refreshLoaded leaves resultOf_ alone only during a command; the other way round, a
// systemd failure would turn a setup's result into the service's.
QCoro::Task<bool> ServiceSetupModel::perform(Operation operation, ResultOf kind) {
  assign(isWorking_, true);
  assign(resultOf_, kind);
  assign(error_, std::optional<QString>());
  assign(output_, std::optional<QString>());
  const Outcome outcome = co_await operation();
  land(outcome);
  co_await refreshLoaded();
  assign(isWorking_, false);
  co_return outcome.has_value();
}

// parts_.endService receives the operation together with the optional prepare, and its answer says
// whether the operation ran now, waits for the jobs or was cancelled. With whenIdle the result is
// prepare's success alone, as the rest is still to come. Otherwise it is true only for the answer
// now with both parts successful.
QCoro::Task<bool> ServiceSetupModel::performEnding(ServiceEndingKind ending,
                                                   EndingOperation operation, ResultOf kind,
                                                   Operation prepare) {
  QPointer<ServiceSetupModel> self(this);
  assign(isWorking_, true);
  assign(resultOf_, kind);
  assign(error_, std::optional<QString>());
  assign(output_, std::optional<QString>());
  // Shared, because a waiting action may write it after this coroutine has returned; a reference
  // to a local would dangle by then.
  auto succeeded = std::make_shared<bool>(false);
  EndingAction action = [self, operation,
                         succeeded](ServiceEnding leave) -> QCoro::Task<std::optional<QString>> {
    QCoro::Task<Outcome> running = operation(leave);
    const Outcome outcome = co_await std::move(running);
    *succeeded = outcome.has_value();
    // A service started, restarted or stopped keeps no older settings.
    if (outcome && self) self->setSettingsUnapplied(false);
    // An ending that waited for the jobs lands here long after its click, as the service's own
    // result.
    if (self) {
      if (leave.because() == ServiceEnding::Because::jobsDone)
        self->assign(self->resultOf_, ResultOf::service);
      self->land(outcome);
      co_await self->refreshLoaded();
    }
    co_return outcome ? std::nullopt : std::optional(outcome.error());
  };
  // Without a prepare nothing can fail beforehand, so it counts as prepared from the start.
  auto prepared = std::make_shared<bool>(!prepare);
  EndingPrepare before;
  if (prepare) {
    before = [self, prepare, prepared]() -> QCoro::Task<bool> {
      QCoro::Task<Outcome> running = prepare();
      const Outcome outcome = co_await std::move(running);
      *prepared = outcome.has_value();
      if (self) self->land(outcome);
      co_return outcome.has_value();
    };
  }
  // Stays cancelled if there is no endService, so the method returns false.
  EndingAnswer answer = EndingAnswer::cancelled;
  if (parts_.endService) {
    QCoro::Task<EndingAnswer> asking = parts_.endService(ending, action, before);
    answer = co_await std::move(asking);
  } else {
    assign(error_, std::optional(QString::fromUtf8(
                       "The background service was left as it is: nothing here may stop or "
                       "restart it.")));
  }
  if (!self) co_return false;
  // A waiting ending is said by the wait itself, which the user may cancel: the output keeps only
  // what ran.
  co_await refreshLoaded();
  if (!self) co_return false;
  assign(isWorking_, false);
  if (answer == EndingAnswer::whenIdle) co_return *prepared;
  co_return *prepared&& answer == EndingAnswer::now&&* succeeded;
}

// nullopt means that the daemon can start; a text is the reason why not, ready to be shown.
QCoro::Task<std::optional<QString>> ServiceSetupModel::notReady(DaemonAgent agent,
                                                                DaemonAgent::Token token) {
  if (auto ready = co_await agent.readyToStart(token); !ready)
    co_return ready.error().description();
  co_return std::nullopt;
}

QCoro::Task<ServiceSetupModel::Outcome> ServiceSetupModel::checkAndSetup(
    DaemonAgent agent, SetupOptions options, std::optional<QString> tokenToCheck,
    CheckToken checkToken) {
  // setup stores the token before GitHub has seen it: a mistyped one would replace a working
  // token, so GitHub is asked first.
  if (tokenToCheck && !tokenToCheck->trimmed().isEmpty()) {
    // GitHub is asked with the trimmed token, while options still carries it as it was pasted. A
    // blank token isn't asked about and goes straight to setup.
    auto account = co_await checkToken(tokenToCheck->trimmed());
    if (!account) co_return std::unexpected(account.error().description());
  }
  auto output = co_await agent.controller().setup(options);
  if (!output) co_return std::unexpected(output.error().description());
  co_return *output;
}

// The steps have a fixed order: fit the size to a measured plan, read the form, make sure that the
// daemon can start, then hand the writing and the start to performEnding. A token passed in
// replaces the one chosen in the form.
QCoro::Task<bool> ServiceSetupModel::setupAndStart(std::optional<TokenSource> token) {
  QPointer<ServiceSetupModel> self(this);
  // Working from the click on, the measurement included.
  assign(isWorking_, true);
  co_await measureBeforeSetup();
  if (!self) co_return false;
  // Read only after the measurement, which may have lowered size_.
  SetupOptions opts = options();
  if (token) opts.token = std::move(*token);
  // Only a pasted token is checked with GitHub; for the other sources check stays empty and
  // checkAndSetup leaves the question out.
  std::optional<QString> check;
  if (const auto* paste = std::get_if<TokenSource::Paste>(&opts.token.value)) check = paste->token;
  // Nothing is written for a daemon that cannot start.
  const DaemonAgent::Token startToken = DaemonAgent::tokenFrom(opts.token);
  const DaemonAgent agent = agent_;
  if (std::optional<QString> why = co_await notReady(agent, startToken)) {
    if (!self) co_return false;
    // The failure goes through perform so that it is stored, the state refreshed and isWorking_
    // cleared, as with any other result.
    QCoro::Task<bool> failing = perform(
        [why]() -> QCoro::Task<Outcome> { co_return std::unexpected(*why); }, ResultOf::setup);
    co_return co_await std::move(failing);
  }
  if (!self) co_return false;
  // The setup output is what the card shows; the start only adds a failure.
  auto written = std::make_shared<QString>();
  Operation prepare = [self, agent, opts, check, checkToken = parts_.checkToken,
                       written]() -> QCoro::Task<Outcome> {
    Outcome outcome = co_await checkAndSetup(agent, opts, check, checkToken);
    if (outcome) *written = *outcome;
    // Written, not yet started with: marked until the service starts again.
    if (outcome && self) self->setSettingsUnapplied(true);
    co_return outcome;
  };
  // A restart that waited for the jobs says what it did, not the setup's advice of long ago.
  EndingOperation start = [agent, startToken, written](ServiceEnding leave) {
    const bool waited = leave.because() == ServiceEnding::Because::jobsDone;
    // written is read when the start runs, not when the lambda is made, when it was still empty.
    return startService(agent, leave, startToken, waited ? startedText() : *written);
  };
  // The task is made outside the co_await (GCC 12: process/pool.h).
  QCoro::Task<bool> task =
      performEnding(ServiceEndingKind::restart, start, ResultOf::setup, prepare);
  const bool done = co_await std::move(task);
  // The token is forgotten only after success; after a failure it stays in the field for another
  // try. A restart that waits for the jobs counts as success here, since the setup has been
  // written by then.
  if (done && self) assign(pastedToken_, QString());
  co_return done;
}

// done is the text to report on success. It is passed in because the callers differ: install gives
// the started text, setupAndStart usually the output of setup.
QCoro::Task<ServiceSetupModel::Outcome> ServiceSetupModel::startService(DaemonAgent agent,
                                                                        ServiceEnding leave,
                                                                        DaemonAgent::Token token,
                                                                        QString done) {
  if (auto started = co_await agent.start(leave, token); !started)
    co_return std::unexpected(started.error().description());
  co_return done;
}

QCoro::Task<ServiceSetupModel::Outcome> ServiceSetupModel::stopService(DaemonAgent agent,
                                                                       ServiceEnding leave) {
  if (auto stopped = co_await agent.stop(leave); !stopped)
    co_return std::unexpected(stopped.error().description());
  co_return QStringLiteral("Background service stopped and removed from systemd user services.");
}

// Starts the service without running setup, so the form's fields play no part. If the daemon isn't
// ready, endService isn't asked at all and the reason lands as the service's result.
QCoro::Task<void> ServiceSetupModel::install() {
  QPointer<ServiceSetupModel> self(this);
  // Working from the click on, the look at systemd included.
  assign(isWorking_, true);
  const DaemonAgent agent = agent_;
  if (std::optional<QString> why = co_await notReady(agent, DaemonAgent::Token::ask)) {
    if (!self) co_return;
    QCoro::Task<bool> failing = perform(
        [why]() -> QCoro::Task<Outcome> { co_return std::unexpected(*why); }, ResultOf::service);
    co_await std::move(failing);
    co_return;
  }
  if (!self) co_return;
  QCoro::Task<bool> task = performEnding(
      ServiceEndingKind::restart,
      [agent](ServiceEnding leave) {
        return startService(agent, leave, DaemonAgent::Token::ask, startedText());
      },
      ResultOf::service);
  co_await std::move(task);
}

QCoro::Task<void> ServiceSetupModel::uninstall() {
  QPointer<ServiceSetupModel> self(this);
  // Working from the click on, the look at systemd included.
  assign(isWorking_, true);
  const DaemonAgent agent = agent_;
  // Only whether systemd answers matters here, not whether the service is loaded. A missing user
  // manager is thus reported before endService is asked to end something.
  if (auto loaded = co_await agent.controller().isServiceLoaded(); !loaded) {
    if (!self) co_return;
    const QString why = DaemonServiceError::noUserManagerFrom(loaded.error()).description();
    QCoro::Task<bool> failing = perform(
        [why]() -> QCoro::Task<Outcome> { co_return std::unexpected(why); }, ResultOf::service);
    co_await std::move(failing);
    co_return;
  }
  if (!self) co_return;
  QCoro::Task<bool> task = performEnding(
      ServiceEndingKind::stop, [agent](ServiceEnding leave) { return stopService(agent, leave); },
      ResultOf::service);
  co_await std::move(task);
}

bool ServiceSetupModel::settingsUnapplied() const {
  // With defaults present the stored preference is the only source; unapplied_ counts just without
  // it.
  if (parts_.defaults != nullptr) return parts_.defaults->value(pref::serviceSettingsUnapplied);
  return unapplied_;
}

QString ServiceSetupModel::unappliedNotice() const {
  if (!settingsUnapplied()) return {};
  return QString::fromUtf8(
      "Saved settings are not applied yet: the background service runs with "
      "the ones it started with until it restarts.");
}

void ServiceSetupModel::setSettingsUnapplied(bool unapplied) {
  // The latest save is the one a later start of the service must follow.
  if (unapplied) {
    savedAt_ = QDateTime::currentDateTimeUtc();
    if (parts_.defaults != nullptr) parts_.defaults->set(pref::serviceSettingsSavedAt, *savedAt_);
  }
  // Tested after the time was stored: a second save moves savedAt_ on but, with the mark
  // unchanged, sends no signal.
  if (settingsUnapplied() == unapplied) return;
  unapplied_ = unapplied;
  if (parts_.defaults != nullptr) {
    if (unapplied) {
      parts_.defaults->set(pref::serviceSettingsUnapplied, true);
    } else {
      // Both keys go together, so that no old time is left to be compared with a later mark.
      parts_.defaults->remove(pref::serviceSettingsUnapplied.key);
      parts_.defaults->remove(pref::serviceSettingsSavedAt.key);
    }
  }
  if (!unapplied) savedAt_.reset();
  Q_EMIT changed();
}

// A daemon started after the last save already runs with the saved settings, so the mark can go.
// For a save at 10:00:05, a start at 10:00:06 clears it, while one at 10:00:05 or earlier doesn't.
void ServiceSetupModel::serviceDaemonStarted(const QDateTime& startedAt) {
  if (!settingsUnapplied()) return;
  const std::optional<QDateTime> saved =
      parts_.defaults != nullptr ? parts_.defaults->find(pref::serviceSettingsSavedAt) : savedAt_;
  // A mark without its time is left for a start the app makes.
  if (saved && startedAt.isValid() && startedAt > *saved) setSettingsUnapplied(false);
}

// Wraps endService so that the mark follows its two steps: set once prepare has written, cleared
// once the action has succeeded. startRunners needs this because its work runs inside
// RunnerStarter and not in performEnding, which clears the mark itself. An empty endService stays
// empty, so a user of it can still see that nothing may end the service.
EndService ServiceSetupModel::markingUnapplied(EndService endService) {
  if (!endService) return endService;
  QPointer<ServiceSetupModel> self(this);
  return [self, endService](ServiceEndingKind kind, EndingAction action,
                            EndingPrepare prepare) -> QCoro::Task<EndingAnswer> {
    // What setup wrote is not applied until the service starts again with it.
    EndingPrepare marked;
    // Without a prepare, marked stays empty as well, so endService still sees that there is
    // nothing to prepare.
    if (prepare) {
      marked = [self, prepare]() -> QCoro::Task<bool> {
        QCoro::Task<bool> preparing = prepare();
        const bool written = co_await std::move(preparing);
        if (written && self) self->setSettingsUnapplied(true);
        co_return written;
      };
    }
    EndingAction applied = [self,
                            action](ServiceEnding leave) -> QCoro::Task<std::optional<QString>> {
      QCoro::Task<std::optional<QString>> acting = action(leave);
      std::optional<QString> failure = co_await std::move(acting);
      if (!failure && self) self->setSettingsUnapplied(false);
      co_return failure;
    };
    QCoro::Task<EndingAnswer> ending = endService(kind, std::move(applied), std::move(marked));
    co_return co_await std::move(ending);
  };
}

// Gives the answer and the failure back to the caller and leaves output_, error_ and isWorking_
// alone, unlike the commands that go through performEnding.
QCoro::Task<ServiceSetupModel::UnitRestart> ServiceSetupModel::restartUnit() {
  const EndService endService = parts_.endService;
  if (!endService) {
    UnitRestart refused;
    refused.failure = QString::fromUtf8("Nothing here may restart the background service.");
    co_return refused;
  }
  // A copy: the restart outlives neither the caller nor the model.
  const DaemonServiceController controller = agent_.controller();
  auto failure = std::make_shared<std::optional<QString>>();
  QPointer<ServiceSetupModel> self(this);
  EndingAction restart = [self, controller,
                          failure](ServiceEnding leave) -> QCoro::Task<std::optional<QString>> {
    auto restarted = co_await controller.restartService(leave);
    if (!restarted) *failure = restarted.error().description();
    if (restarted && self) self->setSettingsUnapplied(false);
    // A copy: co_return moves from what it is given.
    co_return std::optional<QString>(*failure);
  };
  QCoro::Task<EndingAnswer> asking = endService(ServiceEndingKind::restart, restart, {});
  UnitRestart outcome;
  outcome.answer = co_await std::move(asking);
  // Also empty when the restart hasn't run, because it waits or was cancelled, so it has to be
  // read together with the answer.
  outcome.failure = *failure;
  co_return outcome;
}

RunnerStarter::FetchStatus ServiceSetupModel::localStatus() const {
  // The address is read when polling, from the configuration setup has just written; one
  // client per address.
  struct Cache {
    QUrl url;
    RunnerStarter::FetchStatus fetch;
  };
  auto cache = std::make_shared<Cache>();
  // Captures the cache and the client factory but not the model, so polling can go on after the
  // model is gone.
  return [cache, clientFor = parts_.statusClient]() -> QCoro::Task<std::optional<Status>> {
    const QUrl url = (co_await DaemonConfig::load(configPath())).localURL();
    // A client is made at the first poll and again whenever the address has changed, for example
    // from port 8825 to 9000; otherwise the last one is kept.
    if (!cache->fetch || cache->url != url) *cache = {url, clientFor(url)};
    // A copy in this frame, because another poll may replace the cached function while this one
    // waits, and the function has to outlive its task.
    const RunnerStarter::FetchStatus fetch = cache->fetch;
    co_return co_await fetch();
  };
}

// RunnerStarter takes the options and does the rest, so the bookkeeping is done here instead of in
// performEnding. Its error goes back to the caller and isn't stored in error_. nullopt means
// success, or that the model was gone before anything started.
QCoro::Task<std::optional<StartRunnersError>> ServiceSetupModel::startRunners(TokenSource token) {
  // The setup may outlive the model (the window or the app closing while it runs).
  QPointer<ServiceSetupModel> self(this);
  assign(isWorking_, true);
  assign(error_, std::optional<QString>());
  assign(output_, std::optional<QString>());
  co_await measureBeforeSetup();
  if (!self) co_return std::nullopt;
  SetupOptions opts = options();
  opts.token = std::move(token);
  // Decided by the file's existence, not by the form's overwrite_, so a configuration already
  // there doesn't stop this way of starting.
  opts.overwrite = hasConfig();
  const RunnerStarter starter(agent_, markingUnapplied(parts_.endService), localStatus(),
                              parts_.sleep, parts_.startTimeout);
  auto starting = starter.start(opts);
  auto started = co_await std::move(starting);
  std::optional<StartRunnersError> outcome;
  if (!started) outcome = started.error();
  // The outcome still reaches the caller when the model is gone; only the members may no longer be
  // touched.
  if (!self) co_return outcome;
  if (started) assign(pastedToken_, QString());
  auto refreshing = refreshLoaded();
  co_await std::move(refreshing);
  if (!self) co_return outcome;
  assign(isWorking_, false);
  co_return outcome;
}

}  // namespace skeldrin::app
