#include "Skeldrin/ui/theme.h"

#include <QFontDatabase>
#include <QQmlEngine>

namespace skeldrin::app {

namespace {

QColor rgb(quint32 value) {
  return QColor::fromRgb((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
}

bool familyInstalled(const QString& family) {
  return QFontDatabase::families().contains(family);
}

}  // namespace

ThemeColor themeColor(Tone tone) {
  switch (tone) {
    case Tone::idle:
      return ThemeColor::idle;
    case Tone::busy:
      return ThemeColor::busy;
    case Tone::warning:
      return ThemeColor::warning;
    case Tone::error:
      return ThemeColor::error;
    case Tone::transition:
      return ThemeColor::transition;
    case Tone::faint:
      break;
  }
  return ThemeColor::faint;
}

QString themeColorName(Tone tone) {
  return rawValue(tone);
}

Theme::Pair Theme::pair(ThemeColor color) {
  switch (color) {
    case ThemeColor::background:
    case ThemeColor::onForeground:  // the same colour, named for what is drawn on foreground
      return {0xFFFFFF, 0x09090B, "skeldrin.background"};
    case ThemeColor::surface:
      return {0xFFFFFF, 0x111113, "skeldrin.surface"};
    case ThemeColor::subtleFill:
      return {0xF4F4F5, 0x1C1C1F, "skeldrin.subtleFill"};
    case ThemeColor::cardFill:
      return {0xFAFAFA, 0x121214, "skeldrin.cardFill"};
    case ThemeColor::rowAlt:
      return {0xF6F6F7, 0x131315, "skeldrin.rowAlt"};
    case ThemeColor::border:
      return {0xE4E4E7, 0x27272A, "skeldrin.border"};
    case ThemeColor::foreground:
      return {0x09090B, 0xFAFAFA, "skeldrin.foreground"};
    case ThemeColor::muted:
      return {0x71717A, 0xA1A1AA, "skeldrin.muted"};
    case ThemeColor::faint:
      return {0xA1A1AA, 0x52525B, "skeldrin.faint"};
    case ThemeColor::idle:
      return {0x15803D, 0x4ADE80, "skeldrin.idle"};
    case ThemeColor::busy:
      return {0x18181B, 0xF4F4F5, "skeldrin.busy"};
    case ThemeColor::warning:
      return {0xB45309, 0xFBBF24, "skeldrin.warning"};
    case ThemeColor::error:
      return {0xB91C1C, 0xF87171, "skeldrin.error"};
    case ThemeColor::transition:
      return {0x6D28D9, 0xA78BFA, "skeldrin.transition"};
    case ThemeColor::gridLine:
      break;
  }
  return {0, 0, "skeldrin.gridLine"};
}

QColor Theme::resolve(ThemeColor color, bool dark) {
  if (color == ThemeColor::gridLine) {
    return dark ? QColor::fromRgbF(1, 1, 1, 0.045f) : QColor::fromRgbF(0, 0, 0, 0.03f);
  }
  const Pair p = pair(color);
  return rgb(dark ? p.dark : p.light);
}

Theme* Theme::instance() {
  static Theme* theme = new Theme;  // lives as long as the process
  return theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  Theme* theme = instance();
  QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
  return theme;
}

void Theme::setDark(bool dark) {
  if (dark_ == dark) return;
  dark_ = dark;
  Q_EMIT darkChanged();
}

QString Theme::textFamily() {
  static const QString family =
      familyInstalled(QStringLiteral("Inter"))
          ? QStringLiteral("Inter")
          : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  return family;
}

QString Theme::monoFamily() {
  static const QString family = familyInstalled(QStringLiteral("JetBrains Mono"))
                                    ? QStringLiteral("JetBrains Mono")
                                    : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  return family;
}

QFont Theme::font(qreal size, int weight, bool mono) {
  QFont f(mono ? monoFamily() : textFamily());
  f.setPixelSize(qRound(size));
  f.setWeight(static_cast<QFont::Weight>(weight));
  if (mono) f.setStyleHint(QFont::Monospace);
  return f;
}

QColor Theme::alpha(const QColor& color, qreal opacity) {
  QColor c = color;
  c.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return c;
}

}  // namespace skeldrin::app
