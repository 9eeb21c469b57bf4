/*
 * Holds the one object that QML reads as App: install fills it, and the accessors here reach
 * through services for the parts kept there.
 */
#include "Skeldrin/shell/environment.h"

#include <QJSEngine>
#include <QQmlEngine>

#include "Skeldrin/shell/appservices.h"

namespace skeldrin::app {

AppEnvironment* AppEnvironment::instance() {
  // Never deleted, so no engine or exit-time destructor can find it gone.
  static AppEnvironment* const environment = new AppEnvironment;
  return environment;
}

AppEnvironment* AppEnvironment::create(QQmlEngine*, QJSEngine*) {
  AppEnvironment* environment = instance();
  // The engines share the one object and never delete it.
  QJSEngine::setObjectOwnership(environment, QJSEngine::CppOwnership);
  return environment;
}

FleetActions* AppEnvironment::actions() const {
  return objects_.services ? objects_.services->actions() : nullptr;
}

SetupMonitor* AppEnvironment::setup() const {
  return objects_.services ? objects_.services->setup() : nullptr;
}

FirstRunNavigation* AppEnvironment::firstRun() const {
  return objects_.services ? objects_.services->firstRun() : nullptr;
}

SidebarNavigation* AppEnvironment::sidebar() const {
  return objects_.services ? objects_.services->sidebar() : nullptr;
}

void AppEnvironment::install(const Objects& objects) {
  // Copies the pointers without taking ownership. The CONSTANT properties send no change signal,
  // so this must come before QML reads them.
  instance()->objects_ = objects;
}

}  // namespace skeldrin::app
