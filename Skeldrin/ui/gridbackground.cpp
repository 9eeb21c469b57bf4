#include "Skeldrin/ui/gridbackground.h"

#include <QPainter>
#include <QQuickWindow>

#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/theme.h"

namespace skeldrin::app {

GridBackground::GridBackground(QQuickItem* parent)
    : QQuickPaintedItem(parent),
      fill_(Theme::instance()->background()),
      lineColor_(Theme::instance()->gridLine()),
      spacing_(Theme::gridSpacing) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAcceptHoverEvents(false);
  setAntialiasing(false);
  connect(Theme::instance(), &Theme::darkChanged, this, &GridBackground::followTheme);
}

void GridBackground::followTheme() {
  if (!fillSet_) fill_ = Theme::instance()->background();
  if (!lineColorSet_) lineColor_ = Theme::instance()->gridLine();
  update();
}

void GridBackground::setFill(const QColor& fill) {
  fillSet_ = true;
  if (fill_ == fill) return;
  fill_ = fill;
  update();
  Q_EMIT fillChanged();
}

void GridBackground::setLineColor(const QColor& color) {
  lineColorSet_ = true;
  if (lineColor_ == color) return;
  lineColor_ = color;
  update();
  Q_EMIT lineColorChanged();
}

void GridBackground::setSpacing(qreal spacing) {
  if (spacing_ == spacing) return;
  spacing_ = spacing;
  update();
  Q_EMIT spacingChanged();
}

void GridBackground::paint(QPainter* painter) {
  painter->fillRect(QRectF(0, 0, width(), height()), fill_);
  const qreal scale = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1;
  const GridLines lines = gridLines(width(), height(), spacing_, scale);
  // Each line is a rectangle one device pixel wide: filled, not stroked, so a window-sized grid
  // paints in a fraction of the time a stroked path takes. A crossing takes the colour twice, as
  // it did under the stroke.
  const qreal half = lines.width / 2;
  for (qreal x : lines.xs)
    painter->fillRect(QRectF(x - half, 0, lines.width, height()), lineColor_);
  for (qreal y : lines.ys)
    painter->fillRect(QRectF(0, y - half, width(), lines.width), lineColor_);
}

}  // namespace skeldrin::app
