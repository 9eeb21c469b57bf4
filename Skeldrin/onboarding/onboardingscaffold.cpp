/*
 * Holds the state of a step's primary button and works out the header and footer around each
 * first-run screen. The button's setters copy the current fields, change one and go through
 * setFields(), so a signal goes out only when something differs. The scaffold model derives a
 * frame from the screen, the presence of a primary button and the way back, and repeats the
 * followed navigation's changes as its own signal.
 */
#include "Skeldrin/onboarding/onboardingscaffold.h"

namespace skeldrin::app {

// ---- StepAction

void StepAction::setFields(Fields fields) {
  if (fields == fields_) return;
  fields_ = std::move(fields);
  Q_EMIT changed();
}

void StepAction::setTitle(const QString& v) {
  Fields f = fields_;
  f.title = v;
  setFields(std::move(f));
}

void StepAction::setWorkingTitle(const QString& v) {
  Fields f = fields_;
  // An empty string clears the working title, and buttonText() then keeps the plain title during
  // the work.
  f.workingTitle = v.isEmpty() ? std::nullopt : std::optional<QString>(v);
  setFields(std::move(f));
}

void StepAction::setWorking(bool v) {
  Fields f = fields_;
  f.isWorking = v;
  setFields(std::move(f));
}

void StepAction::setEnabled(bool v) {
  Fields f = fields_;
  f.isEnabled = v;
  setFields(std::move(f));
}

void StepAction::setHint(const QString& v) {
  Fields f = fields_;
  f.hint = v.isEmpty() ? std::nullopt : std::optional<QString>(v);
  setFields(std::move(f));
}

QString StepAction::buttonText(const Fields& f) {
  return f.isWorking && f.workingTitle ? *f.workingTitle : f.title;
}

void StepAction::run() {
  if (!buttonEnabled()) return;
  // The callback is optional and comes first, so listeners to triggered() run after it, or alone
  // when none is set.
  if (action_) action_();
  Q_EMIT triggered();
}

// ---- OnboardingScaffoldModel

OnboardingScaffoldModel::OnboardingScaffoldModel(QObject* parent)
    : QObject(parent),
      firstRun_(this, [this] { Q_EMIT changed(); },
                {Followed<FirstRunNavigation>::signal(&FirstRunNavigation::changed)}) {}

OnboardingScaffoldModel::Frame OnboardingScaffoldModel::frame(FirstRunScreen screen,
                                                              bool hasPrimary, bool canGoBack) {
  Frame f;
  f.showsBrand = screen != FirstRunScreen::welcome && screen != FirstRunScreen::checking;
  f.step = FirstRunScreens::stepNumber(screen);
  if (f.step) {
    f.counterText = counterText(*f.step, FirstRunScreens::stepCount);
    f.indicatorLabel = indicatorLabel(*f.step, FirstRunScreens::stepCount);
  }
  f.showsFooter = hasPrimary || canGoBack;
  return f;
}

QString OnboardingScaffoldModel::counterText(int current, int total) {
  // Width 2, base 10 and a zero as fill: 1 of 4 becomes "01 / 04".
  return QStringLiteral("%1 / %2")
      .arg(current, 2, 10, QLatin1Char('0'))
      .arg(total, 2, 10, QLatin1Char('0'));
}

QString OnboardingScaffoldModel::indicatorLabel(int current, int total) {
  return tr("Step %1 of %2").arg(current).arg(total);
}

void OnboardingScaffoldModel::setScreen(FirstRunScreen screen) {
  if (screen == screen_) return;
  screen_ = screen;
  Q_EMIT changed();
}

void OnboardingScaffoldModel::setScreenIndex(int index) {
  // An index outside the range from 0 to main is ignored and the current screen stays, so the cast
  // below only sees values within the enum's range.
  if (index < 0 || index > static_cast<int>(FirstRunScreen::main)) return;
  setScreen(static_cast<FirstRunScreen>(index));
}

void OnboardingScaffoldModel::setHasPrimary(bool v) {
  if (v == hasPrimary_) return;
  hasPrimary_ = v;
  Q_EMIT changed();
}

bool OnboardingScaffoldModel::canGoBack() const {
  return firstRun_ && firstRun_->canGoBack();
}

void OnboardingScaffoldModel::goBack() {
  if (firstRun_ && firstRun_->canGoBack()) firstRun_->goBack();
}

}  // namespace skeldrin::app
