/*
 * Turns a target list and the last setup's errors into sorted rows to show, and turns such rows
 * into a lookup by lower-cased target.
 */
#include "SkeldrinCore/service/targetproblems.h"

#include <QSet>
#include <algorithm>

#include "SkeldrinCore/service/controller.h"

namespace skeldrin::app {

std::vector<TargetProblem> targetProblemsShown(const QStringList& targets,
                                               const QHash<QString, QString>& setupErrors) {
  const QHash<QString, QString> own = DaemonServiceController::targetProblems(targets);
  QHash<QString, QString> merged = own;
  // The own problems' targets in lower case: with acme/web in here, a setup error for ACME/WEB is
  // dropped.
  QSet<QString> named;
  for (auto it = own.cbegin(); it != own.cend(); ++it)
    named.insert(it.key().toLower());
  // Setup errors are not added to named, so errors for Acme/Web and acme/web both stay.
  for (auto it = setupErrors.cbegin(); it != setupErrors.cend(); ++it) {
    if (!named.contains(it.key().toLower())) merged.insert(it.key(), it.value());
  }
  std::vector<TargetProblem> shown;
  shown.reserve(static_cast<size_t>(merged.size()));
  for (auto it = merged.cbegin(); it != merged.cend(); ++it) {
    const QString& target = it.key();
    const QString& problem = it.value();
    shown.push_back({target, problem,
                     problem.contains(target, Qt::CaseInsensitive)
                         ? problem
                         : QStringLiteral("%1: %2").arg(target, problem)});
  }
  // QHash iterates in no fixed order; sorting makes the rows repeatable.
  std::ranges::sort(shown, {}, &TargetProblem::target);
  return shown;
}

QHash<QString, QString> problemsByLowerCasedTarget(const std::vector<TargetProblem>& problems) {
  QHash<QString, QString> byKey;
  for (const TargetProblem& p : problems) {
    const QString key = p.target.toLower();
    // QHash::insert replaces an existing value, so the check is what keeps the first.
    if (!byKey.contains(key)) byKey.insert(key, p.problem);
  }
  return byKey;
}

}  // namespace skeldrin::app
