#include "Skeldrin/ui/accessibility.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPointer>
#include <QQuickItem>

namespace skeldrin::app {

namespace {

// Qt Quick's interface for an item, with a disabled item's state said as disabled.
class EnabledStateInterface : public QAccessibleInterface {
 public:
  EnabledStateInterface(QQuickItem* item, QAccessibleInterface* inner)
      : item_(item), inner_(inner) {}

  bool isValid() const override { return item_ != nullptr && inner_->isValid(); }
  QObject* object() const override { return inner_->object(); }
  QWindow* window() const override { return inner_->window(); }
  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
      QAccessible::Relation match) const override {
    return inner_->relations(match);
  }
  QAccessibleInterface* focusChild() const override { return inner_->focusChild(); }
  QAccessibleInterface* childAt(int x, int y) const override { return inner_->childAt(x, y); }
  QAccessibleInterface* parent() const override { return inner_->parent(); }
  QAccessibleInterface* child(int index) const override { return inner_->child(index); }
  int childCount() const override { return inner_->childCount(); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return inner_->indexOfChild(child);
  }
  QString text(QAccessible::Text t) const override { return inner_->text(t); }
  void setText(QAccessible::Text t, const QString& text) override { inner_->setText(t, text); }
  QRect rect() const override { return inner_->rect(); }
  QAccessible::Role role() const override {
    // Qt Quick never changes this property of the button's own (its Accessible.role it does).
    bool declared = false;
    const int role = item_ != nullptr ? item_->property("accessibleRole").toInt(&declared) : 0;
    return declared ? QAccessible::Role(role) : inner_->role();
  }
  QAccessible::State state() const override {
    QAccessible::State state = inner_->state();
    if (item_ != nullptr && !item_->isEnabled()) {
      state.disabled = true;
      state.focusable = false;
    }
    return state;
  }
  QColor foregroundColor() const override { return inner_->foregroundColor(); }
  QColor backgroundColor() const override { return inner_->backgroundColor(); }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return inner_->interface_cast(type);
  }

 private:
  QPointer<QQuickItem> item_;
  // Qt Quick's, kept by the accessibility cache until the application ends.
  QAccessibleInterface* inner_;
};

bool askingQtQuickFactory = false;

QAccessibleInterface* enabledStateFactory(const QString&, QObject* object) {
  // Buttons and menu items: the controls a user is told are off.
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr || askingQtQuickFactory || !object->inherits("QQuickAbstractButton"))
    return nullptr;
  // The factories after this one answer, Qt Quick's among them.
  askingQtQuickFactory = true;
  QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
  askingQtQuickFactory = false;
  if (inner == nullptr) return nullptr;
  return new EnabledStateInterface(item, inner);
}

}  // namespace

void installAccessibleButtons() {
  QAccessible::installFactory(enabledStateFactory);
}

}  // namespace skeldrin::app
