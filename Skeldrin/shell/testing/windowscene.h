#pragma once

// A scene test's own window: QML text whose root is a Window, made in the test's engine, shown
// and active before the test sends it a key.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>
#include <QVariantMap>
#include <memory>

namespace skeldrin::app::testing_shell {

// The window made from qml with the initial properties given, exposed and active; null, with
// the failure recorded, when the text does not make a window that shows.
[[nodiscard]] inline std::unique_ptr<QQuickWindow> showWindow(
    QQmlEngine& engine, const QByteArray& qml, const QVariantMap& properties = {},
    const QUrl& url = QUrl(QStringLiteral("qrc:/scene-test.qml"))) {
  QQmlComponent component(&engine);
  component.setData(qml, url);
  if (!component.isReady()) {
    ADD_FAILURE() << component.errorString().toStdString();
    return nullptr;
  }
  std::unique_ptr<QObject> made(component.createWithInitialProperties(properties));
  if (qobject_cast<QQuickWindow*>(made.get()) == nullptr) {
    ADD_FAILURE() << "no window: " << component.errorString().toStdString();
    return nullptr;
  }
  std::unique_ptr<QQuickWindow> window(static_cast<QQuickWindow*>(made.release()));
  window->show();
  window->requestActivate();
  if (!QTest::qWaitForWindowExposed(window.get()) || !QTest::qWaitForWindowActive(window.get())) {
    ADD_FAILURE() << "the window did not show";
    return nullptr;
  }
  return window;
}

}  // namespace skeldrin::app::testing_shell
