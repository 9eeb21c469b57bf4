#pragma once

// The bar the main window shows while the daemon does not answer: it keeps trying, and once the
// daemon has stayed away long enough it offers to restart the background service. While systemd
// says the service is stopped, failed or keeps failing there is nothing to wait for: it says so
// with why and the way out, and offers to start it at once. It also says when the daemon that
// answers is not the service's.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/service/setupmodel.h"

namespace skeldrin::app {

class ReconnectingBannerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY serviceChanged)
  Q_PROPERTY(QString message READ currentMessage NOTIFY changed)
  // Why the service ended, when it failed; empty otherwise.
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  // The service is stopped or failed: no spinner, a start offered at once.
  Q_PROPERTY(bool isDown READ isDown NOTIFY changed)
  // The dot's colour while down: the error's for a failure, faint for a stop.
  Q_PROPERTY(skeldrin::app::palette::ThemeColor tone READ tone NOTIFY changed)
  Q_PROPERTY(bool offersRestart READ offersRestart NOTIFY changed)
  Q_PROPERTY(bool isRestarting READ isRestarting NOTIFY changed)
  Q_PROPERTY(QString restartError READ restartErrorText NOTIFY changed)
  Q_PROPERTY(QString restartTitle READ restartTitle NOTIFY changed)

 public:
  explicit ReconnectingBannerModel(QObject* parent = nullptr);

  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services) { services_.set(services); }
  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service) { service_.set(service); }

  static QString message();
  // What is wrong with the service; none while it may run and be the one that answers.
  std::optional<ServiceTrouble> trouble() const;
  QString currentMessage() const;
  QString detail() const;
  bool isDown() const;
  ThemeColor tone() const;
  bool offersRestart() const;
  bool isRestarting() const { return isRestarting_; }
  const std::optional<QString>& restartError() const { return restartError_; }
  QString restartErrorText() const { return restartError_.value_or(QString()); }
  QString restartTitle() const;

  // Restarts the service, then polls the daemon and reads its mode again; returns at once.
  // Ignored while a restart runs.
  Q_INVOKABLE void restart();

 Q_SIGNALS:
  void servicesChanged();
  void serviceChanged();
  void changed();

 private:
  static QCoro::Task<> run(QPointer<ReconnectingBannerModel> self);
  void setRestarting(bool restarting);

  Followed<AppServices> services_;
  Followed<ServiceSetupModel> service_;
  bool isRestarting_ = false;
  std::optional<QString> restartError_;
};

}  // namespace skeldrin::app
