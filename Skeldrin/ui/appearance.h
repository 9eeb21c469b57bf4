#pragma once

// Light, dark or the desktop's choice: the user's pick (the "appearance" preference), the
// desktop's colour scheme from the settings portal, and the one place that applies them to the
// theme and the application palette.

#include <QtQml/qqmlregistration.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <optional>

namespace skeldrin::app {

class Preferences;
class Theme;

enum class AppAppearance { system, light, dark };

struct AppAppearances {
  AppAppearances() = delete;

  static constexpr AppAppearance all[] = {AppAppearance::system, AppAppearance::light,
                                          AppAppearance::dark};
  // Exactly one of the raw values, case-sensitive.
  static std::optional<AppAppearance> parse(const QString& raw);
  static QString rawValue(AppAppearance appearance);
  static QString title(AppAppearance appearance);
  // The scheme the user forces, or nothing to follow the desktop (also for a value that is no
  // raw value).
  static std::optional<bool> forcedDark(const QString& stored);
};

// The desktop's colour-scheme preference, read from the settings portal and followed as it
// changes. Without a portal, or when it states no preference, there is none.
class ColorSchemePortal : public QObject {
  Q_OBJECT
 public:
  static inline const QString defaultService = QStringLiteral("org.freedesktop.portal.Desktop");

  explicit ColorSchemePortal(QDBusConnection bus = QDBusConnection::sessionBus(),
                             QString service = defaultService, QObject* parent = nullptr);

  // True for dark, false for light, nothing for no preference.
  std::optional<bool> prefersDark() const { return prefersDark_; }
  // Asks the portal again; changed() follows when the answer differs.
  void read();

 Q_SIGNALS:
  void changed();

 private Q_SLOTS:
  void settingChanged(const QDBusMessage& message);

 private:
  void apply(const QVariant& value);

  QDBusConnection bus_;
  QString service_;
  std::optional<bool> prefersDark_;
};

// Applies the user's choice over the desktop's: sets Theme::dark for every window and, for a
// forced light or dark, the application palette (so menus and dialogs match); following the
// desktop puts the desktop's palette back.
class Appearance : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  // The stored choice, "system", "light" or "dark"; writing stores it.
  Q_PROPERTY(QString choice READ choice WRITE setChoice NOTIFY choiceChanged)
  // The picker's segments: raw values and titles in order.
  Q_PROPERTY(QStringList choices READ choices CONSTANT)
  Q_PROPERTY(QStringList titles READ titles CONSTANT)
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  Appearance(Preferences* preferences, ColorSchemePortal* portal, Theme* theme,
             QObject* parent = nullptr);

  QString choice() const;
  void setChoice(const QString& choice);
  QStringList choices() const;
  QStringList titles() const;
  bool dark() const;

  // The palette the application gets for a forced scheme.
  static QPalette palette(bool dark);
  // The desktop's own palette, also while the app forces its own.
  const QPalette& desktopPalette() const { return desktopPalette_; }
  // The desktop's colour-scheme portal it follows, if any.
  ColorSchemePortal* portal() const { return portal_; }

 Q_SIGNALS:
  void choiceChanged();
  void darkChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void apply();
  bool desktopDark() const;

  Preferences* preferences_;
  ColorSchemePortal* portal_;
  Theme* theme_;
  QPalette desktopPalette_;
  bool forcing_ = false;
};

}  // namespace skeldrin::app
