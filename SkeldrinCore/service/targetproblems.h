#pragma once

// Which problem shows against a target, the one rule every view of the setup takes: the targets'
// own problems (a wrong shape, a repeat), then the last setup's errors for the targets that have
// none of their own.

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

namespace skeldrin::app {

struct TargetProblem {
  QString target;   // as the target list or the setup's errors spell it
  QString problem;  // what is wrong, as found
  QString text;     // the problem as a line of its own: the target in front unless it names it

  QString key() const { return target; }
  friend bool operator==(const TargetProblem&, const TargetProblem&) = default;
};

// DaemonServiceController::targetProblems of targets, merged with setupErrors (target to error
// line): a target's own problem stays where an error names the same target in another case.
// Sorted by target, in plain text order.
std::vector<TargetProblem> targetProblemsShown(const QStringList& targets,
                                               const QHash<QString, QString>& setupErrors);

// The bare problems keyed by the lower-cased target, as a picker marks its targets; of two
// targets that differ only in case, the first in the list keeps its problem.
QHash<QString, QString> problemsByLowerCasedTarget(const std::vector<TargetProblem>& problems);

}  // namespace skeldrin::app
