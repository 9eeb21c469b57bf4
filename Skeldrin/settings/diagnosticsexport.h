#pragma once

// Exporting the diagnostics file: the watched daemon's status is fetched, the report built from
// it, and the desktop's modal save dialog asks where it goes; the file is then written in one
// piece. The outcome stays as a message until the next export; a cancelled dialog leaves none.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <functional>
#include <optional>

#include "Skeldrin/ui/followed.h"
#include "SkeldrinCore/diagnostics/heldsecrets.h"

namespace skeldrin::app {

class FleetModel;
class GitHubConnectionModel;

class DiagnosticsExportModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/status/fleetmodel.h")
  Q_MOC_INCLUDE("SkeldrinCore/github/connection.h")
  // The fleet whose daemon the export describes.
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet WRITE setFleet NOTIFY fleetChanged)
  // The GitHub connection, whose tokens in memory the file never carries.
  Q_PROPERTY(
      skeldrin::app::GitHubConnectionModel* github READ github WRITE setGitHub NOTIFY githubChanged)
  // From the start of an export until the status has come.
  Q_PROPERTY(bool exporting READ exporting NOTIFY changed)
  // The last export's outcome; empty when there is none to show.
  Q_PROPERTY(QString message READ messageText NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)

 public:
  // The path the user chose for a suggested file name, or none when they cancelled.
  using Chooser = std::function<std::optional<QString>(const QString& suggestedName)>;
  // The daemon's status text at a base URL, or why there is none.
  using StatusFetch = std::function<QCoro::Task<QString>(QUrl baseURL)>;

  // Fetches with daemonStatusJSON, asks with the save dialog and removes the shared vault's
  // secrets.
  explicit DiagnosticsExportModel(QObject* parent = nullptr);
  ~DiagnosticsExportModel() override;

  // The modal "Export Diagnostics" dialog for plain text, in the documents folder.
  static std::optional<QString> chooseFile(const QString& suggestedName);

  FleetModel* fleet() const;
  void setFleet(FleetModel* fleet);
  GitHubConnectionModel* github() const;
  void setGitHub(GitHubConnectionModel* github);
  void setFileChooser(Chooser chooser) { choose_ = std::move(chooser); }
  void setStatusFetch(StatusFetch fetch) { fetch_ = std::move(fetch); }

  bool exporting() const { return exporting_; }
  const std::optional<QString>& message() const { return message_; }
  QString messageText() const { return message_.value_or(QString()); }
  bool failed() const { return failed_; }

  // Starts an export unless one is fetching the status already.
  Q_INVOKABLE void exportDiagnostics();
  // The same, awaited: finished when the outcome is shown.
  QCoro::Task<> exportAndWait();

 Q_SIGNALS:
  void fleetChanged();
  void githubChanged();
  void changed();

 private:
  static QCoro::Task<> runExport(QPointer<DiagnosticsExportModel> self);
  void setState(bool exporting, std::optional<QString> message, bool failed);

  Followed<FleetModel> fleet_;
  Followed<GitHubConnectionModel> github_;
  Chooser choose_;
  StatusFetch fetch_;
  HeldSecrets secrets_;
  bool exporting_ = false;
  std::optional<QString> message_;
  bool failed_ = false;
  // Builds and writes the file; joined before the rest goes.
  QThreadPool pool_;
};

}  // namespace skeldrin::app
