#pragma once

// What the About window shows: the app's name, its version and build, and the pitch.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include "Skeldrin/ui/followed.h"

namespace skeldrin::app {

class UpdateCoordinator;

// "Version 1.4.0 (212)"; the build only when it adds something; empty without a version.
QString aboutVersionText(const QString& version, const QString& build);
// The pitch's title and sub-line joined by one blank.
QString aboutCredits();

class AboutInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/updates/coordinator.h")
  // The app's UpdateCoordinator; without it the application's own version is shown.
  Q_PROPERTY(
      skeldrin::app::UpdateCoordinator* updates READ updates WRITE setUpdates NOTIFY updatesChanged)
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString version READ version NOTIFY updatesChanged)
  Q_PROPERTY(QString credits READ credits CONSTANT)

 public:
  explicit AboutInfo(QObject* parent = nullptr);

  UpdateCoordinator* updates() const;
  void setUpdates(UpdateCoordinator* updates);
  QString name() const { return QStringLiteral("Skeldrin"); }
  QString version() const;
  QString credits() const { return aboutCredits(); }

 Q_SIGNALS:
  void updatesChanged();

 private:
  Followed<UpdateCoordinator> updates_;
};

}  // namespace skeldrin::app
