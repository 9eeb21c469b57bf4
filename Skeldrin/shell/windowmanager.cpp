#include "Skeldrin/shell/windowmanager.h"

#include <QGuiApplication>
#include <QJSEngine>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>

#include "Skeldrin/shell/enginehost.h"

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

// Escape, or what closes a window on this platform (Ctrl+W, Ctrl+F4).
bool isCloseKey(const QKeyEvent& key) {
  const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
  return (key.key() == Qt::Key_Escape && modifiers == Qt::NoModifier) ||
         key.matches(QKeySequence::Close);
}

// The first value from lowest that puts length wholly before end, or lowest when none does.
int within(int wanted, int lowest, int end, int length) {
  return std::max(lowest, std::min(wanted, end - length));
}

}  // namespace

QString WindowManager::mainId() {
  return QStringLiteral("main");
}

WindowManager::Registry WindowManager::appWindows() {
  return {
      {QStringLiteral("bug-report"),
       QUrl(QStringLiteral("qrc:/Skeldrin/settings/BugReportWindow.qml"))},
      {QStringLiteral("main"), QUrl(QStringLiteral("qrc:/Skeldrin/shell/Main.qml"))},
      {QStringLiteral("settings"),
       QUrl(QStringLiteral("qrc:/Skeldrin/settings/SettingsWindow.qml"))},
      {QStringLiteral("about"), QUrl(QStringLiteral("qrc:/Skeldrin/shell/AboutWindow.qml"))},
      {QStringLiteral("service-question"),
       QUrl(QStringLiteral("qrc:/Skeldrin/shell/ServiceQuestionWindow.qml"))},
      {QStringLiteral("phone-qr"), QUrl(QStringLiteral("qrc:/Skeldrin/pages/PhoneQRWindow.qml"))},
      {QStringLiteral("changelog"),
       QUrl(QStringLiteral("qrc:/Skeldrin/updates/ChangelogWindow.qml"))},
      {QStringLiteral("target-picker"),
       QUrl(QStringLiteral("qrc:/Skeldrin/setup/TargetPickerSheet.qml"))},
  };
}

WindowManager::WindowManager(QQmlEngine* engine, Registry registry, QObject* parent)
    : QObject(parent),
      ownEngines_(std::make_unique<EngineHost>(engine)),
      engines_(ownEngines_.get()),
      registry_(std::move(registry)) {}

WindowManager::WindowManager(EngineHost& engines, Registry registry, QObject* parent)
    : QObject(parent), engines_(&engines), registry_(std::move(registry)) {}

bool WindowManager::canOpen(const QString& id) const {
  return registry_.find(id) != registry_.end();
}

WindowManager::~WindowManager() {
  const QList<QPointer<QQuickWindow>> windows = windows_.values() + closing_;
  for (const QPointer<QQuickWindow>& window : windows) {
    if (window == nullptr) continue;
    // Its hiding as it goes is nothing to this manager.
    window->disconnect(this);
    delete window.data();
  }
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
  // keyboard back when it closes; a shown one keeps the opener it has, and its place.
  QQuickWindow* from = opener != nullptr ? opener->window() : nullptr;
  if (!window->isVisible()) {
    if (from != nullptr && from != window && window->modality() != Qt::NonModal)
      window->setTransientParent(from);
    if (id != mainId()) place(window, from);
  }
  bringForward(window);
}

QWindow* WindowManager::over(QQuickWindow* window, QWindow* opener) const {
  if (opener != nullptr && opener != window && opener->isVisible()) return opener;
  // Asked from a menu or a key: the app's window that has the keyboard. The tray's panel and
  // the like are not the app's windows: what opens from there opens mid-screen.
  QWindow* focused = QGuiApplication::focusWindow();
  for (const QPointer<QQuickWindow>& made : windows_) {
    if (made != nullptr && made == focused && made != window && made->isVisible()) return made;
  }
  return nullptr;
}

void WindowManager::place(QQuickWindow* window, QWindow* opener) {
  opener = over(window, opener);
  QScreen* screen = opener != nullptr ? opener->screen() : window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  if (window->screen() != screen) window->setScreen(screen);
  const QPoint middle =
      opener != nullptr ? opener->frameGeometry().center() : screen->availableGeometry().center();
  const bool frameKnown = !window->frameMargins().isNull();
  middles_.insert(window, middle);
  centre(window, middle);
  // A window that never showed has no frame yet, and its title bar was guessed: once the
  // window manager has framed it, it is centred again with the frame it has.
  if (!frameKnown) {
    connect(
        window, &QWindow::activeChanged, this,
        [this, window, middle] {
          if (window->isVisible()) centre(window, middle);
        },
        Qt::SingleShotConnection);
  }
}

void WindowManager::centre(QQuickWindow* window, QPoint middle, bool keepLeft) {
  QMargins frame = window->frameMargins();
  if (frame.isNull()) {
    frame = knownFrame_;
  } else {
    knownFrame_ = frame;
  }
  const QRect area = window->screen() != nullptr ? window->screen()->availableGeometry() : QRect();
  // The window may change its height on being told; it comes back here when it does.
  if (area.isValid() && window->property("roomHeight").isValid())
    window->setProperty("roomHeight", area.height() - frame.top() - frame.bottom());
  const QSize outer = window->size().grownBy(frame);
  QPoint at = middle - QPoint(outer.width() / 2, outer.height() / 2);
  if (keepLeft) at.setX(window->framePosition().x());
  if (area.isValid()) {
    at = QPoint(within(at.x(), area.left(), area.right() + 1, outer.width()),
                within(at.y(), area.top(), area.bottom() + 1, outer.height()));
  }
  if (at != window->framePosition()) window->setFramePosition(at);
}

