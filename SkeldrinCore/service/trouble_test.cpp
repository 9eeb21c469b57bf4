/*
 * Runs ServiceTrouble::of over a table of unit states, configuration faults and other-daemon
 * texts, and checks the kind, title and detail that come back. The unit helper builds the states,
 * so a row spells out just what differs from a loaded unit without restarts.
 */
#include "SkeldrinCore/service/trouble.h"

#include <gtest/gtest.h>

namespace skeldrin::app {
namespace {

using A = ServiceUnitState::Activity;
using K = ServiceTrouble::Kind;

// exit counts for a failed unit alone; for other activities it is dropped and the result is
// success. The default 78 is what the rows expect to read back as "exit code 78".
ServiceUnitState unit(A activity, qint64 restarts = 0, bool loaded = true, qint64 exit = 78) {
  ServiceUnitState u;
  u.loaded = loaded;
  u.activity = activity;
  u.restarts = restarts;
  u.result = activity == A::failed ? QStringLiteral("exit-code") : QStringLiteral("success");
  u.exitStatus = activity == A::failed ? std::optional<qint64>(exit) : std::nullopt;
  return u;
}

// One account of what is wrong, whichever view asks: another daemon first (the fleet on screen is
// not the service's), then a unit that keeps failing or failed, with the daemon's refusal of its
// configuration as the reason and its mend as the way out when there is one.
TEST(ServiceTrouble, SaysWhatIsWrongWithWhyAndTheWayOut) {
  const QString fault = QStringLiteral("parse config /h/.skeldrin/config.json: line 1, column 9");
  struct Case {
    const char* name;
    std::optional<ServiceUnitState> unit;
    std::optional<QString> fault;
    std::optional<QString> other;
    std::optional<K> kind;
    QString title;
    // A fragment the detail must contain, or empty when the detail itself must be empty.
    QString detailHas;
  };
  // The same failed activity gives failed with 0 restarts and keepsFailing with 3. Exit status 203
  // in place of 78 moves the advice from the daemon's log to the journal. The "starting" row has a
  // fault yet expects no trouble, as the unit isn't down. The log row's fragment stops before the
  // path, so the row doesn't depend on where the log lies.
  const Case cases[] = {
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", ""},
      {"running", unit(A::running), std::nullopt, std::nullopt, std::nullopt, "", ""},
      {"starting", unit(A::starting), fault, std::nullopt, std::nullopt, "", ""},
      {"not installed", unit(A::stopped, 0, false), std::nullopt, std::nullopt, std::nullopt, "",
       ""},
      {"stopped", unit(A::stopped), std::nullopt, std::nullopt, K::stopped,
       "The Skeldrin service is stopped.", ""},
      {"failed once", unit(A::failed), std::nullopt, std::nullopt, K::failed,
       "The Skeldrin service failed.", "exit code 78."},
      {"keeps failing", unit(A::failed, 3), std::nullopt, std::nullopt, K::keepsFailing,
       "The Skeldrin service keeps failing.", "exit code 78. Mend what its log"},
      {"keeps failing on its configuration", unit(A::failed, 3), fault, std::nullopt,
       K::keepsFailing, "The Skeldrin service keeps failing.",
       "The daemon can't use its configuration (" + fault +
           "). Correct the file, or move it aside and set up again, then start the service."},
      {"systemd could not run it", unit(A::failed, 3, true, 203), std::nullopt, std::nullopt,
       K::keepsFailing, "The Skeldrin service keeps failing.",
       "systemd could not start the daemon (exit code 203). systemd's journal names the cause "
       "(journalctl --user -u com.skeldrin.daemon.service): mend it, then start the service."},
      {"another daemon over a running unit", unit(A::running), std::nullopt,
       QStringLiteral("The daemon at x is not ours."), K::otherDaemon,
       "Another daemon answers on this computer.", "The daemon at x is not ours."},
      {"another daemon over a failing unit", unit(A::failed, 3), fault,
       QStringLiteral("The daemon at x is not ours."), K::otherDaemon,
       "Another daemon answers on this computer.", "The daemon at x is not ours."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trouble = ServiceTrouble::of(c.unit, c.fault, c.other);
    // An ASSERT, since the lines below dereference both optionals; a mismatch ends the whole test,
    // not just this case.
    ASSERT_EQ(trouble.has_value(), c.kind.has_value());
    if (!trouble) continue;
    EXPECT_EQ(trouble->kind, *c.kind);
    EXPECT_EQ(trouble->title, c.title);
    // Every string contains the empty one, so contains would pass whatever the detail said; an
    // empty expectation is compared exactly.
    if (c.detailHas.isEmpty())
      EXPECT_EQ(trouble->detail, "");
    else
      EXPECT_TRUE(trouble->detail.contains(c.detailHas)) << trouble->detail.toStdString();
  }
}

}  // namespace
}  // namespace skeldrin::app
