#pragma once

// The windows over a made-up fleet, as skeldrin-shell-demo shows them (its arguments are the
// scene's: -window, -page, -size, -updates, -onboarding, -settingsTab, -attention, -appearance),
// for looking at them, for their screenshots and for tests that go over every window. Not part
// of the app.

#include <QQuickWindow>
#include <QStringList>
#include <functional>
#include <string>

namespace skeldrin::app {

// Makes the scene the arguments ask for, shows its window and returns what whenShown returns
// for it (the scene lasts until then); 1 when the scene could not be made. Needs a QApplication
// with the app's fonts loaded and the Basic style.
int showDemoScene(const QStringList& arguments, const std::function<int(QQuickWindow&)>& whenShown);

// The made-up fleet's status document as its daemon serves it: 32 slots over three targets in
// every state, 200 events, nine runs.
std::string demoStatus();

}  // namespace skeldrin::app
