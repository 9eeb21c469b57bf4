#pragma once

// The History page: the archive's stat cards, the events that match the chips, the search and
// the time range (the newest 2000 in a keyed table), the footer's count, and the export of every
// match as CSV. The range, match and stats rules are the history core's; this model shapes what
// they give for the page. Every store call is awaited off the GUI thread; an answer to an older
// query is dropped once a newer one was asked, so a fast typist sees only the answer to the last
// text.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Skeldrin/pages/csvexporter.h"
#include "Skeldrin/shell/appservices.h"
#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "Skeldrin/ui/pagerows.h"
#include "SkeldrinCore/history/range.h"
#include "SkeldrinCore/history/stats.h"
#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/status/filters.h"

namespace skeldrin::app {

// One table row: an archived event, taken over whole from the store's answer. The texts are made
// when a cell asks, so a reload of 2000 rows does not format 2000 dates.
struct HistoryRow {
  ArchivedEvent event;
  QDate today;  // the stamp shows the time alone on this day

  const QString& key() const { return event.key(); }
  const QString& message() const { return event.message(); }
  const QString& kind() const { return event.kind(); }
  // The slot (when there is one) and the kind's title, joined by a middle dot.
  QString detail() const;
  QString stamp() const;

  // What the cells show; the key is the same in the rows a table compares.
  friend bool operator==(const HistoryRow& a, const HistoryRow& b) {
    return a.event.time() == b.event.time() && a.today == b.today &&
           a.event.message() == b.event.message() && a.event.slot() == b.event.slot() &&
           a.event.kind() == b.event.kind() && a.event.key() == b.event.key();
  }
};

class HistoryModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(skeldrin::app::HistoryStore* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(
      skeldrin::app::AppServices* services READ services WRITE setServices NOTIFY servicesChanged)
  Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
  // The raw values of HistoryGroup and HistoryRange.
  Q_PROPERTY(QString group READ group WRITE setGroup NOTIFY groupChanged)
  Q_PROPERTY(QString range READ range WRITE setRange NOTIFY rangeChanged)
  Q_PROPERTY(QString rangeTitle READ rangeTitle NOTIFY rangeChanged)
  // [{value, title}] in menu order.
  Q_PROPERTY(QVariantList ranges READ ranges CONSTANT)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* rows READ rowsModel CONSTANT)
  // Each group of what the page shows has its own signal, so a change re-evaluates only the
  // bindings that read it.
  Q_PROPERTY(qint64 total READ total NOTIFY totalChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* chips READ chips CONSTANT)
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  Q_PROPERTY(QString footerText READ footerText NOTIFY footerTextChanged)
  Q_PROPERTY(skeldrin::app::EmptyState emptyState READ emptyState NOTIFY emptyStateChanged)
  Q_PROPERTY(bool canExport READ canExport NOTIFY totalChanged)
  // The stat cards.
  Q_PROPERTY(QString archived READ archived NOTIFY statsChanged)
  Q_PROPERTY(QString today READ today NOTIFY statsChanged)
  Q_PROPERTY(QString problems READ problems NOTIFY statsChanged)
  Q_PROPERTY(bool problemsStand READ problemsStand NOTIFY statsChanged)
  Q_PROPERTY(QString updates READ updates NOTIFY statsChanged)
  Q_PROPERTY(QString updatesCaption READ updatesCaption NOTIFY statsChanged)

 public:
  static constexpr qint64 maxRows = 2000;
  static constexpr QLatin1String suggestedFileName{"skeldrin-events.csv"};

  using Clock = std::function<QDateTime()>;

  explicit HistoryModel(QObject* parent = nullptr);
  ~HistoryModel() override;

  HistoryStore* store() const { return store_.get(); }
  void setStore(HistoryStore* store) { store_.set(store); }
  AppServices* services() const { return services_.get(); }
  void setServices(AppServices* services) { services_.set(services); }
  // The current time; the system clock unless set.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  // Where an export is saved; the desktop's modal save dialog unless set.
  void setFileChooser(CSVExporter::Chooser chooser) { chooser_ = std::move(chooser); }

