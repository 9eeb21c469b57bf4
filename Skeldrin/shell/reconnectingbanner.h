#pragma once

// The bar the main window shows while the daemon does not answer: it keeps trying, and once the
// daemon has stayed away long enough it offers to restart the background service.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/service/setupmodel.h"

namespace skeldrin::app {

class ReconnectingBannerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY serviceChanged)
  Q_PROPERTY(QString message READ message CONSTANT)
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
