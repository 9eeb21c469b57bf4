/*
 * Holds a bug report while it is written, gathers the diagnostics that may go with it and files it
 * through the support client. Views learn of changes through the one changed signal. The work that
 * waits runs in static coroutines that hold the model by QPointer and test it again after each
 * wait, because the model may be destroyed meanwhile. Preview and submission both build their
 * report with bugReport, so both have the secrets last read removed.
 */
#include "SkeldrinCore/diagnostics/bugreportmodel.h"

#include <QThreadPool>

#include "SkeldrinCore/diagnostics/sanitizer.h"
#include "SkeldrinCore/process/pool.h"

namespace skeldrin::app {

BugReportModel::BugReportModel(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)) {}

void BugReportModel::setTitle(const QString& title) {
  if (title_ == title) return;
  title_ = title;
  Q_EMIT changed();
}

void BugReportModel::setDetails(const QString& details) {
  if (details_ == details) return;
  details_ = details;
  Q_EMIT changed();
}

void BugReportModel::setIncludeDiagnostics(bool on) {
  if (includeDiagnostics_ == on) return;
  includeDiagnostics_ = on;
  collectAfresh();
}

void BugReportModel::refresh() {
  readSecrets(this);
  if (includeDiagnostics_) collectAfresh();
}

void BugReportModel::collectAfresh() {
  // Switched on, off and on again, the model starts collections 1 and 3 and generation_ ends at 3,
  // so the text of collection 1 is dropped when it arrives.
  const int generation = ++generation_;
  diagnostics_.reset();
  Q_EMIT changed();
  if (includeDiagnostics_) collectInto(this, generation);
}

QCoro::Task<> BugReportModel::collectInto(QPointer<BugReportModel> self, int generation) {
  if (!self) co_return;
  QString text = co_await self->collectDiagnostics();
  if (!self || self->generation_ != generation || !self->includeDiagnostics_) co_return;
  self->diagnostics_ = std::move(text);
  Q_EMIT self->changed();
}

QCoro::Task<> BugReportModel::readSecrets(QPointer<BugReportModel> self) {
  if (!self || !self->parts_.heldSecrets) co_return;
  // The copy keeps the function and its captures alive through the wait, even if the model goes.
  const HeldSecrets held = self->parts_.heldSecrets;
  QList<QString> secrets = co_await held();
  if (!self) co_return;
  self->secrets_ = std::move(secrets);
  Q_EMIT self->changed();
}

// Blank text counts as empty. A missing support server doesn't block a submission: fileBug then
// returns the error to show.
bool BugReportModel::canSubmit() const {
  return !submitting_ && !title_.trimmed().isEmpty() && !details_.trimmed().isEmpty();
}

BugReport BugReportModel::bugReport(const QString& title, const QString& body,
                                    const std::optional<QString>& diagnostics) const {
  std::optional<QString> cleaned;
  if (diagnostics) cleaned = withoutSecrets(*diagnostics, secrets_);
  return BugReport{withoutSecrets(title, secrets_), withoutSecrets(body, secrets_),
                   parts_.appVersion, parts_.osVersion, std::move(cleaned)};
}

// Trims the title and keeps the description untouched, just as runSubmission does, so the preview
// matches what is sent.
QString BugReportModel::previewText() const {
  const BugReport report =
      bugReport(title_.trimmed(), details_, includeDiagnostics_ ? diagnostics_ : std::nullopt);
  QString text = QStringLiteral("title: ") + report.title + QStringLiteral("\nappVersion: ") +
                 report.appVersion + QStringLiteral("\nosVersion: ") + report.osVersion +
                 QStringLiteral("\nbody:\n") + report.body + u'\n';
  if (includeDiagnostics_) {
    text += QStringLiteral("diagnostics:\n") +
            report.diagnostics.value_or(QStringLiteral("(collecting…)"));
  }
  return text;
}

QCoro::Task<QString> BugReportModel::collectDiagnostics() const {
  QStringList lines{QStringLiteral("App version: ") + parts_.appVersion,
                    QStringLiteral("OS: ") + parts_.osVersion,
                    QStringLiteral("Architecture: ") + parts_.architecture};
  // Copied first: the model may go while this waits.
  const Provider provider = parts_.diagnosticsProvider;
  const HeldSecrets held = parts_.heldSecrets;
  if (provider) {
    const std::optional<QString> status = co_await provider();
    if (status) {
      QList<QString> secrets;
      // Asked for here rather than taken from secrets_, which may be older or not yet read, and
      // which goes with the model.
      if (held) secrets = co_await held();
      // A large status takes the sanitizer seconds; the window goes on drawing meanwhile.
      auto sanitizing =
          runOnPool(*QThreadPool::globalInstance(), [text = *status, secrets = std::move(secrets)] {
            return DiagnosticsSanitizer::sanitize(text, secrets);
          });
      const QString sanitized = co_await std::move(sanitizing);
      lines << QStringLiteral("Last daemon status (sanitized):") << QStringLiteral("```json")
            << sanitized << QStringLiteral("```");
    } else {
      lines << QStringLiteral("Last daemon status: unavailable");
    }
  }
  co_return lines.join(u'\n');
}

void BugReportModel::setOutcome(bool submitting, std::optional<QString> error,
                                std::optional<QUrl> issue) {
  submitting_ = submitting;
  error_ = std::move(error);
  issueURL_ = std::move(issue);
  Q_EMIT changed();
}

void BugReportModel::submit() {
  if (!canSubmit()) return;
  runSubmission(this);
}

QCoro::Task<> BugReportModel::submitAndWait() {
  // The lambda captures nothing, so its coroutine needs nothing from the temporary lambda; the
  // caller gets a task that is already finished.
  if (!canSubmit()) return []() -> QCoro::Task<> { co_return; }();
  return runSubmission(this);
}

QCoro::Task<> BugReportModel::runSubmission(QPointer<BugReportModel> self) {
  if (!self) co_return;
  // A QCoro task runs at once up to its first wait, so canSubmit is already false when submit
  // returns and a second call does nothing.
  self->setOutcome(true, std::nullopt, std::nullopt);
  if (self->parts_.heldSecrets) {
    const HeldSecrets held = self->parts_.heldSecrets;
    QList<QString> secrets = co_await held();
    if (!self) co_return;
    self->secrets_ = std::move(secrets);
  }
  // A text already collected is sent as it stands. One still being collected isn't waited for: the
  // submission collects its own.
  if (self->includeDiagnostics_ && !self->diagnostics_) {
    QString collected = co_await self->collectDiagnostics();
    if (!self) co_return;
    // The switch may have gone off meanwhile; then nothing is sent.
    if (self->includeDiagnostics_) self->diagnostics_ = std::move(collected);
  }
  // Built after the waits above, so edits made during them are sent too.
  const BugReport report =
      self->bugReport(self->title_.trimmed(), self->details_,
                      self->includeDiagnostics_ ? self->diagnostics_ : std::nullopt);
  // Copied so that the client outlives the model while the request runs.
  const SupportClient client = self->parts_.client;
  const auto filed = co_await client.fileBug(report);
  if (!self) co_return;
  if (filed) {
    // These two need no signal of their own: setOutcome emits changed once all the fields are set.
    self->title_.clear();
    self->details_.clear();
    self->setOutcome(false, std::nullopt, *filed);
  } else {
    self->setOutcome(false,
                     QStringLiteral("Couldn't file the bug report: ") + filed.error().description(),
                     std::nullopt);
  }
}

}  // namespace skeldrin::app
