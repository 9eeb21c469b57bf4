/*
 * Holds one start error, finds the recovery buttons of its kind in two constant tables, and
 * carries out the button pressed. A button reaches the view as a row with a raw action name, which
 * trigger() turns back into a recovery. Changes to the service, the shown state or the error go
 * through restartWait(), which stops the old approval wait and starts another only when its
 * conditions hold. A retry click and an arrived approval both end in retryRequested.
 */
#include "Skeldrin/setup/startrunnerserror.h"

#include <QCoreApplication>
#include <algorithm>
#include <array>

#include "Skeldrin/setup/filemanager.h"
#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/service/systemctl.h"

namespace skeldrin::app {

namespace {

using Recovery = StartRunnersRecovery;
using Kind = StartRunnersError::Kind;

// How one recovery is named and shown. The raw name becomes the row's key and comes back through
// trigger(); title and toolTip are untranslated literals that row() passes to tr().
struct RecoveryName {
  Recovery value;
  QStringView raw;
  const char* title;
  const char* toolTip;
  bool primary;
};

// On this platform the approval is the unit's unmasking, which the button does itself.
constexpr std::array<RecoveryName, 4> recoveryNames{{
    {Recovery::showInFileManager, u"showInFileManager",
     QT_TRANSLATE_NOOP("StartRunnersErrorModel", "Show Skeldrin in File Manager"), nullptr, false},
    {Recovery::signInAgain, u"signInAgain",
     QT_TRANSLATE_NOOP("StartRunnersErrorModel", "Sign in again"), nullptr, false},
    {Recovery::allowService, u"allowService",
     QT_TRANSLATE_NOOP("StartRunnersErrorModel", "Allow Skeldrin"),
     QT_TRANSLATE_NOOP("StartRunnersErrorModel",
                       "Unmask Skeldrin's systemd user service (systemctl --user unmask %1)"),
     true},
    {Recovery::retry, u"retry", QT_TRANSLATE_NOOP("StartRunnersErrorModel", "Retry"), nullptr,
     false},
}};

// Up to two buttons for a kind; recoveries() skips the empty slots.
struct CaseRecoveries {
  Kind kind;
  std::array<std::optional<Recovery>, 2> buttons;
};

constexpr std::array<CaseRecoveries, 10> caseRecoveries{{
    {Kind::notInApplications, {Recovery::showInFileManager, Recovery::retry}},
    {Kind::tokenRejected, {Recovery::signInAgain, std::nullopt}},
    {Kind::setupFailed, {Recovery::retry, std::nullopt}},
    {Kind::targetMissing, {Recovery::retry, std::nullopt}},
    {Kind::noRunnerRegistered, {Recovery::retry, std::nullopt}},
    {Kind::needsLoginItemApproval, {Recovery::allowService, Recovery::retry}},
    {Kind::daemonNotAnswering, {Recovery::retry, std::nullopt}},
    {Kind::cancelled, {Recovery::retry, std::nullopt}},
    // A retry meets the same silence; the message holds the ways out.
    {Kind::noUserManager, {std::nullopt, std::nullopt}},
    {Kind::waitingForJobs, {Recovery::retry, std::nullopt}},
}};

}  // namespace

StartRunnersErrorModel::StartRunnersErrorModel(QObject* parent)
    : QObject(parent),
      service_(this,
               [this] {
                 Q_EMIT serviceChanged();
                 // A running wait still polls the service just replaced, so it is stopped even
                 // when the new service is null.
                 restartWait();
               }),
      firstRun_(this, [this] { Q_EMIT firstRunChanged(); }),
      buttons_(new KeyedListModel<StartRunnersRecoveryRow>(
          {
              {"action", [](const StartRunnersRecoveryRow& r) { return QVariant(r.action); }},
              {"title", [](const StartRunnersRecoveryRow& r) { return QVariant(r.title); }},
              {"toolTip", [](const StartRunnersRecoveryRow& r) { return QVariant(r.toolTip); }},
              {"primary", [](const StartRunnersRecoveryRow& r) { return QVariant(r.primary); }},
          },
          this)) {}

// The wait's coroutine can outlive the model, so it is told to stop here.
StartRunnersErrorModel::~StartRunnersErrorModel() {
  stopWait();
}

std::vector<StartRunnersRecovery> StartRunnersErrorModel::recoveries(StartRunnersError::Kind kind) {
  std::vector<Recovery> out;
  const auto row = std::find_if(caseRecoveries.begin(), caseRecoveries.end(),
                                [kind](const CaseRecoveries& c) { return c.kind == kind; });
  if (row == caseRecoveries.end()) return out;
  for (const std::optional<Recovery>& button : row->buttons)
    if (button) out.push_back(*button);
  return out;
}

// The entry found is read directly, so each enumerator of StartRunnersRecovery must have one in
// recoveryNames.
StartRunnersRecoveryRow StartRunnersErrorModel::row(StartRunnersRecovery recovery) {
  const auto name = std::find_if(recoveryNames.begin(), recoveryNames.end(),
                                 [recovery](const RecoveryName& n) { return n.value == recovery; });
  QString toolTip = name->toolTip != nullptr ? tr(name->toolTip) : QString();
  // The one tip that names the service names it as the service layer does.
  if (recovery == Recovery::allowService) toolTip = toolTip.arg(kDaemonUnit);
  return {name->raw.toString(), tr(name->title), toolTip, name->primary};
}

std::optional<StartRunnersRecovery> StartRunnersErrorModel::recoveryFrom(const QString& raw) {
  const auto name = std::find_if(recoveryNames.begin(), recoveryNames.end(),
                                 [&raw](const RecoveryName& n) { return n.raw == raw; });
  if (name == recoveryNames.end()) return std::nullopt;
  return name->value;
}

void StartRunnersErrorModel::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  restartWait();
  Q_EMIT shownChanged();
}

