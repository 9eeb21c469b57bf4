#include "Skeldrin/shell/environment.h"

#include <QJSEngine>
#include <QQmlEngine>

#include "Skeldrin/shell/appservices.h"

namespace skeldrin::app {

AppEnvironment* AppEnvironment::instance() {
  static AppEnvironment* const environment = new AppEnvironment;
  return environment;
}

AppEnvironment* AppEnvironment::create(QQmlEngine*, QJSEngine*) {
  AppEnvironment* environment = instance();
  // The engines share the one object and never delete it.
  QJSEngine::setObjectOwnership(environment, QJSEngine::CppOwnership);
  return environment;
}

void AppEnvironment::install(const Objects& objects) {
  instance()->objects_ = objects;
}

}  // namespace skeldrin::app
