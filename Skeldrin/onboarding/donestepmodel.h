#pragma once

// The last onboarding step: the runs-on line to copy, a test workflow to add on GitHub for each
// chosen repository, the first job's progress read from the fleet, and "Open Skeldrin", which
// ends onboarding. It speaks of the app's own service only: while another daemon answers on its
// address, it says so and what to do instead. Lives on the GUI thread; its one task of its own
// asks whether the daemon that answers is the service's.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "Skeldrin/onboarding/onboardingscaffold.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

class ServiceSetupModel;

// One repository of the test-workflow list.
struct DoneRepoRow {
  qint64 id = 0;
  QString fullName;
  QString toolTip;

  QString key() const { return QString::number(id); }
  friend bool operator==(const DoneRepoRow&, const DoneRepoRow&) = default;
};

class DoneStepModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY sourcesChanged)
  Q_PROPERTY(skeldrin::app::GitHubConnectionModel* github READ github WRITE setGitHub NOTIFY
                 sourcesChanged)
  Q_MOC_INCLUDE("SkeldrinCore/service/setupmodel.h")
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY sourcesChanged)
  // "Open Skeldrin".
  Q_PROPERTY(skeldrin::app::StepAction* primary READ primary CONSTANT)
  Q_PROPERTY(QString title READ currentTitle NOTIFY changed)
  Q_PROPERTY(QString text READ currentText NOTIFY changed)
  // Another daemon answers on the address, not the app's own service: the step says so instead
  // of the runs-on line and the first job.
  Q_PROPERTY(bool otherDaemon READ otherDaemon NOTIFY changed)
  // The line for the configured labels, which the copy and the test workflow take too.
  Q_PROPERTY(QString runsOn READ runsOn NOTIFY changed)
  Q_PROPERTY(Offer offer READ offer NOTIFY changed)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* repos READ repos CONSTANT)
  // The first row's tooltip, for the single button.
  Q_PROPERTY(QString singleToolTip READ singleToolTip NOTIFY changed)
  Q_PROPERTY(QString firstJobRunner READ firstJobRunnerText NOTIFY changed)
  Q_PROPERTY(bool hasFirstJob READ hasFirstJob NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool copied READ copied NOTIFY changed)
  Q_PROPERTY(QString copyTitle READ copyTitle NOTIFY changed)

 public:
  // The test-workflow offer: none, one button, up to three rows, or a scrolling list.
  enum class Offer { None, Single, List, Scroll };
  Q_ENUM(Offer)

  struct Parts {
    // Clears the clipboard and puts the text on it; false when it was not taken.
    std::function<bool(const QString&)> copyText{};
    std::function<void(const QUrl&)> openURL{};
    // The sample workflow's text, or why it could not be read.
    std::function<std::expected<QString, QString>()> loadWorkflow{};
  };

  explicit DoneStepModel(QObject* parent = nullptr);
  DoneStepModel(Parts parts, QObject* parent);

  static QString title();
  static QString text();
  static QString otherDaemonTitle();
  // Where the other daemon answers, and why the service does not (empty when not known).
  static QString otherDaemonText(const QString& address, const QString& failure);
  static Offer offer(qsizetype repoCount);
  // The first slot, in the daemon's order, that is busy or has completed a job.
  static std::optional<QString> firstJobRunner(const std::optional<Status>& status);
  // The status line: the first job's runner, else waiting (a slot is idle), else starting.
  static QString statusText(const std::optional<Status>& status);
  static QString toolTip(const QString& fullName);

  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services) { services_.set(services); }
  GitHubConnectionModel* github() const { return github_.get(); }
  void setGitHub(GitHubConnectionModel* github) { github_.set(github); }
  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service) { service_.set(service); }

  bool otherDaemon() const { return otherDaemon_; }
  QString currentTitle() const { return otherDaemon_ ? otherDaemonTitle() : title(); }
  QString currentText() const;

  Offer offer() const { return offer(static_cast<qsizetype>(rows_->rows().size())); }
  StepAction* primary() const { return primary_; }
  KeyedListModelBase* repos() const { return rows_; }
  const std::vector<DoneRepoRow>& repoList() const { return rows_->rows(); }
  QString singleToolTip() const;
  QString runsOn() const;
  std::optional<QString> firstJobRunner() const { return firstJobRunner(status()); }
  QString firstJobRunnerText() const { return firstJobRunner().value_or(QString()); }
  bool hasFirstJob() const { return firstJobRunner().has_value(); }
  QString statusText() const { return statusText(status()); }
  bool copied() const { return copied_; }
  QString copyTitle() const { return copied_ ? tr("Copied") : tr("Copy"); }

  // The runs-on line onto the clipboard; "Copied" when it was taken.
  Q_INVOKABLE void copy();
  // GitHub's new-file page with the test workflow for the repository of that row.
  Q_INVOKABLE void addWorkflow(int row);
  // "Open Skeldrin": onboarding is over.
  Q_INVOKABLE void finish();

 Q_SIGNALS:
  void sourcesChanged();
  void changed();

 private:
  std::optional<Status> status() const;
  // The labels of the daemon's configuration as the last setup check read it.
  QStringList labels() const;
  void update();
  // Asks, after each answer of the daemon, whether the service runs the daemon that answers.
  void checkDaemon();
  static QCoro::Task<> judgeDaemon(QPointer<DoneStepModel> self);
  void setOtherDaemon(bool other);

  Parts parts_;
  Followed<AppServices> services_;
  Followed<GitHubConnectionModel> github_;
  Followed<ServiceSetupModel> service_;
  bool otherDaemon_ = false;
  bool judging_ = false;
  // A status came while a check ran: it is asked again after.
  bool judgeAgain_ = false;
  KeyedListModel<DoneRepoRow>* rows_;
  StepAction* primary_;
  bool copied_ = false;
};

}  // namespace skeldrin::app
