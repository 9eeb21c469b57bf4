#include "Skeldrin/shell/windowmanager.h"

#include <QGuiApplication>
#include <QJSEngine>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace skeldrin::app {
namespace {

Q_LOGGING_CATEGORY(windowsLog, "com.skeldrin.app.windows")

void bringForward(QQuickWindow* window) {
  if (window->windowStates() & Qt::WindowMinimized)
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  // A window that shows itself keeps the visibility its file asked for (maximised, say).
  if (!window->isVisible()) window->show();
  window->raise();
  window->requestActivate();
}

}  // namespace

WindowManager::Registry WindowManager::appWindows() {
  return {
      {QStringLiteral("bug-report"),
       QUrl(QStringLiteral("qrc:/Skeldrin/settings/BugReportWindow.qml"))},
      {QStringLiteral("main"), QUrl(QStringLiteral("qrc:/Skeldrin/shell/Main.qml"))},
      {QStringLiteral("settings"),
       QUrl(QStringLiteral("qrc:/Skeldrin/settings/SettingsWindow.qml"))},
      {QStringLiteral("about"), QUrl(QStringLiteral("qrc:/Skeldrin/shell/AboutWindow.qml"))},
      {QStringLiteral("phone-qr"), QUrl(QStringLiteral("qrc:/Skeldrin/pages/PhoneQRWindow.qml"))},
      {QStringLiteral("changelog"),
       QUrl(QStringLiteral("qrc:/Skeldrin/updates/ChangelogWindow.qml"))},
      {QStringLiteral("target-picker"),
       QUrl(QStringLiteral("qrc:/Skeldrin/setup/TargetPickerSheet.qml"))},
  };
}

WindowManager::WindowManager(QQmlEngine* engine, Registry registry, QObject* parent)
    : QObject(parent), engine_(engine), registry_(std::move(registry)) {}

bool WindowManager::canOpen(const QString& id) const {
  return registry_.find(id) != registry_.end();
}

WindowManager::~WindowManager() {
  for (const QPointer<QQuickWindow>& window : std::as_const(windows_))
    delete window.data();
}

void WindowManager::open(const QString& id, QQuickItem* opener) {
  QQuickWindow* window = windows_.value(id);
  if (!window) {
    const auto entry = registry_.find(id);
    if (entry == registry_.end()) {
      if (!unknownWarned_.contains(id)) {
        unknownWarned_.insert(id);
        qCWarning(windowsLog) << "no window is registered as" << id;
      }
      return;
    }
    window = make(id, entry->second);
    if (!window) return;
    windows_.insert(id, window);
  }
  // The window manager keeps a modal window over its opener and may give the opener the
  // keyboard back when it closes; a shown one keeps the opener it has.
  QQuickWindow* from = opener != nullptr ? opener->window() : nullptr;
  if (from != nullptr && from != window && window->modality() != Qt::NonModal &&
      !window->isVisible())
    window->setTransientParent(from);
  bringForward(window);
}

void WindowManager::hidden(QQuickWindow* window) {
  // Not every window manager activates a closed modal window's parent (and offscreen nothing
  // does): without this the app would be left without the keyboard.
  QWindow* opener = window->transientParent();
  if (window->modality() == Qt::NonModal || opener == nullptr || !opener->isVisible()) return;
  if (QGuiApplication::focusWindow() != window) return;
  opener->requestActivate();
}

QQuickWindow* WindowManager::window(const QString& id) const {
  return windows_.value(id);
}

QQuickWindow* WindowManager::make(const QString& id, const QUrl& url) {
  QQmlComponent component(engine_, url, QQmlComponent::PreferSynchronous);
  QObject* object = component.isReady() ? component.create() : nullptr;
  if (!object) {
    qCWarning(windowsLog).noquote()
        << "window" << id << "could not be made from" << url.toString() << component.errorString();
    return nullptr;
  }
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    qCWarning(windowsLog).noquote() << "window" << id << "from" << url.toString() << "is a"
                                    << object->metaObject()->className() << "and not a window";
    delete object;
    return nullptr;
  }
  // Kept until the manager goes, whatever the QML does with its references.
  QJSEngine::setObjectOwnership(window, QJSEngine::CppOwnership);
  connect(window, &QWindow::visibleChanged, this, [this, window](bool visible) {
    if (!visible) hidden(window);
  });
  return window;
}

}  // namespace skeldrin::app
