#pragma once

// What every window reads: the app's one AppServices and the models it owns, set once before
// the first QML file loads and never replaced.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

class QJSEngine;
class QQmlEngine;

namespace skeldrin::app {

class AppServices;
class FirstRunNavigation;
class FleetActions;
class SetupMonitor;
class SidebarNavigation;

class AppEnvironment : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(App)
  QML_SINGLETON
  Q_PROPERTY(skeldrin::app::AppServices* services READ services CONSTANT)
  // The duties of services, each on its own.
  Q_PROPERTY(skeldrin::app::FleetActions* actions READ actions CONSTANT)
  Q_PROPERTY(skeldrin::app::SetupMonitor* setup READ setup CONSTANT)
  Q_PROPERTY(skeldrin::app::FirstRunNavigation* firstRun READ firstRun CONSTANT)
  Q_PROPERTY(skeldrin::app::SidebarNavigation* sidebar READ sidebar CONSTANT)
  // FleetModel, HistoryStore, UpdateCoordinator, ServiceSetupModel, GitHubConnectionModel,
  // SystemUsageSampler: the views reach them through their view models.
  Q_PROPERTY(QObject* fleet READ fleet CONSTANT)
  Q_PROPERTY(QObject* history READ history CONSTANT)
  Q_PROPERTY(QObject* updates READ updates CONSTANT)
  Q_PROPERTY(QObject* service READ service CONSTANT)
  Q_PROPERTY(QObject* github READ github CONSTANT)
  Q_PROPERTY(QObject* usage READ usage CONSTANT)
  // Opens and raises the app's windows by id.
  Q_PROPERTY(QObject* windows READ windows CONSTANT)

 public:
  struct Objects {
    AppServices* services = nullptr;
    QObject* fleet = nullptr;
    QObject* history = nullptr;
    QObject* updates = nullptr;
    QObject* service = nullptr;
    QObject* github = nullptr;
    QObject* usage = nullptr;
    QObject* windows = nullptr;
  };

  static AppEnvironment* instance();
  static AppEnvironment* create(QQmlEngine*, QJSEngine*);
  // Before any QML reads it; a test sets its fakes the same way.
  static void install(const Objects& objects);

  AppServices* services() const { return objects_.services; }
  FleetActions* actions() const;
  SetupMonitor* setup() const;
  FirstRunNavigation* firstRun() const;
  SidebarNavigation* sidebar() const;
  QObject* fleet() const { return objects_.fleet; }
  QObject* history() const { return objects_.history; }
  QObject* updates() const { return objects_.updates; }
  QObject* service() const { return objects_.service; }
  QObject* github() const { return objects_.github; }
  QObject* usage() const { return objects_.usage; }
  QObject* windows() const { return objects_.windows; }

 private:
  AppEnvironment() = default;
  Objects objects_;
};

}  // namespace skeldrin::app
