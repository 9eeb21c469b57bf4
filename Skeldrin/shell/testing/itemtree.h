#pragma once

// Finds a scene's item by its objectName through the item tree: a Repeater's items have no
// QObject parent to find them by.

#include <QQuickItem>
#include <QString>

namespace skeldrin::app::testing_shell {

inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

}  // namespace skeldrin::app::testing_shell
