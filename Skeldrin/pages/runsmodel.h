#pragma once

// The Runs page's model: the workflow runs the daemon reports as waiting for or using this
// computer's runners, their four stat cards, the filter chips, and one table row per run
// narrowed by the chip and the target strip. Every poll changes only the rows that changed.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <optional>
#include <vector>

#include "Skeldrin/pages/targetstrip.h"
#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "Skeldrin/ui/pagerows.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/status/filters.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

class FleetModel;

// Queued, In progress, Longest wait and Repositories, over every run of the status.
std::vector<StatCardData> runStats(const std::vector<WorkflowRun>& runs, bool hasStatus,
                                   const QDateTime& now);

// One table row, as the cells show it.
struct RunRow {
  qint64 id = 0;
  QString primary;    // the title, else the workflow's name
  QString secondary;  // repository · branch · workflow, the empty ones left out
  ThemeColor statusTone = ThemeColor::Faint;  // Busy in progress
  QString statusText;
  QString statusDetail;  // the event; empty for none
  QString age;           // since the run started, else since it was made; "—" for neither
  QString link;          // htmlUrl as the daemon sent it
  bool canOpen = false;  // the link is a web address
  QString openHelp;

  QString key() const { return QString::number(id); }
  friend bool operator==(const RunRow&, const RunRow&) = default;
};
RunRow runRow(const WorkflowRun& run, const QDateTime& now);

// The runs the chip keeps, in the daemon's order; with two targets or more, narrowed to the
// selected target and ordered by target.
std::vector<WorkflowRun> runsShown(const std::vector<WorkflowRun>& runs,
                                   const std::optional<std::vector<TargetStatus>>& targets,
                                   RunFilter filter, const std::optional<QString>& targetFilter);

EmptyState runsEmptyState(RunFilter filter);

class RunsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/status/fleetmodel.h")
  Q_PROPERTY(skeldrin::app::FleetModel* fleet READ fleet WRITE setFleet NOTIFY fleetChanged)
  // The chip: "all", "queued" or "inProgress".
  Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
  // The target chosen in the strip, in lower case; empty for every target.
  Q_PROPERTY(
      QString targetFilter READ targetFilter WRITE setTargetFilter NOTIFY targetFilterChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* targetCards READ targetCards CONSTANT)
  Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY hasStatusChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* stats READ stats CONSTANT)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* chips READ chips CONSTANT)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* rows READ rows CONSTANT)
  Q_PROPERTY(skeldrin::app::EmptyState emptyState READ emptyState NOTIFY filterChanged)
  // [{id, title, min, flex, hidePriority, trailing}]
  Q_PROPERTY(QVariantList columns READ columns CONSTANT)

 public:
  using UrlOpener = std::function<void(const QUrl&)>;
  using Copier = std::function<bool(const QString&)>;

  // Opens links in the desktop's browser and copies through the app's clipboard unless told
  // otherwise.
  explicit RunsModel(QObject* parent = nullptr);

  FleetModel* fleet() const;
  void setFleet(FleetModel* fleet);
  void setUrlOpener(UrlOpener opener) { openUrl_ = std::move(opener); }
  void setCopier(Copier copier) { copy_ = std::move(copier); }

  QString filter() const { return rawValue(filter_); }
  void setFilter(const QString& raw);
  QString targetFilter() const { return targetFilter_.value_or(QString()); }
  void setTargetFilter(const QString& target);
  KeyedListModelBase* targetCards() const { return cards_; }
  const std::vector<TargetCard>& cards() const { return cards_->rows(); }
  // A click on the strip's card of key.
  Q_INVOKABLE void chooseTarget(const QString& key);
  bool hasStatus() const { return hasStatus_; }
  KeyedListModelBase* stats() const { return stats_; }
  const std::vector<StatCardData>& statCards() const { return stats_->rows(); }
  KeyedListModelBase* chips() const { return chips_; }
  const std::vector<FilterChip>& chipList() const { return chips_->rows(); }
  KeyedListModelBase* rows() { return &rows_; }
  const std::vector<RunRow>& rowList() const { return rows_.rows(); }
  EmptyState emptyState() const { return runsEmptyState(filter_); }
  static QVariantList columns();

  // Everything shown, from a status and the time of the poll: what each poll does.
  void show(const std::optional<Status>& status, const QDateTime& now);

  // The run's page in the browser; nothing for a run without a web link.
  Q_INVOKABLE void open(const QString& key) const;
  // Puts the run's link on the clipboard exactly as the daemon sent it, also when empty;
  // whether the clipboard took it.
  Q_INVOKABLE bool copyLink(const QString& key) const;

 Q_SIGNALS:
  void fleetChanged();
  void filterChanged();
  void targetFilterChanged();
  void hasStatusChanged();

 private:
  void follow();
  void showRows();
  void showCards();
  const RunRow* row(const QString& key) const;

  UrlOpener openUrl_;
  Copier copy_;
  Followed<FleetModel> fleet_;
  RunFilter filter_ = RunFilter::all;
  std::optional<QString> targetFilter_;
  bool hasStatus_ = false;
  StatCardsModel* stats_;
  FilterChipsModel* chips_;
  TargetCardsModel* cards_;
  KeyedListModel<RunRow> rows_;
  // What the last show was given, for a new chip or target between polls.
  std::vector<WorkflowRun> runs_;
  std::optional<std::vector<TargetStatus>> targets_;
  QDateTime now_;
};

}  // namespace skeldrin::app
