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
class Appearance;
class BugReportModel;
class FirstRunNavigation;
class FleetActions;
class FleetModel;
class FleetNotifier;
class GitHubConnectionModel;
class HistoryStore;
class Preferences;
class ServiceGate;
class ServiceSetupModel;
class SetupMonitor;
class SidebarNavigation;
class SystemUsageSampler;
class UpdateCoordinator;
class WindowManager;

class AppEnvironment : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(App)
  QML_SINGLETON
  Q_MOC_INCLUDE("Skeldrin/shell/appservices.h")
  Q_MOC_INCLUDE("Skeldrin/shell/coretypes.h")
  Q_MOC_INCLUDE("Skeldrin/shell/windowmanager.h")
  Q_MOC_INCLUDE("Skeldrin/shell/notifier.h")
  Q_MOC_INCLUDE("Skeldrin/ui/appearance.h")
  Q_PROPERTY(skeldrin::app::AppServices* services READ services CONSTANT)
  // The duties of services, each on its own.
  Q_PROPERTY(skeldrin::app::FleetActions* actions READ actions CONSTANT)
  Q_PROPERTY(skeldrin::app::SetupMonitor* setup READ setup CONSTANT)
  Q_PROPERTY(skeldrin::app::FirstRunNavigation* firstRun READ firstRun CONSTANT)
  Q_PROPERTY(skeldrin::app::SidebarNavigation* sidebar READ sidebar CONSTANT)
  // The views reach the core's models through their view models.
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet CONSTANT)
  Q_PROPERTY(skeldrin::app::HistoryStore* history READ history CONSTANT)
  Q_PROPERTY(skeldrin::app::UpdateCoordinator* updates READ updates CONSTANT)
  Q_PROPERTY(skeldrin::app::ServiceSetupModel* service READ service CONSTANT)
  // The one question before the service ends running jobs.
  Q_PROPERTY(skeldrin::app::ServiceGate* serviceGate READ serviceGate CONSTANT)
  Q_PROPERTY(skeldrin::app::GitHubConnectionModel* github READ github CONSTANT)
  Q_PROPERTY(skeldrin::app::SystemUsageSampler* usage READ usage CONSTANT)
  // The bug report form, kept while the app runs so a closed window comes back as it was.
  Q_PROPERTY(skeldrin::app::BugReportModel* bugReport READ bugReport CONSTANT)
  // Opens and raises the app's windows by id.
  Q_PROPERTY(skeldrin::app::WindowManager* windows READ windows CONSTANT)
  // The settings' sources: the app's preferences, its light or dark choice, its notifier.
  Q_PROPERTY(skeldrin::app::Preferences* preferences READ preferences CONSTANT)
  Q_PROPERTY(skeldrin::app::Appearance* appearance READ appearance CONSTANT)
  Q_PROPERTY(skeldrin::app::FleetNotifier* notifier READ notifier CONSTANT)

 public:
  struct Objects {
    AppServices* services = nullptr;
    FleetModel* fleet = nullptr;
    HistoryStore* history = nullptr;
    UpdateCoordinator* updates = nullptr;
    ServiceSetupModel* service = nullptr;
    ServiceGate* serviceGate = nullptr;
    GitHubConnectionModel* github = nullptr;
    SystemUsageSampler* usage = nullptr;
    BugReportModel* bugReport = nullptr;
    WindowManager* windows = nullptr;
    Preferences* preferences = nullptr;
    Appearance* appearance = nullptr;
    FleetNotifier* notifier = nullptr;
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
  FleetModel* fleet() const { return objects_.fleet; }
  HistoryStore* history() const { return objects_.history; }
  UpdateCoordinator* updates() const { return objects_.updates; }
  ServiceSetupModel* service() const { return objects_.service; }
  ServiceGate* serviceGate() const { return objects_.serviceGate; }
  GitHubConnectionModel* github() const { return objects_.github; }
  SystemUsageSampler* usage() const { return objects_.usage; }
  BugReportModel* bugReport() const { return objects_.bugReport; }
  WindowManager* windows() const { return objects_.windows; }
  Preferences* preferences() const { return objects_.preferences; }
  Appearance* appearance() const { return objects_.appearance; }
  FleetNotifier* notifier() const { return objects_.notifier; }

 private:
  AppEnvironment() = default;
  Objects objects_;
};

}  // namespace skeldrin::app
