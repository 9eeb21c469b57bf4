/*
 * Turns a named colour and the light or dark choice into a QColor, and picks the font families. A
 * tone becomes a ThemeColor through themeColor, pair gives that colour's two hex values, and
 * resolve takes one of them. One Theme object holds the dark flag for the whole process, and the
 * signal from setDark makes QML read the colours again. create hands that object to each engine
 * that asks and remembers the engine, because color needs the list to tie a calling binding to
 * dark.
 */
#include "Skeldrin/ui/theme.h"

#include <QFontDatabase>
#include <QMetaProperty>
#include <QQmlEngine>

namespace skeldrin::app {

namespace {

// Takes 0xRRGGBB: 0xB45309 gives red 0xB4, green 0x53 and blue 0x09. Bits above the low 24 are
// ignored and the result is opaque.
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
      return ThemeColor::Idle;
    case Tone::busy:
      return ThemeColor::Busy;
    case Tone::warning:
      return ThemeColor::Warning;
    case Tone::error:
      return ThemeColor::Error;
    case Tone::transition:
      return ThemeColor::Transition;
    case Tone::faint:
      break;
  }
  return ThemeColor::Faint;
}

// GridLine has no hex pair, so it leaves the switch and returns zeros with only the name being of
// use.
Theme::Pair Theme::pair(ThemeColor color) {
  switch (color) {
    case ThemeColor::Background:
    case ThemeColor::OnForeground:  // the same colour, named for what is drawn on foreground
      return {0xFFFFFF, 0x09090B, "skeldrin.background"};
    case ThemeColor::Surface:
      return {0xFFFFFF, 0x111113, "skeldrin.surface"};
    case ThemeColor::SubtleFill:
      return {0xF4F4F5, 0x1C1C1F, "skeldrin.subtleFill"};
    case ThemeColor::CardFill:
      return {0xFAFAFA, 0x121214, "skeldrin.cardFill"};
    case ThemeColor::RowAlt:
      return {0xF6F6F7, 0x131315, "skeldrin.rowAlt"};
    case ThemeColor::Border:
      return {0xE4E4E7, 0x27272A, "skeldrin.border"};
    case ThemeColor::Foreground:
      return {0x09090B, 0xFAFAFA, "skeldrin.foreground"};
    case ThemeColor::Muted:
      return {0x71717A, 0xA1A1AA, "skeldrin.muted"};
    case ThemeColor::Faint:
      return {0xA1A1AA, 0x52525B, "skeldrin.faint"};
    case ThemeColor::Idle:
      return {0x15803D, 0x4ADE80, "skeldrin.idle"};
    case ThemeColor::Busy:
      return {0x18181B, 0xF4F4F5, "skeldrin.busy"};
    case ThemeColor::Warning:
      return {0xB45309, 0xFBBF24, "skeldrin.warning"};
    case ThemeColor::Error:
      return {0xB91C1C, 0xF87171, "skeldrin.error"};
    case ThemeColor::Transition:
      return {0x6D28D9, 0xA78BFA, "skeldrin.transition"};
    case ThemeColor::GridLine:
      break;
  }
  return {0, 0, "skeldrin.gridLine"};
}

QColor Theme::resolve(ThemeColor color, bool dark) {
  // Must come before pair: the grid line is black or white at a low alpha, which 0xRRGGBB cannot
  // hold, and its zeros would draw as opaque black.
  if (color == ThemeColor::GridLine) {
    return dark ? QColor::fromRgbF(1, 1, 1, 0.045f) : QColor::fromRgbF(0, 0, 0, 0.03f);
  }
  const Pair p = pair(color);
  return rgb(dark ? p.dark : p.light);
}

Theme* Theme::instance() {
  static Theme* theme = new Theme;  // lives as long as the process
  return theme;
}

Theme* Theme::create(QQmlEngine* engine, QJSEngine*) {
  Theme* theme = instance();
  // An engine otherwise owns the singleton that create returns and would delete it on shutdown,
  // while other engines still use it.
  QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
  // Drops engines destroyed since the last call, so the list does not grow with every engine made.
  std::erase_if(theme->engines_, [](const QPointer<QQmlEngine>& e) { return e.isNull(); });
  theme->engines_.emplace_back(engine);
  return theme;
}

QColor Theme::color(ThemeColor color) const {
  // The theme outlives every engine and may serve several at once, so qmlEngine(this) would
  // name only one of them; an engine that evaluates no binding now records nothing.
  static const QMetaProperty darkProperty =
      staticMetaObject.property(staticMetaObject.indexOfProperty("dark"));
  for (const QPointer<QQmlEngine>& engine : engines_) {
    // A method call alone records no dependency, so without this a binding would keep its old
    // colour when dark changes.
    if (engine) engine->captureProperty(const_cast<Theme*>(this), darkProperty);
  }
  return resolve(color, dark_);
}

void Theme::setDark(bool dark) {
  if (dark_ == dark) return;
  // Set before the signal, since bindings read the flag again while it is emitted.
  dark_ = dark;
  Q_EMIT darkChanged();
}

QString Theme::textFamily() {
  // Looked up once, on the first call: a font installed or registered later is not picked up.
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
  // Pixel sizes are whole numbers: 12.4 becomes 12 and 12.5 becomes 13.
  f.setPixelSize(qRound(size));
  f.setWeight(static_cast<QFont::Weight>(weight));
  if (mono) f.setStyleHint(QFont::Monospace);
  return f;
}

QColor Theme::alpha(const QColor& color, qreal opacity) {
  QColor c = color;
  // Multiplying keeps a translucent colour translucent: alpha 0.5 at opacity 0.4 gives 0.2.
  c.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return c;
}

}  // namespace skeldrin::app
