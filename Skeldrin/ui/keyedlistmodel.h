#pragma once

// A list model of rows that carry a key: setting new rows changes the model row by row (removes,
// moves, inserts, and a dataChanged for each row whose values differ), never by a reset, so a
// view over it keeps its scroll position, hover and current row across a poll.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <concepts>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace skeldrin::app {

// What QML sees of every keyed model: the row count, and the roles by name.
class KeyedListModelBase : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(KeyedListModel)
  QML_UNCREATABLE("a keyed list model comes from C++ or is a KeyedRowsModel")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using QAbstractListModel::QAbstractListModel;
  int count() const { return rowCount(); }

 Q_SIGNALS:
  void countChanged();
};

// One role: its name in QML and how a row gives its value.
template <typename Row>
struct KeyedRole {
  QByteArray name;
  std::function<QVariant(const Row&)> value;
};

// Row is a value with `key()` (unique within the list) and ==.
template <typename Row>
class KeyedListModel : public KeyedListModelBase {
  static_assert(requires(const Row& r) {
    { r.key() } -> std::convertible_to<QString>;
    { r == r } -> std::convertible_to<bool>;
  });

 public:
  explicit KeyedListModel(std::vector<KeyedRole<Row>> roles, QObject* parent = nullptr)
      : KeyedListModelBase(parent), roles_(std::move(roles)) {}

  const std::vector<Row>& rows() const { return rows_; }

  // Moves the model to rows in as few signals as it can: rows whose key is gone are removed,
  // rows that stay keep their place in the view (moved where the order changed, dataChanged with
  // the roles that differ), new keys are inserted where they belong.
  void setRows(std::vector<Row> next) {
    if (sameKeys(next)) {
      // The same rows in the same order (a highlight moved, a box checked): only changed values.
      for (size_t i = 0; i < next.size(); ++i)
        changeRow(static_cast<int>(i), std::move(next[i]));
      return;
    }
    if (shiftTo(next)) return;
    const int before = count();
    QHash<QString, int> wanted;
    wanted.reserve(static_cast<qsizetype>(next.size()));
    for (size_t i = 0; i < next.size(); ++i)
      wanted.insert(next[i].key(), static_cast<int>(i));

    // Removed keys, in runs from the end so the indexes before a run stay valid. Each row that
    // stays marks its place in next.
    std::vector<char> keptAt(next.size(), 0);
    for (int last = static_cast<int>(rows_.size()) - 1; last >= 0;) {
      const auto at = wanted.constFind(rows_[static_cast<size_t>(last)].key());
      if (at != wanted.constEnd()) {
        keptAt[static_cast<size_t>(*at)] = 1;
        --last;
        continue;
      }
      int first = last;
      while (first > 0 && !wanted.contains(rows_[static_cast<size_t>(first - 1)].key()))
        --first;
      beginRemoveRows({}, first, last);
      rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
      endRemoveRows();
      last = first - 1;
    }

    // The rows left are a subset of next; walk next in order and bring each into place. Keys
    // are unique, so a key of next not placed yet is among the rows still to place exactly when
    // it was kept.
    for (int i = 0; i < static_cast<int>(next.size()); ++i) {
      const Row& want = next[static_cast<size_t>(i)];
      if (!keptAt[static_cast<size_t>(i)]) {
        // A run of new keys goes in at once.
        int end = i + 1;
        while (end < static_cast<int>(next.size()) && !keptAt[static_cast<size_t>(end)])
          ++end;
        beginInsertRows({}, i, end - 1);
        rows_.insert(rows_.begin() + i, std::make_move_iterator(next.begin() + i),
                     std::make_move_iterator(next.begin() + end));
        endInsertRows();
        i = end - 1;
        continue;
      }
      const QString key = want.key();
      const auto at = std::find_if(rows_.begin() + i, rows_.end(),
                                   [&](const Row& row) { return row.key() == key; });
      const int from = static_cast<int>(at - rows_.begin());
      if (from != i) {
        beginMoveRows({}, from, from, {}, i);
        Row moved = std::move(rows_[static_cast<size_t>(from)]);
        rows_.erase(rows_.begin() + from);
        rows_.insert(rows_.begin() + i, std::move(moved));
        endMoveRows();
      }
      changeRow(i, want);
    }
    if (count() != before) Q_EMIT countChanged();
  }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
      return {};
    const size_t r = static_cast<size_t>(role - Qt::UserRole - 1);
    if (role <= Qt::UserRole || r >= roles_.size()) return {};
    return roles_[r].value(rows_[static_cast<size_t>(index.row())]);
  }

  QHash<int, QByteArray> roleNames() const override {
    QHash<int, QByteArray> names;
    for (size_t r = 0; r < roles_.size(); ++r)
      names.insert(roleId(r), roles_[r].name);
    return names;
  }

 protected:
  // For a model whose roles are known only after construction.
  void setRoles(std::vector<KeyedRole<Row>> roles) {
    beginResetModel();
    roles_ = std::move(roles);
    endResetModel();
  }

 private:
  static int roleId(size_t r) { return Qt::UserRole + 1 + static_cast<int>(r); }

  // The shape of a poll over a newest-first list: new rows on top, the rows kept in the same
  // order, the oldest dropped at the end (or more appended there). Done in at most three changes,
  // without a lookup table of every key. False, and nothing changed, for any other shape.
  bool shiftTo(std::vector<Row>& next) {
    if (rows_.empty() || next.empty()) return false;
    const QString first = rows_.front().key();
    size_t top = 0;
    while (top < next.size() && next[top].key() != first)
      ++top;
    if (top == next.size()) return false;
    const size_t kept = std::min(rows_.size(), next.size() - top);
    for (size_t j = 1; j < kept; ++j) {
      if (next[top + j].key() != rows_[j].key()) return false;
    }
    // A row on top whose key is among the dropped ones has moved: the general path moves it.
    if (top > 0 && kept < rows_.size()) {
      QSet<QString> dropped;
      dropped.reserve(static_cast<qsizetype>(rows_.size() - kept));
      for (size_t j = kept; j < rows_.size(); ++j)
        dropped.insert(rows_[j].key());
      for (size_t j = 0; j < top; ++j) {
        if (dropped.contains(next[j].key())) return false;
      }
    }
    const int before = count();
    if (kept < rows_.size()) {
      beginRemoveRows({}, static_cast<int>(kept), before - 1);
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(kept), rows_.end());
      endRemoveRows();
    }
    if (top > 0) {
      beginInsertRows({}, 0, static_cast<int>(top) - 1);
      rows_.insert(rows_.begin(), std::make_move_iterator(next.begin()),
                   std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(top)));
      endInsertRows();
    }
    for (size_t j = 0; j < kept; ++j)
      changeRow(static_cast<int>(top + j), std::move(next[top + j]));
    if (top + kept < next.size()) {
      beginInsertRows({}, static_cast<int>(top + kept), static_cast<int>(next.size()) - 1);
      rows_.insert(rows_.end(),
                   std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(top + kept)),
                   std::make_move_iterator(next.end()));
      endInsertRows();
    }
    if (count() != before) Q_EMIT countChanged();
    return true;
  }

  bool sameKeys(const std::vector<Row>& next) const {
    if (next.size() != rows_.size()) return false;
    for (size_t i = 0; i < next.size(); ++i) {
      if (next[i].key() != rows_[i].key()) return false;
    }
    return true;
  }

  // Row i takes the values of want, telling the roles that differ.
  void changeRow(int i, const Row& want) {
    Row& have = rows_[static_cast<size_t>(i)];
    if (have == want) return;
    QList<int> changed;
    for (size_t r = 0; r < roles_.size(); ++r) {
      if (roles_[r].value(have) != roles_[r].value(want)) changed << roleId(r);
    }
    have = want;
    const QModelIndex index = this->index(i);
    Q_EMIT dataChanged(index, index, changed);
  }

  std::vector<KeyedRole<Row>> roles_;
  std::vector<Row> rows_;
};

