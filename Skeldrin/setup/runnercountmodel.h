#pragma once

// The runner-count choice the setup screens share: its face and its menu's counts, the
// recommended one marked. It lives on the GUI thread and keeps nothing but what it shows.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "Skeldrin/ui/keyedlistmodel.h"
#include "SkeldrinCore/status/capacity.h"

namespace skeldrin::app {

// One count of the menu.
struct RunnerCountRow {
  qint64 count = 1;
  QString title;         // "3 runners (recommended)"
  bool current = false;  // the selection

  QString key() const { return QString::number(count); }
  friend bool operator==(const RunnerCountRow&, const RunnerCountRow&) = default;
};

class RunnerCountModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The counts offered, and the recommended one.
  Q_PROPERTY(skeldrin::app::RunnerCapacity capacity READ capacity WRITE setCapacity NOTIFY changed)
  // The chosen count; one above the capacity (a saved count) is shown as it is.
  Q_PROPERTY(int selection READ selection WRITE setSelection NOTIFY changed)
  // The face's text, also what assistive technology reads as the value.
  Q_PROPERTY(QString text READ text NOTIFY changed)
  // The menu's row of the selection; -1 when the menu does not offer it.
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(skeldrin::app::KeyedListModelBase* rows READ rows CONSTANT)
  Q_PROPERTY(QString accessibleName READ accessibleName CONSTANT)

 public:
  explicit RunnerCountModel(QObject* parent = nullptr);

  // "1 runner", "<n> runners", with " (recommended)" on the capacity's recommended count.
  static QString text(qint64 count, const RunnerCapacity& capacity);
  static QString accessibleName();

  const RunnerCapacity& capacity() const { return capacity_; }
  void setCapacity(const RunnerCapacity& capacity);
  int selection() const { return selection_; }
  void setSelection(int selection);
  QString text() const { return text(selection_, capacity_); }
  int selectedIndex() const;
  KeyedListModelBase* rows() const { return rows_; }
  const std::vector<RunnerCountRow>& rowList() const { return rows_->rows(); }

 Q_SIGNALS:
  void changed();

 private:
  void update();

  RunnerCapacity capacity_;
  int selection_ = 1;
  KeyedListModel<RunnerCountRow>* rows_;
};

}  // namespace skeldrin::app
