/*
 * Offers the runner counts a capacity allows as a list, marking the recommended and the chosen
 * one. Either setter ignores an equal value and otherwise runs update(), which replaces the rows
 * before it emits changed().
 */
#include "Skeldrin/setup/runnercountmodel.h"

#include <vector>

namespace skeldrin::app {

RunnerCountModel::RunnerCountModel(QObject* parent)
    : QObject(parent),
      rows_(new KeyedListModel<RunnerCountRow>(
          {
              {"count", [](const RunnerCountRow& r) { return QVariant(r.count); }},
              {"title", [](const RunnerCountRow& r) { return QVariant(r.title); }},
              {"current", [](const RunnerCountRow& r) { return QVariant(r.current); }},
          },
          this)) {
  update();
}

QString RunnerCountModel::text(qint64 count, const RunnerCapacity& capacity) {
  // Numbers and a fixed mark, shown as they are.
  const QString label = RunnerCapacity::label(count);
  return count == capacity.recommended() ? label + QStringLiteral(" (recommended)") : label;
}

QString RunnerCountModel::accessibleName() {
  return tr("Number of runners");
}

void RunnerCountModel::setCapacity(const RunnerCapacity& capacity) {
  if (capacity == capacity_) return;
  capacity_ = capacity;
  update();
}

void RunnerCountModel::setSelection(int selection) {
  if (selection == selection_) return;
  selection_ = selection;
  update();
}

// Relies on the options running from 1 in steps of one: a selection of 3 is row 2. Outside 1 to
// maxSlots() no row is selected.
int RunnerCountModel::selectedIndex() const {
  if (selection_ < 1 || selection_ > capacity_.maxSlots()) return -1;
  return static_cast<int>(selection_ - 1);
}

void RunnerCountModel::update() {
  std::vector<RunnerCountRow> rows;
  // The current mark is stored in the rows, so a new selection rebuilds them too.
  for (qint64 count : capacity_.options())
    rows.push_back({count, text(count, capacity_), count == selection_});
  rows_->setRows(std::move(rows));
  Q_EMIT changed();
}

}  // namespace skeldrin::app
