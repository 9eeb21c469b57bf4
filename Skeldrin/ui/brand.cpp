/*
 * Draws the logo, the application icon and the tray icon from their artwork, and serves the logo
 * and tray icon to QML in a requested colour. BrandAssets renders the vector files to transparent
 * images, adds the attention dot and tints; BrandImageProvider reads name and colour from the
 * image id and picks among those steps. A failed rendering travels as an empty optional up to the
 * provider, which turns it into a null image.
 */
#include "Skeldrin/ui/brand.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace skeldrin::app {

namespace {

constexpr qreal iconPoints = 18;

// Stretches the artwork over the whole image. An empty size is refused along with an unreadable
// file, since there would be nothing to paint on.
std::optional<QImage> renderSvg(const QString& path, const QSize& pixels) {
  QSvgRenderer renderer;
  if (!renderer.load(path) || pixels.isEmpty()) return std::nullopt;
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p);
  return image;
}

// The colour may come without its '#', which would start a fragment in a URL: "red" is valid as it
// stands, "ff8800" becomes valid as "#ff8800". A missing or unreadable colour gives black.
QColor colorOf(const QString& id) {
  const qsizetype mark = id.indexOf(QLatin1Char('?'));
  if (mark < 0) return QColor(Qt::black);
  const QString value =
      QUrlQuery(id.mid(mark + 1)).queryItemValue(QStringLiteral("color"), QUrl::FullyDecoded);
  QColor color(value);
  if (!color.isValid()) color = QColor(QLatin1Char('#') + value);
  return color.isValid() ? color : QColor(Qt::black);
}

}  // namespace

std::optional<QImage> BrandAssets::logoMark(const QSize& pixels, const QColor& color) {
  auto image = renderSvg(logoResource, pixels);
  if (!image) return std::nullopt;
  return tinted(std::move(*image), color);
}

QIcon BrandAssets::appIcon(const QString& vector) {
  QIcon icon;
  for (int side : appIconSizes) {
    if (auto image = renderSvg(vector, QSize(side, side)))
      icon.addPixmap(QPixmap::fromImage(std::move(*image)));
  }
  return icon;
}

std::optional<QImage> BrandAssets::menuBarIcon(qreal scale, const QString& vector,
                                               const QString& bitmap) {
  // At a scale of 1.5 the side is 27 pixels; the ratio set below makes it measure 18 points again.
  const int side = qRound(iconPoints * scale);
  if (auto image = renderSvg(vector, QSize(side, side))) {
    image->setDevicePixelRatio(scale);
    return image;
  }
  QImage fallback(bitmap);
  if (fallback.isNull()) return std::nullopt;
  return fallback.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

std::optional<QImage> BrandAssets::menuBarIconDotted(qreal scale) {
  auto icon = menuBarIcon(scale);
  if (!icon) return std::nullopt;
  return dotted(*icon);
}

QImage BrandAssets::dotted(const QImage& icon) {
  QImage image = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const qreal ratio = image.devicePixelRatio();
  // In points, as the painter works on an image with a device-pixel ratio.
  const qreal w = image.width() / ratio;
  const qreal h = image.height() / ratio;
  // For an icon of 36 pixels at ratio 2, w is 18, the dot 7.56 points across and its left edge at
  // 10.44.
  const qreal d = 0.42 * w;
  const QRectF dot(w - d, h - d, d, d);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  paintDot(p, dot, Qt::black);
  return image;
}

// Erases the wider circle first and paints the dot into the hole; the other way round the dot
// would be wiped out. Saving and restoring leaves the caller's pen, brush and mode as they were.
void BrandAssets::paintDot(QPainter& painter, const QRectF& dot, const QColor& color) {
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setBrush(Qt::black);
  painter.drawEllipse(dot.adjusted(-1.5, -1.5, 1.5, 1.5));
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setBrush(color);
  painter.drawEllipse(dot);
  painter.restore();
}

QImage BrandAssets::tinted(QImage image, const QColor& color) {
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  // SourceIn takes the fill's colour but keeps the image's alpha, so the shape and its soft edges
  // survive.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(image.rect(), color);
  return image;
}

QImage BrandImageProvider::requestImage(const QString& id, QSize* size,
                                        const QSize& requestedSize) {
  const QString name = id.section(QLatin1Char('?'), 0, 0);
  const QColor color = colorOf(id);
  QSize want = requestedSize;
  // A missing side is taken from the other one; with neither given the image is 24 x 24.
  if (want.width() <= 0) want.setWidth(want.height() > 0 ? want.height() : 24);
  if (want.height() <= 0) want.setHeight(want.width());
  std::optional<QImage> image;
  if (name == QLatin1String("logo")) {
    image = BrandAssets::logoMark(want, color);
  } else if (name == QLatin1String("menubar") || name == QLatin1String("menubar-dotted")) {
    // The width alone counts for the tray icon: 24 pixels give a scale of 1.33, which
    // menuBarIcon() turns back into 24 pixels.
    const qreal scale = want.width() / iconPoints;
    image = name == QLatin1String("menubar") ? BrandAssets::menuBarIcon(scale)
                                             : BrandAssets::menuBarIconDotted(scale);
    if (image) {
      // Reset after the dot is drawn, because dotted() needs the ratio to work in points; from
      // here on the image is handled in plain pixels.
      image->setDevicePixelRatio(1);
      image = BrandAssets::tinted(std::move(*image), color);
    }
  }
  // Reached for an unknown name as well as for artwork that could not be read.
  if (!image) {
    if (size != nullptr) *size = QSize();
    return {};
  }
  if (size != nullptr) *size = image->size();
  return *image;
}

}  // namespace skeldrin::app
