#pragma once

// Which fleet page the main window shows; the menu-bar window's attention row and the replay of
// the introduction set it too. With it, the sidebar's width as the user left it: both outlive
// the main window, which is made anew each time it opens.

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QObject>

namespace skeldrin::app {

enum class SidebarItem { overview, runners, runs, history };

class SidebarNavigation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one SidebarNavigation.")
  Q_PROPERTY(int selection READ selectionIndex WRITE setSelectionIndex NOTIFY selectionChanged)
  // The fleet's split as the user last dragged it (its saveState()); empty before that.
  Q_PROPERTY(QByteArray layout READ layout WRITE setLayout NOTIFY layoutChanged)

 public:
  explicit SidebarNavigation(QObject* parent = nullptr) : QObject(parent) {}

  SidebarItem selection() const { return selection_; }
  void setSelection(SidebarItem item);
  int selectionIndex() const { return static_cast<int>(selection_); }
  // An index outside the four pages is ignored.
  void setSelectionIndex(int index);
  QByteArray layout() const { return layout_; }
  void setLayout(const QByteArray& layout);

 Q_SIGNALS:
  void selectionChanged();
  void layoutChanged();

 private:
  SidebarItem selection_ = SidebarItem::overview;
  QByteArray layout_;
};

}  // namespace skeldrin::app
