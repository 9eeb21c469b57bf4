#pragma once

// A faint square grid of one-device-pixel lines over a fill, behind the onboarding, settings
// and changelog windows. Pure decoration: it takes no input and has no accessible role.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace skeldrin::app {

class GridBackground : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor fill READ fill WRITE setFill NOTIFY fillChanged)
  Q_PROPERTY(QColor lineColor READ lineColor WRITE setLineColor NOTIFY lineColorChanged)
  Q_PROPERTY(qreal spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)

 public:
  explicit GridBackground(QQuickItem* parent = nullptr);

  QColor fill() const { return fill_; }
  void setFill(const QColor& fill);
  QColor lineColor() const { return lineColor_; }
  void setLineColor(const QColor& color);
  qreal spacing() const { return spacing_; }
  void setSpacing(qreal spacing);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void fillChanged();
  void lineColorChanged();
  void spacingChanged();

 private:
  void followTheme();

  QColor fill_;
  QColor lineColor_;
  qreal spacing_;
  // Until set, the colours are the theme's and follow it.
  bool fillSet_ = false;
  bool lineColorSet_ = false;
};

}  // namespace skeldrin::app
