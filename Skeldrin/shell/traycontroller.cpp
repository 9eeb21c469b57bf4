/*
 * Builds the tray item and keeps it current. The constructor binds the panel model to the caller's
 * parts, makes the panel and label, fills the context menu from the model and then shows the icon.
 * From there changes arrive as signals: the label's, the colour scheme's and the application
 * palette's lead to updateIcon(), the model's to updateMenu(). A plain click toggles the panel,
 * while menu entries go back to the model by id.
 */
#include "Skeldrin/shell/traycontroller.h"

#include <QCursor>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Skeldrin/shell/panelwindow.h"
#include "Skeldrin/shell/trayicon.h"
#include "Skeldrin/shell/traylabel.h"
#include "Skeldrin/ui/appearance.h"

namespace skeldrin::app {

void fillTrayMenu(QMenu& menu, const std::vector<PanelEntry>& entries,
                  const std::function<void(const QString& id)>& trigger) {
  for (const PanelEntry& entry : entries) {
    // An entry without an id stands for a separator; its other fields are ignored.
    if (entry.id.isEmpty()) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(entry.text);
    // The id doubles as the object name, by which the constructor finds the "main" action again.
    action->setObjectName(entry.id);
    action->setEnabled(entry.enabled);
    if (!entry.shortcut.isEmpty()) action->setShortcut(QKeySequence(entry.shortcut));
    // The slot outlives this call, so it captures its own copy of the id, not a reference into
    // entries.
    const QString id = entry.id;
    QObject::connect(action, &QAction::triggered, &menu, [trigger, id] { trigger(id); });
  }
}

TrayController::TrayController(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)) {
  // Leaving here keeps tray_, panel_ and label_ null, which isActive(), updateIcon() and the
  // destructor allow for.
  if (!QSystemTrayIcon::isSystemTrayAvailable() || parts_.fleet == nullptr) return;

  PanelActions actions;
  actions.openWindow = parts_.openWindow;
  actions.canOpen = parts_.canOpen;
  actions.quit = parts_.quit;
  actions.openUrl =
      parts_.openUrl ? parts_.openUrl : [](const QUrl& url) { QDesktopServices::openUrl(url); };
  model_ = new MenuPanelModel(std::move(actions), this);
  model_->bind(parts_.services, parts_.fleet, parts_.usage, parts_.attention);
  panel_ = new PanelWindow(parts_.engine, model_, this);
  label_ = new TrayLabel(parts_.fleet, this);

  menu_ = std::make_unique<QMenu>();
  fillTrayMenu(*menu_, model_->contextEntries(),
               [this](const QString& id) { model_->trigger(id); });
  // Null when no entry has this id; updateMenu() checks for that.
  primary_ = menu_->findChild<QAction*>(QStringLiteral("main"));

  tray_ = new QSystemTrayIcon(this);
  tray_->setContextMenu(menu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why != QSystemTrayIcon::Trigger) return;
    // Trays that speak StatusNotifierItem do not tell where the icon is.
    const QRect icon = tray_->geometry();
    panel_->toggle(icon.isValid() && !icon.isEmpty() ? std::optional(icon) : std::nullopt,
                   QCursor::pos());
  });
  connect(label_, &TrayLabel::changed, this, &TrayController::updateIcon);
  connect(model_, &MenuPanelModel::changed, this, &TrayController::updateMenu);
  // The tint follows the desktop's palette and its colour scheme.
  qGuiApp->installEventFilter(this);
  if (parts_.appearance != nullptr && parts_.appearance->portal() != nullptr) {
    connect(parts_.appearance->portal(), &ColorSchemePortal::changed, this,
            &TrayController::updateIcon);
  }
  updateIcon();
  tray_->show();
}

TrayController::~TrayController() {
  // menu_ is freed with the members, before QObject's destructor deletes the child tray_, so the
  // tray has to let go of the menu first.
  if (tray_ != nullptr) tray_->setContextMenu(nullptr);
  // The panel's bindings read the model to the end.
  delete panel_;
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too; only the one sent to
  // the application itself counts.
  if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) updateIcon();
  return QObject::eventFilter(watched, event);
}

void TrayController::updateIcon() {
  if (tray_ == nullptr) return;
  const TrayLabelLook& look = label_->look();
  // The app's own light or dark is not the panel's: the tint follows the desktop.
  const Appearance* appearance = parts_.appearance;
  const QColor tint = TrayIconPainter::panelTint(
      appearance != nullptr ? appearance->desktopPalette() : QGuiApplication::palette(),
      appearance != nullptr && appearance->portal() != nullptr ? appearance->portal()->prefersDark()
                                                               : std::nullopt);
  // Every poll lands here; the icon is painted again only when what it shows changed.
  const Painted painted{look.problem, look.busy, tint.rgba()};
  // painted_ starts empty, so the first call paints. A busy count going from 2 to 3 paints again;
  // a second 3 with the same tint and problem does not.
  if (painted != painted_) {
    painted_ = painted;
    tray_->setIcon(TrayIconPainter::icon(look.problem, look.busy, tint));
  }
  // Set outside the comparison, since the text is not part of Painted.
  tray_->setToolTip(look.tooltip);
}

void TrayController::updateMenu() {
  if (primary_ != nullptr) primary_->setText(model_->primaryTitle());
}

}  // namespace skeldrin::app