  QString search() const { return search_; }
  void setSearch(const QString& search);
  QString group() const { return rawValue(group_); }
  void setGroup(const QString& group);
  QString range() const { return rawValue(range_); }
  void setRange(const QString& range);
  QString rangeTitle() const { return title(range_); }
  static QVariantList ranges();

  KeyedListModel<HistoryRow>& rowList() { return rows_; }
  KeyedListModelBase* rowsModel() { return &rows_; }
  qint64 total() const { return total_; }
  const std::map<QString, qint64>& byKind() const { return byKind_; }
  const HistoryStats& stats() const { return stats_; }
  const std::optional<QString>& error() const { return error_; }

  // The query the filters make, its lower bound taken from now.
  HistoryQuery query(const QDateTime& now) const;
  // The store's revision, the search, the group and the range: a change of it reloads.
  QString reloadKey() const;

  KeyedListModelBase* chips() const { return chips_; }
  const std::vector<FilterChip>& chipList() const { return chips_->rows(); }
  QString errorText() const { return error_.value_or(QString()); }
  QString footerText() const;
  EmptyState emptyState() const;
  bool canExport() const { return total_ > 0; }
  QString archived() const { return QString::number(stats_.total); }
  QString today() const { return QString::number(stats_.today); }
  QString problems() const { return QString::number(stats_.problemsToday); }
  bool problemsStand() const { return stats_.problemsToday > 0; }
  QString updates() const { return QString::number(stats_.updates); }
  QString updatesCaption() const;

  // Fetches rows, total, kind counts and stats anew. A reload asked after this one started
  // makes this one's answers count for nothing.
  QCoro::Task<> reload();
  // Every matching event to a CSV file the user picks; the outcome is the actions' note.
  QCoro::Task<> exportCSV();
  Q_INVOKABLE void startExport();

 Q_SIGNALS:
  void storeChanged();
  void servicesChanged();
  void searchChanged();
  void groupChanged();
  void rangeChanged();
  void totalChanged();
  void errorChanged();
  void footerTextChanged();
  void emptyStateChanged();
  void statsChanged();
  // A reload's answers were taken in (also a failed one's).
  void reloaded();

 private:
  // What a reload found, each step's answer until the first failure.
  struct Found {
    std::optional<std::vector<ArchivedEvent>> rows;
    std::optional<qint64> total;
    std::optional<std::map<QString, qint64>> byKind;
    std::optional<HistoryStats> stats;
    std::optional<QString> error;
  };
  static QCoro::Task<> runReload(QPointer<HistoryModel> self);
  static QCoro::Task<> runExport(QPointer<HistoryModel> self);
  // Reloads once the current event is handled, so several changes at once reload once. QML is
  // told of a change with the reload's answers, or at once when nothing is reloaded.
  void scheduleReload();
  void take(Found found, const QDateTime& now);
  // Tells QML when what it shows differs from what it showed.
  void refreshShown();
  void note(const QString& text, bool isError);
  QDateTime now() const { return clock_ ? clock_() : QDateTime::currentDateTimeUtc(); }

  Followed<HistoryStore> store_;
  Followed<AppServices> services_;
  Clock clock_;
  CSVExporter::Chooser chooser_;
  QString search_;
  HistoryGroup group_ = HistoryGroup::all;
  HistoryRange range_ = HistoryRange::any;
  KeyedListModel<HistoryRow> rows_;
  FilterChipsModel* chips_;
  qint64 total_ = 0;
  std::map<QString, qint64> byKind_;
  HistoryStats stats_;
  std::optional<QString> error_;
  quint64 generation_ = 0;
  bool reloadScheduled_ = false;
  QString lastKey_;
  // What QML was last told; none before the first telling.
  struct Shown {
    qint64 total = 0;
    QString error;
    QString footer;
    EmptyState emptyState;
    HistoryStats stats;
  };
  std::optional<Shown> shown_;
  // Renders and writes exports; joined before the rest goes.
  QThreadPool pool_;
};

}  // namespace skeldrin::app
