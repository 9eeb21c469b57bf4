/*
 * Checks the merged rows and the lower-cased marks together, from one table of cases. Each case's
 * targets and setup errors go through targetProblemsShown, and its result, not the expected rows,
 * feeds problemsByLowerCasedTarget, as the two are chained in use.
 */
#include "SkeldrinCore/service/targetproblems.h"

#include <gtest/gtest.h>

#include <ostream>

namespace skeldrin::app {

// GoogleTest finds this by the argument's namespace, so it has to stay in skeldrin::app, outside
// the test's own namespaces.
void PrintTo(const TargetProblem& p, std::ostream* os) {
  *os << "\n  {" << p.target.toStdString() << " | " << p.problem.toStdString() << " | "
      << p.text.toStdString() << '}';
}

namespace targetproblems_test {
namespace {

using Map = QHash<QString, QString>;

// These two must match, word for word, what DaemonServiceController::targetProblems reports.
const QString shape = QStringLiteral("Use owner/repo or org:name.");
const QString twice = QStringLiteral("Listed twice.");

// One rule for the settings' notice rows (the shown list) and the pickers' marks (by the
// lower-cased target, the bare problem).
TEST(TargetProblemsShown, OwnProblemsFirstThenSetupErrorsSortedAndNamedOnce) {
  // shown is compared in order and marks without order, as a QHash.
  struct Case {
    const char* name;
    QStringList targets;
    Map setupErrors;
    std::vector<TargetProblem> shown;
    Map marks;
  };
  // In the case-folding row, acme/web repeats Acme/Web and is the one marked, and the error for
  // ACME/WEB gives way to it. Zeta/App has only its setup error; it sorts ahead of acme/web
  // because a capital Z comes before a small a, and its mark is keyed zeta/app. The trailing space
  // of "acme/web " still counts as a repeat, and is kept in the row, its text and its key.
  const Case cases[] = {
      {"valid distinct targets", {"acme/web", "org:acme"}, {}, {}, {}},
      {"own problems, each named",
       {"acme", "acme/web", "acme/web "},
       {},
       {{"acme", shape, "acme: " + shape}, {"acme/web ", twice, "acme/web : " + twice}},
       {{"acme", shape}, {"acme/web ", twice}}},
      {"both sources for one target keep its own",
       {"acme", "beta/api"},
       {{"acme", "HTTP 404 for acme"}, {"beta/api", "runner registration failed"}},
       {{"acme", shape, "acme: " + shape},
        {"beta/api", "runner registration failed", "beta/api: runner registration failed"}},
       {{"acme", shape}, {"beta/api", "runner registration failed"}}},
      {"names compared without case",
       {"Acme/Web", "acme/web", "zeta/app"},
       {{"ACME/WEB", "HTTP 404"}, {"Zeta/App", "HTTP 403"}},
       {{"Zeta/App", "HTTP 403", "Zeta/App: HTTP 403"}, {"acme/web", twice, "acme/web: " + twice}},
       {{"zeta/app", "HTTP 403"}, {"acme/web", twice}}},
      {"a text that names its target stands alone",
       {"Zeta/app", "beta/api"},
       {{"Zeta/app", "GET /repos/zeta/APP/actions: HTTP 403"},
        {"beta/api", "skeldrin: target beta/api: HTTP 404"}},
       {{"Zeta/app", "GET /repos/zeta/APP/actions: HTTP 403",
         "GET /repos/zeta/APP/actions: HTTP 403"},
        {"beta/api", "skeldrin: target beta/api: HTTP 404", "skeldrin: target beta/api: HTTP 404"}},
       {{"zeta/app", "GET /repos/zeta/APP/actions: HTTP 403"},
        {"beta/api", "skeldrin: target beta/api: HTTP 404"}}},
      // Plain text order puts capitals first; of two marks that fold together the first stays.
      {"sorted by target",
       {"org:zeta", "beta/api"},
       {{"org:zeta", "e1"}, {"beta/api", "e2"}, {"Acme/Web", "e3"}, {"acme/web", "e4"}},
       {{"Acme/Web", "e3", "Acme/Web: e3"},
        {"acme/web", "e4", "acme/web: e4"},
        {"beta/api", "e2", "beta/api: e2"},
        {"org:zeta", "e1", "org:zeta: e1"}},
       {{"acme/web", "e3"}, {"beta/api", "e2"}, {"org:zeta", "e1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TargetProblem> shown = targetProblemsShown(c.targets, c.setupErrors);
    // A mismatch here doesn't stop the test, so the marks and the later cases are still checked.
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(problemsByLowerCasedTarget(shown), c.marks);
  }
}

}  // namespace
}  // namespace targetproblems_test
}  // namespace skeldrin::app
