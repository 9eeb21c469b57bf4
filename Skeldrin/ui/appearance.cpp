/*
 * Decides whether the application is drawn light or dark, and keeps the theme and the application
 * palette in step with that decision. A stored choice of light or dark wins; otherwise the
 * portal's colour scheme counts, and failing that the lightness of the desktop's palette.
 * ColorSchemePortal holds the last answer from D-Bus and signals when it differs, while Appearance
 * listens to it, to the preferences and to palette events. As a forced scheme replaces the
 * application palette, the desktop's own is kept aside, to be judged and put back later.
 */
#include "Skeldrin/ui/appearance.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEvent>
#include <QGuiApplication>
#include <algorithm>
#include <array>

#include "Skeldrin/ui/theme.h"
#include "SkeldrinCore/prefs/preferences.h"

namespace skeldrin::app {

namespace {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// Read() wraps the value in a second variant; ReadOne() and the signal do not.
QVariant unwrap(QVariant value) {
  // Peels one variant layer per turn; the exact type test ends the loop as soon as the value is
  // anything else.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  // A value still in D-Bus's marshalled form is read out as a variant and then unwrapped from the
  // start, since what comes out may be wrapped again.
  if (value.userType() == qMetaTypeId<QDBusArgument>()) {
    QDBusVariant inner;
    value.value<QDBusArgument>() >> inner;
    return unwrap(inner.variant());
  }
  return value;
}

// Each appearance's raw value and title (translated when shown).
struct AppearanceNames {
  AppAppearance value;
  QStringView raw;
  const char* title;
};

// The titles are marked for the "QObject" translation context because title() looks them up with
// QObject::tr; another context here would leave them untranslated.
constexpr std::array<AppearanceNames, 3> appearanceNames{{
    {AppAppearance::system, u"system", QT_TRANSLATE_NOOP("QObject", "System")},
    {AppAppearance::light, u"light", QT_TRANSLATE_NOOP("QObject", "Light")},
    {AppAppearance::dark, u"dark", QT_TRANSLATE_NOOP("QObject", "Dark")},
}};

// The result of the search is dereferenced unchecked, which holds because each enumerator has a
// row in the table. A new enumerator needs a row there before it is passed here, and an entry in
// AppAppearances::all for parse() to find it.
const AppearanceNames& appearanceNamesOf(AppAppearance appearance) {
  return *std::ranges::find(appearanceNames, appearance, &AppearanceNames::value);
}

}  // namespace

std::optional<AppAppearance> AppAppearances::parse(const QString& raw) {
  for (AppAppearance a : all) {
    if (rawValue(a) == raw) return a;
  }
  return std::nullopt;
}

QString AppAppearances::rawValue(AppAppearance appearance) {
  return appearanceNamesOf(appearance).raw.toString();
}

QString AppAppearances::title(AppAppearance appearance) {
  return QObject::tr(appearanceNamesOf(appearance).title);
}

// "system" and unknown text end alike: "Dark" with a capital fails parse(), becomes system and so
// gives nothing, which makes the caller follow the desktop.
std::optional<bool> AppAppearances::forcedDark(const QString& stored) {
  switch (parse(stored).value_or(AppAppearance::system)) {
    case AppAppearance::light:
      return false;
    case AppAppearance::dark:
      return true;
    case AppAppearance::system:
      break;
  }
  return std::nullopt;
}

ColorSchemePortal::ColorSchemePortal(QDBusConnection bus, QString service, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), service_(std::move(service)) {
  // Without a bus prefersDark_ stays empty, and Appearance judges by the palette instead.
  if (!bus_.isConnected()) return;
  // A QDBusMessage slot: one taking the signal's QDBusVariant is refused by this Qt.
  bus_.connect(service_, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QDBusMessage)));
  // Asked after subscribing, so that a change between the two steps still arrives as a signal.
  read();
}

void ColorSchemePortal::read() {
  if (!bus_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(service_, portalPath, settingsInterface,
                                                     QStringLiteral("Read"));
  call << appearanceGroup << colorSchemeKey;
  // Never waits on the GUI thread: until the answer the palette decides.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // The watcher is a child of this object, which is also the connection's context: if the portal
  // object goes away while the call is pending, the lambda with its captured pointer does not run.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusMessage reply = w->reply();
    // An error reply, for instance when no portal is running, counts as no preference and also
    // clears one known from before.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      apply(QVariant());
      return;
    }
    apply(unwrap(reply.arguments().constFirst()));
  });
}

void ColorSchemePortal::settingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  // The signal is sent for other settings too. Its arguments are group, key and value, so the
  // first two are checked before the third is used.
  if (args.size() < 3 || args[0].toString() != appearanceGroup ||
      args[1].toString() != colorSchemeKey) {
    return;
  }
  apply(unwrap(args[2]));
}