// An equal error returns early and leaves a running wait alone. Otherwise the rows and the wait
// are settled before changed() goes out, so its listeners read a message, buttons and isWaiting()
// that belong together.
void StartRunnersErrorModel::setError(std::optional<StartRunnersError> error) {
  if (error == error_) return;
  error_ = std::move(error);
  std::vector<StartRunnersRecoveryRow> rows;
  if (error_) {
    for (Recovery recovery : recoveries(error_->kind))
      rows.push_back(row(recovery));
  }
  buttons_->setRows(std::move(rows));
  restartWait();
  Q_EMIT changed();
}

QString StartRunnersErrorModel::appLocation() {
  return MainBundle::current().path.value_or(QCoreApplication::applicationFilePath());
}

void StartRunnersErrorModel::trigger(const QString& action) {
  const std::optional<Recovery> recovery = recoveryFrom(action);
  // An action needs an error, but not one whose buttons include it: "retry" acts over
  // tokenRejected too.
  if (!recovery || !error_) return;
  switch (*recovery) {
    case Recovery::showInFileManager:
      FileManager::show(appLocation());
      return;
    case Recovery::signInAgain:
      // The whole sentence the message shows, so the sign-in says why.
      if (firstRun_) firstRun_->reconnectGitHub(error_->description());
      return;
    case Recovery::allowService:
      if (service_) allowService(service_->agent());
      return;
    case Recovery::retry:
      Q_EMIT retryRequested();
      return;
  }
}

// The agent is taken by value so that it lives in the coroutine's frame, since trigger() does not
// wait for the task.
QCoro::Task<> StartRunnersErrorModel::allowService(DaemonAgent agent) {
  // The running wait sees the approval and retries.
  co_await agent.openLoginItems();
}

// Copies of a stop_source share one stop state, so the request reaches the copy the coroutine
// holds. The reset makes isWaiting() false at once, while the coroutine may still be suspended.
void StartRunnersErrorModel::stopWait() {
  if (wait_) wait_->request_stop();
  wait_.reset();
}

void StartRunnersErrorModel::restartWait() {
  stopWait();
  if (!shown_ || !error_ || error_->kind != Kind::needsLoginItemApproval || !service_) return;
  // A stop cannot be taken back, so each wait gets a fresh source. It is set before the call
  // because awaitApproval() starts running inside it and may already clear wait_.
  wait_.emplace();
  awaitApproval(this, service_.get(), *wait_);
}

QCoro::Task<> StartRunnersErrorModel::awaitApproval(QPointer<StartRunnersErrorModel> self,
                                                    QPointer<ServiceSetupModel> service,
                                                    std::stop_source stop) {
  const bool approved = co_await service->waitForApproval(stop.get_token());
  // A stopped wait never retries: the view went away, or the error or service changed.
  if (!self || stop.stop_requested() || !approved) co_return;
  // Cleared before the signal: a handler then sees isWaiting() false, and a wait it starts is not
  // wiped out afterwards.
  self->wait_.reset();
  Q_EMIT self->retryRequested();
}

}  // namespace skeldrin::app
