#pragma once

// What a screen reader hears of a window, against what the window draws. Every text drawn (a
// Text, a field's text or prompt) is said by its own accessible node or, where texts read as one
// element, by the nearest node around it, in its name, description or text; a text the view
// marks Accessible.ignored is said elsewhere in other words. Read in the
// accessible tree Qt serves (the tree the AT-SPI bridge serves too), every node, showing or not;
// the window's accessibility must be on before it loads, as when a screen reader runs.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTextDocumentFragment>

namespace skeldrin::app::testing_ui {

namespace detail {

// Each node's name, description, value and text, by its object.
inline void collectSaid(QAccessibleInterface* node, QHash<const QObject*, QString>& said,
                        QSet<QAccessibleInterface*>& seen) {
  if (node == nullptr || !node->isValid() || seen.contains(node)) return;
  seen.insert(node);
  QStringList texts{node->text(QAccessible::Name), node->text(QAccessible::Description),
                    node->text(QAccessible::Value)};
  if (QAccessibleTextInterface* text = node->textInterface())
    texts << text->text(0, text->characterCount());
  said.insert(node->object(), texts.join(u'\n').simplified());
  for (int i = 0; i < node->childCount(); ++i)
    collectSaid(node->child(i), said, seen);
}

// A control's label underlines the letter after "&" and draws "&&" as "&".
inline QString withoutMnemonic(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

inline QString drawnText(const QQuickItem* item) {
  if (item->inherits("QQuickMnemonicLabel"))
    return withoutMnemonic(item->property("text").toString());
  if (item->inherits("QQuickText")) {
    const QString text = item->property("text").toString();
    // Text.PlainText is 0: anything else may hold markup a reader would not say.
    return item->property("textFormat").toInt() == 0
               ? text
               : QTextDocumentFragment::fromHtml(text).toPlainText();
  }
  // A field draws its masked text, not the text it holds.
  if (item->inherits("QQuickTextInput")) return item->property("displayText").toString();
  if (item->inherits("QQuickTextEdit")) return item->property("text").toString();
  return {};
}

inline void collectDrawn(QQuickItem* item, QList<std::pair<QQuickItem*, QString>>& drawn) {
  if (!item->isVisible() || item->opacity() <= 0.0) return;
  const QString text = drawnText(item).simplified();
  if (!text.isEmpty() && item->width() > 0 && item->height() > 0) drawn.append({item, text});
  for (QQuickItem* child : item->childItems())
    collectDrawn(child, drawn);
}

// The item says Accessible.ignored: its text is said elsewhere, in other words (a step
// indicator's "02 / 04" as "Step 2 of 4", a field's label as the field's name).
inline bool ignoredOnPurpose(const QQuickItem* item) {
  for (const QObject* child : item->children())
    if (child->inherits("QQuickAccessibleAttached")) return child->property("ignored").toBool();
  return false;
}

}  // namespace detail

// The texts window draws that no accessible node says, each with the item that draws it.
inline QStringList unspokenTexts(QQuickWindow& window) {
  QHash<const QObject*, QString> said;
  QSet<QAccessibleInterface*> seen;
  detail::collectSaid(QAccessible::queryAccessibleInterface(&window), said, seen);
  QList<std::pair<QQuickItem*, QString>> drawn;
  detail::collectDrawn(window.contentItem(), drawn);
  QStringList unspoken;
  for (const auto& [item, text] : drawn) {
    const QQuickItem* speaker = item;
    bool ignored = false;
    while (speaker != nullptr && !said.contains(speaker)) {
      ignored = ignored || detail::ignoredOnPurpose(speaker);
      speaker = speaker->parentItem();
    }
    // Marked as said elsewhere (a field's label is the field's name), or said by its own node
    // in words of the view's choosing (a key hint spelled out).
    if (ignored || (speaker == item && !said.value(speaker).isEmpty())) continue;
    if (speaker != nullptr && said.value(speaker).contains(text, Qt::CaseInsensitive)) continue;
    unspoken << QStringLiteral("\"%1\" (%2, said by %3: \"%4\")")
                    .arg(text, QString::fromLatin1(item->metaObject()->className()),
                         speaker != nullptr
                             ? QString::fromLatin1(speaker->metaObject()->className())
                             : QStringLiteral("nothing"),
                         speaker != nullptr ? said.value(speaker) : QString());
  }
  return unspoken;
}

// Everything the tree says, node by node, in one text: two readings that differ mean the
// window still changes (a reply, rows from the store, a text laid out off the GUI thread).
inline QString saidNow(QQuickWindow& window) {
  QHash<const QObject*, QString> said;
  QSet<QAccessibleInterface*> seen;
  detail::collectSaid(QAccessible::queryAccessibleInterface(&window), said, seen);
  QStringList texts = said.values();
  texts.sort();
  return texts.join(u'\n');
}

namespace detail {

inline void collectRepeated(QAccessibleInterface* node, const QStringList& groups,
                            QStringList& repeated, QSet<QAccessibleInterface*>& seen) {
  if (node == nullptr || !node->isValid() || seen.contains(node)) return;
  seen.insert(node);
  const QString name = node->text(QAccessible::Name).simplified();
  QStringList inner = groups;
  if (!name.isEmpty()) {
    for (const QString& group : groups) {
      if (group.contains(name, Qt::CaseInsensitive)) {
        repeated << QStringLiteral("\"%1\" in \"%2\"").arg(name, group);
        break;
      }
    }
    // Elements a reader says whole, by their name.
    switch (node->role()) {
      case QAccessible::StaticText:
      case QAccessible::CheckBox:
      case QAccessible::Button:
      case QAccessible::Link:
        inner << name;
        break;
      default:
        break;
    }
  }
  for (int i = 0; i < node->childCount(); ++i)
    collectRepeated(node->child(i), inner, repeated, seen);
}

}  // namespace detail

// The nodes inside a static text or a control that say again what it says: an element read as
// one (a card, a cell, a picker's row, a button) says its texts, and they are not said once more
// on their own.
inline QStringList repeatedTexts(QQuickWindow& window) {
  QStringList repeated;
  QSet<QAccessibleInterface*> seen;
  detail::collectRepeated(QAccessible::queryAccessibleInterface(&window), {}, repeated, seen);
  return repeated;
}

}  // namespace skeldrin::app::testing_ui
