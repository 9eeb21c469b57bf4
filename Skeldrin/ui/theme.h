#pragma once

// The app's one source of colours, corner radii, grid spacing and fonts. Every colour has a light
// and a dark value; `dark` picks between them for every window at once.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <vector>

#include "SkeldrinCore/status/tone.h"

class QJSEngine;
class QQmlEngine;

namespace skeldrin::app {

// The theme's colours by name. QML reads one as ThemeColor.Busy and draws it with
// Theme.color(tone); a tone that comes from data or a kind crosses to QML as one of these.
namespace palette {
Q_NAMESPACE
QML_NAMED_ELEMENT(ThemeColor)

enum class ThemeColor {
  Background,
  Surface,
  SubtleFill,
  CardFill,
  RowAlt,
  Border,
  Foreground,
  Muted,
  Faint,
  Idle,
  Busy,
  Warning,
  Error,
  Transition,
  GridLine,
  OnForeground,
};
Q_ENUM_NS(ThemeColor)

}  // namespace palette

using palette::ThemeColor;

// The theme's colour of each of the core's tones, one for one.
ThemeColor themeColor(Tone tone);

class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)

  Q_PROPERTY(QColor background READ background NOTIFY darkChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY darkChanged)
  Q_PROPERTY(QColor subtleFill READ subtleFill NOTIFY darkChanged)
  Q_PROPERTY(QColor cardFill READ cardFill NOTIFY darkChanged)
  Q_PROPERTY(QColor rowAlt READ rowAlt NOTIFY darkChanged)
  Q_PROPERTY(QColor border READ border NOTIFY darkChanged)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY darkChanged)
  Q_PROPERTY(QColor muted READ muted NOTIFY darkChanged)
  Q_PROPERTY(QColor faint READ faint NOTIFY darkChanged)
  Q_PROPERTY(QColor idle READ idle NOTIFY darkChanged)
  Q_PROPERTY(QColor busy READ busy NOTIFY darkChanged)
  Q_PROPERTY(QColor warning READ warning NOTIFY darkChanged)
  Q_PROPERTY(QColor error READ error NOTIFY darkChanged)
  Q_PROPERTY(QColor transition READ transition NOTIFY darkChanged)
  Q_PROPERTY(QColor gridLine READ gridLine NOTIFY darkChanged)
  Q_PROPERTY(QColor onForeground READ onForeground NOTIFY darkChanged)

  Q_PROPERTY(qreal radius MEMBER radius CONSTANT)
  Q_PROPERTY(qreal cardRadius MEMBER cardRadius CONSTANT)
  Q_PROPERTY(qreal gridSpacing MEMBER gridSpacing CONSTANT)

  Q_PROPERTY(int labelSize MEMBER labelSize CONSTANT)
  Q_PROPERTY(int captionSize MEMBER captionSize CONSTANT)
  Q_PROPERTY(int smallSize MEMBER smallSize CONSTANT)
  Q_PROPERTY(int bodySize MEMBER bodySize CONSTANT)
  Q_PROPERTY(int largeSize MEMBER largeSize CONSTANT)
  Q_PROPERTY(int headlineSize MEMBER headlineSize CONSTANT)
  Q_PROPERTY(int compactFigureSize MEMBER compactFigureSize CONSTANT)
  Q_PROPERTY(int figureSize MEMBER figureSize CONSTANT)
  Q_PROPERTY(int compactTitleSize MEMBER compactTitleSize CONSTANT)
  Q_PROPERTY(int displaySize MEMBER displaySize CONSTANT)
  Q_PROPERTY(int codeSize MEMBER codeSize CONSTANT)
  Q_PROPERTY(int titleSize MEMBER titleSize CONSTANT)

  Q_PROPERTY(qreal spacing2XS MEMBER spacing2XS CONSTANT)
  Q_PROPERTY(qreal spacingXS MEMBER spacingXS CONSTANT)
  Q_PROPERTY(qreal spacingS MEMBER spacingS CONSTANT)
  Q_PROPERTY(qreal spacingM MEMBER spacingM CONSTANT)
  Q_PROPERTY(qreal spacingL MEMBER spacingL CONSTANT)
  Q_PROPERTY(qreal spacingXL MEMBER spacingXL CONSTANT)
  Q_PROPERTY(qreal spacing2XL MEMBER spacing2XL CONSTANT)
  Q_PROPERTY(qreal spacing3XL MEMBER spacing3XL CONSTANT)
  Q_PROPERTY(qreal spacing4XL MEMBER spacing4XL CONSTANT)
  Q_PROPERTY(qreal spacing5XL MEMBER spacing5XL CONSTANT)
  Q_PROPERTY(qreal spacing6XL MEMBER spacing6XL CONSTANT)

  Q_PROPERTY(QString textFamily READ textFamily CONSTANT)
  Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
  Q_PROPERTY(QFont body READ body CONSTANT)
  Q_PROPERTY(QFont caption READ caption CONSTANT)
  Q_PROPERTY(QFont eyebrow READ eyebrow CONSTANT)

 public:
  static constexpr qreal radius = 8;
  static constexpr qreal cardRadius = 12;
  static constexpr qreal gridSpacing = 40;

  // Text sizes in points, smallest first: the kit's text components and controls take these.
  static constexpr int labelSize = 10;    // upper-case card labels
  static constexpr int captionSize = 11;  // captions, tooltips, notes
  static constexpr int smallSize = 12;    // secondary lines, cells, chips
  static constexpr int bodySize = 13;
  static constexpr int largeSize = 14;
  static constexpr int headlineSize = 18;
  static constexpr int compactFigureSize = 20;
  static constexpr int figureSize = 24;  // a stat card's value
  static constexpr int compactTitleSize = 26;
  static constexpr int displaySize = 28;  // the panel's running count
  static constexpr int codeSize = 32;     // a code to type elsewhere
  static constexpr int titleSize = 34;    // a page's title

  // Gaps, margins and paddings in points, smallest first.
  static constexpr qreal spacing2XS = 2;
  static constexpr qreal spacingXS = 4;
  static constexpr qreal spacingS = 6;
  static constexpr qreal spacingM = 8;
  static constexpr qreal spacingL = 10;
  static constexpr qreal spacingXL = 12;
  static constexpr qreal spacing2XL = 14;
  static constexpr qreal spacing3XL = 16;
  static constexpr qreal spacing4XL = 20;
  static constexpr qreal spacing5XL = 24;
  static constexpr qreal spacing6XL = 32;

  // The colour for an appearance.
  static QColor resolve(ThemeColor color, bool dark);
  // The two 0xRRGGBB values of a colour made from them (not gridLine), and its "skeldrin." name.
  struct Pair {
    quint32 light;
    quint32 dark;
    const char* name;
  };
  static Pair pair(ThemeColor color);

  // The one theme of the process, which QML sees as the singleton Theme.
  static Theme* instance();
  static Theme* create(QQmlEngine*, QJSEngine*);

  bool dark() const { return dark_; }
  void setDark(bool dark);

  QColor background() const { return resolve(ThemeColor::Background, dark_); }
  QColor surface() const { return resolve(ThemeColor::Surface, dark_); }
  QColor subtleFill() const { return resolve(ThemeColor::SubtleFill, dark_); }
  QColor cardFill() const { return resolve(ThemeColor::CardFill, dark_); }
  QColor rowAlt() const { return resolve(ThemeColor::RowAlt, dark_); }
  QColor border() const { return resolve(ThemeColor::Border, dark_); }
  QColor foreground() const { return resolve(ThemeColor::Foreground, dark_); }
  QColor muted() const { return resolve(ThemeColor::Muted, dark_); }
  QColor faint() const { return resolve(ThemeColor::Faint, dark_); }
  QColor idle() const { return resolve(ThemeColor::Idle, dark_); }
  QColor busy() const { return resolve(ThemeColor::Busy, dark_); }
  QColor warning() const { return resolve(ThemeColor::Warning, dark_); }
  QColor error() const { return resolve(ThemeColor::Error, dark_); }
  QColor transition() const { return resolve(ThemeColor::Transition, dark_); }
  QColor gridLine() const { return resolve(ThemeColor::GridLine, dark_); }
  QColor onForeground() const { return resolve(ThemeColor::OnForeground, dark_); }

  // Inter, and JetBrains Mono for monospaced text and figures; the system's families when the
  // fonts are not installed.
  static QString textFamily();
  static QString monoFamily();
  // A font of the theme's families at a size in points (logical pixels here).
  Q_INVOKABLE static QFont font(qreal size, int weight = QFont::Normal, bool mono = false);
  static QFont body() { return font(bodySize); }
  static QFont caption() { return font(captionSize); }
  static QFont eyebrow() { return font(captionSize, QFont::Medium, true); }

  // A colour by name, for a tone that comes from data or a kind. A binding that calls it
  // follows dark, as one that reads a colour's property does.
  Q_INVOKABLE QColor color(skeldrin::app::palette::ThemeColor color) const;

  // The colour at an opacity (its own alpha multiplied).
  Q_INVOKABLE static QColor alpha(const QColor& color, qreal opacity);

 Q_SIGNALS:
  void darkChanged();

 private:
  explicit Theme(QObject* parent = nullptr) : QObject(parent) {}
  bool dark_ = false;
  // The engines that have the theme as their singleton: the one evaluating a binding that
  // calls color() records dark as what the binding reads.
  std::vector<QPointer<QQmlEngine>> engines_;
};

}  // namespace skeldrin::app
