#include "Skeldrin/shell/about.h"

#include <QCoreApplication>

#include "SkeldrinCore/service/pitch.h"
#include "SkeldrinCore/updates/coordinator.h"

namespace skeldrin::app {

QString aboutVersionText(const QString& version, const QString& build) {
  if (version.isEmpty()) return {};
  QString text = QObject::tr("Version ") + version;
  if (!build.isEmpty() && build != version) text += QStringLiteral(" (") + build + u')';
  return text;
}

QString aboutCredits() {
  return Pitch::title + u' ' + Pitch::subline;
}

QObject* AboutInfo::updates() const {
  return updates_;
}

void AboutInfo::setUpdates(QObject* updates) {
  auto* u = qobject_cast<UpdateCoordinator*>(updates);
  if (u == updates_) return;
  updates_ = u;
  Q_EMIT updatesChanged();
}

QString AboutInfo::version() const {
  if (updates_ && !updates_->currentVersion().isEmpty())
    return aboutVersionText(updates_->currentVersion(), updates_->currentBuild());
  return aboutVersionText(QCoreApplication::applicationVersion(), {});
}

}  // namespace skeldrin::app
