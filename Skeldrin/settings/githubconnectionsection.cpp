/*
 * Builds what a settings card shows from several sources and starts the service setup from it.
 * Setting a source, or a change signalled by the setup model, the fleet or the restart, leads to
 * follow(), which takes a fresh snapshot with lookNow(), compares it with look_ and emits
 * changed() only when they differ. The getters read that snapshot, so they agree with each other
 * between signals. Edits go straight to the setup model, and setup and github are read only at the
 * moment they are needed. appear() has to run once the model is set, since it loads the configured
 * values and the capacity.
 */
#include "Skeldrin/settings/githubconnectionsection.h"

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <algorithm>
#include <array>

#include "Skeldrin/shell/setupmonitor.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/updates/idlerestart.h"

namespace skeldrin::app {
namespace {

using TokenMode = ServiceSetupModel::TokenMode;

// Holds untranslated literals; tr() looks them up at the time of use. The context given to
// QT_TRANSLATE_NOOP has to stay equal to the class name, or tr() no longer finds the translations.
struct TokenModeText {
  TokenMode mode;
  const char* title;
  const char* help;
};

// The help of "existing" names where the token is; it is worded per place below.
constexpr std::array<TokenModeText, 3> tokenModeTexts{{
    {TokenMode::githubCLI,
     QT_TRANSLATE_NOOP("GitHubConnectionSectionModel", "Use GitHub CLI login"),
     QT_TRANSLATE_NOOP("GitHubConnectionSectionModel", "The GitHub CLI login (gh auth login).")},
    {TokenMode::paste, QT_TRANSLATE_NOOP("GitHubConnectionSectionModel", "Paste a token"),
     QT_TRANSLATE_NOOP("GitHubConnectionSectionModel",
                       "Needs admin access to the repository or org runners.")},
    {TokenMode::existing, QT_TRANSLATE_NOOP("GitHubConnectionSectionModel", "Keep saved token"),
     nullptr},
}};

// The search result is dereferenced without an end check, so each TokenMode value needs its row in
// the table, a newly added one too.
const TokenModeText& textsOf(TokenMode mode) {
  return *std::ranges::find(tokenModeTexts, mode, &TokenModeText::mode);
}

}  // namespace

// The card's button: the run outlives the card when it must, and tells it only if it is there.
struct ConnectRun {
  // The restart passes the service gate, which asks while jobs run.
  static QCoro::Task<> run(QPointer<GitHubConnectionSectionModel> card,
                           QPointer<ServiceSetupModel> model, std::optional<TokenSource> token) {
    // Both pointers are copied into the coroutine as QPointer, because either object can be
    // destroyed before or during the wait.
    if (!model) co_return;
    // Decided before the setup starts: an existing configuration may be replaced, while without
    // one overwriting stays off.
    model->setOverwrite(model->hasConfig());
    const bool done = co_await model->setupAndStart(std::move(token));
    if (!card) co_return;
    // Stored before connectFinished(), so a handler of that signal already reads the result of
    // this run.
    card->setSucceeded(done);
    Q_EMIT card->connectFinished();
  }
};

GitHubConnectionSectionModel::GitHubConnectionSectionModel(QObject* parent)
    : QObject(parent),
      model_(this, [this] { follow(); },
             {Followed<ServiceSetupModel>::signal(&ServiceSetupModel::changed)}),
      fleet_(this, [this] { follow(); },
             {Followed<FleetModel>::signal(&FleetModel::statusChanged)}),
      setup_(this, [] {}),
      github_(this, [] {}),
      tokenModes_(new KeyedListModel<TokenModeRow>(
          {
              {"mode", [](const TokenModeRow& r) { return QVariant(r.mode); }},
              {"title", [](const TokenModeRow& r) { return QVariant(r.title); }},
          },
          this)),
      problems_(new KeyedListModel<TargetProblem>(
          {
              {"target", [](const TargetProblem& r) { return QVariant(r.target); }},
              {"text", [](const TargetProblem& r) { return QVariant(r.text); }},
          },
          this)),
      // Read once: the installed memory does not change while the app runs.
      physicalMemory_(RunnerCapacity::physicalMemory()) {
  // The answer may come later than setSecretsPlace(). A place given explicitly wins, so a late
  // answer is dropped.
  findSecretsPlace(this, [this](SecretsPlace place) {
    if (placeGiven_) return;
    place_ = place;
    follow();
  });
  // Fills the token choices and the first look even when no source is ever set.
  follow();
}

QString GitHubConnectionSectionModel::capacityLine(const RunnerCapacity& capacity) {
  const QString count = RunnerCapacity::label(capacity.maxSlots());
  if (capacity.limitedBy())
    return tr("This computer can run up to %1, limited by %2.").arg(count, *capacity.limitedBy());
  return tr("This computer can run up to %1.").arg(count);
}

// The order here is the order of the rows, and so the order stepTokenMode() walks through. Keeping
// a saved token is offered only once a configuration exists.
std::vector<TokenMode> GitHubConnectionSectionModel::tokenModes(bool hasConfig) {
  if (hasConfig) return {TokenMode::githubCLI, TokenMode::paste, TokenMode::existing};
  return {TokenMode::githubCLI, TokenMode::paste};
}

QString GitHubConnectionSectionModel::tokenTitle(TokenMode mode) {
  return tr(textsOf(mode).title);
}

QString GitHubConnectionSectionModel::tokenHelp(TokenMode mode, SecretsPlace place) {
  if (const char* help = textsOf(mode).help) return tr(help);
  return place == SecretsPlace::file ? tr("The token already in Skeldrin's secrets file.")
                                     : tr("The token already in your keyring.");
}

QString GitHubConnectionSectionModel::buttonTitle(bool isWorking, bool hasConfig) {
  if (isWorking) return tr("Setting Up\u2026");
  return hasConfig ? tr("Save & Restart") : tr("Connect & Start");
}

QString GitHubConnectionSectionModel::footer(bool isWorking, const std::optional<QString>& blocker,
                                             SecretsPlace place) {
  const QString kept =
      place == SecretsPlace::file
          ? tr("Runners register using this account's token, kept in Skeldrin's secrets file.")
          : tr("Runners register using this account's token, kept in your keyring.");
  // The blocker is left out during a run. The two-argument arg() fills both places in one pass, so
  // a "%1" inside the blocker's text is not replaced by mistake.
  if (isWorking || !blocker) return kept;
  // A blocker told in sentences ends with its own full stop.
  if (blocker->endsWith(u'.'))
    return tr("%1\n%2", "the sentence, then the sentences of what blocks the setup")
        .arg(kept, *blocker);
  return tr("%1\n%2.", "the sentence, then what blocks the setup").arg(kept, *blocker);
}

std::optional<TokenSource> GitHubConnectionSectionModel::accountToken(
    const GitHubConnectionModel* github) {
  if (github == nullptr) return std::nullopt;
  // The order matters: a token offered by setupToken() is preferred even when the daemon has an
  // account as well. With neither, the empty result leaves the choice to the form.
  if (auto token = github->setupToken()) return token;
  if (github->daemonAccount()) return TokenSource::existing();
  return std::nullopt;
}

void GitHubConnectionSectionModel::setModel(ServiceSetupModel* model) {
  if (model_.set(model)) Q_EMIT sourcesChanged();
}

void GitHubConnectionSectionModel::setFleet(FleetModel* fleet) {
  if (fleet_.set(fleet)) Q_EMIT sourcesChanged();
}

void GitHubConnectionSectionModel::setSetup(SetupMonitor* setup) {
  if (setup_.set(setup)) Q_EMIT sourcesChanged();
}

void GitHubConnectionSectionModel::setGithub(GitHubConnectionModel* github) {
  if (github_.set(github)) Q_EMIT sourcesChanged();
}

void GitHubConnectionSectionModel::setHasAccountRows(bool v) {
  if (v == hasAccountRows_) return;
  hasAccountRows_ = v;
  Q_EMIT changed();
}

void GitHubConnectionSectionModel::setPhysicalMemory(quint64 bytes) {
  physicalMemory_ = bytes;
  follow();
}

void GitHubConnectionSectionModel::setSecretsPlace(SecretsPlace place) {
  // Set for good: from here on the place found by the constructor's lookup is ignored.
  placeGiven_ = true;
  place_ = place;
  follow();
}

GitHubConnectionSectionModel::Look GitHubConnectionSectionModel::lookNow() const {
  Look look;
  const ServiceSetupModel* model = model_.get();
  const FleetModel* fleet = fleet_.get();
  // The running daemon's report wins over the plan measured here.
  std::optional<Capacity> reported;
  // A fleet whose status has no capacity yet falls through to the model's plan. With neither,
  // resolve() has only the physical memory to go on.
  if (fleet != nullptr && fleet->status() && fleet->status()->capacity)
    reported = fleet->status()->capacity;
  else if (model != nullptr)
    reported = model->plannedCapacity();
  look.capacity = RunnerCapacity::resolve(reported, physicalMemory_);
  look.place = place_;
  look.tokenHelp = tokenHelp(TokenMode::githubCLI, place_);
  // Without a model the rest keeps the defaults of Look, with the help text of the GitHub CLI
  // choice set above.
  if (model == nullptr) return look;
  look.hasConfig = model->hasConfig();
  look.pasting = model->tokenMode() == TokenMode::paste;
  look.tokenHelp = tokenHelp(model->tokenMode(), place_);
  look.targets = model->targets();
  look.size = model->size();
  look.capacityError = model->capacityError().value_or(QString());
  look.error = model->error().value_or(QString());
  // The service's own commands show theirs in the tab's service section.
  look.restartWaits = restart_ && restart_->restartWaits();
  // Said where the settings are saved: a cancelled wait leaves what setup wrote unapplied. The
  // waiting restart's own notice says it while it waits.
  if (!(restart_ && restart_->isWaiting())) look.unappliedNotice = model->unappliedNotice();
  // A result is shown only if the last one came from setup, no restart is waiting, and there is an
  // error or some output to read. A silent success shows nothing here.
  look.showsResult = model->resultOf() == ServiceSetupModel::ResultOf::setup &&
                     !look.restartWaits &&
                     (model->error() || !model->output().value_or(QString()).isEmpty());
  look.isWorking = model->isWorking();
  look.blocker = model->setupBlocker();
  return look;
}

// Brings the two lists and look_ up to date. The lists are not part of Look, so they are handled
// before the comparison that may end the method early.
void GitHubConnectionSectionModel::follow() {
  Look next = lookNow();
  const ServiceSetupModel* model = model_.get();
  std::vector<TargetProblem> problems;
  if (model != nullptr)
    problems = targetProblemsShown(model->targets(), model->setupErrorsByTarget());
  problems_->setRows(std::move(problems));
  // Compared with the old look_, so this has to come before look_ is replaced. The count check
  // covers the first call, where hasConfig can be false on both sides while the list is still
  // empty.
  if (next.hasConfig != look_.hasConfig || tokenModes_->count() == 0) {
    std::vector<TokenModeRow> modes;
    for (TokenMode mode : tokenModes(next.hasConfig))
      modes.push_back({ServiceSetupModel::text(mode), tokenTitle(mode)});
    tokenModes_->setRows(std::move(modes));
  }
  // Kept now, because look_ is overwritten before the two capacities are compared.
  const qint64 before = look_.capacity.maxSlots();
  if (next == look_) return;
  look_ = std::move(next);
  Q_EMIT changed();
  // Done last: if setSize() leads back into follow(), that inner call compares with the look
  // already stored. Before the card is shown, a change of capacity leaves the count alone.
  if (shown_ && look_.capacity.maxSlots() != before) holdSizeWithin(look_.capacity.maxSlots());
}

// With room for 4 runners a count of 6 becomes 4, and a count of 3 stays 3.
void GitHubConnectionSectionModel::holdSizeWithin(qint64 maxSlots) {
  ServiceSetupModel* model = model_.get();
  if (model != nullptr && maxSlots < model->size()) model->setSize(maxSlots);
}

// The result of a run is kept outside Look, since lookNow() cannot work it out from the sources.
void GitHubConnectionSectionModel::setSucceeded(bool v) {
  if (v == succeeded_) return;
  succeeded_ = v;
  Q_EMIT changed();
}

QString GitHubConnectionSectionModel::targetsSummary() const {
  return look_.targets.isEmpty() ? tr("None") : look_.targets.join(QStringLiteral(", "));
}

QString GitHubConnectionSectionModel::targetsTooltip() const {
  return look_.targets.join(u'\n');
}

QString GitHubConnectionSectionModel::buttonTooltip() const {
  return look_.blocker.value_or(tr("Save the configuration and (re)start the daemon"));
}

void GitHubConnectionSectionModel::appear() {
  // Set even without a model, so that later capacity changes already limit the count.
  shown_ = true;
  ServiceSetupModel* model = model_.get();
  if (model == nullptr) return;
  // Targets already in the form are kept; only an empty list is filled from the configuration.
  if (model->targets().isEmpty() && setup_) model->setTargets(setup_->configuredTargets());
  // The count and labels the daemon runs with, so a save changes only what the user changed.
  if (setup_) model->startFrom(setup_->configuration());
  follow();
  // Needed besides the check in follow(), which acts only when the capacity changes. If the
  // capacity stays at 4 and the loaded count is 6, this call lowers it.
  holdSizeWithin(look_.capacity.maxSlots());
  // Not awaited: the measurement looks after its model's lifetime itself.
  model->loadCapacity();
}

void GitHubConnectionSectionModel::chooseSize(int count) {
  if (ServiceSetupModel* model = model_.get()) model->setSize(count);
}

void GitHubConnectionSectionModel::stepTokenMode(int by) {
  ServiceSetupModel* model = model_.get();
  if (model == nullptr) return;
  const std::vector<TokenModeRow>& rows = tokenModes_->rows();
  const QString current = ServiceSetupModel::text(model->tokenMode());
  const auto at = std::ranges::find(rows, current, &TokenModeRow::mode);
  // The model's mode may have no row, such as a saved token while no configuration exists; then
  // there is nothing to step from.
  if (at == rows.end()) return;
  const auto next = (at - rows.begin()) + by;
  // With three rows, stepping by 1 from index 2 gives 3 and is refused, as is -1 from index 0. The
  // choice does not wrap around.
  if (next < 0 || next >= static_cast<std::ptrdiff_t>(rows.size())) return;
  model->setTokenModeText(rows[static_cast<size_t>(next)].mode);
}

void GitHubConnectionSectionModel::connectService() {
  // Return on the card runs this too: a blocked card starts nothing.
  if (!canConnect() || look_.isWorking) return;
  // The token choice is hidden while the rows show an account: the form's mode is not the user's.
  std::optional<TokenSource> token = hasAccountRows_ ? accountToken(github_.get()) : std::nullopt;
  // Not awaited: the coroutine starts at once and goes on by itself. It reports back through
  // setSucceeded() and connectFinished().
  ConnectRun::run(this, model_.get(), std::move(token));
}

void GitHubConnectionSectionModel::setRestart(IdleRestart* restart) {
  if (restart_ == restart) return;
  // Drops the connections from the former restart to this card, so it can no longer trigger
  // follow().
  if (restart_) disconnect(restart_, nullptr, this, nullptr);
  restart_ = restart;
  if (restart_) connect(restart_, &IdleRestart::changed, this, [this] { follow(); });
  follow();
  Q_EMIT sourcesChanged();
}

}  // namespace skeldrin::app
