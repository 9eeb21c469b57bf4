/*
 * Holds a draft selection that the picker and the typed text both edit, and that reaches the
 * service only through finish(). Each draft change comes back through onSelectionChanged(), which
 * renews the marks and recomputes canAdd and canFinish; setManual() triggers the same
 * recomputation. The service and the connection must be set before start() runs, because loaded_
 * turns later calls away until present() clears it.
 */
#include "Skeldrin/setup/targetpickersheetmodel.h"

#include "SkeldrinCore/service/targetproblems.h"

namespace skeldrin::app {

TargetPickerSheetModel::TargetPickerSheetModel(QObject* parent)
    : QObject(parent),
      service_(this, [this] { Q_EMIT serviceChanged(); }),
      github_(this, [this] { Q_EMIT githubChanged(); }),
      draft_(new TargetChoice(this)),
      picker_(new RepoPickerModel(this)) {
  picker_->setCtrlReturnFinishes(true);
  picker_->setChoice(draft_);
  connect(draft_, &TargetChoice::changed, this, &TargetPickerSheetModel::onSelectionChanged);
  updateEnabling();
}

void TargetPickerSheetModel::setGitHub(GitHubConnectionModel* github) {
  github_.set(github);
  picker_->setPrefetcher(github != nullptr ? github->catalog() : nullptr);
}

void TargetPickerSheetModel::setManual(const QString& text) {
  if (text == manual_) return;
  manual_ = text;
  Q_EMIT manualChanged();
  updateEnabling();
}

QString TargetPickerSheetModel::title() {
  return tr("Repositories");
}

QString TargetPickerSheetModel::subtitle() {
  return tr("Runners on this computer are shared across everything checked here.");
}

QString TargetPickerSheetModel::manualPrompt() {
  return tr("Add owner/repo or org:name");
}

const GitHubCatalog* TargetPickerSheetModel::catalog() const {
  const GitHubConnectionModel* github = github_.get();
  if (github == nullptr || github->catalog() == nullptr) return nullptr;
  const auto& catalog = github->catalog()->catalog();
  // Borrowed from the prefetcher, so callers use it at once and do not keep it across a wait.
  return catalog ? &*catalog : nullptr;
}

void TargetPickerSheetModel::onSelectionChanged() {
  // The copy edited here has not been set up, so the last setup's errors are not its own: only
  // its own bad or repeated texts are marked.
  picker_->setProblems(problemsByLowerCasedTarget(targetProblemsShown(draft_->targets(), {})));
  updateEnabling();
}

void TargetPickerSheetModel::updateEnabling() {
  const TargetSelection& selection = draft_->selection();
  // Only the form of the text and the cap count here: with acme/web selected, "ACME/WEB" still
  // enables Add, and addManual() then leaves the draft and the text alone.
  const bool add = GitHubTarget::parse(manual_).has_value() && !selection.isAtCap();
  const bool finish = !selection.isEmpty() && !selection.hasPublicRepo();
  if (add == canAdd_ && finish == canFinish_) return;
  canAdd_ = add;
  canFinish_ = finish;
  Q_EMIT enablingChanged();
}

void TargetPickerSheetModel::present() {
  // Cleared before start(), which would otherwise return at once.
  loaded_ = false;
  draft_->set(TargetSelection());
  picker_->setQuery(QString());
  setManual(QString());
  start(this);
}

// Static with a guarded pointer because the sheet may be destroyed during detection; nothing after
// the wait touches self.
QCoro::Task<> TargetPickerSheetModel::start(QPointer<TargetPickerSheetModel> self) {
  if (!self || self->loaded_) co_return;
  self->loaded_ = true;
  QStringList configured;
  if (const ServiceSetupModel* service = self->service_.get()) configured = service->targets();
  std::vector<GitHubTarget> targets;
  for (const QString& text : std::as_const(configured)) {
    if (auto target = GitHubTarget::parse(text, self->catalog())) targets.push_back(*target);
  }
  // The selection drops repeats and stops at its cap, so twelve configured repositories give the
  // first ten.
  self->draft_->set(TargetSelection(targets));

  QPointer<GitHubConnectionModel> github = self->github_.get();
  if (!github) co_return;
  if (!github->isConnected() && !github->isPreview()) {
    co_await github->detect(true);
    // The connection may have gone during the wait.
    if (!github) co_return;
    // Nothing found leaves the sheet signed out; the picker then says how to sign in.
    github->useFound();
  }
  if (GitHubRepoPrefetcher* catalog = github->catalog()) catalog->refreshIfStale();
}

void TargetPickerSheetModel::addManual() {
  const auto target = GitHubTarget::parse(manual_, catalog());
  if (!target) return;
  TargetSelection selection = draft_->selection();
  // Checked first because toggling a selected target would remove it.
  if (selection.contains(*target)) return;
  if (!selection.toggle(*target)) return;
  draft_->set(std::move(selection));
  setManual(QString());
}

void TargetPickerSheetModel::finish() {
  // Written before the signal, since closing may destroy the sheet.
  if (ServiceSetupModel* service = service_.get()) service->setTargets(draft_->targets());
  Q_EMIT dismissed();
}

void TargetPickerSheetModel::cancel() {
  Q_EMIT dismissed();
}

}  // namespace skeldrin::app
