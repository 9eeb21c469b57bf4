#include "Skeldrin/settings/diagnosticsexport.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include "Skeldrin/shell/daemonstatus.h"
#include "SkeldrinCore/diagnostics/exporter.h"
#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/process/pool.h"
#include "SkeldrinCore/process/savefile.h"
#include "SkeldrinCore/status/fleetmodel.h"

namespace skeldrin::app {

DiagnosticsExportModel::DiagnosticsExportModel(QObject* parent)
    : QObject(parent),
      fleet_(this, [this] { Q_EMIT fleetChanged(); }),
      github_(this, [this] { Q_EMIT githubChanged(); }),
      choose_(chooseFile),
      fetch_(daemonStatusJSON),
      secrets_(sharedVaultSecrets) {
  pool_.setMaxThreadCount(1);
}

DiagnosticsExportModel::~DiagnosticsExportModel() {
  pool_.waitForDone();
}

std::optional<QString> DiagnosticsExportModel::chooseFile(const QString& suggestedName) {
  const QString path =
      QFileDialog::getSaveFileName(nullptr, tr("Export Diagnostics"),
                                   suggestedSavePath(suggestedName), tr("Plain text (*.txt)"));
  if (path.isEmpty()) return std::nullopt;
  return path;
}

FleetModel* DiagnosticsExportModel::fleet() const {
  return fleet_.get();
}

void DiagnosticsExportModel::setFleet(FleetModel* fleet) {
  fleet_.set(fleet);
}

GitHubConnectionModel* DiagnosticsExportModel::github() const {
  return github_.get();
}

void DiagnosticsExportModel::setGitHub(GitHubConnectionModel* github) {
  github_.set(github);
}

void DiagnosticsExportModel::setState(bool exporting, std::optional<QString> message, bool failed) {
  exporting_ = exporting;
  message_ = std::move(message);
  failed_ = failed;
  Q_EMIT changed();
}

void DiagnosticsExportModel::exportDiagnostics() {
  if (exporting_) return;
  runExport(this);
}

QCoro::Task<> DiagnosticsExportModel::exportAndWait() {
  if (exporting_) return []() -> QCoro::Task<> { co_return; }();
  return runExport(this);
}

QCoro::Task<> DiagnosticsExportModel::runExport(QPointer<DiagnosticsExportModel> self) {
  if (!self) co_return;
  self->setState(true, self->message_, self->failed_);
  const StatusFetch fetch = self->fetch_;
  // Made outside the co_await (GCC 12: process/pool.h).
  const QUrl statusURL = self->fleet_ ? self->fleet_->baseURL() : QUrl();
  auto fetching = fetch(statusURL);
  const QString status = co_await std::move(fetching);
  if (!self) co_return;
  const HeldSecrets held = self->secrets_;
  QList<QString> secrets = self->github_ ? self->github_->heldTokens() : QList<QString>{};
  if (held) {
    const QList<QString> stored = co_await held();
    if (!self) co_return;
    secrets.append(stored);
  }
  // The button is back before the dialog opens.
  self->setState(false, self->message_, self->failed_);
  // The address as it is now: the user may have pointed the app elsewhere meanwhile.
  const QUrl daemonURL = self->fleet_ ? self->fleet_->baseURL() : QUrl();
  auto build = runOnPool(self->pool_, [daemonURL, status, secrets = std::move(secrets)] {
    DiagnosticsExporter::Facts facts = DiagnosticsExporter::Facts::current();
    facts.secrets = secrets;
    return DiagnosticsExporter::report(daemonURL, status, facts);
  });
  const QString report = co_await std::move(build);
  if (!self) co_return;
  const Chooser choose = self->choose_;
  const std::optional<QString> path = choose(DiagnosticsExporter::suggestedFileName);
  if (!self) co_return;
  if (!path) {
    self->setState(false, std::nullopt, false);
    co_return;
  }
  auto write = runOnPool(
      self->pool_, [path = *path, report] { return DiagnosticsExporter::write(path, report); });
  const std::expected<void, QString> written = co_await std::move(write);
  if (!self) co_return;
  if (written) {
    self->setState(false, tr("Diagnostics exported."), false);
  } else {
    self->setState(false, tr("Export failed: %1").arg(written.error()), true);
  }
}

}  // namespace skeldrin::app
