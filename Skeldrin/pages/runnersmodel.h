#pragma once

// The Runners page: one row per slot of the fleet with what its runner does, the four stat
// cards, the chips and target strip that narrow the table, and the recycle of a runner with the
// confirmation a busy one asks for.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <optional>
#include <vector>

#include "Skeldrin/pages/targetstrip.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "Skeldrin/ui/pagerows.h"
#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/status/filters.h"
#include "SkeldrinCore/status/fleetmodel.h"
#include "SkeldrinCore/status/records.h"

namespace skeldrin::app {

// What a row's job cell holds. QML reads one as RunnerJobKind.Job.
namespace runnerjobs {
Q_NAMESPACE
QML_NAMED_ELEMENT(RunnerJobKind)

// The current job, or none (a dash).
enum class RunnerJobKind { Job, None };
Q_ENUM_NS(RunnerJobKind)

}  // namespace runnerjobs

using runnerjobs::RunnerJobKind;

// One table row.
struct RunnerRow {
  QString name;
  QString secondary;  // pool label and runner name; empty for none
  QString stateTitle;
  ThemeColor tone = ThemeColor::Faint;  // the state's colour
  QString detail;                       // "retry in 3s", "for 5m"; empty for none
  QString statusTooltip;
  RunnerJobKind jobKind = RunnerJobKind::None;
  QString job;
  // The runner's last error, in a column of its own; empty for none.
  QString lastError;
  qint64 jobs = 0;
  bool recycling = false;
  QString key() const { return name; }
  friend bool operator==(const RunnerRow&, const RunnerRow&) = default;
};

// The status cell's second line: the retry countdown of a slot in backoff, else its time in
// its state; none without either.
std::optional<QString> runnerStateDetail(const Slot& slot, const QDateTime& now);
RunnerRow runnerRow(const Slot& slot, const std::optional<Status>& status, const QDateTime& now,
                    bool recycling);
std::vector<StatCardData> runnerStats(const std::optional<Status>& status);
// The empty table under a chip.
EmptyState runnersEmptyState(SlotFilter filter);

class RunnersModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY hasStatusChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* stats READ stats CONSTANT)
  // A chip's filter is the raw value ("all", "busy", "idle", "attention").
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* chips READ chips CONSTANT)
  Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* targetCards READ targetCards CONSTANT)
  // The selected target in lower case; empty for every target.
  Q_PROPERTY(QString targetFilter READ targetFilter NOTIFY targetFilterChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* rows READ rows CONSTANT)
  Q_PROPERTY(skeldrin::app::EmptyState emptyState READ emptyState NOTIFY emptyStateChanged)
  Q_PROPERTY(QVariantList columns READ columns CONSTANT)
  // The busy runner whose forced recycle waits for the user: its name (empty for none) and the
  // confirmation's text.
  Q_PROPERTY(QString pendingForce READ pendingForce NOTIFY pendingForceChanged)
  Q_PROPERTY(QString pendingForceMessage READ pendingForceMessage NOTIFY pendingForceChanged)

 public:
  explicit RunnersModel(QObject* parent = nullptr);

  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services) { services_.set(services); }

  bool hasStatus() const { return hasStatus_; }
  KeyedListModelBase* stats() const { return stats_; }
  const std::vector<StatCardData>& statCards() const { return stats_->rows(); }
  KeyedListModelBase* chips() const { return chips_; }
  const std::vector<FilterChip>& chipList() const { return chips_->rows(); }
  QString filter() const { return rawValue(filter_); }
  void setFilter(const QString& filter);
  void setFilter(SlotFilter filter);
  KeyedListModelBase* targetCards() const { return cards_; }
  const std::vector<TargetCard>& cards() const { return cards_->rows(); }
  QString targetFilter() const { return targetFilter_.value_or(QString()); }
  KeyedListModelBase* rows() const { return rows_; }
  const std::vector<RunnerRow>& rowList() const { return rows_->rows(); }
  EmptyState emptyState() const { return emptyState_; }
  static QVariantList columns();
  QString pendingForce() const { return pending_ ? pending_->slot : QString(); }
  QString pendingForceMessage() const;

  // A click on a target card.
  Q_INVOKABLE void chooseTarget(const QString& key);
  // One poll now, then the run mode read again.
  Q_INVOKABLE void refresh();
  // Sends a recycle of the slot; its row shows a spinner until the daemon answered.
  Q_INVOKABLE void recycle(const QString& slot, bool force);
  // "Stop Job and Recycle": the forced recycle of the pending runner.
  Q_INVOKABLE void confirmForce();
  // "Cancel", or the confirmation dismissed.
  Q_INVOKABLE void dismissForce();
  Q_INVOKABLE static QString recycleTitle(const QString& slot);
  Q_INVOKABLE static QString forceRecycleTitle(const QString& slot);

  // A recycle's answer: the daemon's refusal of an unforced recycle of a busy runner, if any.
  void recycleEnded(const QString& slot, const std::optional<QString>& refusal);

 Q_SIGNALS:
  void servicesChanged();
  void hasStatusChanged();
  void filterChanged();
  void targetFilterChanged();
  void emptyStateChanged();
  void pendingForceChanged();

 private:
  struct PendingForce {
    QString slot;
    QString message;
    friend bool operator==(const PendingForce&, const PendingForce&) = default;
  };
  void update();
  void setPending(std::optional<PendingForce> pending);

  Followed<AppServices> services_;
  Followed<FleetModel> fleet_;
  KeyedListModel<RunnerRow>* rows_;
  StatCardsModel* stats_;
  FilterChipsModel* chips_;
  TargetCardsModel* cards_;
  bool hasStatus_ = false;
  SlotFilter filter_ = SlotFilter::all;
  std::optional<QString> targetFilter_;
  EmptyState emptyState_;
  QSet<QString> recycling_;
  std::optional<PendingForce> pending_;
};

}  // namespace skeldrin::app