void WindowManager::resized(QQuickWindow* window) {
  // A window whose height the user cannot change changes it with its content: it stays centred
  // where it was placed, and inside the screen's available area; a width the user may change
  // leaves its left edge where it is. (Its place on screen comes back from the window manager a
  // moment after each move, so it is no measure of where its middle was meant to be.)
  if (!window->isVisible() || window->minimumHeight() != window->maximumHeight()) return;
  const auto middle = middles_.constFind(window);
  if (middle != middles_.constEnd())
    centre(window, *middle, window->minimumWidth() != window->maximumWidth());
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
  // The window's content item has a key only when no item in it took the key: a field, an
  // open menu or popup, or a shortcut of the window's own (the Repositories sheet's Escape is
  // its Cancel) has it first.
  if (event->type() != QEvent::KeyPress || !isCloseKey(*static_cast<QKeyEvent*>(event)))
    return QObject::eventFilter(watched, event);
  auto* content = qobject_cast<QQuickItem*>(watched);
  if (content == nullptr || content->window() == nullptr) return false;
  content->window()->close();
  return true;
}

void WindowManager::hidden(QQuickWindow* window) {
  middles_.remove(window);
  // Not every window manager activates a closed modal window's parent (and offscreen nothing
  // does): without this the app would be left without the keyboard.
  QWindow* opener = window->transientParent();
  if (window->modality() != Qt::NonModal && opener != nullptr && opener->isVisible() &&
      QGuiApplication::focusWindow() == window)
    opener->requestActivate();
  // Once the close has been delivered: a window being deleted hides too, and one opened again
  // at once stays.
  QMetaObject::invokeMethod(
      this, [this, closed = QPointer(window)] { release(closed); }, Qt::QueuedConnection);
}

void WindowManager::release(QQuickWindow* window) {
  if (window == nullptr || window->isVisible() || window->property("keptWhileClosed").toBool())
    return;
  windows_.remove(windows_.key(window));
  closing_.removeAll(nullptr);
  closing_.append(window);
  // Once it is gone, what only it used goes back to the system: an app left in the tray keeps
  // what the tray needs, not the largest window's memory.
  connect(window, &QObject::destroyed, this, &WindowManager::trim, Qt::QueuedConnection);
  // Later still: what closed it (a key, a button of its own) may be running in a loop of its own.
  window->deleteLater();
}

void WindowManager::trim() {
  // Its JavaScript objects, then the compiled components no window uses any more, then the
  // allocator's free pages (glibc keeps them otherwise). An engine let go took all of it along.
  if (QQmlEngine* engine = engines_->current()) {
    engine->collectGarbage();
    engine->trimComponentCache();
  }
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

QQuickWindow* WindowManager::window(const QString& id) const {
  return windows_.value(id);
}

QQuickWindow* WindowManager::make(const QString& id, const QUrl& url) {
  QQmlEngine* engine = engines_->engine();
  if (engine == nullptr) return nullptr;
  QQmlComponent component(engine, url, QQmlComponent::PreferSynchronous);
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
  // Kept until it closes or the manager goes, whatever the QML does with its references.
  QJSEngine::setObjectOwnership(window, QJSEngine::CppOwnership);
  // Its engine stays while it lives.
  engines_->hold(window);
  connect(window, &QWindow::visibleChanged, this, [this, window](bool visible) {
    if (!visible) hidden(window);
  });
  // A window as high as its content follows it with its size and its limits at once. Whichever
  // of them comes first, a window manager holds the window to the limits it already has: a
  // growth asked under the old maximum is cut to it (and told back to us after the new limits
  // were set), so the window would stay cut, its lower part hidden. Each change of the limits
  // may bring the window back inside them once; a window manager that keeps refusing is not
  // asked again and again.
  auto mayFit = std::make_shared<bool>(false);
  const auto fit = [window, mayFit] {
    const QSize bounded =
        window->size().expandedTo(window->minimumSize()).boundedTo(window->maximumSize());
    if (!*mayFit || bounded == window->size()) return;
    *mayFit = false;
    window->resize(bounded);
  };
  for (const auto changed : {&QWindow::minimumWidthChanged, &QWindow::minimumHeightChanged,
                             &QWindow::maximumWidthChanged, &QWindow::maximumHeightChanged}) {
    connect(window, changed, this, [fit, mayFit] {
      *mayFit = true;
      fit();
    });
  }
  const auto sizeChanged = [this, window, fit] {
    fit();
    resized(window);
  };
  connect(window, &QWindow::widthChanged, this, sizeChanged);
  connect(window, &QWindow::heightChanged, this, sizeChanged);
  if (id != mainId()) window->contentItem()->installEventFilter(this);
  return window;
}

}  // namespace skeldrin::app
