/*
 * Builds the version line and the credits, and lets AboutInfo prefer the update coordinator's
 * version over the application's own. The callback given to updates_ emits updatesChanged, which
 * also notifies version, so the line is read again.
 */
#include "Skeldrin/shell/about.h"

#include <QCoreApplication>

#include "SkeldrinCore/service/pitch.h"
#include "SkeldrinCore/updates/coordinator.h"

namespace skeldrin::app {

QString aboutVersionText(const QString& version, const QString& build) {
  if (version.isEmpty()) return {};
  QString text = QObject::tr("Version %1").arg(version);
  // A build equal to the version is left out: 1.4.0 with build 1.4.0 gives just "Version 1.4.0".
  if (!build.isEmpty() && build != version) text += QStringLiteral(" (") + build + u')';
  return text;
}

QString aboutCredits() {
  return Pitch::title + u' ' + Pitch::subline;
}

AboutInfo::AboutInfo(QObject* parent)
    : QObject(parent), updates_(this, [this] { Q_EMIT updatesChanged(); }) {}

UpdateCoordinator* AboutInfo::updates() const {
  return updates_.get();
}

void AboutInfo::setUpdates(UpdateCoordinator* updates) {
  updates_.set(updates);
}

QString AboutInfo::version() const {
  if (updates_ && !updates_->currentVersion().isEmpty())
    return aboutVersionText(updates_->currentVersion(), updates_->currentBuild());
  return aboutVersionText(QCoreApplication::applicationVersion(), {});
}

}  // namespace skeldrin::app
