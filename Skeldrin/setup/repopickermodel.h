#pragma once

// The repository picker: the catalogue's rows that match the search, each with its checkbox,
// symbol, age and badge; the status block shown instead of or above them; the selection's
// summary and hints; and the keys the view forwards, run through the picker's keyboard. The
// selection is not the picker's own: it edits the choice the embedding screen gives it in place
// and follows its changes. Lives on the GUI thread.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "Skeldrin/ui/followed.h"
#include "Skeldrin/ui/keyedlistmodel.h"
#include "SkeldrinCore/github/catalog.h"
#include "SkeldrinCore/github/pickerkeyboard.h"
#include "SkeldrinCore/github/prefetcher.h"
#include "SkeldrinCore/github/selection.h"
#include "SkeldrinCore/github/targetchoice.h"

namespace skeldrin::app {

// One row of the list.
struct RepoPickerRow {
  QString targetKey;  // the target's key
  QString kind;       // "repo" or "org"
  QString title;      // "acme/web", "Whole organization (org:Acme)"
  QString detail;     // "pushed 3h ago"; empty for none
  QString badge;      // "private", "public", "org"
  QString symbol;
  QString section;  // "" for repositories, "Organizations" for organisations
  bool checked = false;
  bool blocked = false;
  bool highlighted = false;
  QString accessibleName;  // title, detail and badge joined with ", "

  QString key() const { return targetKey; }
  friend bool operator==(const RepoPickerRow&, const RepoPickerRow&) = default;
};

// One chip of the selection.
struct SelectedChip {
  QString targetKey;
  QString target;   // as the target spells it
  QString problem;  // empty when none is known

