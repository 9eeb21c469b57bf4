#pragma once

// The onboarding step where the user picks the targets, the runner count and the labels and
// starts runners: why starting is not possible yet, the problems shown at the picker's rows, the
// runner-count range, the organisation-scope notice and the start itself. The choice of targets
// is the GitHub connection's, which the picker edits in place; the service setup model's targets
// follow it while the step shows, and the count and labels live there too. Lives on the GUI
// thread.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

#include "Skeldrin/onboarding/onboardingscaffold.h"
#include "Skeldrin/setup/repopickermodel.h"
#include "Skeldrin/setup/startrunnerserror.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/service/setupgate.h"
#include "SkeldrinCore/service/setupmodel.h"
#include "SkeldrinCore/status/capacity.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// What the start button's blocker is decided from.
struct ChooseTargetFacts {
  bool selectionEmpty = true;
  bool hasPublicRepo = false;
  bool needsOrgScope = false;
  bool hasSetupToken = false;
  bool targetIsValid = false;
  // The service cannot be started here (no systemd user manager); the step shows why.
  bool serviceUnavailable = false;
};

class ChooseTargetStepModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY sourcesChanged)
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY sourcesChanged)
  Q_PROPERTY(skeldrin::app::GitHubConnectionModel* github READ github WRITE setGitHub NOTIFY
                 sourcesChanged)
  Q_PROPERTY(skeldrin::app::RepoPickerModel* picker READ picker CONSTANT)
  Q_PROPERTY(skeldrin::app::StartRunnersErrorModel* errorModel READ errorModel CONSTANT)
  // "Start runners".
  Q_PROPERTY(skeldrin::app::StepAction* primary READ primary CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  // The instruction notice as the heading's text; empty for none.
  Q_PROPERTY(QString headingText READ headingText NOTIFY changed)
  // A problem notice, shown as a block; its text is empty for none.
  Q_PROPERTY(skeldrin::app::SetupNotice problem READ problem NOTIFY changed)
  Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY changed)
  Q_PROPERTY(QString accountLogin READ accountLogin NOTIFY changed)
  Q_PROPERTY(QString accountName READ accountName NOTIFY changed)
  Q_PROPERTY(QUrl accountAvatar READ accountAvatar NOTIFY changed)
  Q_PROPERTY(QString serviceProblem READ serviceProblem NOTIFY changed)
  // Why "Start runners" cannot be pressed; empty when it can.
  Q_PROPERTY(QString blocker READ blockerText NOTIFY changed)
  Q_PROPERTY(bool isWorking READ isWorking NOTIFY changed)
  Q_PROPERTY(bool hasStartError READ hasStartError NOTIFY changed)
  Q_PROPERTY(bool needsOrgScope READ needsOrgScope NOTIFY changed)
  Q_PROPERTY(OrgScopeCase orgScopeCase READ orgScopeCase NOTIFY changed)
  Q_PROPERTY(QStringList orgScopes READ orgScopes CONSTANT)
  Q_PROPERTY(bool isValidating READ isValidating NOTIFY changed)
  Q_PROPERTY(skeldrin::app::RunnerCapacity capacity READ runnerCapacity NOTIFY changed)
  Q_PROPERTY(int size READ size WRITE setSize NOTIFY changed)
  // "on this computer" or "shared across your repos".
  Q_PROPERTY(QString countSuffix READ countSuffix NOTIFY changed)
  Q_PROPERTY(bool showsQueueNote READ showsQueueNote NOTIFY changed)
  Q_PROPERTY(QString labels READ labels WRITE setLabels NOTIFY changed)
  Q_PROPERTY(bool showAdvanced READ showAdvanced WRITE setShowAdvanced NOTIFY changed)
  Q_PROPERTY(QString labelsPrompt READ labelsPrompt CONSTANT)

 public:
  // How the missing admin:org scope is got: the gh command and a recheck (CLI), a new sign-in
  // (Reauthorize) whose device-code panel then shows (Device), or, in a build that cannot sign
  // in with GitHub, back to the token step (Paste).
  enum class OrgScopeCase { CLI, Reauthorize, Paste, Device };
  Q_ENUM(OrgScopeCase)

  struct Options {
    // This computer's memory in bytes, for the runner-count estimate.
    std::optional<quint64> physicalMemory{};
  };

  static inline const QString defaultLabels = QStringLiteral("self-hosted,Linux,skeldrin");

  explicit ChooseTargetStepModel(QObject* parent = nullptr);
  ChooseTargetStepModel(Options options, QObject* parent);

  static QString title();
  static QString labelsPrompt() { return defaultLabels; }
  static std::optional<QString> blocker(const ChooseTargetFacts& facts);
  // An organisation chosen while the account's known scopes lack admin:org.
  static bool needsOrgScope(bool hasOrg, const std::optional<GitHubAccount>& account);
  // A message per target, keyed by the lower-cased target: the targets' own problems, then the
  // failed start's lines or target for the others.
  static QHash<QString, QString> problems(const QStringList& targets,
                                          const std::optional<StartRunnersError>& error);
  // The daemon's capacity block when the status has one, else the measured plan, else the
  // estimate from memory.
  static RunnerCapacity capacity(const std::optional<Status>& status,
                                 const std::optional<Capacity>& planned, quint64 memory);
  // Whether a key's text is typed into the search from anywhere on the step.
  static bool typesIntoSearch(const QString& text, Qt::KeyboardModifiers modifiers);

  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services);
  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service);
  GitHubConnectionModel* github() const { return github_.get(); }
  void setGitHub(GitHubConnectionModel* github);
  RepoPickerModel* picker() const { return picker_; }
  StartRunnersErrorModel* errorModel() const { return errorModel_; }
  StepAction* primary() const { return primary_; }

  QString headingText() const;
  // Why no runners can start on this computer, in full; empty while they can.
  QString serviceProblem() const;
  QString problemNotice() const;
  SetupNotice problem() const { return {problemNotice(), SetupNotice::Kind::problem}; }
  bool hasAccount() const;
  QString accountLogin() const;
  QString accountName() const;
  QUrl accountAvatar() const;
  ChooseTargetFacts facts() const;
  std::optional<QString> blocker() const { return blocker(facts()); }
  QString blockerText() const { return blocker().value_or(QString()); }
  bool isWorking() const;
  const std::optional<StartRunnersError>& startError() const { return startError_; }
  bool hasStartError() const { return startError_.has_value(); }
  bool needsOrgScope() const;
  OrgScopeCase orgScopeCase() const;
  static QStringList orgScopes();
  bool isValidating() const;
  RunnerCapacity runnerCapacity() const;
  int maxSlots() const { return static_cast<int>(runnerCapacity().maxSlots()); }
  int size() const;
  void setSize(int size);
  QString countSuffix() const;
  bool showsQueueNote() const;
  QString labels() const;
  void setLabels(const QString& labels);
  bool showAdvanced() const { return showAdvanced_; }
  void setShowAdvanced(bool open);

  // The step came up: default labels, the targets and default selection followed, and the
  // detection, capacity and catalogue tasks started.
  Q_INVOKABLE void present();
  // Starts runners for the current choice; nothing while blocked, already starting or without a
  // sign-in the setup can use.
  Q_INVOKABLE void start();
  // Escape: clears the search, or with an empty search goes back when the flow can.
  Q_INVOKABLE void escape();
  // A key typed while the search field lacks the focus; true when it went into the search.
  Q_INVOKABLE bool typeAhead(const QString& text, int modifiers);
  Q_INVOKABLE void recheckCLI();
  Q_INVOKABLE void reauthorize();
  // Back to the token step, ready for a token that has admin:org.
  Q_INVOKABLE void pasteNewToken();

 Q_SIGNALS:
  void sourcesChanged();
  void changed();

 private:
  static QCoro::Task<> run(QPointer<ChooseTargetStepModel> self,
                           QPointer<ServiceSetupModel> service, QPointer<AppServices> services,
                           TokenSource token);
  static QCoro::Task<> detect(QPointer<GitHubConnectionModel> github);
  static QCoro::Task<> recheck(QPointer<GitHubConnectionModel> github);
  static QCoro::Task<> measure(QPointer<ChooseTargetStepModel> self,
                               QPointer<ServiceSetupModel> service);
  // The choice changed: the service's targets follow it once the step came up.
  void onSelectionChanged();
  // The daemon's configuration, once read, as the start of the form and of the selection.
  void startFromConfiguration();
  void preselect();
  void update();
  void setStartError(std::optional<StartRunnersError> error);
  quint64 memory() const;

  Options options_;
  Followed<AppServices> services_;
  Followed<ServiceSetupModel> service_;
  Followed<GitHubConnectionModel> github_;
  Followed<TargetChoice> choice_;
  RepoPickerModel* picker_;
  StartRunnersErrorModel* errorModel_;
  StepAction* primary_;
  std::optional<StartRunnersError> startError_;
  bool showAdvanced_ = false;
  // Set the moment a start begins, so a second press in the same turn finds it.
  bool starting_ = false;
  bool presented_ = false;
  QMetaObject::Connection statusLink_;
  QMetaObject::Connection setupLink_;
  QMetaObject::Connection catalogLink_;
};

}  // namespace skeldrin::app
