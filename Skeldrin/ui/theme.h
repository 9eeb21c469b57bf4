#pragma once

// The app's one source of colours, corner radii, grid spacing and fonts. Every colour has a light
// and a dark value; `dark` picks between them for every window at once.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

class QJSEngine;
class QQmlEngine;

namespace skeldrin::app {

enum class ThemeColor {
  background,
  surface,
  subtleFill,
  cardFill,
  rowAlt,
  border,
  foreground,
  muted,
  faint,
  idle,
  busy,
  warning,
  error,
  transition,
  gridLine,
  onForeground,
};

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

  Q_PROPERTY(QString textFamily READ textFamily CONSTANT)
  Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
  Q_PROPERTY(QFont body READ body CONSTANT)
  Q_PROPERTY(QFont caption READ caption CONSTANT)
  Q_PROPERTY(QFont eyebrow READ eyebrow CONSTANT)

 public:
  static constexpr qreal radius = 8;
  static constexpr qreal cardRadius = 12;
  static constexpr qreal gridSpacing = 40;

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

  QColor background() const { return resolve(ThemeColor::background, dark_); }
  QColor surface() const { return resolve(ThemeColor::surface, dark_); }
  QColor subtleFill() const { return resolve(ThemeColor::subtleFill, dark_); }
  QColor cardFill() const { return resolve(ThemeColor::cardFill, dark_); }
  QColor rowAlt() const { return resolve(ThemeColor::rowAlt, dark_); }
  QColor border() const { return resolve(ThemeColor::border, dark_); }
  QColor foreground() const { return resolve(ThemeColor::foreground, dark_); }
  QColor muted() const { return resolve(ThemeColor::muted, dark_); }
  QColor faint() const { return resolve(ThemeColor::faint, dark_); }
  QColor idle() const { return resolve(ThemeColor::idle, dark_); }
  QColor busy() const { return resolve(ThemeColor::busy, dark_); }
  QColor warning() const { return resolve(ThemeColor::warning, dark_); }
  QColor error() const { return resolve(ThemeColor::error, dark_); }
  QColor transition() const { return resolve(ThemeColor::transition, dark_); }
  QColor gridLine() const { return resolve(ThemeColor::gridLine, dark_); }
  QColor onForeground() const { return resolve(ThemeColor::onForeground, dark_); }

  // Inter, and JetBrains Mono for monospaced text and figures; the system's families when the
  // fonts are not installed.
  static QString textFamily();
  static QString monoFamily();
  // A font of the theme's families at a size in points (logical pixels here).
  Q_INVOKABLE static QFont font(qreal size, int weight = QFont::Normal, bool mono = false);
  static QFont body() { return font(13); }
  static QFont caption() { return font(11); }
  static QFont eyebrow() { return font(11, QFont::Medium, true); }

  // The colour at an opacity (its own alpha multiplied).
  Q_INVOKABLE static QColor alpha(const QColor& color, qreal opacity);

 Q_SIGNALS:
  void darkChanged();

 private:
  explicit Theme(QObject* parent = nullptr) : QObject(parent) {}
  bool dark_ = false;
};

}  // namespace skeldrin::app
