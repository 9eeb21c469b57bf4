#pragma once

// Which fleet page the main window shows; the menu-bar window's attention row and the replay of
// the introduction set it too.

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace skeldrin::app {

enum class SidebarItem { overview, runners, runs, history };

class SidebarNavigation : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The app makes its one SidebarNavigation.")
  Q_PROPERTY(int selection READ selectionIndex WRITE setSelectionIndex NOTIFY selectionChanged)

 public:
  explicit SidebarNavigation(QObject* parent = nullptr) : QObject(parent) {}

  SidebarItem selection() const { return selection_; }
  void setSelection(SidebarItem item);
  int selectionIndex() const { return static_cast<int>(selection_); }
  // An index outside the four pages is ignored.
  void setSelectionIndex(int index);

 Q_SIGNALS:
  void selectionChanged();

 private:
  SidebarItem selection_ = SidebarItem::overview;
};

}  // namespace skeldrin::app
