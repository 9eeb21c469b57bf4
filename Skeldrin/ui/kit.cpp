/*
 * Supplies the kit's button metrics, message symbols and tones, clipboard copying, symbol image
 * addresses and grid line positions, and prepares a QML engine for them. Kit's functions are
 * static and keep no state of their own. installUiKit loads the fonts, then adds the import path
 * and the image providers; the addresses symbolSource builds are answered by the provider
 * registered there as "symbol".
 */
#include "Skeldrin/ui/kit.h"

#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QUrl>
#include <cmath>

#include "Skeldrin/ui/avatar.h"
#include "Skeldrin/ui/brand.h"
#include "Skeldrin/ui/symbols.h"

namespace skeldrin::app {

// Takes a plain int, so a number that is no ControlSize, such as 42, gets the regular metrics.
Kit::ButtonMetrics Kit::buttonMetrics(int controlSize) {
  switch (controlSize) {
    case Mini:
    case Small:
      return {11, 10, 4, 5};
    case Large:
    case ExtraLarge:
      return {14, 20, 10, 7};
    default:
      return {12, 14, 7, 6};
  }
}

QVariantMap Kit::button(int controlSize) {
  const ButtonMetrics m = buttonMetrics(controlSize);
  return {{QStringLiteral("fontSize"), m.fontSize},
          {QStringLiteral("horizontalPadding"), m.horizontalPadding},
          {QStringLiteral("verticalPadding"), m.verticalPadding},
          {QStringLiteral("radius"), m.radius}};
}

// A kind other than Success or Warning counts as an error; messageTone falls back the same way, so
// symbol and colour agree.
QString Kit::messageSymbol(int kind) {
  switch (kind) {
    case Success:
      return QStringLiteral("checkmark.circle.fill");
    case Warning:
      return QStringLiteral("exclamationmark.triangle.fill");
    default:
      return QStringLiteral("xmark.octagon.fill");
  }
}

ThemeColor Kit::messageTone(int kind) {
  switch (kind) {
    case Success:
      return ThemeColor::Idle;
    case Warning:
      return ThemeColor::Warning;
    default:
      return ThemeColor::Error;
  }
}

bool Kit::copyText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  clipboard->clear();
  clipboard->setText(text);
  // setText returns nothing, so reading the text back is how success is told.
  return clipboard->text() == text;
}

// Encoding the name keeps a "?" in it from starting the query, and mid(1) drops the "#", which
// would start a URL fragment: opaque #15803d is written ff15803d.
QString Kit::symbolSource(const QString& name, const QColor& color) {
  return QStringLiteral("image://symbol/") + QString::fromUtf8(QUrl::toPercentEncoding(name)) +
         QStringLiteral("?color=") + color.name(QColor::HexArgb).mid(1);
}

GridLines gridLines(qreal width, qreal height, qreal spacing, qreal scale) {
  GridLines lines;
  const qreal s = std::max<qreal>(1, scale);
  lines.width = 1 / s;
  if (!(spacing > 0)) return lines;  // no spacing: no grid rather than endless lines
  // Half a line's width moves the centre to the middle of a device pixel: at scale 2, 40 becomes
  // 40.25.
  const qreal half = lines.width / 2;
  // std::round takes halves away from zero.
  const auto snap = [&](qreal v) { return std::round(v * s) / s + half; };
  // The edge itself counts: width 80 with spacing 40 gives lines at 0, 40 and 80.
  for (int n = 0; n * spacing <= width; ++n)
    lines.xs.push_back(snap(n * spacing));
  for (int n = 0; n * spacing <= height; ++n)
    lines.ys.push_back(snap(n * spacing));
  return lines;
}

void loadFonts() {
  // The initialiser of a static local runs once, so later calls skip the font lookup.
  static const bool loaded = [] {
    // Debian's font packages are in fontconfig's reach already; reading every weight's file
    // again costs the start tens of milliseconds, so only a family it lacks is added by file.
    const QStringList known = QFontDatabase::families();
    struct Source {
      const char* family;
      const char* folder;
      const char* files;
    };
    for (const Source& source :
         {Source{"Inter", "/usr/share/fonts/opentype/inter", "Inter-*.otf"},
          Source{"JetBrains Mono", "/usr/share/fonts/truetype/jetbrains-mono",
                 "JetBrainsMono-*.ttf"}}) {
      if (known.contains(QLatin1String(source.family))) continue;
      const QDir dir(QString::fromLatin1(source.folder));
      for (const QString& file : dir.entryList({QString::fromLatin1(source.files)}, QDir::Files))
        QFontDatabase::addApplicationFont(dir.filePath(file));
    }
    return true;
  }();
  (void)loaded;
}

void installUiKit(QQmlEngine& engine) {
  loadFonts();
  // The module Skeldrin is compiled in at qrc:/Skeldrin.
  engine.addImportPath(QStringLiteral("qrc:/"));
  // The engine takes ownership of the providers.
  engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  engine.addImageProvider(QStringLiteral("brand"), new BrandImageProvider);
  engine.addImageProvider(QStringLiteral("avatar"), new AvatarImageProvider);
}

}  // namespace skeldrin::app
