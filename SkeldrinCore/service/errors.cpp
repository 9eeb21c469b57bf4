/*
 * Turns the daemon service's errors into the sentences the app shows. An error's kind decides
 * which of its text, number and detail fields are read, so whoever builds an error must fill the
 * ones its sentence uses. An error from a systemctl call can also be rewrapped as a missing user
 * manager, which keeps just the reason and falls back on the ordinary description when there is
 * none.
 */
#include "SkeldrinCore/service/errors.h"

#include "SkeldrinCore/service/systemctl.h"
#include "SkeldrinCore/status/problems.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"

namespace skeldrin::app {

// Keeps the first line of what a failed command printed: "Failed to connect to bus: No medium
// found\n" loses its line break and becomes the reason. Trimming comes first, so a leading blank
// line can't be taken for that line.
DaemonServiceError DaemonServiceError::noUserManagerFrom(const DaemonServiceError& error) {
  // systemd's own words, without the command line: what it printed, else the whole error.
  QString reason = error.kind == Kind::commandFailed
                       ? error.detail.trimmed().section(QLatin1Char('\n'), 0, 0)
                       : QString();
  // Reached for the other kinds, such as a systemctl that could not be launched, and for a command
  // that failed without printing anything.
  if (reason.isEmpty()) reason = error.description();
  return noUserManager(reason);
}

// Handles each kind in its own case and returns there, so no case runs into the next.
QString DaemonServiceError::description() const {
  switch (kind) {
    case Kind::binaryMissing:
      return QString::fromUtf8("The skeldrin daemon was not found at %1. Reinstall Skeldrin.")
          .arg(text);
    case Kind::invalidTarget:
      return QString::fromUtf8("Invalid target \"%1\": use owner/repo or org:name.").arg(text);
    case Kind::targetCount:
      // Zero gets its own sentence, because "choose at most" would be the wrong advice for an
      // empty choice.
      if (number == 0) return QString::fromUtf8("Pick at least one repository or organization.");
      return QString::fromUtf8("%1 targets picked: choose at most %2.")
          .arg(number)
          .arg(config::MaxTargets);
    case Kind::invalidSize:
      return QString::fromUtf8("Invalid size %1: choose 1–%2 runner slots.")
          .arg(number)
          .arg(capacity::MaxSlots);
    case Kind::launchFailed:
      // Both values go in with one call, so a %2 that happens to be in the command text is not
      // taken for a placeholder.
      return QString::fromUtf8("Could not run %1: %2").arg(text, detail);
    case Kind::commandFailed: {
      // Shown in the app, where the daemon's command-line advice has the app's way instead.
      const QString output = inAppAdvice(detail.trimmed());
      // Output of nothing but whitespace counts as none here, which avoids a message that ends in
      // a bare colon.
      if (output.isEmpty())
        return QString::fromUtf8("%1 failed with exit code %2.").arg(text).arg(number);
      // The program's output is filled in last, so percent signs in it are left as they are.
      return QString::fromUtf8("%1 failed (exit %2): %3").arg(text).arg(number).arg(output);
    }
    case Kind::notInApplications:
      return QString::fromUtf8(
                 "Skeldrin is running from a removable disk or a temporary copy (%1), so the "
                 "background service would stop working. Move Skeldrin to a lasting folder: "
                 "install it under /opt or your home folder, open it from there, then install the "
                 "service again.")
          .arg(text);
    case Kind::unexpectedOutput:
      return QString::fromUtf8("Unexpected output from %1: \"%2\"").arg(text, detail);
    case Kind::untrustedBinary:
      return QString::fromUtf8("Skeldrin refused to run its background service: %1").arg(text);
    case Kind::registrationFailed:
      return QString::fromUtf8("systemd didn't register Skeldrin's background service: %1")
          .arg(text);
    case Kind::legacyCleanupFailed:
      return QString::fromUtf8("Couldn't remove the old background service: %1").arg(text);
    case Kind::emptyToken:
      return QString::fromUtf8("Paste a GitHub token first.");
    case Kind::tokenNotOneWord:
      return QString::fromUtf8(
          "This token has a space or a line break inside it. Paste the token alone, on one line.");
    case Kind::requiresApproval:
      return QString::fromUtf8(
                 "Skeldrin's background service is turned off in systemd (masked). Allow Skeldrin "
                 "with systemctl --user unmask %1.")
          .arg(kDaemonUnit);
    case Kind::agentNotFound:
      return QString::fromUtf8(
                 "This copy of Skeldrin is missing its background service "
                 "(Contents/Library/systemd/%1). Download Skeldrin again from %2.")
          .arg(kDaemonUnit, kProductWebsiteHost);
    // The text is already a whole sentence, so nothing is put around it.
    case Kind::serviceKept:
      return text;
    case Kind::jobStarted:
      return QString::fromUtf8(
          "A job started before the background service could be changed: nothing was ended.");
    case Kind::noUserManager:
      return QString::fromUtf8(
                 "Skeldrin runs its daemon as a systemd user service, but systemd's user manager "
                 "doesn't answer here (%1). Open Skeldrin in a desktop session, where systemd "
                 "starts it for you; on a server, run loginctl enable-linger once and log in "
                 "again; or run the daemon alone, without the app, as the README's \"The daemon "
                 "alone\" says.")
          .arg(text);
  }
  // Reached only if the value matches none of the cases. As the switch has no default, compilers
  // can warn when a new kind is left without a sentence.
  return {};
}

}  // namespace skeldrin::app