// A row given from QML: its values by role name, keyed by one of them.
struct VariantRow {
  QString keyValue;
  QVariantMap values;
  QString key() const { return keyValue; }
  friend bool operator==(const VariantRow&, const VariantRow&) = default;
};

// A keyed model for rows built in QML: `roles` names the roles, `keyRole` the one that keys a row;
// `rows` (or setRows) takes a list of objects. A view's short list of cards or chips goes through
// it, so a new list keeps the delegates of the keys it still has and changes only their values.
// moc and the QML type registrar are shown the base with the meta-object: they cannot follow a
// template base, and QML would not know this model is a KeyedListModel.
#ifdef Q_MOC_RUN
class KeyedRowsModel : public skeldrin::app::KeyedListModelBase {
#else
class KeyedRowsModel : public KeyedListModel<VariantRow> {
#endif
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList roles READ roles WRITE setRoleNames NOTIFY rolesChanged)
  Q_PROPERTY(QString keyRole READ keyRole WRITE setKeyRole NOTIFY keyRoleChanged)
  Q_PROPERTY(QVariantList rows READ rowList WRITE setRows NOTIFY rowListChanged)

 public:
  explicit KeyedRowsModel(QObject* parent = nullptr) : KeyedListModel<VariantRow>({}, parent) {}

  QStringList roles() const {
    return roleNames_;
  }
  void setRoleNames(const QStringList& names);
  QString keyRole() const {
    return keyRole_;
  }
  void setKeyRole(const QString& role);

  QVariantList rowList() const {
    return given_;
  }
  Q_INVOKABLE void setRows(const QVariantList& rows);
  // The row at an index as an object of its roles (undefined out of range).
  Q_INVOKABLE QVariant get(int row) const;

 Q_SIGNALS:
  void rolesChanged();
  void keyRoleChanged();
  void rowListChanged();

 private:
  // The rows as last given: a key role set after them keys them again.
  QVariantList given_;
  QStringList roleNames_;
  QString keyRole_ = QStringLiteral("key");
};

}  // namespace skeldrin::app
