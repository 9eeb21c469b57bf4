#include "Skeldrin/tray/trayicon.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QtGlobal>
#include <algorithm>
#include <functional>
#include <map>
#include <utility>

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

// The sizes the searches below settle on, by what they depend on. The icon is painted again on
// every new count, and each size tried would load a font of its own.
struct CountSize {
  int pixels = -1;  // none when no size was tried
  qreal squeeze = 1;
};
template <class Key>
CountSize remembered(const Key& key, const std::function<CountSize()>& search) {
  thread_local std::map<Key, CountSize> sizes;
  auto it = sizes.find(key);
  if (it == sizes.end()) it = sizes.emplace(key, search()).first;
  return it->second;
}

QFont countFont(int side, qreal height) {
  loadFonts();
  QFont font(Theme::monoFamily());
  font.setStyleHint(QFont::Monospace);
  font.setWeight(QFont::DemiBold);
  font.setHintingPreference(QFont::PreferNoHinting);
  const CountSize size = remembered(std::pair(side, qRound(64 * height)), [&] {
    QFont trial = font;
    for (int pixels = qMax(6, qFloor(0.6 * side)); pixels > 6; --pixels) {
      trial.setPixelSize(pixels);
      const QFontMetricsF metrics(trial);
      if (metrics.horizontalAdvance(widestCount) <= side - 1 && metrics.capHeight() <= height - 2)
        break;
    }
    return CountSize{trial.pixelSize()};
  });
  if (size.pixels > 0) font.setPixelSize(size.pixels);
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

namespace {

// The artwork with the count under it, at the sizes with room for both.
void paintMarkAndCount(QPainter& p, bool problem, const QString& text, int side, const QColor& tint,
                       const TrayIconPainter::Artwork& artwork) {
  const int g = qRound(glyphShare * side);
  const qreal top = -glyphLift * g;
  const qreal countTop = top + g;
  const qreal countHeight = side - countTop;
  p.drawImage(QPointF((side - g) / 2.0, top), glyph(problem, g, tint, artwork));

  const QFont font = countFont(side, countHeight);
  const QFontMetricsF metrics(font);
  p.setFont(font);
  p.setPen(tint);
  const qreal x = (side - metrics.horizontalAdvance(text)) / 2;
  const qreal baseline = countTop + (countHeight + metrics.capHeight()) / 2;
  p.drawText(QPointF(x, baseline), text);
}

// The count alone, as large as the square holds: under 32 pixels the artwork leaves the count
// too small to read. The text face's open zero does not fill in to an eight as the monospaced
// face's dotted one does. A problem is a dot in the top-right corner, cut free of the digits.
void paintCountAlone(QPainter& p, bool problem, const QString& text, int side, const QColor& tint) {
  loadFonts();
  QFont font(Theme::textFamily());
  font.setWeight(QFont::Bold);
  font.setHintingPreference(QFont::PreferVerticalHinting);
  // As tall as the square allows; a count too wide for it is narrowed down to a point, and
  // only then made smaller.
  constexpr qreal narrowest = 0.72;
  const CountSize size = remembered(std::pair(side, text), [&] {
    QFont trial = font;
    qreal squeeze = 1;
    for (int pixels = side; pixels > 6; --pixels) {
      trial.setPixelSize(pixels);
      const QFontMetricsF metrics(trial);
      if (metrics.capHeight() > 0.66 * side) continue;
      squeeze = std::min<qreal>(1, (side - 1) / metrics.tightBoundingRect(text).width());
      if (squeeze >= narrowest) break;
    }
    return CountSize{trial.pixelSize(), squeeze};
  });
  if (size.pixels > 0) font.setPixelSize(size.pixels);
  const qreal squeeze = size.squeeze;
  const QFontMetricsF metrics(font);
  const QRectF ink = metrics.tightBoundingRect(text);
  p.save();
  p.setFont(font);
  p.setPen(tint);
  p.translate((side - squeeze * ink.width()) / 2, 0);
  p.scale(squeeze, 1);
  p.drawText(QPointF(-ink.left(), qRound((side + metrics.capHeight()) / 2)), text);
  p.restore();
  if (!problem) return;
  const qreal dot = std::max(4.0, 0.3 * side);
  BrandAssets::paintDot(p, QRectF(side - dot, 0, dot, dot), tint);
}

}  // namespace

QImage TrayIconPainter::paint(bool problem, std::optional<qint64> busy, int side,
                              const QColor& tint, const Artwork& artwork) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (side <= 0) return image;

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (side >= markWithCountFrom) {
    paintMarkAndCount(p, problem, countText(busy), side, tint, artwork);
  } else if (busy) {
    paintCountAlone(p, problem, countText(busy), side, tint);
  } else {
    // No count to show: the artwork fills the square.
    p.drawImage(QPointF(0, 0), glyph(problem, side, tint, artwork));
  }
  return image;
}

namespace {

// The ink over an outline in the opposite lightness, `radius` pixels around every inked pixel:
// the tint is only a guess at the panel's colour, and on a panel of the tint's own lightness
// the outline draws the icon's shape.
QImage outlined(const QImage& ink, const QColor& tint) {
  const int side = ink.width();
  const int radius = std::max(1, side / 32);
  const QColor halo = tint.lightness() > 128 ? QColor(0x1f, 0x1f, 0x1f) : QColor(0xf2, 0xf2, 0xf2);
  const QImage source = ink.convertToFormat(QImage::Format_ARGB32);
  QImage out(ink.size(), QImage::Format_ARGB32);
  for (int y = 0; y < side; ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < ink.width(); ++x) {
      int alpha = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        const int sy = y + dy;
        if (sy < 0 || sy >= source.height()) continue;
        const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(sy));
        for (int dx = -radius; dx <= radius; ++dx) {
          const int sx = x + dx;
          // A round pen: the corners of the square stay out.
          if (sx < 0 || sx >= source.width() || dx * dx + dy * dy > radius * radius + radius)
            continue;
          alpha = std::max(alpha, qAlpha(from[sx]));
        }
      }
      line[x] = qRgba(halo.red(), halo.green(), halo.blue(), alpha);
    }
  }
  out = out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.drawImage(0, 0, ink);
  return out;
}

}  // namespace

QIcon TrayIconPainter::icon(bool problem, std::optional<qint64> busy, const QColor& tint,
                            const Artwork& artwork) {
  QIcon icon;
  for (int side : sizes)
    icon.addPixmap(QPixmap::fromImage(outlined(paint(problem, busy, side, tint, artwork), tint)));
  return icon;
}

QColor TrayIconPainter::panelTint(const QPalette& palette, std::optional<bool> prefersDark) {
  const QColor light(0xf2, 0xf2, 0xf2);
  const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
  for (const char* dark : {"GNOME", "Unity", "Pantheon"}) {
    if (desktop.contains(QLatin1String(dark), Qt::CaseInsensitive)) return light;
  }
  // The portal's scheme is the panel's too where it answers; a toolkit's palette may not follow
  // it (a Qt app outside its desktop keeps a light palette under a dark scheme).
  if (prefersDark) return *prefersDark ? light : QColor(0x1f, 0x1f, 0x1f);
  return palette.color(QPalette::Active, QPalette::WindowText);
}

}  // namespace skeldrin::app
