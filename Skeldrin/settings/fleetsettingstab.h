#pragma once

// The settings window's Fleet tab below its GitHub card: the background service (its state,
// the approval it waits for, install or restart, stop and uninstall), the daemon address the app
// watches, the dashboard's address on the local network, and the log folder and dashboard links.
// The tab owns no model: it reads the fleet and service setup models and calls them.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/service/trouble.h"
#include "SkeldrinCore/updates/idlerestart.h"

namespace skeldrin::app {

class FleetModel;
class ServiceSetupModel;

class FleetSettingsTabModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/status/fleetmodel.h")
  Q_MOC_INCLUDE("SkeldrinCore/service/setupmodel.h")
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet WRITE setFleet NOTIFY sourcesChanged)
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY sourcesChanged)
  // Where an ending of the service waits for running jobs.
  Q_PROPERTY(
      skeldrin::app::IdleRestart* restart READ restart WRITE setRestart NOTIFY sourcesChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(skeldrin::app::palette::ThemeColor statusTone READ statusTone NOTIFY changed)
  Q_PROPERTY(QString binaryPath READ binaryPath NOTIFY changed)
  Q_PROPERTY(bool isWorking READ isWorking NOTIFY changed)
  // Install & Start (or Restart) and Stop & Uninstall can run now; serviceProblem says why not,
  // empty for none.
  Q_PROPERTY(bool canChangeService READ canChangeService NOTIFY changed)
  Q_PROPERTY(QString serviceProblem READ serviceProblem NOTIFY changed)
  // The dashboard in the browser and the phone's QR code can open now; dashboardProblem says why
  // not, empty for none.
  Q_PROPERTY(bool canOpenDashboard READ canOpenDashboard NOTIFY changed)
  Q_PROPERTY(QString dashboardProblem READ dashboardProblem NOTIFY changed)
  Q_PROPERTY(bool showsApproval READ showsApproval NOTIFY changed)
  // Why the installed service does not run, and that Start is the way out; empty while it runs.
  Q_PROPERTY(QString stateNotice READ stateNotice NOTIFY changed)
  Q_PROPERTY(bool stateNoticeIsError READ stateNoticeIsError NOTIFY changed)
  Q_PROPERTY(bool showsResult READ showsResult NOTIFY changed)
  Q_PROPERTY(QString installTitle READ installTitle NOTIFY changed)
  Q_PROPERTY(QString lanAddress READ lanAddress NOTIFY changed)
  // Empty for none.
  Q_PROPERTY(QString otherAddresses READ otherAddresses NOTIFY changed)
  Q_PROPERTY(QString dashboardURL READ dashboardURL NOTIFY changed)
  // The daemon's logs folder, and the same as the row shows it.
  Q_PROPERTY(QString logsPath READ logsPath CONSTANT)
  Q_PROPERTY(QString logsDetail READ logsDetail CONSTANT)
  Q_PROPERTY(QString openError READ openError NOTIFY changed)
  // The daemon address field and the last failure to save it.
  Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
  Q_PROPERTY(QString urlError READ urlError NOTIFY changed)
  Q_PROPERTY(QString defaultURL READ defaultURL CONSTANT)
  Q_PROPERTY(QString lanFooter READ lanFooter CONSTANT)
  // How another computer reaches the dashboard, on the port the daemon's config names.
  Q_PROPERTY(QString watchFooter READ watchFooter NOTIFY changed)
  // The daemon's systemd unit, as systemctl names it.
  Q_PROPERTY(QString unitName READ unitName CONSTANT)

 public:
  // Hands a folder or a web address to the desktop; whether it took it.
  using Opener = std::function<bool(const QUrl&)>;

  explicit FleetSettingsTabModel(QObject* parent = nullptr);
  // Stops a running approval wait: nothing polls for a tab that is gone.
  ~FleetSettingsTabModel() override;

  // The rules, each from its facts.
  static QString statusText(BackgroundServiceStatus status);
  static ThemeColor statusTone(BackgroundServiceStatus status);
  static QString installTitle(const std::optional<bool>& isLoaded);
  // Start for an installed service that does not run; else as above.
  static QString installTitle(const std::optional<bool>& isLoaded, BackgroundServiceStatus status);
  // What the settings say of a service that is stopped or failed (with why), keeps failing or
  // is not the daemon that answers (the trouble's words); none otherwise.
  static std::optional<QString> stateNotice(BackgroundServiceStatus status,
                                            const std::optional<ServiceUnitState>& unit,
                                            const std::optional<ServiceTrouble>& trouble);
  // "Also " and the addresses after the first, "http://" dropped, then here, the address this
  // computer opens beside a LAN one that may need an mDNS resolver; none without either.
  static std::optional<QString> otherAddresses(const std::vector<QString>& lanURLs,
                                               const std::optional<QUrl>& here = std::nullopt);
  // The path with the home folder written as "~".
  static QString abbreviatingHome(const QString& path, const QString& home);
  static QString lanFooter();
  static QString watchFooter(const QString& port);
  static QString unitName();

  FleetModel* fleet() const { return fleet_.get(); }
  void setFleet(FleetModel* fleet);
  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service);
  void setOpener(Opener opener) { open_ = std::move(opener); }
  IdleRestart* restart() const { return restart_.get(); }
  void setRestart(IdleRestart* restart);

  QString statusText() const { return statusText(look_.status); }
  ThemeColor statusTone() const { return statusTone(look_.status); }
  QString binaryPath() const { return look_.binaryPath; }
  bool isWorking() const { return look_.isWorking; }
  bool canChangeService() const { return !look_.isWorking && !look_.serviceProblem; }
  QString serviceProblem() const { return look_.serviceProblem.value_or(QString()); }
  bool canOpenDashboard() const { return !look_.dashboardProblem; }
  QString dashboardProblem() const { return look_.dashboardProblem.value_or(QString()); }
  bool showsApproval() const { return look_.status == BackgroundServiceStatus::needsApproval; }
  bool showsResult() const { return look_.showsResult; }
  QString installTitle() const { return installTitle(look_.isLoaded, look_.status); }
  QString stateNotice() const { return look_.stateNotice.value_or(QString()); }
  bool stateNoticeIsError() const {
    return look_.status == BackgroundServiceStatus::failed ||
           look_.status == BackgroundServiceStatus::keepsFailing ||
           look_.status == BackgroundServiceStatus::otherDaemon;
  }
  QString lanAddress() const { return look_.lanAddress; }
  QString otherAddresses() const { return look_.otherAddresses.value_or(QString()); }
  QString dashboardURL() const { return look_.dashboardURL; }
  QString watchFooter() const { return watchFooter(servedPort_); }
  static QString logsPath();
  static QString logsDetail();
  QString openError() const { return openError_.value_or(QString()); }
  QString draft() const { return draft_; }
  void setDraft(const QString& draft);
  QString urlError() const { return urlError_.value_or(QString()); }
  static QString defaultURL();
  // Whether the tab waits for the service's approval now.
  bool isWaitingForApproval() const { return approvalWait_.has_value(); }

  // The tab is shown: the field takes the watched address, the service is asked again, and an
  // approval is waited for while one is pending. Hidden, the wait stops.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void disappear();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void install();
  Q_INVOKABLE void uninstall();
  Q_INVOKABLE void openLoginItems();
  Q_INVOKABLE void openLogs();
  Q_INVOKABLE void openDashboard();
  // Watches the field's address from now on; a failure stays under the field.
  Q_INVOKABLE void save();
  Q_INVOKABLE void resetToDefault();

 Q_SIGNALS:
  void sourcesChanged();
  void changed();
  void draftChanged();

 private:
  struct Look {
    BackgroundServiceStatus status = BackgroundServiceStatus::unknown;
    std::optional<bool> isLoaded;
    QString binaryPath;
    bool isWorking = false;
    // Why systemd cannot be asked about the service: the ways out.
    std::optional<QString> serviceProblem;
    // Why no dashboard opens: no daemon answers.
    std::optional<QString> dashboardProblem;
    bool showsResult = false;
    std::optional<QString> stateNotice;
    // Saved settings the service has not started with; not said while a restart waits, whose
    // own notice says the same.
    QString lanAddress;
    std::optional<QString> otherAddresses;
    QString dashboardURL;
    friend bool operator==(const Look&, const Look&) = default;
  };
  Look lookNow() const;
  void follow();
  // Starts the approval wait while the tab is shown and the approval pending, else stops it.
  void followApproval();
  void stopApprovalWait();
  void setOpenError(std::optional<QString> text);
  // Reads the daemon's config off the GUI thread for the port it serves on.
  static QCoro::Task<> readServedPort(QPointer<FleetSettingsTabModel> tab);
  friend struct ApprovalWait;

  Followed<FleetModel> fleet_;
  Followed<ServiceSetupModel> service_;
  Followed<IdleRestart> restart_;
  Opener open_;
  Look look_;
  std::optional<QString> openError_;
  QString draft_;
  std::optional<QString> urlError_;
  bool shown_ = false;
  QString servedPort_;
  // Set while an approval wait runs; requesting a stop ends its polling.
  std::optional<std::stop_source> approvalWait_;
};

}  // namespace skeldrin::app