void ColorSchemePortal::apply(const QVariant& value) {
  std::optional<bool> next;
  // Starts from no preference: 1 becomes dark, 2 becomes light, and 0, any other number or a value
  // that is no number (the empty QVariant of a failed read) leaves it empty.
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  if (ok && scheme == 1) next = true;
  if (ok && scheme == 2) next = false;
  // Compares the optionals, not just the flags: going from light to no preference is a change, as
  // the palette may then decide otherwise.
  if (next == prefersDark_) return;
  prefersDark_ = next;
  Q_EMIT changed();
}

// Takes the current palette as the desktop's before apply() can replace it. The object must
// therefore be created before other code forces a palette, or that one would be remembered as the
// desktop's.
Appearance::Appearance(Preferences* preferences, ColorSchemePortal* portal, Theme* theme,
                       QObject* parent)
    : QObject(parent),
      preferences_(preferences),
      portal_(portal),
      theme_(theme),
      desktopPalette_(QGuiApplication::palette()) {
  connect(preferences_, &Preferences::appearanceChanged, this, [this] {
    Q_EMIT choiceChanged();
    apply();
  });
  if (portal_ != nullptr) connect(portal_, &ColorSchemePortal::changed, this, &Appearance::apply);
  connect(theme_, &Theme::darkChanged, this, &Appearance::darkChanged);
  // A filter on the application object sees the events of other objects as well, which is why
  // eventFilter() checks what is being watched.
  if (QCoreApplication::instance() != nullptr)
    QCoreApplication::instance()->installEventFilter(this);
  apply();
}

// An unknown stored value reads as "system", matching what forcedDark() makes of it; the
// preference itself is not rewritten.
QString Appearance::choice() const {
  const QString stored = preferences_->appearance();
  return AppAppearances::parse(stored) ? stored : QStringLiteral("system");
}

// Neither signals nor applies here: that follows from the preferences' appearanceChanged, so a
// change made elsewhere takes the same path.
void Appearance::setChoice(const QString& choice) {
  preferences_->setAppearance(choice);
}

QStringList Appearance::choices() const {
  QStringList list;
  for (AppAppearance a : AppAppearances::all)
    list << AppAppearances::rawValue(a);
  return list;
}

QStringList Appearance::titles() const {
  QStringList list;
  for (AppAppearance a : AppAppearances::all)
    list << AppAppearances::title(a);
  return list;
}

bool Appearance::dark() const {
  return theme_->dark();
}

bool Appearance::desktopDark() const {
  if (portal_ != nullptr && portal_->prefersDark()) return *portal_->prefersDark();
  // Judges the remembered palette, not the application's current one, which may be the forced one.
  // Lightness runs from 0 to 255: a window colour of #202020 gives 32 and is dark, #f0f0f0 gives
  // 240 and is light.
  return desktopPalette_.color(QPalette::Window).lightness() < 128;
}

QPalette Appearance::palette(bool dark) {
  const auto c = [dark](ThemeColor color) { return Theme::resolve(color, dark); };
  QPalette p;
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, c(ThemeColor::Background));
    p.setColor(group, QPalette::Base, c(ThemeColor::Surface));
    p.setColor(group, QPalette::AlternateBase, c(ThemeColor::RowAlt));
    p.setColor(group, QPalette::Button, c(ThemeColor::Surface));
    p.setColor(group, QPalette::ToolTipBase, c(ThemeColor::Surface));
    p.setColor(group, QPalette::Mid, c(ThemeColor::Border));
    p.setColor(group, QPalette::Highlight, c(ThemeColor::Foreground));
    p.setColor(group, QPalette::HighlightedText, c(ThemeColor::OnForeground));
    p.setColor(group, QPalette::PlaceholderText, c(ThemeColor::Faint));
    // The disabled group differs from the other two in its text colour alone.
    const QColor text =
        group == QPalette::Disabled ? c(ThemeColor::Faint) : c(ThemeColor::Foreground);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                     QPalette::ToolTipText, QPalette::BrightText}) {
      p.setColor(group, role, text);
    }
  }
  return p;
}

void Appearance::apply() {
  const std::optional<bool> forced = AppAppearances::forcedDark(preferences_->appearance());
  // setPalette() can send ApplicationPaletteChange back into eventFilter() before it returns. The
  // flag marks such an event as our own, so that it is not mistaken for a new desktop palette.
  forcing_ = true;
  if (forced) {
    QGuiApplication::setPalette(palette(*forced));
    theme_->setDark(*forced);
  } else {
    QGuiApplication::setPalette(desktopPalette_);
    theme_->setDark(desktopDark());
  }
  forcing_ = false;
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  // The desktop changed its palette (a theme switch without a portal): remember it and follow.
  if (watched == QCoreApplication::instance() &&
      event->type() == QEvent::ApplicationPaletteChange && !forcing_ &&
      !AppAppearances::forcedDark(preferences_->appearance())) {
    const QPalette now = QGuiApplication::palette();
    // The portal's preference still outranks the new palette inside desktopDark(), so the theme
    // may stay as it was. While a scheme is forced this point is not reached and desktopPalette_
    // keeps its value.
    if (now != desktopPalette_) {
      desktopPalette_ = now;
      theme_->setDark(desktopDark());
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace skeldrin::app
