#pragma once

// The tray icon: the brand's small artwork, dotted while the fleet has a problem, with the busy
// count painted beneath it, in one colour for the panel and outlined in the opposite lightness,
// so that it shows on a dark panel and a light one alike.

#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QString>
#include <array>
#include <functional>
#include <optional>

namespace skeldrin::app {

struct TrayIconPainter {
  TrayIconPainter() = delete;

  // The plain artwork at a scale of its 18-point size; nothing when it cannot be read.
  using Artwork = std::function<std::optional<QImage>(qreal scale)>;
  static std::optional<QImage> brandArtwork(qreal scale);

  // The square sizes in pixels the icon carries, so a tray picks the one it draws at.
  static constexpr std::array sizes{16, 22, 24, 32, 48, 64};
  // From this side the artwork and the count share the square; below it a count stands alone.
  static constexpr int markWithCountFrom = 32;

  // "–" without a status; the count up to 99, then "99+".
  static QString countText(std::optional<qint64> busy);

  // One square image `side` pixels across. Without the artwork the desktop's server symbols stand
  // in, chosen by the same rule. Below markWithCountFrom a known count takes the whole square.
  static QImage paint(bool problem, std::optional<qint64> busy, int side, const QColor& tint,
                      const Artwork& artwork = brandArtwork);
  // Every size of paint's ink, each with its outline.
  static QIcon icon(bool problem, std::optional<qint64> busy, const QColor& tint,
                    const Artwork& artwork = brandArtwork);

  // The colour for the desktop's panel: light on the desktops whose top bar is always dark,
  // else after the portal's colour scheme where it answers, else the palette's text colour.
  static QColor panelTint(const QPalette& palette = QGuiApplication::palette(),
                          std::optional<bool> prefersDark = std::nullopt);
};

}  // namespace skeldrin::app
