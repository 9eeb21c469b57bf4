#pragma once

// The Overview page: the four stat cards, the attention card, the 50 most recent fleet events,
// and the actions beside the updated line (the dashboard, the phone, pausing and resuming).

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/shell/windowmanager.h"
#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "Skeldrin/ui/pagerows.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/attention.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// One row of recent activity.
struct ActivityRow {
  qint64 seq = 0;
  QString message;
  QString secondary;  // the slot and the kind's title
  QString age;        // "3m ago"
  QString key() const { return QString::number(seq); }
  friend bool operator==(const ActivityRow&, const ActivityRow&) = default;
};

// At most this many events show, the newest first.
inline constexpr std::size_t recentActivityLimit = 50;

std::vector<StatCardData> overviewStats(const std::optional<Status>& status,
                                        const std::optional<DaemonMode>& mode);
ActivityRow activityRow(const Event& event, const QDateTime& now);
// The fleet's attention items as the page shows them: without a status the lost-daemon item
// goes, since the page says that already.
std::vector<AttentionItem> overviewAttention(std::vector<AttentionItem> items, bool hasStatus);

// The mode control: the button's title and help (empty: no button) and whether it pauses.
struct ModeControl {
  QString title;
  QString help;
  bool pauses = false;
  friend bool operator==(const ModeControl&, const ModeControl&) = default;
};
ModeControl modeControl(const std::optional<DaemonMode>& mode);

class OverviewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY servicesChanged)
  // Asked once whether the service is loaded when the page shows.
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY serviceChanged)
  // Opens the settings and the phone's window.
  Q_PROPERTY(
      skeldrin::app::WindowManager* windows READ windows WRITE setWindows NOTIFY windowsChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* stats READ stats CONSTANT)
  // [{id, title, detail, action}] for the attention card; empty: no card.
  Q_PROPERTY(QVariantList attention READ attention NOTIFY attentionChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* events READ events CONSTANT)
  Q_PROPERTY(skeldrin::app::EmptyState emptyState READ emptyState CONSTANT)
  Q_PROPERTY(QVariantList columns READ columns CONSTANT)
  // The mode control: its button (empty title: none), the spinner, the enabling.
  Q_PROPERTY(QString modeButtonTitle READ modeButtonTitle NOTIFY modeChanged)
  Q_PROPERTY(QString modeButtonHelp READ modeButtonHelp NOTIFY modeChanged)
  Q_PROPERTY(bool isChangingMode READ isChangingMode NOTIFY modeChanged)
  // The footer's text while no note shows: why the mode could not be read; null for none.
  Q_PROPERTY(QVariant footerFallback READ footerFallback NOTIFY modeChanged)
  // Why the dashboard and the phone's view cannot open now; empty while they can.
  Q_PROPERTY(QString dashboardProblem READ dashboardProblem NOTIFY dashboardChanged)

 public:
  using UrlOpener = std::function<void(const QUrl&)>;

  // Opens addresses with the desktop's default handler unless told otherwise.
  explicit OverviewModel(QObject* parent = nullptr);

  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services) { services_.set(services); }
  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service) { service_.set(service); }
  WindowManager* windows() const { return windows_.get(); }
  void setWindows(WindowManager* windows) { windows_.set(windows); }
  void setUrlOpener(UrlOpener opener) { openUrl_ = std::move(opener); }

  KeyedListModelBase* stats() const { return stats_; }
  const std::vector<StatCardData>& statCards() const { return stats_->rows(); }
  QVariantList attention() const;
  const std::vector<AttentionItem>& attentionItems() const { return attention_; }
  KeyedListModelBase* events() const { return events_; }
  const std::vector<ActivityRow>& eventRows() const { return events_->rows(); }
  static EmptyState emptyState();
  static QVariantList columns();
  QString modeButtonTitle() const { return control_.title; }
  QString modeButtonHelp() const { return control_.help; }
  bool isChangingMode() const { return changing_; }
  QVariant footerFallback() const;
  QString dashboardProblem() const { return dashboardProblem_.value_or(QString()); }

  // "Open Dashboard": the daemon's address in the browser.
  Q_INVOKABLE void openDashboard();
  // The mode control's button: pause while active, else resume.
  Q_INVOKABLE void changeMode();
  // The attention card's "Open Settings": the settings open on their Fleet tab.
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void showRunners();
  // The page shows: the service's load state is read again.
  Q_INVOKABLE void appeared();

 Q_SIGNALS:
  void servicesChanged();
  void serviceChanged();
  void windowsChanged();
  void attentionChanged();
  void modeChanged();
  void dashboardChanged();

 private:
  void update();
  void followDashboard();

  Followed<AppServices> services_;
  Followed<FleetModel> fleet_;
  Followed<FleetActions> actions_;
  Followed<ServiceSetupModel> service_;
  Followed<WindowManager> windows_;
  UrlOpener openUrl_;
  KeyedListModel<ActivityRow>* events_;
  StatCardsModel* stats_;
  std::vector<AttentionItem> attention_;
  ModeControl control_;
  bool changing_ = false;
  std::optional<QString> modeError_;
  std::optional<QString> dashboardProblem_;
};

}  // namespace skeldrin::app
