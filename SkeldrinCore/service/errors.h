#pragma once

// The failure vocabulary of the background service: every operation on the daemon program, its
// systemd user unit and the older standalone unit fails with one of these, and its description is
// the text the user sees.

#include <QString>

namespace skeldrin::app {

// The host of the product's web site, named where the user is told to fetch Skeldrin again.
inline const QString kProductWebsiteHost = QStringLiteral("skeldrin.app");

struct DaemonServiceError {
  enum class Kind {
    binaryMissing,
    invalidTarget,
    targetCount,
    invalidSize,
    launchFailed,
    commandFailed,
    notInApplications,
    unexpectedOutput,
    untrustedBinary,
    registrationFailed,
    legacyCleanupFailed,
    emptyToken,
    tokenNotOneWord,
    requiresApproval,
    agentNotFound,
    // The standalone unit keeps running; text: why, for the user.
    serviceKept,
    // systemd's user manager does not answer; text: its words.
    noUserManager,
    // A job started after the count, before the ending's systemctl call: nothing was ended.
    jobStarted,
  };

  Kind kind = Kind::launchFailed;
  // The case's payload: a path, target, command label, reason or message, whichever it has.
  QString text{};
  // launchFailed: the reason; commandFailed and unexpectedOutput: the output.
  QString detail{};
  // targetCount: the count; invalidSize: the size; commandFailed: the exit status.
  qint64 number = 0;

  static DaemonServiceError binaryMissing(QString path) { return {Kind::binaryMissing, path}; }
  static DaemonServiceError invalidTarget(QString t) { return {Kind::invalidTarget, t}; }
  static DaemonServiceError targetCount(qint64 n) { return {Kind::targetCount, {}, {}, n}; }
  static DaemonServiceError invalidSize(qint64 n) { return {Kind::invalidSize, {}, {}, n}; }
  static DaemonServiceError launchFailed(QString command, QString reason) {
    return {Kind::launchFailed, command, reason};
  }
  static DaemonServiceError commandFailed(QString command, int status, QString output) {
    return {Kind::commandFailed, command, output, status};
  }
  static DaemonServiceError notInApplications(QString path) {
    return {Kind::notInApplications, path};
  }
  static DaemonServiceError unexpectedOutput(QString command, QString output) {
    return {Kind::unexpectedOutput, command, output};
  }
  static DaemonServiceError untrustedBinary(QString m) { return {Kind::untrustedBinary, m}; }
  static DaemonServiceError registrationFailed(QString m) { return {Kind::registrationFailed, m}; }
  static DaemonServiceError legacyCleanupFailed(QString m) {
    return {Kind::legacyCleanupFailed, m};
  }
  static DaemonServiceError emptyToken() { return {Kind::emptyToken}; }
  static DaemonServiceError tokenNotOneWord() { return {Kind::tokenNotOneWord}; }
  static DaemonServiceError requiresApproval() { return {Kind::requiresApproval}; }
  static DaemonServiceError agentNotFound() { return {Kind::agentNotFound}; }
  static DaemonServiceError serviceKept(QString why) { return {Kind::serviceKept, why}; }
  static DaemonServiceError jobStarted() { return {Kind::jobStarted}; }
  static DaemonServiceError noUserManager(QString reason) { return {Kind::noUserManager, reason}; }
  // The failure to ask systemd as the user manager's absence, with systemd's own words.
  static DaemonServiceError noUserManagerFrom(const DaemonServiceError& error);

  // The text the user sees.
  QString description() const;

  friend bool operator==(const DaemonServiceError&, const DaemonServiceError&) = default;
};

}  // namespace skeldrin::app
