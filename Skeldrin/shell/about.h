#pragma once

// What the About window shows: the app's name, its version and build, and the pitch.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

namespace skeldrin::app {

class UpdateCoordinator;

// "Version 1.4.0 (212)"; the build only when it adds something; empty without a version.
QString aboutVersionText(const QString& version, const QString& build);
// The pitch's title and sub-line joined by one blank.
QString aboutCredits();

class AboutInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The app's UpdateCoordinator; without it the application's own version is shown.
  Q_PROPERTY(QObject* updates READ updates WRITE setUpdates NOTIFY updatesChanged)
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString version READ version NOTIFY updatesChanged)
  Q_PROPERTY(QString credits READ credits CONSTANT)

 public:
  explicit AboutInfo(QObject* parent = nullptr) : QObject(parent) {}

  QObject* updates() const;
  void setUpdates(QObject* updates);
  QString name() const { return QStringLiteral("Skeldrin"); }
  QString version() const;
  QString credits() const { return aboutCredits(); }

 Q_SIGNALS:
  void updatesChanged();

 private:
  QPointer<UpdateCoordinator> updates_;
};

}  // namespace skeldrin::app
