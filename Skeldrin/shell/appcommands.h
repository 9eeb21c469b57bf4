#pragma once

// The main window's menu bar: the settings window and quitting (File), the fleet commands with
// their shortcuts (View), pausing and resuming the runners (Fleet), and Help with About, update
// checks and What's New. Menu titles carry their mnemonic ("&File": Alt+F). Each item's title,
// shortcut and enabling is decided here; the QML only draws the menus and forwards clicks and key
// presses to trigger().

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include "Skeldrin/ui/followed.h"

namespace skeldrin::app {

class AppServices;
class UpdateCoordinator;
class WindowManager;

// One menu entry; an entry without an id is a divider.
struct MenuCommand {
  QString id;
  QString title;
  QString shortcut;  // "Ctrl+R", empty for none
  friend bool operator==(const MenuCommand&, const MenuCommand&) = default;
};

struct CommandMenu {
  QString title;
  std::vector<MenuCommand> items;
  friend bool operator==(const CommandMenu&, const CommandMenu&) = default;
};

// The product's web site, linked from Help.
QUrl productWebsite();

class AppCommands : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("Skeldrin/shell/appservices.h")
  Q_MOC_INCLUDE("Skeldrin/shell/windowmanager.h")
  Q_MOC_INCLUDE("SkeldrinCore/updates/coordinator.h")
  // The app's AppServices, UpdateCoordinator and windows.
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(
      skeldrin::app::UpdateCoordinator* updates READ updates WRITE setUpdates NOTIFY updatesChanged)
  Q_PROPERTY(
      skeldrin::app::WindowManager* windows READ windows WRITE setWindows NOTIFY windowsChanged)
  // [{title, items: [{id, title, shortcut}]}], an item without id being a divider.
  Q_PROPERTY(QVariantList menus READ menuList CONSTANT)
  // [{id, shortcut}] of the items that have a shortcut.
  Q_PROPERTY(QVariantList shortcuts READ shortcutList CONSTANT)
  // id -> whether the item can be chosen now.
  Q_PROPERTY(QVariantMap enabled READ enabledMap NOTIFY enabledChanged)
  // id -> whether the item's shortcut does something now (the item, or why it is off).
  Q_PROPERTY(QVariantMap keys READ keyMap NOTIFY enabledChanged)
  // id -> why a disabled item cannot be chosen, for the items that say.
  Q_PROPERTY(QVariantMap reasons READ reasonMap NOTIFY enabledChanged)
  // The answer to the update check this menu started, shown where it was asked; empty while
  // there is none to show.
  Q_PROPERTY(QString checkAnswer READ checkAnswer NOTIFY checkAnswerChanged)
  // Why the item a shortcut asked for is off, told in the window whose shortcut it was, under
  // the item's title; empty while none shows.
  Q_PROPERTY(QString refusal READ refusal NOTIFY refusalChanged)
  Q_PROPERTY(QString refusalTitle READ refusalTitle NOTIFY refusalChanged)

 public:
  using UrlOpener = std::function<void(const QUrl&)>;

  static inline const QString refresh = QStringLiteral("refresh");
  static inline const QString openDashboard = QStringLiteral("openDashboard");
  static inline const QString showPhone = QStringLiteral("showPhone");
  static inline const QString pause = QStringLiteral("pause");
  static inline const QString resume = QStringLiteral("resume");
  static inline const QString showOnboarding = QStringLiteral("showOnboarding");
  static inline const QString reportBug = QStringLiteral("reportBug");
  static inline const QString website = QStringLiteral("website");
  static inline const QString whatsNew = QStringLiteral("whatsNew");
  static inline const QString checkForUpdates = QStringLiteral("checkForUpdates");
  static inline const QString about = QStringLiteral("about");
  static inline const QString settings = QStringLiteral("settings");
  static inline const QString quit = QStringLiteral("quit");

  // Opens addresses with the desktop's default handler unless told otherwise.
  explicit AppCommands(QObject* parent = nullptr);

  AppServices* services() const;
  void setServices(AppServices* services);
  UpdateCoordinator* updates() const;
  void setUpdates(UpdateCoordinator* updates);
  WindowManager* windows() const;
  void setWindows(WindowManager* windows);
  void setUrlOpener(UrlOpener opener) { openUrl_ = std::move(opener); }
  // Ends the app; QCoreApplication::quit() unless told otherwise.
  void setQuitter(std::function<void()> quit) { quit_ = std::move(quit); }

  static std::vector<CommandMenu> menus();
  QVariantList menuList() const;
  QVariantList shortcutList() const;
  bool isEnabled(const QString& id) const;
  QVariantMap enabledMap() const;
  QVariantMap keyMap() const;
  // Why the item cannot be chosen now; none while it can, or when it does not say.
  std::optional<QString> reason(const QString& id) const;
  QVariantMap reasonMap() const;

  // Carries out the item; a disabled or unknown one does nothing.
  Q_INVOKABLE void trigger(const QString& id);
  // The item's shortcut was pressed: carries it out, or, while it is off and says why, tells
  // why rather than nothing.
  Q_INVOKABLE void triggerByKey(const QString& id);
  // Whether the item's shortcut does something now: the item or its reason.
  bool answersKey(const QString& id) const { return isEnabled(id) || reason(id).has_value(); }

  QString checkAnswer() const { return checkAnswer_; }
  // The answer was read: none shows until the next check from the menu answers.
  Q_INVOKABLE void dismissCheckAnswer();

  QString refusal() const { return refusal_; }
  QString refusalTitle() const { return refusalTitle_; }
  // The refusal was read.
  Q_INVOKABLE void dismissRefusal();

 Q_SIGNALS:
  void servicesChanged();
  void updatesChanged();
  void windowsChanged();
  void enabledChanged();
  void checkAnswerChanged();
  void refusalChanged();

 private:
  void openWindow(const QString& id);
  // Whether the window manager has a window by that id.
  bool canOpenWindow(const QString& id) const;

  // The check the menu started has answered: the updater's answer, its failure, or the update
  // it found once the check is over.
  void followCheck();
  void setCheckAnswer(QString answer);

  UrlOpener openUrl_;
  std::function<void()> quit_;
  // A check from the menu waits for its answer; sawChecking_: the updater has been busy since.
  bool awaitingCheck_ = false;
  bool sawChecking_ = false;
  QString checkAnswer_;
  QString refusal_;
  QString refusalTitle_;
  Followed<AppServices> services_;
  Followed<UpdateCoordinator> updates_;
  Followed<WindowManager> windows_;
};

}  // namespace skeldrin::app
