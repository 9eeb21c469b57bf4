#pragma once

// The product's logo and its small tray icon, with the dotted variant that signals that the
// fleet needs attention. The artwork is one colour on transparent: what is drawn is tinted.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QQuickImageProvider>
#include <QString>
#include <optional>

namespace skeldrin::app {

struct BrandAssets {
  BrandAssets() = delete;

  static inline const QString logoResource = QStringLiteral(":/Skeldrin/ui/assets/LogoMark.svg");
  static inline const QString iconResource = QStringLiteral(":/Skeldrin/ui/assets/MenuBarIcon.svg");
  static inline const QString iconFallback = QStringLiteral(":/Skeldrin/ui/assets/MenuBarIcon.png");
  // The app's own icon, as the launcher entry names it.
  static inline const QString appIconResource =
      QStringLiteral(":/Skeldrin/bundle/com.skeldrin.app.svg");

  // The square sizes the app's icon carries, so a window manager or taskbar picks its own.
  static constexpr int appIconSizes[] = {16, 22, 24, 32, 48, 64, 128};
  // The windows' icon from the app's artwork; a null icon when it cannot be read.
  static QIcon appIcon(const QString& vector = appIconResource);

  // The logo at a size in device pixels, in a colour; nothing when the artwork cannot be read.
  static std::optional<QImage> logoMark(const QSize& pixels, const QColor& color);
  // The tray icon: 18 x 18 points at a device-pixel ratio from the vector artwork, else the
  // bitmap fallback at its own size; nothing when neither can be read.
  static std::optional<QImage> menuBarIcon(qreal scale = 1, const QString& vector = iconResource,
                                           const QString& bitmap = iconFallback);
  static std::optional<QImage> menuBarIconDotted(qreal scale = 1);

  // The icon with a dot in its bottom-right corner, 0.42 of its width across, cut free of the
  // glyph by a clear ring 1.5 points wide.
  static QImage dotted(const QImage& icon);
  // A dot in a colour, cut free of what is under it by that clear ring.
  static void paintDot(QPainter& painter, const QRectF& dot, const QColor& color);
  // Every opaque pixel in one colour.
  static QImage tinted(QImage image, const QColor& color);
};

// image://brand/logo?color=<colour> and image://brand/menubar[-dotted]?color=<colour>.
class BrandImageProvider : public QQuickImageProvider {
 public:
  BrandImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace skeldrin::app
