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
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

#include "Skeldrin/pages/targetstrip.h"
#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/status/filters.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

class FleetModel;

// One stat card.
struct RunStatCard {
  QString label;
  QString value;
  QString caption;
  friend bool operator==(const RunStatCard&, const RunStatCard&) = default;
};
// Queued, In progress, Longest wait and Repositories, over every run of the status.
std::vector<RunStatCard> runStats(const std::vector<WorkflowRun>& runs, bool hasStatus,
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

struct RunsEmptyState {
  QString title;
  QString symbol;
  QString message;
  friend bool operator==(const RunsEmptyState&, const RunsEmptyState&) = default;
};
RunsEmptyState runsEmptyState(RunFilter filter);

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
  Q_PROPERTY(QVariantList targetCards READ targetCards NOTIFY targetCardsChanged)
  Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY hasStatusChanged)
  // [{label, value, caption}]
  Q_PROPERTY(QVariantList stats READ stats NOTIFY statsChanged)
  // [{filter, count}]
  Q_PROPERTY(QVariantList chips READ chips NOTIFY chipsChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* rows READ rows CONSTANT)
  // {title, symbol, message}
  Q_PROPERTY(QVariantMap emptyState READ emptyState NOTIFY filterChanged)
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
  QVariantList targetCards() const { return TargetStrip::toVariant(cards_); }
  // A click on the strip's card of key.
  Q_INVOKABLE void chooseTarget(const QString& key);
  bool hasStatus() const { return hasStatus_; }
  QVariantList stats() const { return stats_; }
  QVariantList chips() const { return chips_; }
  KeyedListModelBase* rows() { return &rows_; }
  const std::vector<RunRow>& rowList() const { return rows_.rows(); }
  QVariantMap emptyState() const;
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
  void targetCardsChanged();
  void hasStatusChanged();
  void statsChanged();
  void chipsChanged();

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
  QVariantList stats_;
  QVariantList chips_;
  KeyedListModel<RunRow> rows_;
  // What the last show was given, for a new chip or target between polls.
  std::vector<WorkflowRun> runs_;
  std::optional<std::vector<TargetStatus>> targets_;
  std::vector<TargetCard> cards_;
  QDateTime now_;
};

}  // namespace skeldrin::app
