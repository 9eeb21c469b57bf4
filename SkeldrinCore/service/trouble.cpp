/*
 * Decides which single trouble, if any, to report for the background service, and words its title
 * and detail. ServiceTrouble::of tests the causes in order of precedence and returns at the first
 * that holds; for a failed unit it takes the detail from failureDetail, which picks between the
 * configuration fault, systemd's journal and the daemon's log. The text about another daemon is
 * built separately by otherDaemonDetail, and of passes on whatever text it is given.
 */
#include "SkeldrinCore/service/trouble.h"

#include <QDir>

#include "SkeldrinCore/service/systemctl.h"

namespace skeldrin::app {

namespace {

// With home /home/u, /home/u/x.log becomes ~/x.log, while /home/u2/x.log stays whole because the
// slash is part of the match. Without the empty check, every absolute path would gain a tilde.
QString homeAbbreviated(const QString& path) {
  const QString home = QDir::homePath();
  if (home.isEmpty() || home == QLatin1String("/") || !path.startsWith(home + u'/')) return path;
  return u'~' + path.mid(home.size());
}

// Why it failed and what mends it: a configuration the daemon refuses is named with the
// daemon's own words; otherwise the unit's exit and the log that holds the rest.
QString failureDetail(const ServiceUnitState& unit, const std::optional<QString>& configFault) {
  if (configFault)
    return QString::fromUtf8(
               "The daemon can't use its configuration (%1). Correct the file, or move it aside "
               "and set up again, then start the service.")
        .arg(*configFault);
  const QString why = unit.failure();
  // Tested before the log is offered: here the detail sends the user to the journal instead.
  if (unit.failedToStart())
    return QString::fromUtf8(
               "%1. systemd's journal names the cause (journalctl --user -u %2): mend it, then "
               "start the service.")
        .arg(why, kDaemonUnit);
  // Either half may be missing: the reason alone, the log hint alone, or an empty detail when
  // there is neither.
  const QString log = daemonErrorLog();
  QString detail = why.isEmpty() ? QString() : why + u'.';
  if (!log.isEmpty()) {
    if (!detail.isEmpty()) detail += u' ';
    detail += QString::fromUtf8("Mend what its log (%1) names, then start the service.")
                  .arg(homeAbbreviated(log));
  }
  return detail;
}

}  // namespace

std::optional<ServiceTrouble> ServiceTrouble::of(const std::optional<ServiceUnitState>& unit,
                                                 const std::optional<QString>& configFault,
                                                 const std::optional<QString>& otherDaemon) {
  if (otherDaemon)
    return ServiceTrouble{Kind::otherDaemon,
                          QString::fromUtf8("Another daemon answers on this computer."),
                          *otherDaemon};
  // A configuration fault by itself reports nothing; it only explains a unit that is down.
  if (!unit || !unit->loaded || !unit->isDown()) return std::nullopt;
  // Has to come before the failed test: a unit that failed after 3 restarts matches both, and
  // would otherwise be titled as a single failure.
  if (unit->keepsFailing())
    return ServiceTrouble{Kind::keepsFailing,
                          QString::fromUtf8("The Skeldrin service keeps failing."),
                          failureDetail(*unit, configFault)};
  if (unit->activity == ServiceUnitState::Activity::failed)
    return ServiceTrouble{Kind::failed, QString::fromUtf8("The Skeldrin service failed."),
                          failureDetail(*unit, configFault)};
  return ServiceTrouble{Kind::stopped, QString::fromUtf8("The Skeldrin service is stopped."), {}};
}

QString ServiceTrouble::otherDaemonDetail(const QString& address, const QString& failure) {
  // The second wording places %2 ahead of %1, but the arguments still go by number: address, then
  // failure.
  const QString what = failure.isEmpty()
                           ? QString::fromUtf8(
                                 "The daemon at %1 is not the one Skeldrin's service runs: perhaps "
                                 "a skeldrin serve started in a terminal.")
                                 .arg(address)
                           : QString::fromUtf8(
                                 "Skeldrin's service failed (%2) while another daemon answers at "
                                 "%1: perhaps a skeldrin serve started in a terminal.")
                                 .arg(address, failure);
  return what + QLatin1Char(' ') +
         QString::fromUtf8(
             "The two ways of running don't mix: stop that daemon, then choose Start in "
             "Settings \u203a Fleet so that Skeldrin's own service serves your runners.");
}

}  // namespace skeldrin::app