  QString key() const { return targetKey; }
  friend bool operator==(const SelectedChip&, const SelectedChip&) = default;
};

class RepoPickerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(skeldrin::app::GitHubRepoPrefetcher* prefetcher READ prefetcher WRITE setPrefetcher
                 NOTIFY prefetcherChanged)
  // The choice the picker edits; without one the picker shows nothing chosen and changes nothing.
  Q_PROPERTY(skeldrin::app::TargetChoice* choice READ choice WRITE setChoice NOTIFY choiceChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* rows READ rows CONSTANT)
  // The selected targets, in the selection's order.
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* chips READ chips CONSTANT)
  // The highlighted row's index; -1 for none.
  Q_PROPERTY(int highlightIndex READ highlightIndex NOTIFY highlightChanged)
  Q_PROPERTY(StatusKind statusKind READ statusKind NOTIFY statusChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY statusChanged)
  Q_PROPERTY(QString summary READ summary NOTIFY selectionChanged)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
  Q_PROPERTY(bool isAtCap READ isAtCap NOTIFY selectionChanged)
  Q_PROPERTY(bool hasPublicRepo READ hasPublicRepo NOTIFY selectionChanged)
  Q_PROPERTY(QString capHint READ capHint CONSTANT)
  Q_PROPERTY(QString publicRepoWarning READ publicRepoWarning CONSTANT)
  Q_PROPERTY(QString keyHint READ keyHint CONSTANT)
  Q_PROPERTY(QString keyHintAccessible READ keyHintAccessible CONSTANT)

 public:
  // The status block: none, statusText with a "Try again" button, or statusText alone.
  enum class StatusKind { None, Error, Text };
  Q_ENUM(StatusKind)

  using Clock = std::function<QDateTime()>;

  explicit RepoPickerModel(QObject* parent = nullptr);

  GitHubRepoPrefetcher* prefetcher() const { return prefetcher_.get(); }
  void setPrefetcher(GitHubRepoPrefetcher* prefetcher) { prefetcher_.set(prefetcher); }
  QString query() const { return query_; }
  void setQuery(const QString& query);
  KeyedListModelBase* rows() const { return rows_; }
  const std::vector<RepoPickerRow>& rowList() const { return rows_->rows(); }
  KeyedListModelBase* chips() const { return chips_; }
  const std::vector<SelectedChip>& chipList() const { return chips_->rows(); }
  // What is wrong with a target, keyed by its lower-cased text; a key with capitals matches none.
  const QHash<QString, QString>& problems() const { return problems_; }
  void setProblems(const QHash<QString, QString>& problems);
  int highlightIndex() const;
  StatusKind statusKind() const { return status_.kind; }
  QString statusText() const { return status_.text; }
  bool isLoading() const { return isLoading_; }

  TargetChoice* choice() const { return choice_.get(); }
  void setChoice(TargetChoice* choice) { choice_.set(choice); }
  const TargetSelection& selection() const;
  QString summary() const { return selection().summary(); }
  bool hasSelection() const { return !selection().isEmpty(); }
  bool isAtCap() const { return selection().isAtCap(); }
  bool hasPublicRepo() const { return selection().hasPublicRepo(); }
  static QString capHint();
  static QString publicRepoWarning() { return TargetSelection::publicRepoWarning(); }
  // The key hint, and what a screen reader says for it, name what Ctrl+Return does here.
  QString keyHint() const;
  QString keyHintAccessible() const;
  // Where Ctrl+Return is a sheet's Done rather than the start of the runners; set before the
  // view shows.
  void setCtrlReturnFinishes(bool finishes) { ctrlReturnFinishes_ = finishes; }

  const std::vector<GitHubTarget>& visible() const { return visible_; }
  const PickerKeyboard& keyboard() const { return keyboard_; }
  // The clock the rows' ages are measured against; the system's by default.
  void setClock(Clock now);

  // A navigation key from the search field or the list (Qt::Key_Up ... Qt::Key_Return, and
  // Key_Enter as Return); true when it was used, false when the system should have it.
  Q_INVOKABLE bool pressKey(int key);
  // Ctrl+1 ... Ctrl+9.
  Q_INVOKABLE void pressNumber(int k);
  // Ctrl+A and Ctrl+Shift+A (and the "Clear" button).
  Q_INVOKABLE void selectAll();
  Q_INVOKABLE void clearAll();
  // A click on a row toggles it and leaves the highlight where it is.
  Q_INVOKABLE void click(int row);
  // A chip's remove button: the target leaves the selection as unticking it would.
  Q_INVOKABLE void removeChip(const QString& key);
  // "Try again".
  Q_INVOKABLE void retry();

  PickerKeyboard::Effect send(const PickerKeyboard::Key& key);

 Q_SIGNALS:
  void prefetcherChanged();
  void choiceChanged();
  void queryChanged();
  void highlightChanged();
  void statusChanged();
  // The choice's selection changed, here or elsewhere, or another choice came.
  void selectionChanged();
  // Return or Ctrl+Return with a selection.
  void startRequested();

 private:
  struct Status {
    StatusKind kind = StatusKind::None;
    QString text;
    friend bool operator==(const Status&, const Status&) = default;
  };

  void onCatalogChanged();
  void onChoiceChanged();
  // The user's edit, into the choice.
  void edit(TargetSelection selection);
  void recomputeVisible();
  // The rows of the whole catalogue before checks and highlight, made again when the catalogue
  // changes and when their ages may read a minute later.
  void ensureBaseRows(const QDateTime& now);
  void update();
  Status currentStatus() const;

  Followed<GitHubRepoPrefetcher> prefetcher_;
  Followed<TargetChoice> choice_;
  const TargetChoice* toldChoice_ = nullptr;
  bool ctrlReturnFinishes_ = false;
  const GitHubRepoPrefetcher* toldPrefetcher_ = nullptr;
  KeyedListModel<RepoPickerRow>* rows_;
  KeyedListModel<SelectedChip>* chips_;
  QHash<QString, QString> problems_;
  QString query_;
  PickerKeyboard keyboard_;
  std::vector<GitHubTarget> visible_;
  std::optional<GitHubCatalog> shownCatalog_;
  QHash<QString, RepoPickerRow> baseRows_;
  std::optional<QDateTime> baseRowsAt_;
  // The base rows of visible_, in its order.
  std::vector<RepoPickerRow> visibleBase_;
  qint64 shownRevision_ = -1;
  Status status_;
  bool isLoading_ = false;
  int highlightIndex_ = -1;
  Clock now_;
};

}  // namespace skeldrin::app
