/*
 * Turns menu ids into actions and works out from the services, the update coordinator and the
 * window manager which of them can run now. menus() is the one table behind the QML lists, the id
 * maps and the set of known ids. trigger() asks isEnabled() again before it acts, while
 * triggerByKey() falls back to telling the reason. An update check started from the menu leaves
 * awaitingCheck_ set, and followCheck() turns the coordinator's later changes into a single
 * answer.
 */
#include "Skeldrin/shell/appcommands.h"

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QSet>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/environment.h"
#include "Skeldrin/shell/windowmanager.h"
#include "SkeldrinCore/prefs/preferences.h"
#include "SkeldrinCore/service/errors.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/updates/coordinator.h"
#include "SkeldrinCore/updates/servicegate.h"

namespace skeldrin::app {

// The Help item takes its label from this URL's host, so link and label cannot drift apart.
QUrl productWebsite() {
  return QUrl(QStringLiteral("https://") + kProductWebsiteHost + QStringLiteral("/"));
}

AppCommands::AppCommands(QObject* parent)
    : QObject(parent),
      openUrl_([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      // A Quit while an ending of the service waits for jobs asks first.
      quit_([] {
        // The gate is looked up at each quit, not at construction, so one installed after this
        // object still gets asked.
        if (ServiceGate* gate = AppEnvironment::instance()->serviceGate())
          gate->requestQuit([] { QCoreApplication::quit(); });
        else
          QCoreApplication::quit();
      }),
      services_(this,
                [this] {
                  // enabledChanged notifies the enabled, keys and reasons maps, all of which read
                  // the services; without it QML would keep the values of the former ones.
                  Q_EMIT servicesChanged();
                  Q_EMIT enabledChanged();
                },
                {[this](AppServices& s, QObject*, const auto&) {
                   return connect(s.actions(), &FleetActions::modeChanged, this,
                                  &AppCommands::enabledChanged);
                 },
                 // Pause and Resume say why they are off.
                 [this](AppServices& s, QObject*, const auto&) {
                   return connect(s.actions(), &FleetActions::modeErrorChanged, this,
                                  &AppCommands::enabledChanged);
                 },
                 // The dashboard's items follow whether a daemon answers.
                 [this](AppServices& s, QObject*, const auto&) {
                   // Services may have no fleet; an empty connection then stands for nothing to
                   // follow.
                   if (s.fleet() == nullptr) return QMetaObject::Connection();
                   return connect(s.fleet(), &FleetModel::snapshotChanged, this,
                                  &AppCommands::enabledChanged);
                 },
                 [this](AppServices& s, QObject*, const auto&) {
                   if (s.fleet() == nullptr) return QMetaObject::Connection();
                   return connect(s.fleet(), &FleetModel::isStaleChanged, this,
                                  &AppCommands::enabledChanged);
                 }}),
      updates_(this,
               [this] {
                 Q_EMIT updatesChanged();
                 Q_EMIT enabledChanged();
                 // An answer usually comes after trigger() has returned, so each change the
                 // coordinator tells has to be looked at here for a waiting check.
                 followCheck();
               },
               {Followed<UpdateCoordinator>::signal(&UpdateCoordinator::changed)}),
      windows_(this, [this] {
        Q_EMIT windowsChanged();
        Q_EMIT enabledChanged();
      }) {}

AppServices* AppCommands::services() const {
  return services_.get();
}

void AppCommands::setServices(AppServices* services) {
  services_.set(services);
}

UpdateCoordinator* AppCommands::updates() const {
  return updates_.get();
}

void AppCommands::setUpdates(UpdateCoordinator* updates) {
  updates_.set(updates);
}

WindowManager* AppCommands::windows() const {
  return windows_.get();
}

// Null is allowed: canOpenWindow() is then false and openWindow() does nothing.
void AppCommands::setWindows(WindowManager* windows) {
  windows_.set(windows);
}

// An entry written as {} is a divider, known by its empty id. A new item needs a branch in
// trigger() to do anything; without one in isEnabled() it counts as always enabled, because its id
// is in this table.
std::vector<CommandMenu> AppCommands::menus() {
  std::vector<CommandMenu> out{
      {tr("&File"),
       {{settings, tr("Settings…"), QStringLiteral("Ctrl+,")},
        {},
        {quit, tr("Quit"), QStringLiteral("Ctrl+Q")}}},
      {tr("&View"),
       {{refresh, tr("Refresh"), QStringLiteral("Ctrl+R")},
        {openDashboard, tr("Open Dashboard in Browser"), QStringLiteral("Ctrl+D")},
        {showPhone, tr("Show QR Code for Phone…"), QStringLiteral("Ctrl+Shift+D")}}},
      {tr("F&leet"),
       {{pause, tr("Pause for Updates"), {}},
        {resume, tr("Resume Runners"), {}},
        {},
        {showOnboarding, tr("Show Onboarding…"), {}}}},
      // The site's link is labelled with its host.
      {tr("&Help"),
       {{reportBug, tr("Report a Bug…"), {}},
        {website, productWebsite().host(), {}},
        {},
        {whatsNew, tr("What's New…"), {}},
        {checkForUpdates, tr("Check for Updates…"), {}},
        {},
        {about, tr("About Skeldrin"), {}}}},
  };
  return out;
}

// Dividers are kept, as maps with an empty id, so that the menus can draw them in place.
QVariantList AppCommands::menuList() const {
  QVariantList out;
  for (const CommandMenu& menu : menus()) {
    QVariantList items;
    for (const MenuCommand& item : menu.items) {
      items.append(QVariantMap{{QStringLiteral("id"), item.id},
                               {QStringLiteral("title"), item.title},
                               {QStringLiteral("shortcut"), item.shortcut}});
    }
    out.append(
        QVariantMap{{QStringLiteral("title"), menu.title}, {QStringLiteral("items"), items}});
  }
  return out;
}

QVariantList AppCommands::shortcutList() const {
  QVariantList out;
  for (const CommandMenu& menu : menus()) {
    for (const MenuCommand& item : menu.items) {
      // Dividers have no shortcut either, so this drops them too.
      if (item.shortcut.isEmpty()) continue;
      out.append(QVariantMap{{QStringLiteral("id"), item.id},
                             {QStringLiteral("shortcut"), item.shortcut}});
    }
  }
  return out;
}

bool AppCommands::isEnabled(const QString& id) const {
  if (id == pause || id == resume) {
    // While no mode is known both items are off. Afterwards exactly one is on: active enables
    // Pause, while draining and drained both enable Resume.
    if (!services_ || !services_->actions()->mode()) return false;
    const bool active = *services_->actions()->mode() == DaemonMode::active;
    return id == pause ? active : !active;
  }
  if (id == checkForUpdates) {
    // A build that never updates itself says why on the settings' Updates tab.
    if (updates_ && !updates_->updatesAvailable()) return canOpenWindow(QStringLiteral("settings"));
    // Without a coordinator the item is off; with one that can update, it is off for as long as no
    // check can be started.
    return updates_ && updates_->canCheckForUpdates();
  }
  if (id == showPhone) return canOpenWindow(QStringLiteral("phone-qr")) && !reason(id);
  if (id == reportBug) return canOpenWindow(QStringLiteral("bug-report"));
  if (id == whatsNew) return canOpenWindow(QStringLiteral("changelog"));
  if (id == about) return canOpenWindow(QStringLiteral("about"));
  if (id == settings) return canOpenWindow(QStringLiteral("settings"));
  // Refresh needs a fleet but no answering daemon, so it stays usable while the dashboard items
  // are off.
  if (id == refresh) return services_ && services_->fleet() != nullptr;
  if (id == openDashboard) return services_ && services_->fleet() != nullptr && !reason(id);
  // The rest are always on; the ids never change, so the table is read once.
  static const QSet<QString> ids = [] {
    // Empty ids are left out, so a divider is never enabled. Ids missing from the table, such as
    // "unknown", come out false as well. Of the listed items, showOnboarding, website and quit get
    // this far.
    QSet<QString> all;
    for (const CommandMenu& menu : menus()) {
      for (const MenuCommand& item : menu.items) {
        if (!item.id.isEmpty()) all.insert(item.id);
      }
    }
    return all;
  }();
  return ids.contains(id);
}

namespace {

// id -> value(id) for every item, or only those with a shortcut.
template <class F>
QVariantMap itemMap(bool withShortcutOnly, F value) {
  // The id is the map's key. Dividers are skipped because they would all land under the one empty
  // key.
  QVariantMap out;
  for (const CommandMenu& menu : AppCommands::menus()) {
    for (const MenuCommand& item : menu.items) {
      if (item.id.isEmpty() || (withShortcutOnly && item.shortcut.isEmpty())) continue;
      out.insert(item.id, value(item.id));
    }
  }
  return out;
}

}  // namespace

QVariantMap AppCommands::enabledMap() const {
  return itemMap(false, [this](const QString& id) { return isEnabled(id); });
}

QVariantMap AppCommands::keyMap() const {
  return itemMap(true, [this](const QString& id) { return answersKey(id); });
}

void AppCommands::followCheck() {
  // Changes that no menu check is waiting for, such as an update found in the background, must not
  // show up as an answer.
  if (!awaitingCheck_) return;
  UpdateCoordinator* updates = updates_.get();
  // With the coordinator gone the wait ends, or one set later would answer a question it was never
  // asked.
  if (updates == nullptr) {
    awaitingCheck_ = false;
    return;
  }
  // Latched, because the updater has to be seen busy and then free again before a pending version
  // counts. With 1.5.0 already pending, the check must not answer with it at once; if it finds
  // 1.6.0 while busy, the text names 1.6.0 when the updater is free.
  if (!updates->canCheckForUpdates()) sawChecking_ = true;
  std::optional<QString> answer = updates->checkAnswer();
  if (!answer) answer = updates->lastError();
  if (!answer && sawChecking_ && updates->canCheckForUpdates() && updates->pendingVersion()) {
    answer = tr("Skeldrin %1 is available. Settings \u203a Updates shows when it installs.")
                 .arg(*updates->pendingVersion());
  }
  // Nothing to tell yet: awaitingCheck_ stays set and the next change is looked at.
  if (!answer) return;
  // Cleared before the signal goes out, so its handlers find the wait over and later changes are
  // ignored.
  awaitingCheck_ = false;
  setCheckAnswer(*answer);
}

void AppCommands::setCheckAnswer(QString answer) {
  // Equal text sends no signal. A repeated answer therefore only notifies again because trigger()
  // empties the text before each check.
  if (answer == checkAnswer_) return;
  checkAnswer_ = std::move(answer);
  Q_EMIT checkAnswerChanged();
}

void AppCommands::dismissCheckAnswer() {
  setCheckAnswer({});
}

// An item that is off and has no reason does nothing, and a refusal already showing stays as it
// is.
void AppCommands::triggerByKey(const QString& id) {
  if (isEnabled(id)) {
    trigger(id);
    return;
  }
  const std::optional<QString> why = reason(id);
  if (!why) return;
  QString title;
  for (const CommandMenu& menu : menus()) {
    for (const MenuCommand& item : menu.items) {
      if (item.id == id) title = item.title;
    }
  }
  // The title as a heading: without the ellipsis that promises a window.
  if (title.endsWith(u'\u2026')) title.chop(1);
  // Both texts are set before the one signal their properties share, so no handler sees a new
  // title with an old reason.
  refusalTitle_ = title;
  refusal_ = *why;
  Q_EMIT refusalChanged();
}

void AppCommands::dismissRefusal() {
  if (refusal_.isEmpty() && refusalTitle_.isEmpty()) return;
  refusal_.clear();
  refusalTitle_.clear();
  Q_EMIT refusalChanged();
}

// Covers only the dashboard items and Pause and Resume; other ids give none. Missing windows are
// not told here, so once the daemon answers, showPhone can be off without a reason.
std::optional<QString> AppCommands::reason(const QString& id) const {
  const bool dashboard = id == openDashboard || id == showPhone;
  const bool runMode = id == pause || id == resume;
  if (!dashboard && !runMode) return std::nullopt;
  if (!services_ || services_->fleet() == nullptr) return std::nullopt;
  // Pause and Resume say why only while no mode is known: once it is, one of them runs.
  if (runMode && services_->actions()->mode()) return std::nullopt;
  // Nothing answers where the dashboard would open, nor where the fleet's mode is changed.
  if (auto none = services_->fleet()->dashboardUnreachable()) return none->message;
  // The daemon is reachable but the mode is unknown: the error of reading it is the reason, or
  // there is none if no read has failed yet.
  if (runMode) return services_->actions()->modeError();
  return std::nullopt;
}

QVariantMap AppCommands::reasonMap() const {
  QVariantMap out;
  for (const CommandMenu& menu : menus()) {
    for (const MenuCommand& item : menu.items) {
      if (auto why = reason(item.id)) out.insert(item.id, *why);
    }
  }
  return out;
}

bool AppCommands::canOpenWindow(const QString& id) const {
  return windows_ && windows_->canOpen(id);
}

void AppCommands::openWindow(const QString& id) {
  if (windows_) windows_->open(id);
}

// The branches below rely on this check for their pointers: isEnabled() has made sure of
// services_, the fleet or updates_ where they use them unchecked. Loosening it for an item means
// adding a check to that item's branch.
void AppCommands::trigger(const QString& id) {
  if (!isEnabled(id)) return;
  if (id == refresh) {
    services_->actions()->refreshFleet();
  } else if (id == openDashboard) {
    // Whether a browser took it is not the menu's concern.
    openUrl_(services_->fleet()->baseURL());
  } else if (id == showPhone) {
    openWindow(QStringLiteral("phone-qr"));
  } else if (id == pause) {
    services_->actions()->drain();
  } else if (id == resume) {
    services_->actions()->resume();
  } else if (id == showOnboarding) {
    // This item is on even without services, hence its own check. The intro is set before the
    // window opens, so the window comes up showing it.
    if (services_) services_->firstRun()->replayIntro();
    openWindow(QStringLiteral("main"));
  } else if (id == reportBug) {
    openWindow(QStringLiteral("bug-report"));
  } else if (id == website) {
    openUrl_(productWebsite());
  } else if (id == whatsNew) {
    openWindow(QStringLiteral("changelog"));
  } else if (id == checkForUpdates) {
    // The item is also on when this build cannot update but the settings window can open; that
    // case goes to the settings instead.
    if (updates_->updatesAvailable()) {
      setCheckAnswer({});
      updates_->checkForUpdates();
      // Waited for from here: what the coordinator told while starting the check is no answer.
      awaitingCheck_ = true;
      // The updater may have turned busy inside checkForUpdates(), before the wait began, so its
      // state is read here rather than left to a later change.
      sawChecking_ = !updates_->canCheckForUpdates();
      // The check may have been answered already, with no further change to come.
      followCheck();
    } else {
      // The tab is stored before the window opens; without preferences the window opens all the
      // same.
      if (Preferences* preferences = AppEnvironment::instance()->preferences())
        preferences->set(pref::settingsTab, QStringLiteral("updates"));
      openWindow(QStringLiteral("settings"));
    }
  } else if (id == about) {
    openWindow(QStringLiteral("about"));
  } else if (id == settings) {
    openWindow(QStringLiteral("settings"));
  } else if (id == quit) {
    // setQuitter() accepts an empty function, and calling one would throw.
    if (quit_) quit_();
  }
}

}  // namespace skeldrin::app
