/*
 * Turns role names into lookups in each row's map, and lists of objects into keyed rows that the
 * base model compares with those it holds. The list is kept as given so that a change of key role
 * can run it through again.
 */
#include "Skeldrin/ui/keyedlistmodel.h"

namespace skeldrin::app {

void KeyedRowsModel::setRoleNames(const QStringList& names) {
  if (names == roleNames_) return;
  roleNames_ = names;
  std::vector<KeyedRole<VariantRow>> roles;
  for (const QString& name : names)
    roles.push_back(
        {name.toUtf8(), [name](const VariantRow& row) { return row.values.value(name); }});
  setRoles(std::move(roles));
  Q_EMIT rolesChanged();
}

void KeyedRowsModel::setKeyRole(const QString& role) {
  if (role == keyRole_) return;
  keyRole_ = role;
  Q_EMIT keyRoleChanged();
  if (!given_.isEmpty()) setRows(given_);
}

void KeyedRowsModel::setRows(const QVariantList& rows) {
  // An equal list skips only the signal: setKeyRole passes given_ itself and needs the rows
  // rebuilt.
  if (rows != given_) {
    given_ = rows;
    Q_EMIT rowListChanged();
  }
  std::vector<VariantRow> next;
  next.reserve(static_cast<size_t>(rows.size()));
  for (const QVariant& row : rows) {
    QVariantMap values = row.toMap();
    // The key is read before values is moved away, as braced initialisers run left to right.
    next.push_back({values.value(keyRole_).toString(), std::move(values)});
  }
  KeyedListModel<VariantRow>::setRows(std::move(next));
}

QVariant KeyedRowsModel::get(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return rows()[static_cast<size_t>(row)].values;
}

}  // namespace skeldrin::app
