/*
 * Builds the tray panel's QML window on demand, places it against the icon or the cursor, and
 * hides it when it loses the focus or its model reports done. showAt stores the anchor that place
 * reads, also later when the height changes. The window's visibleChanged handler keeps the engine
 * hold and the model's shown state in step, whatever hid the window. activeChanged leaves a time
 * stamp for toggle, so that the click which took the focus does not reopen the panel.
 */
#include "Skeldrin/tray/panelwindow.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <utility>

#include "Skeldrin/shell/enginehost.h"
#include "Skeldrin/tray/menupanel.h"

namespace skeldrin::app {

namespace {

Q_LOGGING_CATEGORY(lcPanel, "skeldrin.tray")

constexpr int gap = 4;

}  // namespace

QPoint panelPosition(const std::optional<QRect>& icon, const QPoint& cursor, const QSize& panel,
                     const QRect& available) {
  const QRect anchor = icon && icon->isValid() ? *icon : QRect(cursor, QSize(1, 1));
  const int middle = available.isValid() ? available.y() + available.height() / 2 : 0;
  const bool below = anchor.y() + anchor.height() / 2 < middle;
  int x = anchor.x() + anchor.width() / 2 - panel.width() / 2;
  // bottom() is the icon's last row, hence the + 1: an icon at y 0, 24 high, gives 23 + 1 + 4 =
  // 28. Above an icon at y 776, a panel 400 high starts at 776 - 4 - 400 = 372.
  int y = below ? anchor.bottom() + 1 + gap : anchor.top() - gap - panel.height();
  if (available.isValid()) {
    // std::clamp needs its upper bound no lower than its lower one; the max ensures that for a
    // panel larger than the area, which then sits at the left or top edge.
    x = std::clamp(x, available.left(),
                   std::max(available.left(), available.right() + 1 - panel.width()));
    y = std::clamp(y, available.top(),
                   std::max(available.top(), available.bottom() + 1 - panel.height()));
  }
  return {x, y};
}

PanelWindow::PanelWindow(QQmlEngine* engine, MenuPanelModel* model, Clock clock, QObject* parent)
    : QObject(parent),
      ownEngines_(std::make_unique<EngineHost>(engine)),
      engines_(ownEngines_.get()),
      model_(model),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
  if (model_ != nullptr) connect(model_, &MenuPanelModel::done, this, &PanelWindow::hide);
}

PanelWindow::PanelWindow(EngineHost& engines, MenuPanelModel* model, Clock clock, QObject* parent)
    : QObject(parent),
      engines_(&engines),
      model_(model),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {
  if (model_ != nullptr) connect(model_, &MenuPanelModel::done, this, &PanelWindow::hide);
  // A hidden panel holds nothing: it goes with the engine, and the next show makes it anew.
  connect(engines_, &EngineHost::releasing, this, [this] { delete window_.data(); });
}

PanelWindow::~PanelWindow() {
  if (model_ != nullptr) model_->setShown(false);
  // Deleted while the members still exist: the window can hide as it is destroyed, and its handler
  // uses engines_ and model_.
  delete window_.data();
}

QQuickWindow* PanelWindow::window() {
  if (window_ != nullptr) return window_;
  QQmlEngine* engine = engines_->engine();
  if (engine == nullptr) return nullptr;
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Skeldrin/tray/MenuPanel.qml")));
  QObject* object = component.createWithInitialProperties(
      {{QStringLiteral("model"), QVariant::fromValue(model_.data())}});
  window_ = qobject_cast<QQuickWindow*>(object);
  if (window_ == nullptr) {
    qCWarning(lcPanel).noquote() << "the tray's panel did not load:" << component.errorString();
    delete object;
    return nullptr;
  }
  // The window as a plain object: it also hides while it is destroyed, when it is no longer a
  // QQuickWindow to cast to.
  QObject* const held = window_.data();
  connect(window_, &QWindow::visibleChanged, this, [this, held](bool visible) {
    // The next show has to gain the focus anew before losing it can hide the panel.
    if (!visible) wasActive_ = false;
    if (visible) {
      engines_->hold(held);
    } else {
      engines_->letGo(held);
    }
    if (model_ != nullptr) model_->setShown(visible);
  });
  connect(window_, &QWindow::activeChanged, this, &PanelWindow::activeChanged);
  // A panel above the icon grows upwards when its content changes.
  connect(window_, &QWindow::heightChanged, this, [this] {
    // Needs no placing while hidden, since showAt places the window before showing it.
    if (window_->isVisible()) place();
  });
  return window_;
}

bool PanelWindow::isVisible() const {
  return window_ != nullptr && window_->isVisible();
}

void PanelWindow::showAt(const std::optional<QRect>& icon, const QPoint& cursor) {
  QQuickWindow* w = window();
  if (w == nullptr) return;
  icon_ = icon;
  cursor_ = cursor;
  place();
  w->show();
  w->raise();
  w->requestActivate();
}

void PanelWindow::place() {
  // Expects window_ to exist. A point on no screen falls back to the primary one.
  const QPoint at = icon_ && icon_->isValid() ? icon_->center() : cursor_;
  QScreen* screen = QGuiApplication::screenAt(at);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
  if (screen != nullptr) window_->setScreen(screen);
  window_->setPosition(panelPosition(icon_, cursor_, window_->size(), available));
}

void PanelWindow::hide() {
  if (window_ != nullptr) window_->hide();
}

void PanelWindow::toggle(const std::optional<QRect>& icon, const QPoint& cursor) {
  if (isVisible()) {
    hide();
    return;
  }
  // Strictly less: at exactly 400 ms the click shows the panel again.
  if (hiddenByFocus_ && clock_() - *hiddenByFocus_ < refocusGrace) return;
  showAt(icon, cursor);
}

void PanelWindow::activeChanged() {
  if (window_ == nullptr) return;
  if (window_->isActive()) {
    wasActive_ = true;
    return;
  }
  // Only a panel that had the focus hides on losing it: a window manager slow to hand it over
  // does not close the panel before it was seen.
  if (wasActive_ && window_->isVisible()) {
    // Stamped for a loss of focus alone; a hide through done or toggle starts no grace.
    hiddenByFocus_ = clock_();
    window_->hide();
  }
}

}  // namespace skeldrin::app
