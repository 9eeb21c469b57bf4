#pragma once

// The sheet in which the user changes the targets the background service serves: a draft choice
// made from the configured targets, which the repository picker and the hand entry edit, written
// back into the service setup model as one change on Done and dropped on Cancel. It runs no setup
// itself. Lives on the GUI thread.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "Skeldrin/setup/repopickermodel.h"
#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/service/setupmodel.h"

namespace skeldrin::app {

class TargetPickerSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::ServiceSetupModel* service READ service WRITE setService NOTIFY serviceChanged)
  Q_PROPERTY(
      skeldrin::app::GitHubConnectionModel* github READ github WRITE setGitHub NOTIFY githubChanged)
  // The picker over the sheet's draft.
  Q_PROPERTY(skeldrin::app::RepoPickerModel* picker READ picker CONSTANT)
  // The hand-entry field.
  Q_PROPERTY(QString manual READ manual WRITE setManual NOTIFY manualChanged)
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY enablingChanged)
  Q_PROPERTY(bool canFinish READ canFinish NOTIFY enablingChanged)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
  Q_PROPERTY(QString manualPrompt READ manualPrompt CONSTANT)

 public:
  explicit TargetPickerSheetModel(QObject* parent = nullptr);

  ServiceSetupModel* service() const { return service_.get(); }
  void setService(ServiceSetupModel* service) { service_.set(service); }
  GitHubConnectionModel* github() const { return github_.get(); }
  void setGitHub(GitHubConnectionModel* github);
  RepoPickerModel* picker() const { return picker_; }
  const TargetSelection& selection() const { return draft_->selection(); }
  const QString& manual() const { return manual_; }
  void setManual(const QString& text);
  bool canAdd() const { return canAdd_; }
  bool canFinish() const { return canFinish_; }
  static QString title();
  static QString subtitle();
  static QString manualPrompt();

  // Each showing starts afresh (nothing selected, empty texts) and runs the start once.
  Q_INVOKABLE void present();
  // Adds the typed target at the end and empties the field; nothing for a text that is no
  // target, a target already selected (in any case) or a full selection.
  Q_INVOKABLE void addManual();
  // Writes the selection's targets into the service setup model as one change, then closes.
  Q_INVOKABLE void finish();
  // Closes and changes nothing.
  Q_INVOKABLE void cancel();

  // Copies the configured targets once (unknown texts dropped, a repository the catalogue lists
  // taking its record), then brings the GitHub connection up: without a token and outside
  // preview it waits for detection and adopts what was found; in every case the catalogue is
  // refreshed when it is old.
  static QCoro::Task<> start(QPointer<TargetPickerSheetModel> self);

 Q_SIGNALS:
  void serviceChanged();
  void githubChanged();
  void manualChanged();
  void enablingChanged();
  // The sheet should close.
  void dismissed();

 private:
  // The draft changed: its marks and the buttons follow it.
  void onSelectionChanged();
  void updateEnabling();
  const GitHubCatalog* catalog() const;

  Followed<ServiceSetupModel> service_;
  Followed<GitHubConnectionModel> github_;
  TargetChoice* draft_;
  RepoPickerModel* picker_;
  QString manual_;
  bool loaded_ = false;
  bool canAdd_ = false;
  bool canFinish_ = false;
};

}  // namespace skeldrin::app
