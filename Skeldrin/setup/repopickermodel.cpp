/*
 * Turns a loader's catalogue, the search text and a followed choice into list rows, selection
 * chips and a status block. Signals of the loader and the choice come in through
 * onCatalogChanged() and onChoiceChanged(), and both end in update(), which rebuilds rows and
 * chips from the current state. User edits run the other way: they change a copy of the selection,
 * edit() writes it to the choice, and the choice's signal brings the result back. When a new
 * catalogue or query changes visible_, keyboard_.listChanged() must run before update() reads the
 * highlight.
 */
#include "Skeldrin/setup/repopickermodel.h"

namespace skeldrin::app {

namespace {

// Fills only what depends on the target and the clock. checked, blocked and highlighted stay false
// here, because these rows are cached and update() sets the flags on copies.
RepoPickerRow pickerRowOf(const GitHubTarget& target, const QDateTime& now) {
  RepoPickerRow row;
  row.targetKey = target.key();
  if (const auto& repo = target.repo()) {
    row.kind = QStringLiteral("repo");
    row.title = repo->fullName;
    // A repository without an age to show gets an empty detail, which the accessible name then
    // leaves out.
    row.detail = RelativeAge::pushed(*repo, now).value_or(QString());
    row.badge = repo->isPrivate ? QStringLiteral("private") : QStringLiteral("public");
    row.symbol = repo->isPrivate ? QStringLiteral("lock") : QStringLiteral("book.closed");
  } else {
    row.kind = QStringLiteral("org");
    row.title = QStringLiteral("Whole organization (org:%1)").arg(target.org());
    row.badge = QStringLiteral("org");
    row.symbol = QStringLiteral("building.2");
    row.section = QStringLiteral("Organizations");
  }
  // Joining only the parts that exist avoids a doubled comma: "acme/web, pushed 2h ago, private",
  // but "acme/api, private" without an age.
  QStringList parts{row.title};
  if (!row.detail.isEmpty()) parts << row.detail;
  parts << row.badge;
  row.accessibleName = parts.join(QStringLiteral(", "));
  return row;
}

}  // namespace

// Both callbacks end in update(), which needs rows_, chips_ and now_. Those members are declared
// after the two followers and so are built later; neither callback may run before construction is
// done.
RepoPickerModel::RepoPickerModel(QObject* parent)
    : QObject(parent),
      prefetcher_(this, [this] { onCatalogChanged(); },
                  {Followed<GitHubRepoPrefetcher>::signal(&GitHubRepoPrefetcher::catalogChanged),
                   Followed<GitHubRepoPrefetcher>::signal(&GitHubRepoPrefetcher::revisionChanged),
                   Followed<GitHubRepoPrefetcher>::signal(&GitHubRepoPrefetcher::isLoadingChanged),
                   Followed<GitHubRepoPrefetcher>::signal(&GitHubRepoPrefetcher::errorChanged)}),
      choice_(this, [this] { onChoiceChanged(); },
              {Followed<TargetChoice>::signal(&TargetChoice::changed)}),
      rows_(new KeyedListModel<RepoPickerRow>(
          {
              {"key", [](const RepoPickerRow& r) { return QVariant(r.targetKey); }},
              {"kind", [](const RepoPickerRow& r) { return QVariant(r.kind); }},
              {"title", [](const RepoPickerRow& r) { return QVariant(r.title); }},
              {"detail", [](const RepoPickerRow& r) { return QVariant(r.detail); }},
              {"badge", [](const RepoPickerRow& r) { return QVariant(r.badge); }},
              {"symbol", [](const RepoPickerRow& r) { return QVariant(r.symbol); }},
              {"section", [](const RepoPickerRow& r) { return QVariant(r.section); }},
              {"isChecked", [](const RepoPickerRow& r) { return QVariant(r.checked); }},
              {"isBlocked", [](const RepoPickerRow& r) { return QVariant(r.blocked); }},
              {"isHighlighted", [](const RepoPickerRow& r) { return QVariant(r.highlighted); }},
              {"accessibleName", [](const RepoPickerRow& r) { return QVariant(r.accessibleName); }},
          },
          this)),
      chips_(new KeyedListModel<SelectedChip>(
          {
              {"key", [](const SelectedChip& c) { return QVariant(c.targetKey); }},
              {"target", [](const SelectedChip& c) { return QVariant(c.target); }},
              {"problem", [](const SelectedChip& c) { return QVariant(c.problem); }},
              {"tooltip",
               [](const SelectedChip& c) {
                 // A chip without a known problem shows its target's text as the tooltip.
                 return QVariant(c.problem.isEmpty() ? c.target : c.problem);
               }},
              {"removeName",
               [](const SelectedChip& c) { return QVariant(tr("Remove %1").arg(c.target)); }},
          },
          this)),
      now_([] { return QDateTime::currentDateTimeUtc(); }) {
  // The first showing puts the highlight on the first row.
  recomputeVisible();
  // visible_ is still empty here, as no catalogue has come; update() then sets the first status
  // text.
  keyboard_.listChanged(visible_);
  update();
}

// Needs a callable clock, as update() calls it at once. Dropping baseRowsAt_ forces the ages to be
// made again; otherwise a new clock within the same minute would keep the old clock's ages.
void RepoPickerModel::setClock(Clock now) {
  now_ = std::move(now);
  baseRowsAt_.reset();
  update();
}

void RepoPickerModel::setQuery(const QString& query) {
  // Setting the same text again must not reach listChanged(), which would take the highlight back
  // to the first match.
  if (query == query_) return;
  query_ = query;
  Q_EMIT queryChanged();
  recomputeVisible();
  keyboard_.listChanged(visible_);
  update();
}

// The reference points into the choice, or to a shared empty selection when there is none, so
// callers need no null check. Methods that edit take a copy first.
const TargetSelection& RepoPickerModel::selection() const {
  static const TargetSelection none;
  const TargetChoice* choice = choice_.get();
  return choice != nullptr ? choice->selection() : none;
}

void RepoPickerModel::onChoiceChanged() {
  // toldChoice_ is only compared, not dereferenced. An edit within the same choice therefore emits
  // selectionChanged alone, while a swapped choice emits both signals.
  if (choice_.get() != toldChoice_) {
    toldChoice_ = choice_.get();
    Q_EMIT choiceChanged();
  }
  Q_EMIT selectionChanged();
  update();
}

void RepoPickerModel::edit(TargetSelection selection) {
  // The choice tells the change, and the picker follows it as any other edit.
  if (TargetChoice* choice = choice_.get()) choice->set(std::move(selection));
}

void RepoPickerModel::setProblems(const QHash<QString, QString>& problems) {
  if (problems == problems_) return;
  problems_ = problems;
  update();
}

// Runs for each followed loader signal and when the loader itself changes. Without a loader,
// revision -1 and no catalogue clear the list.
void RepoPickerModel::onCatalogChanged() {
  const GitHubRepoPrefetcher* p = prefetcher_.get();
  const qint64 revision = p != nullptr ? p->revision() : -1;
  const auto& catalog = p != nullptr ? p->catalog() : std::nullopt;
  if (revision != shownRevision_ || catalog != shownCatalog_) {
    // A new catalogue keeps the highlighted target where it is still listed (a page arriving
    // must not throw the user back to the top); otherwise the first row.
    const auto was = keyboard_.highlighted(visible_);
    shownRevision_ = revision;
    shownCatalog_ = catalog;
    // Without this reset ensureBaseRows() could return early within the minute and leave the old
    // catalogue's rows in place. Its rebuild also refreshes visible_.
    baseRowsAt_.reset();
    ensureBaseRows(now_());
    keyboard_.listChanged(visible_);
    if (was) {
      const auto at = std::ranges::find_if(
          visible_, [&](const GitHubTarget& t) { return t.key() == was->key(); });
      // Replaces the position listChanged() chose. With "acme/api" highlighted at 2 and one new
      // row above it, the highlight becomes 3.
      if (at != visible_.end()) keyboard_ = PickerKeyboard(static_cast<int>(at - visible_.begin()));
    }
  }
  if (p != toldPrefetcher_) {
    toldPrefetcher_ = p;
    Q_EMIT prefetcherChanged();
  }
  // Needed even when the catalogue is the same, because a change in loading or error alone alters
  // the status.
  update();
}

// Keeps visible_ and visibleBase_ the same length and order, which update() relies on when it
// indexes both with i. The highlight is left to the caller.
void RepoPickerModel::recomputeVisible() {
  visible_ = shownCatalog_ ? shownCatalog_->visibleRows(query_) : std::vector<GitHubTarget>{};
  visibleBase_.clear();
  visibleBase_.reserve(visible_.size());
  for (const GitHubTarget& target : visible_)
    visibleBase_.push_back(baseRows_.value(target.key()));
}

RepoPickerModel::Status RepoPickerModel::currentStatus() const {
  const GitHubRepoPrefetcher* p = prefetcher_.get();
  // An error or a running load counts only while no catalogue is shown, so a failed refresh leaves
  // the rows up with no status over them.
  if (!shownCatalog_) {
    if (p != nullptr && p->error()) return {StatusKind::Error, p->error()->description()};
    if (p != nullptr && p->isLoading())
      return {StatusKind::Text, QStringLiteral("Loading repositories\u2026")};
    return {StatusKind::Text, QStringLiteral("Sign in with GitHub to see repositories.")};
  }
  if (!visible_.empty()) return {};
  // The query is tested untrimmed: two spaces count as a search and are quoted in the text.
  if (!query_.isEmpty())
    return {StatusKind::Text, QStringLiteral("No match for \u201C%1\u201D.").arg(query_)};
  return {StatusKind::Text, QStringLiteral("No repositories you administer.")};
}

void RepoPickerModel::update() {
  const QDateTime now = now_();
  const auto highlighted = keyboard_.highlighted(visible_);
  // The key is kept as a string because ensureBaseRows() may rebuild visible_ below. That rebuild
  // uses the same catalogue and query, so the highlight's position still holds.
  const QString highlightKey = highlighted ? highlighted->key() : QString();
  std::vector<RepoPickerRow> rows;
  rows.reserve(visible_.size());
  ensureBaseRows(now);
  const TargetSelection& selection = this->selection();
  for (size_t i = 0; i < visible_.size(); ++i) {
    const GitHubTarget& target = visible_[i];
    RepoPickerRow row = visibleBase_[i];
    row.checked = selection.contains(target);
    // At the cap only unchecked rows are blocked, so a checked one can still be unticked to make
    // room.
    row.blocked = !row.checked && selection.isAtCap();
    row.highlighted = !highlightKey.isEmpty() && row.targetKey == highlightKey;
    rows.push_back(std::move(row));
  }
  rows_->setRows(std::move(rows));

  std::vector<SelectedChip> chips;
  chips.reserve(selection.items().size());
  for (const GitHubTarget& target : selection.items()) {
    const QString text = target.target();
    // Problems are looked up by lower-cased text, so "org:Acme" finds the entry "org:acme".
    chips.push_back(
        {target.key(), text, problems_.isEmpty() ? QString() : problems_.value(text.toLower())});
  }
  chips_->setRows(std::move(chips));

  // highlight() is dereferenced only when a row is highlighted; otherwise the index is -1.
  const int index = highlighted ? *keyboard_.highlight() : -1;
  if (index != highlightIndex_) {
    highlightIndex_ = index;
    Q_EMIT highlightChanged();
  }
  const GitHubRepoPrefetcher* p = prefetcher_.get();
  Status status = currentStatus();
  const bool loading = p != nullptr && p->isLoading();
  // Status and loading share one signal, so both fields are stored before it goes out.
  if (status != status_ || loading != isLoading_) {
    status_ = std::move(status);
    isLoading_ = loading;
    Q_EMIT statusChanged();
  }
}

// Base rows made at 12:00:00 serve until just before 12:01:00. A clock that has gone back also
// remakes them, as their ages would be measured from a later time.
void RepoPickerModel::ensureBaseRows(const QDateTime& now) {
  if (baseRowsAt_ && now >= *baseRowsAt_ && now < baseRowsAt_->addSecs(60)) return;
  baseRows_.clear();
  baseRowsAt_ = now;
  if (shownCatalog_) {
    // The empty query lists the catalogue unfiltered, so typing a search picks from ready rows
    // instead of formatting ages again.
    const std::vector<GitHubTarget> all = shownCatalog_->visibleRows(QString());
    baseRows_.reserve(static_cast<qsizetype>(all.size()));
    for (const GitHubTarget& target : all)
      baseRows_.insert(target.key(), pickerRowOf(target, now));
  }
  // visibleBase_ holds copies, which would keep the old ages without this.
  recomputeVisible();
}

int RepoPickerModel::highlightIndex() const {
  return highlightIndex_;
}

QString RepoPickerModel::capHint() {
  return tr("Up to %1 at once. Uncheck one to add another.").arg(TargetSelection::maxCount);
}

// The property is declared CONSTANT, so QML is not told if ctrlReturnFinishes_ changes after the
// text was read.
QString RepoPickerModel::keyHint() const {
  if (ctrlReturnFinishes_)
    return tr("\u2191\u2193 move \u00B7 Space select \u00B7 Ctrl+\u21A9 done");
  return tr("\u2191\u2193 move \u00B7 Space select \u00B7 Ctrl+\u21A9 start");
}

QString RepoPickerModel::keyHintAccessible() const {
  if (ctrlReturnFinishes_)
    return tr(
        "Keyboard: up and down arrows move, Space checks a repository, Control Return is Done, "
        "Control A checks all, Shift Control A clears");
  return tr(
      "Keyboard: up and down arrows move, Space checks a repository, Control Return starts "
      "runners, Control A checks all, Shift Control A clears");
}

// The keyboard works on a copy, which is written back only if it differs; a key that just moves
// the highlight leaves the choice silent. The effect is acted on last, so startRequested goes out
// after the edit has landed.
PickerKeyboard::Effect RepoPickerModel::send(const PickerKeyboard::Key& key) {
  TargetSelection selection = this->selection();
  const PickerKeyboard::Effect effect = keyboard_.handle(key, visible_, selection);
  if (selection != this->selection()) edit(std::move(selection));
  // The highlight may have moved without an edit.
  update();
  switch (effect) {
    case PickerKeyboard::Effect::start:
      Q_EMIT startRequested();
      break;
    case PickerKeyboard::Effect::clearSearch:
      setQuery(QString());
      break;
    default:
      break;
  }
  return effect;
}

// False means the key is not in the table or the keyboard ignored it. Space with no matching row
// is such a case and stays with the search field.
bool RepoPickerModel::pressKey(int key) {
  using Plain = PickerKeyboard::Plain;
  static const std::pair<int, Plain> keys[] = {
      {Qt::Key_Up, Plain::up},         {Qt::Key_Down, Plain::down},
      {Qt::Key_PageUp, Plain::pageUp}, {Qt::Key_PageDown, Plain::pageDown},
      {Qt::Key_Home, Plain::home},     {Qt::Key_End, Plain::end},
      {Qt::Key_Space, Plain::space},   {Qt::Key_Return, Plain::enter},
      {Qt::Key_Enter, Plain::enter},
  };
  for (const auto& [qtKey, plain] : keys) {
    if (qtKey == key) return send(plain) != PickerKeyboard::Effect::ignored;
  }
  return false;
}

// k counts visible rows from 1, so 2 means index 1.
void RepoPickerModel::pressNumber(int k) {
  send(PickerKeyboard::Number{k});
}

void RepoPickerModel::selectAll() {
  send(PickerKeyboard::Plain::selectAll);
}

void RepoPickerModel::clearAll() {
  send(PickerKeyboard::Plain::clearAll);
}

// Goes around send(), so the keyboard's highlight is not involved. row indexes visible_, whose
// order the list rows share.
void RepoPickerModel::click(int row) {
  if (row < 0 || row >= static_cast<int>(visible_.size())) return;
  // Refers into visible_, which the update set off by edit() may rebuild; it must not be used
  // after that call.
  const GitHubTarget& target = visible_[static_cast<size_t>(row)];
  TargetSelection selection = this->selection();
  // A blocked row's button is disabled; a click that still arrives changes nothing.
  if (!selection.contains(target) && selection.isAtCap()) return;
  selection.toggle(target);
  edit(std::move(selection));
}

void RepoPickerModel::removeChip(const QString& key) {
  TargetSelection selection = this->selection();
  const auto& items = selection.items();
  const auto at =
      std::ranges::find_if(items, [&](const GitHubTarget& t) { return t.key() == key; });
  // A key no longer in the selection ends here, without an edit.
  if (at == items.end()) return;
  const GitHubTarget target = *at;  // remove() changes the list it points into
  selection.remove(target);
  edit(std::move(selection));
}

void RepoPickerModel::retry() {
  if (GitHubRepoPrefetcher* p = prefetcher_.get()) p->retry();
}

}  // namespace skeldrin::app
