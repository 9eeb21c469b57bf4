#pragma once

// The UI kit's rules that QML reads: control sizes and their metrics, the inline message kinds,
// the grid's line positions; and the one call that readies an engine for the kit.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <vector>

#include "Skeldrin/ui/pagerows.h"
#include "Skeldrin/ui/theme.h"

class QJSEngine;
class QQmlEngine;

namespace skeldrin::app {

class Kit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  enum ControlSize { Mini, Small, Regular, Large, ExtraLarge };
  Q_ENUM(ControlSize)
  enum MessageKind { Error, Success, Warning };
  Q_ENUM(MessageKind)

  struct ButtonMetrics {
    int fontSize;
    qreal horizontalPadding;
    qreal verticalPadding;
    qreal radius;
    friend bool operator==(const ButtonMetrics&, const ButtonMetrics&) = default;
  };
  // The primary and secondary buttons' font size, padding and corner radius.
  static ButtonMetrics buttonMetrics(int controlSize);
  // The same for QML: fontSize, horizontalPadding, verticalPadding, radius.
  Q_INVOKABLE static QVariantMap button(int controlSize);

  Q_INVOKABLE static QString messageSymbol(int kind);
  // The colour of a kind (views draw it with Theme.color, so that it follows the theme).
  Q_INVOKABLE static skeldrin::app::palette::ThemeColor messageTone(int kind);

  // An empty table's state made in QML.
  Q_INVOKABLE static skeldrin::app::EmptyState emptyState(const QString& title,
                                                          const QString& symbol,
                                                          const QString& message) {
    return {title, symbol, message};
  }

  // Puts plain text on the clipboard; whether the clipboard took it.
  Q_INVOKABLE static bool copyText(const QString& text);

  // image://symbol/<name>?color=<colour>, for a symbol in a colour.
  Q_INVOKABLE static QString symbolSource(const QString& name, const QColor& color);

  explicit Kit(QObject* parent = nullptr) : QObject(parent) {}
};

// Where the grid background draws its lines, in points from the top left.
struct GridLines {
  qreal width = 1;        // one device pixel
  std::vector<qreal> xs;  // vertical lines
  std::vector<qreal> ys;  // horizontal lines
};
GridLines gridLines(qreal width, qreal height, qreal spacing, qreal scale);

// Makes sure of the app's fonts (once): a family fontconfig does not know is loaded from the
// system's font folders by file.
void loadFonts();
// Registers the kit's image providers with an engine.
void installUiKit(QQmlEngine& engine);

}  // namespace skeldrin::app
