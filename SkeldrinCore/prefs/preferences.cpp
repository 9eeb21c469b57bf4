#include "SkeldrinCore/prefs/preferences.h"

#include <QCoreApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>
#include <cmath>

namespace skeldrin::app {
namespace {

Q_LOGGING_CATEGORY(lcPreferences, "com.skeldrin.app.preferences")

std::optional<bool> parseBool(const QString& text) {
  const QString t = text.trimmed();
  for (const char* word : {"true", "yes", "1"}) {
    if (t.compare(QLatin1String(word), Qt::CaseInsensitive) == 0) return true;
  }
  for (const char* word : {"false", "no", "0"}) {
    if (t.compare(QLatin1String(word), Qt::CaseInsensitive) == 0) return false;
  }
  return std::nullopt;
}

std::optional<QString> parseString(const QString& text) {
  return text;
}

std::optional<qint64> parseInteger(const QString& text) {
  bool ok = false;
  const qint64 n = text.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return n;
}

std::optional<double> parseDouble(const QString& text) {
  bool ok = false;
  const double d = text.toDouble(&ok);
  if (!ok) return std::nullopt;
  return d;
}

std::optional<QDateTime> parseDate(const QString& text) {
  // Qt's ISO reader also takes dates without a zone (as local time) and the hour 24; neither is
  // RFC 3339, so the shape is checked first.
  static const QRegularExpression rfc3339(QStringLiteral(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt]([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](\\.[0-9]+)?"
      "([Zz]|[+-]([01][0-9]|2[0-3]):[0-5][0-9])$"));
  const QString t = text.trimmed();
  if (!rfc3339.match(t).hasMatch()) return std::nullopt;
  const QDateTime date = QDateTime::fromString(t.toUpper(), Qt::ISODateWithMs);
  if (!date.isValid()) return std::nullopt;
  return date.toUTC();
}

QString doubleText(double value) {
  // The shortest text that reads back as the same value; Qt drops the sign of zero.
  if (value == 0 && std::signbit(value)) return QStringLiteral("-0");
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QHash<QString, std::optional<QString>> argumentDomain(const QStringList& arguments) {
  QHash<QString, std::optional<QString>> domain;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& arg = arguments[i];
    if (arg.size() < 2 || arg[0] != u'-' || arg[1] == u'-') continue;
    if (i + 1 < arguments.size() && !arguments[i + 1].startsWith(u'-')) {
      domain.insert(arg.mid(1), arguments[i + 1]);
      ++i;
    } else {
      domain.insert(arg.mid(1), std::nullopt);
    }
  }
  return domain;
}

// The keys behind the properties, each with its property's value and change signal.
struct SharedKey {
  const QString& key;
  QVariant (*value)(const Preferences&);
  void (Preferences::*notify)();
};

const SharedKey* sharedKey(const QString& key) {
  static const SharedKey keys[] = {
      {Preferences::showMenuBarExtraKey,
       [](const Preferences& p) { return QVariant(p.showMenuBarExtra()); },
       &Preferences::showMenuBarExtraChanged},
      {Preferences::showDockIconKey,
       [](const Preferences& p) { return QVariant(p.showDockIcon()); },
       &Preferences::showDockIconChanged},
      {Preferences::notifyFleetProblemsKey,
       [](const Preferences& p) { return QVariant(p.notifyFleetProblems()); },
       &Preferences::notifyFleetProblemsChanged},
      {Preferences::appearanceKey, [](const Preferences& p) { return QVariant(p.appearance()); },
       &Preferences::appearanceChanged},
      {Preferences::settingsTabKey, [](const Preferences& p) { return QVariant(p.settingsTab()); },
       &Preferences::settingsTabChanged},
      {Preferences::onboardingCompletedKey,
       [](const Preferences& p) { return QVariant(p.onboardingCompleted()); },
       &Preferences::onboardingCompletedChanged},
      {Preferences::uiTourKey, [](const Preferences& p) { return QVariant(p.uiTour()); },
       &Preferences::uiTourChanged},
  };
  for (const SharedKey& k : keys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

}  // namespace

Preferences::Preferences(std::unique_ptr<QSettings> settings, const QStringList& arguments,
                         QObject* parent)
    : QObject(parent), settings_(std::move(settings)), arguments_(argumentDomain(arguments)) {}

Preferences::Preferences(const QString& filePath, const QStringList& arguments, QObject* parent)
    : Preferences(std::make_unique<QSettings>(filePath, QSettings::IniFormat), arguments, parent) {}

Preferences::Preferences(InMemory, const QStringList& arguments, QObject* parent)
    : Preferences(std::unique_ptr<QSettings>(), arguments, parent) {}

Preferences::~Preferences() = default;

Preferences& Preferences::standard() {
  static QPointer<Preferences> shared;
  if (shared.isNull()) {
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT_X(app != nullptr, "Preferences::standard", "used before the QCoreApplication");
    // Owned by the application object, so it goes before the application does.
    shared = new Preferences(standardFilePath(), QCoreApplication::arguments(), app);
  }
  return *shared;
}

QString Preferences::standardFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Skeldrin/Skeldrin.conf");
}

QString Preferences::filePath() const {
  return settings_ ? settings_->fileName() : QString();
}

template <typename T>
std::optional<T> Preferences::read(const QString& key, std::optional<T> (*parse)(const QString&),
                                   std::optional<T> withoutValue) const {
  if (const auto arg = arguments_.constFind(key); arg != arguments_.cend()) {
    return arg->has_value() ? parse(**arg) : withoutValue;
  }
  if (const std::optional<QString> text = storedText(key)) return parse(*text);
  return std::nullopt;
}

std::optional<bool> Preferences::boolValue(const QString& key) const {
  return read<bool>(key, parseBool, true);
}

std::optional<QString> Preferences::stringValue(const QString& key) const {
  return read<QString>(key, parseString, std::nullopt);
}

std::optional<qint64> Preferences::integerValue(const QString& key) const {
  return read<qint64>(key, parseInteger, std::nullopt);
}

std::optional<double> Preferences::doubleValue(const QString& key) const {
  return read<double>(key, parseDouble, std::nullopt);
}

std::optional<QDateTime> Preferences::dateValue(const QString& key) const {
  return read<QDateTime>(key, parseDate, std::nullopt);
}

std::optional<QString> Preferences::argumentValue(const QString& key) const {
  return arguments_.value(key, std::nullopt);
}

std::optional<QString> Preferences::storedText(const QString& key) const {
  if (!settings_) {
    const auto it = memory_.constFind(key);
    if (it == memory_.cend()) return std::nullopt;
    return *it;
  }
  // A hand-edited file can hold what QSettings reads as something else: a list from unquoted
  // commas, one of its "@Type(...)" forms. None of that is a text.
  const QVariant value = settings_->value(key);
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

void Preferences::setBool(const QString& key, bool value) {
  write(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void Preferences::setString(const QString& key, const QString& value) {
  write(key, value);
}

void Preferences::setInteger(const QString& key, qint64 value) {
  write(key, QString::number(value));
}

void Preferences::setDouble(const QString& key, double value) {
  write(key, doubleText(value));
}

void Preferences::setDate(const QString& key, const QDateTime& value) {
  if (!value.isValid()) {
    write(key, std::nullopt);
    return;
  }
  write(key, value.toUTC().toString(Qt::ISODateWithMs));
}

void Preferences::remove(const QString& key) {
  write(key, std::nullopt);
}

void Preferences::write(const QString& key, const std::optional<QString>& text) {
  // QSettings reads the empty key as every key.
  if (key.isEmpty()) return;
  const bool present = settings_ ? settings_->contains(key) : memory_.contains(key);
  if (text ? storedText(key) == text : !present) return;

  const SharedKey* shared = sharedKey(key);
  const QVariant before = shared != nullptr ? shared->value(*this) : QVariant();
  if (!settings_) {
    if (text) {
      memory_.insert(key, *text);
    } else {
      memory_.remove(key);
    }
  } else {
    if (text) {
      settings_->setValue(key, *text);
    } else {
      settings_->remove(key);
    }
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
      qCWarning(lcPreferences) << "could not write" << settings_->fileName();
    }
  }
  const bool sharedChanged = shared != nullptr && shared->value(*this) != before;

  Q_EMIT changed(key);
  if (sharedChanged) Q_EMIT(this->*shared->notify)();
}

bool Preferences::showMenuBarExtra() const {
  return boolValue(showMenuBarExtraKey).value_or(true);
}
bool Preferences::showDockIcon() const {
  return boolValue(showDockIconKey).value_or(true);
}
bool Preferences::notifyFleetProblems() const {
  return boolValue(notifyFleetProblemsKey).value_or(false);
}
QString Preferences::appearance() const {
  return stringValue(appearanceKey).value_or(QStringLiteral("system"));
}
QString Preferences::settingsTab() const {
  return stringValue(settingsTabKey).value_or(QStringLiteral("general"));
}
bool Preferences::onboardingCompleted() const {
  return boolValue(onboardingCompletedKey).value_or(false);
}
bool Preferences::uiTour() const {
  return boolValue(uiTourKey).value_or(false);
}

void Preferences::setShowMenuBarExtra(bool value) {
  setBool(showMenuBarExtraKey, value);
}
void Preferences::setShowDockIcon(bool value) {
  setBool(showDockIconKey, value);
}
void Preferences::setNotifyFleetProblems(bool value) {
  setBool(notifyFleetProblemsKey, value);
}
void Preferences::setAppearance(const QString& value) {
  setString(appearanceKey, value);
}
void Preferences::setSettingsTab(const QString& value) {
  setString(settingsTabKey, value);
}
void Preferences::setOnboardingCompleted(bool value) {
  setBool(onboardingCompletedKey, value);
}
void Preferences::setUiTour(bool value) {
  setBool(uiTourKey, value);
}

}  // namespace skeldrin::app
