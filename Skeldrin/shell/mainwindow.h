#pragma once

// What the main window decides: the first-run view or the fleet, the sidebar's rows with their
// badges, tooltips and shortcuts, and whether the reconnecting banner shows.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <optional>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

inline constexpr std::array allSidebarItems{SidebarItem::overview, SidebarItem::runners,
                                            SidebarItem::runs, SidebarItem::history};
QString rawValue(SidebarItem item);
std::optional<SidebarItem> sidebarItemFrom(const QString& text);

struct SidebarRow {
  SidebarItem item;
  QString title;
  QString symbol;
  // 0 shows no badge.
  qint64 badge = 0;
  QString shortcut;  // "Ctrl+2"
  QString tooltip;   // "Runners (Ctrl+2)"
  friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

SidebarRow sidebarRow(SidebarItem item, const std::optional<Status>& status);
// While the daemon is unreachable; redoing the setup is never that state.
bool showsReconnectBanner(const SetupState& state);

// The four rows, their badges following the fleet's status.
class SidebarModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { TitleRole = Qt::UserRole + 1, SymbolRole, BadgeRole, ShortcutRole, TooltipRole };

  explicit SidebarModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  void setStatus(const std::optional<Status>& status);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::optional<Status> status_;
};

class MainWindowModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The app's AppServices.
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY servicesChanged)
  // The fleet window, else the first-run view.
  Q_PROPERTY(bool showsFleet READ showsFleet NOTIFY changed)
  Q_PROPERTY(bool showsReconnectBanner READ showsReconnectBanner NOTIFY changed)
  // What the first-run view says is missing; empty when nothing is.
  Q_PROPERTY(QString firstRunProblem READ firstRunProblem NOTIFY changed)
  Q_PROPERTY(QAbstractListModel* sidebar READ sidebar CONSTANT)
  // The selected page's row title and symbol.
  Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY selectionChanged)
  Q_PROPERTY(QString pageSymbol READ pageSymbol NOTIFY selectionChanged)

 public:
  explicit MainWindowModel(QObject* parent = nullptr);

  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services) { services_.set(services); }

  bool showsFleet() const;
  bool showsReconnectBanner() const;
  QString firstRunProblem() const;
  QAbstractListModel* sidebar() { return &sidebar_; }
  QString pageTitle() const;
  QString pageSymbol() const;

  // The arrow keys in the sidebar: the row above or below, staying at the ends.
  Q_INVOKABLE void moveSelection(int delta);

 Q_SIGNALS:
  void servicesChanged();
  void changed();
  void selectionChanged();

 private:
  void followStatus();

  SidebarModel sidebar_;
  Followed<AppServices> services_;
};

}  // namespace skeldrin::app
