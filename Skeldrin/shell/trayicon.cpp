#include "Skeldrin/shell/trayicon.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QtGlobal>

#include "Skeldrin/ui/brand.h"
#include "Skeldrin/ui/kit.h"
#include "Skeldrin/ui/symbols.h"
#include "Skeldrin/ui/theme.h"

namespace skeldrin::app {

namespace {

constexpr qreal artworkPoints = 18;
// The artwork's square against the icon's side, and how far it is raised: its own margin above
// the first line is more than the icon needs.
constexpr qreal glyphShare = 0.6;
constexpr qreal glyphLift = 0.1;
// The widest count drawn; every count uses the font that fits it.
const QString widestCount = QStringLiteral("99+");

QFont countFont(int side, qreal height) {
  loadFonts();
  QFont font(Theme::monoFamily());
  font.setStyleHint(QFont::Monospace);
  font.setWeight(QFont::DemiBold);
  font.setHintingPreference(QFont::PreferNoHinting);
  for (int pixels = qMax(6, qFloor(0.6 * side)); pixels > 6; --pixels) {
    font.setPixelSize(pixels);
    const QFontMetricsF metrics(font);
    if (metrics.horizontalAdvance(widestCount) <= side - 1 && metrics.capHeight() <= height - 2)
      break;
  }
  return font;
}

QImage glyph(bool problem, int pixels, const QColor& tint,
             const TrayIconPainter::Artwork& artwork) {
  // Drawn at four times the size and brought down, so the dot and its ring keep their shape at
  // the smallest tray sizes.
  const int large = 4 * pixels;
  const qreal scale = large / artworkPoints;
  std::optional<QImage> image = artwork ? artwork(scale) : std::nullopt;
  if (!image || image->isNull()) {
    return Symbols::render(problem ? QStringLiteral("server.rack.badge.exclamationmark")
                                   : QStringLiteral("server.rack"),
                           QSize(pixels, pixels), tint);
  }
  // A bitmap of its own size too, so the dot scales with it.
  if (image->width() != large || image->height() != large)
    *image = image->scaled(large, large, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  image->setDevicePixelRatio(scale);
  if (problem) *image = BrandAssets::dotted(*image);
  image->setDevicePixelRatio(1);
  *image = image->scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return BrandAssets::tinted(std::move(*image), tint);
}

}  // namespace

std::optional<QImage> TrayIconPainter::brandArtwork(qreal scale) {
  return BrandAssets::menuBarIcon(scale);
}

QString TrayIconPainter::countText(std::optional<qint64> busy) {
  if (!busy) return QStringLiteral("\u2013");
  if (*busy > 99) return widestCount;
  return QString::number(qMax<qint64>(0, *busy));
}

QImage TrayIconPainter::paint(bool problem, std::optional<qint64> busy, int side,
                              const QColor& tint, const Artwork& artwork) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (side <= 0) return image;

  const int g = qRound(glyphShare * side);
  const qreal top = -glyphLift * g;
  const qreal countTop = top + g;
  const qreal countHeight = side - countTop;

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QPointF((side - g) / 2.0, top), glyph(problem, g, tint, artwork));

  const QFont font = countFont(side, countHeight);
  const QFontMetricsF metrics(font);
  const QString text = countText(busy);
  p.setFont(font);
  p.setPen(tint);
  const qreal x = (side - metrics.horizontalAdvance(text)) / 2;
  const qreal baseline = countTop + (countHeight + metrics.capHeight()) / 2;
  p.drawText(QPointF(x, baseline), text);
  return image;
}

QIcon TrayIconPainter::icon(bool problem, std::optional<qint64> busy, const QColor& tint,
                            const Artwork& artwork) {
  QIcon icon;
  for (int side : sizes)
    icon.addPixmap(QPixmap::fromImage(paint(problem, busy, side, tint, artwork)));
  return icon;
}

QColor TrayIconPainter::panelTint(const QPalette& palette) {
  const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
  for (const char* dark : {"GNOME", "Unity", "Pantheon"}) {
    if (desktop.contains(QLatin1String(dark), Qt::CaseInsensitive)) return QColor(0xf2, 0xf2, 0xf2);
  }
  return palette.color(QPalette::Active, QPalette::WindowText);
}

}  // namespace skeldrin::app
