/*
 * Puts the app in the system tray: an icon that toggles a panel on click and a context menu built
 * from the panel model's entries. The model's change signal refreshes the menu, while the label's
 * look and the desktop palette drive the icon's picture and tooltip. Visibility follows the
 * preference and the presence of the StatusNotifier watcher on the session bus, and also decides
 * whether closing the last window quits the app. When a new watcher takes over, a timer checks
 * over D-Bus that this process is listed and shows the icon again if not.
 */
#include "Skeldrin/tray/traycontroller.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Skeldrin/tray/panelwindow.h"
#include "Skeldrin/tray/trayicon.h"
#include "Skeldrin/tray/traylabel.h"
#include "Skeldrin/ui/appearance.h"
#include "SkeldrinCore/prefs/preferences.h"

namespace skeldrin::app {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
using namespace std::chrono_literals;
// The first look leaves time for the toolkit's own registration with the new watcher.
constexpr std::chrono::milliseconds kFirstCheck = 250ms;
// Checks allowed per new watcher. With the wait doubling from 250 ms, they follow waits of 250,
// 500, 1000, 2000, 4000 and 8000 ms, each counted from the previous reply.
constexpr int kChecks = 6;

}  // namespace

// An entry with an empty id becomes a separator. For the others the id is stored as the action's
// object name, which is how the actions are found again later, so ids must be unique within the
// menu.
void fillTrayMenu(QMenu& menu, const std::vector<PanelEntry>& entries,
                  const std::function<void(const QString& id)>& trigger) {
  for (const PanelEntry& entry : entries) {
    if (entry.id.isEmpty()) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(entry.text);
    action->setObjectName(entry.id);
    action->setEnabled(entry.enabled);
    if (!entry.detail.isEmpty()) action->setToolTip(entry.detail);
    if (!entry.shortcut.isEmpty()) action->setShortcut(QKeySequence(entry.shortcut));
    // The lambda outlives the entries vector, so it holds its own copies of the id and the
    // callback.
    const QString id = entry.id;
    QObject::connect(action, &QAction::triggered, &menu, [trigger, id] { trigger(id); });
  }
}

TrayController::TrayController(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)) {
  // Without a tray or a fleet nothing below is created, so methods reachable in that state test
  // tray_ first.
  if (!QSystemTrayIcon::isSystemTrayAvailable() || parts_.fleet == nullptr) return;

  PanelActions actions;
  actions.openWindow = parts_.openWindow;
  actions.canOpen = parts_.canOpen;
  actions.quit = parts_.quit;
  actions.openUrl =
      parts_.openUrl ? parts_.openUrl : [](const QUrl& url) { QDesktopServices::openUrl(url); };
  model_ = new MenuPanelModel(std::move(actions), this);
  model_->bind(parts_.services, parts_.fleet, parts_.usage, parts_.attention);
  panel_ = parts_.engines != nullptr ? new PanelWindow(*parts_.engines, model_, {}, this)
                                     : new PanelWindow(parts_.engine, model_, {}, this);
  label_ = new TrayLabel(parts_.fleet, this);

  // Held by a unique_ptr because a QMenu can only have a widget as parent and the tray icon does
  // not take ownership of its context menu.
  menu_ = std::make_unique<QMenu>();
  menu_->setToolTipsVisible(true);
  fillTrayMenu(*menu_, model_->contextEntries(),
               [this](const QString& id) { model_->trigger(id); });
  // Null if the model offers no entry with this id, hence the test in updateMenu.
  primary_ = menu_->findChild<QAction*>(QStringLiteral("main"));

  tray_ = new QSystemTrayIcon(this);
  tray_->setContextMenu(menu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Only a plain click toggles the panel; the context menu is opened by the tray itself.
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

  // A tray that speaks StatusNotifierItem forgets the item when its watcher goes; the new
  // watcher must be told again.
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The owner watch is set up only if a watcher is already registered at construction.
  if (bus.isConnected() && bus.interface() != nullptr &&
      bus.interface()->isServiceRegistered(kWatcherService).value()) {
    watcher_ = new QDBusServiceWatcher(kWatcherService, bus,
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
              watcherOwnerChanged(newOwner);
            });
    // Single shot, so the next wait starts only once a reply has been handled.
    registrationCheck_.setSingleShot(true);
    connect(&registrationCheck_, &QTimer::timeout, this, &TrayController::checkRegistration);
  }
  if (parts_.defaults != nullptr) {
    connect(parts_.defaults, &Preferences::showMenuBarExtraChanged, this,
            &TrayController::updateVisibility);
  }
  // Runs after updateIcon, so the icon has its picture before it is first shown.
  updateVisibility();
}

