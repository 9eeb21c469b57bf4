#pragma once

// The last onboarding step: the runs-on line to copy, a test workflow to add on GitHub for each
// chosen repository, the first job's progress read from the fleet, and "Open Skeldrin", which
// ends onboarding. Lives on the GUI thread and starts nothing of its own.

#include <QtQml/qqmlregistration.h>
#include <QObject>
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
  // "Open Skeldrin".
  Q_PROPERTY(skeldrin::app::StepAction* primary READ primary CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString text READ text CONSTANT)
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

  Parts parts_;
  Followed<AppServices> services_;
  Followed<GitHubConnectionModel> github_;
  KeyedListModel<DoneRepoRow>* rows_;
  StepAction* primary_;
  bool copied_ = false;
};

}  // namespace skeldrin::app
