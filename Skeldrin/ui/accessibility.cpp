/*
 * Wraps Qt Quick's accessibility interfaces for buttons and text inputs in ones that correct a few
 * answers. Once installed, the factory meets a query for such an item by asking Qt a second time,
 * stepping aside so that another factory answers, and wrapping what comes back. The wrappers
 * forward what they do not correct: both settle the role and the disabled state, and the text
 * field's also swaps in the displayed text while the field masks its content. They hold the item
 * through guarded pointers, since it can be destroyed before them.
 */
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
  // Takes inner without owning it: nothing here deletes it. It must not be null, as the forwarding
  // methods call it unchecked.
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
    // declared turns true only when the item has an accessibleRole that converts to a number. An
    // item without one, or one already destroyed, leaves it false and keeps Qt Quick's role, so
    // the 0 is never used as a role.
    const int role = item_ != nullptr ? item_->property("accessibleRole").toInt(&declared) : 0;
    return declared ? QAccessible::Role(role) : inner_->role();
  }
  QAccessible::State state() const override {
    QAccessible::State state = inner_->state();
    // isEnabled is the effective state, so a button inside a disabled parent counts as disabled
    // too. Focusable is cleared with it, because a disabled item takes no keyboard focus. An
    // enabled or destroyed item keeps the inner state as it is.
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

// Qt Quick's interface for a text field, saying what the field shows: Qt Quick's says the text
// it holds, so a password field gave its password out in clear to any accessibility client.
class ShownTextInterface : public EnabledStateInterface, public QAccessibleTextInterface {
 public:
  ShownTextInterface(QQuickItem* item, QAccessibleInterface* inner)
      : EnabledStateInterface(item, inner), field_(item) {}

  QString text(QAccessible::Text t) const override {
    // Only the value is replaced; the name, description and other texts still come from Qt Quick.
    if (t == QAccessible::Value && masked()) return shown();
    return EnabledStateInterface::text(t);
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast to the text base must come before the conversion to void*: with two base classes
    // that part has an address of its own, and the caller casts the pointer straight back to it.
    // Offering the interface only when the inner one has it is what lets the methods below use
    // innerText() without a null check.
    if (type == QAccessible::TextInterface && innerText() != nullptr)
      return static_cast<QAccessibleTextInterface*>(this);
    return EnabledStateInterface::interface_cast(type);
  }

  // What a reader gets of the text: the shown text's while the field masks it.
  QString text(int startOffset, int endOffset) const override {
    if (!masked()) return innerText()->text(startOffset, endOffset);
    // Offsets count in the shown text, the end excluded: with five mask characters, text(1, 3)
    // becomes mid(1, 2) and gives two of them.
    return shown().mid(startOffset, endOffset - startOffset);
  }
  int characterCount() const override {
    // Has to agree with text() on which string is meant, or a client would walk offsets past its
    // end. A field that echoes nothing shows an empty string, so it counts 0 whatever it holds.
    return masked() ? int(shown().size()) : innerText()->characterCount();
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                           int* endOffset) const override {
    if (!masked())
      return innerText()->textBeforeOffset(offset, boundaryType, startOffset, endOffset);
    // Qt's base version finds the boundaries through the virtual text() and characterCount()
    // above, so it works on the shown text. The inner interface would search the real one and
    // return pieces of it; the same holds for the two methods that follow.
    return QAccessibleTextInterface::textBeforeOffset(offset, boundaryType, startOffset, endOffset);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                          int* endOffset) const override {
    if (!masked())
      return innerText()->textAfterOffset(offset, boundaryType, startOffset, endOffset);
    return QAccessibleTextInterface::textAfterOffset(offset, boundaryType, startOffset, endOffset);
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                       int* endOffset) const override {
    if (!masked()) return innerText()->textAtOffset(offset, boundaryType, startOffset, endOffset);
    return QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset, endOffset);
  }

  // The rest tells places, not text: Qt Quick's.
  void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
    innerText()->selection(selectionIndex, startOffset, endOffset);
  }
  int selectionCount() const override { return innerText()->selectionCount(); }
  void addSelection(int startOffset, int endOffset) override {
    innerText()->addSelection(startOffset, endOffset);
  }
  void removeSelection(int selectionIndex) override {
    innerText()->removeSelection(selectionIndex);
  }
  void setSelection(int selectionIndex, int startOffset, int endOffset) override {
    innerText()->setSelection(selectionIndex, startOffset, endOffset);
  }
  int cursorPosition() const override { return innerText()->cursorPosition(); }
  void setCursorPosition(int position) override { innerText()->setCursorPosition(position); }
  QRect characterRect(int offset) const override { return innerText()->characterRect(offset); }
  int offsetAtPoint(const QPoint& point) const override {
    return innerText()->offsetAtPoint(point);
  }
  void scrollToSubstring(int startIndex, int endIndex) override {
    innerText()->scrollToSubstring(startIndex, endIndex);
  }
  QString attributes(int offset, int* startOffset, int* endOffset) const override {
    return innerText()->attributes(offset, startOffset, endOffset);
  }

 private:
  // TextInput.Normal is 0; every other mode shows something else than the text.
  bool masked() const { return field_ == nullptr || field_->property("echoMode").toInt() != 0; }
  QString shown() const {
    return field_ != nullptr ? field_->property("displayText").toString() : QString();
  }
  // Names the base class's interface_cast on purpose: the override in this class calls
  // innerText(), so a virtual call here would recurse without end. The const_cast is needed only
  // because interface_cast is not const.
  QAccessibleTextInterface* innerText() const {
    return static_cast<QAccessibleTextInterface*>(
        const_cast<ShownTextInterface*>(this)->EnabledStateInterface::interface_cast(
            QAccessible::TextInterface));
  }

  // The same item as the base's item_, which is private there.
  QPointer<QQuickItem> field_;
};

// Set while the factory below queries Qt, which calls that factory again for the same object.
// Without it the two would call each other forever.
bool askingQtQuickFactory = false;

QAccessibleInterface* enabledStateFactory(const QString&, QObject* object) {
  // Buttons and menu items (the controls a user is told are off) and text fields.
  auto* item = qobject_cast<QQuickItem*>(object);
  // Matched by class name, since these Qt Quick classes have no public header; inherits also
  // accepts types derived from them. Testing item first keeps a null object from being
  // dereferenced.
  const bool button = item != nullptr && object->inherits("QQuickAbstractButton");
  const bool field = item != nullptr && object->inherits("QQuickTextInput");
  // Null means "not mine": Qt goes on to its other factories.
  if (askingQtQuickFactory || (!button && !field)) return nullptr;
  // The factories after this one answer, Qt Quick's among them.
  askingQtQuickFactory = true;
  QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
  askingQtQuickFactory = false;
  // With no inner interface there is nothing to forward to, so the query is left unanswered rather
  // than given a wrapper around null.
  if (inner == nullptr) return nullptr;
  // The field's wrapper extends the button's, so a text field gets the disabled state and the
  // declared role as well.
  if (field) return new ShownTextInterface(item, inner);
  return new EnabledStateInterface(item, inner);
}

}  // namespace

void installAccessibleButtons() {
  // Qt asks the factory installed last first, so this has to run after Qt Quick has installed its
  // own; otherwise that one answers and the wrappers are never made.
  QAccessible::installFactory(enabledStateFactory);
}

}  // namespace skeldrin::app
