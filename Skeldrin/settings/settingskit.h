#pragma once

// What the settings pages share beside their QML: the layout's lengths and the notice rows'
// kinds with their symbols and tones.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringView>

#include "Skeldrin/ui/theme.h"

namespace skeldrin::app {

class SettingsKit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  // Lengths in points.
  Q_PROPERTY(qreal pageMargin MEMBER pageMargin CONSTANT)
  Q_PROPERTY(qreal sectionSpacing MEMBER sectionSpacing CONSTANT)
  Q_PROPERTY(qreal rowHeight MEMBER rowHeight CONSTANT)
  Q_PROPERTY(qreal rowHorizontal MEMBER rowHorizontal CONSTANT)
  Q_PROPERTY(qreal rowVertical MEMBER rowVertical CONSTANT)
  Q_PROPERTY(qreal radius MEMBER radius CONSTANT)

 public:
  static constexpr qreal pageMargin = 20;      // around a page
  static constexpr qreal sectionSpacing = 20;  // between a page's sections
  static constexpr qreal rowHeight = 44;       // a cell's least height, padding included
  static constexpr qreal rowHorizontal = 12;   // a cell's side padding; its divider's inset
  static constexpr qreal rowVertical = 6;      // a cell's top and bottom padding
  static constexpr qreal radius = 8;           // a section card's corners

  enum NoticeKind { Error, Warning, Success, Info, Locked, Waiting };
  Q_ENUM(NoticeKind)

  struct NoticeLook {
    NoticeKind kind;
    QStringView symbol;
    ThemeColor tone;
  };
  static const NoticeLook& noticeLook(NoticeKind kind);

  // A notice kind's symbol, and its colour (views draw it with Theme.color, so it follows the
  // theme).
  Q_INVOKABLE static QString noticeSymbol(int kind);
  Q_INVOKABLE static skeldrin::app::palette::ThemeColor noticeTone(int kind);

  explicit SettingsKit(QObject* parent = nullptr) : QObject(parent) {}
};

}  // namespace skeldrin::app
