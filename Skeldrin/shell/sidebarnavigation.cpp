/*
 * Setters that store the sidebar's page and layout and signal only real changes.
 */
#include "Skeldrin/shell/sidebarnavigation.h"

namespace skeldrin::app {

void SidebarNavigation::setSelection(SidebarItem item) {
  if (selection_ == item) return;
  selection_ = item;
  Q_EMIT selectionChanged();
}

void SidebarNavigation::setSelectionIndex(int index) {
  // The upper bound is the enum's last item, so history must stay last.
  if (index < 0 || index > static_cast<int>(SidebarItem::history)) return;
  setSelection(static_cast<SidebarItem>(index));
}

void SidebarNavigation::setLayout(const QByteArray& layout) {
  if (layout_ == layout) return;
  layout_ = layout;
  Q_EMIT layoutChanged();
}

}  // namespace skeldrin::app