TrayController::~TrayController() {
  if (tray_ != nullptr) QGuiApplication::setQuitOnLastWindowClosed(true);
  // menu_ is destroyed with the members, before the QObject base deletes the child tray_, which
  // must not keep a pointer to it.
  if (tray_ != nullptr) tray_->setContextMenu(nullptr);
  // The panel's bindings read the model to the end.
  delete panel_;
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed; the base result lets it travel on to the application.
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
  if (painted != painted_) {
    painted_ = painted;
    tray_->setIcon(TrayIconPainter::icon(look.problem, look.busy, tint));
  }
  // Set outside the repaint test because the text can change while the picture stays the same.
  tray_->setToolTip(look.tooltip);
}

// isVisible() stays true when the watcher goes away, so its presence is tested separately.
bool TrayController::iconShows() const {
  return tray_ != nullptr && tray_->isVisible() && watcherPresent_;
}

void TrayController::updateVisibility() {
  if (tray_ == nullptr) return;
  tray_->setVisible(parts_.defaults == nullptr || parts_.defaults->showMenuBarExtra());
  // Else nothing would be left to reach or quit the app by.
  QGuiApplication::setQuitOnLastWindowClosed(!iconShows());
  // The signal goes out only on a real change, since preference and watcher updates can leave the
  // result as it was.
  if (iconShows() == iconShows_) return;
  iconShows_ = iconShows();
  Q_EMIT iconShowsChanged();
}

// An empty owner means the name was released. Each new owner restarts the wait and the count, so
// checks begun for an earlier watcher do not use up its share.
void TrayController::watcherOwnerChanged(const QString& newOwner) {
  watcherPresent_ = !newOwner.isEmpty();
  registrationCheck_.stop();
  if (watcherPresent_) {
    checkWait_ = kFirstCheck;
    checksLeft_ = kChecks;
    registrationCheck_.start(checkWait_);
  }
  updateVisibility();
}

void TrayController::checkRegistration() {
  if (!watcherPresent_ || checksLeft_ <= 0) return;
  --checksLeft_;
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  // Get takes an interface name and a property name; the watcher's interface has the same name as
  // its service.
  get << kWatcherService << QStringLiteral("RegisteredStatusNotifierItems");
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Asynchronous with a 2000 ms limit, so a slow watcher does not block the interface. As a child
  // of the controller, the pending call goes with it.
  auto* call = new QDBusPendingCallWatcher(bus.asyncCall(get, 2000), this);
  connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<QDBusVariant> reply = *done;
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    bool listed = false;
    if (!reply.isError() && bus != nullptr) {
      // An item is a bus name, maybe followed by its object's path.
      for (const QString& item : reply.value().variant().toStringList()) {
        // ":1.42/StatusNotifierItem" gives ":1.42"; an item that starts with a slash gives an
        // empty name and is skipped.
        const QString name = item.section(u'/', 0, 0);
        // Comparing process ids recognises our item whichever bus name it was registered under.
        if (!name.isEmpty() && bus->servicePid(name).value() == QCoreApplication::applicationPid())
          listed = true;
      }
    }
    // A failed or timed-out call leaves listed false, so it counts as not registered and leads to
    // another try.
    if (listed || !watcherPresent_ || tray_ == nullptr) return;
    if (tray_->isVisible()) {
      // Shown again, the item registers with the watcher there is now.
      tray_->hide();
      tray_->show();
    }
    checkWait_ *= 2;
    // After the last check the timer still fires once more, and checkRegistration then returns
    // because checksLeft_ is 0.
    registrationCheck_.start(checkWait_);
  });
}

// Updates existing actions in place, matched by id; entries are neither added nor removed here.
void TrayController::updateMenu() {
  if (primary_ != nullptr) primary_->setText(model_->primaryTitle());
  // An entry that cannot work now is off, with its reason.
  for (const PanelEntry& entry : model_->contextEntries()) {
    if (entry.id.isEmpty()) continue;
    if (QAction* action = menu_->findChild<QAction*>(entry.id)) {
      action->setEnabled(entry.enabled);
      // Falling back to the text replaces an old reason once the entry works again.
      action->setToolTip(entry.detail.isEmpty() ? entry.text : entry.detail);
    }
  }
}

}  // namespace skeldrin::app
