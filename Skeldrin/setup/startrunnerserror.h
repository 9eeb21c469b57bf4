#pragma once

// Why starting runners failed and the one way out that fits: the error's sentence and a row of
// recovery buttons chosen by its case. While the view is shown and the service waits for the
// user to allow it, the model waits for that approval and asks for a retry once it arrives.
// Lives on the GUI thread.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <stop_token>
#include <vector>

#include "Skeldrin/shell/firstrunnavigation.h"
#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/service/starter.h"

namespace skeldrin::app {

enum class StartRunnersRecovery { showInFileManager, signInAgain, allowService, retry };

// One recovery button.
struct StartRunnersRecoveryRow {
  QString action;  // the recovery's raw name
  QString title;
  QString toolTip;  // empty for none
  bool primary = false;

  QString key() const { return action; }
  friend bool operator==(const StartRunnersRecoveryRow&, const StartRunnersRecoveryRow&) = default;
};

class StartRunnersErrorModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY serviceChanged)
  Q_PROPERTY(skeldrin::app::FirstRunNavigation* firstRun READ firstRun WRITE setFirstRun NOTIFY
                 firstRunChanged)
  // Whether the view is on screen: showing it starts the approval wait, hiding it stops it.
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* buttons READ buttons CONSTANT)

 public:
  explicit StartRunnersErrorModel(QObject* parent = nullptr);
  ~StartRunnersErrorModel() override;

  // The buttons of an error's case, left to right.
  static std::vector<StartRunnersRecovery> recoveries(StartRunnersError::Kind kind);
  static StartRunnersRecoveryRow row(StartRunnersRecovery recovery);
  static std::optional<StartRunnersRecovery> recoveryFrom(const QString& raw);

  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service) { service_.set(service); }
  FirstRunNavigation* firstRun() const { return firstRun_.get(); }
  void setFirstRun(FirstRunNavigation* firstRun) { firstRun_.set(firstRun); }
  bool shown() const { return shown_; }
  void setShown(bool shown);

  const std::optional<StartRunnersError>& error() const { return error_; }
  void setError(std::optional<StartRunnersError> error);
  bool hasError() const { return error_.has_value(); }
  QString message() const { return error_ ? error_->description() : QString(); }
  KeyedListModelBase* buttons() const { return buttons_; }
  const std::vector<StartRunnersRecoveryRow>& buttonList() const { return buttons_->rows(); }
  // Whether an approval wait runs.
  bool isWaiting() const { return wait_.has_value(); }

  // The running app's bundle (the program itself outside one), which the file manager shows.
  static QString appLocation();

  // A button's action by its raw name.
  Q_INVOKABLE void trigger(const QString& action);

 Q_SIGNALS:
  void serviceChanged();
  void firstRunChanged();
  void shownChanged();
  void changed();
  // "Retry", or the approval arrived: the caller starts the same attempt again.
  void retryRequested();

 private:
  static QCoro::Task<> awaitApproval(QPointer<StartRunnersErrorModel> self,
                                     QPointer<ServiceSetupModel> service, std::stop_source stop);
  static QCoro::Task<> allowService(DaemonAgent agent);
  // Stops a running wait and starts one when the view is shown over an approval error.
  void restartWait();
  void stopWait();

  Followed<ServiceSetupModel> service_;
  Followed<FirstRunNavigation> firstRun_;
  bool shown_ = false;
  std::optional<StartRunnersError> error_;
  KeyedListModel<StartRunnersRecoveryRow>* buttons_;
  std::optional<std::stop_source> wait_;
};

}  // namespace skeldrin::app
