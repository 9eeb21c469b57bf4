/*
 * Keeps preferences as text and turns them into typed values when read. A read takes the command
 * line first and the store only for keys not given there; the store is a QSettings file or,
 * without one, a hash in memory. value() adds the row's fallback when that yields nothing usable.
 * The typed setters format their value and hand it to write(), which skips writes that change
 * nothing, saves, and then emits the signals. Arguments are parsed once, at construction, so a key
 * given there keeps reading as the argument even after a new value is stored.
 */
#include "SkeldrinCore/prefs/preferences.h"

#include <QCoreApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QMetaProperty>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>
#include <algorithm>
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
  // Other text, such as "on", is unreadable rather than false, so value() gives the row's fallback
  // for it.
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
  // The pattern checks only the digits' places, so a 30 February gets this far.
  if (!date.isValid()) return std::nullopt;
  return date.toUTC();
}

QString doubleText(double value) {
  // The shortest text that reads back as the same value; Qt drops the sign of zero.
  if (value == 0 && std::signbit(value)) return QStringLiteral("-0");
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Reads "-key value" pairs and bare "-key" switches: "-settingsTab general -showDockIcon" gives
// settingsTab the text "general" and showDockIcon no text. A key given twice keeps the last one. A
// value cannot start with a dash: in "-n -5" n becomes a bare switch and 5 a key of its own.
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

// The row of the table for key, if it has one.
const PreferenceRow* preferenceRow(const QString& key) {
  const auto row = std::ranges::find(pref::all, key, &PreferenceRow::key);
  return row == pref::all.end() ? nullptr : *row;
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
  // The pointer empties itself when the application deletes the object, so a call under a later
  // application makes a new one instead of using a dangling pointer.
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

// An argument hides the stored text even when it cannot be parsed: "-showDockIcon maybe" over a
// stored "false" gives nothing, and value() then returns the fallback, true. withoutValue is the
// result for a bare switch.
template <typename T>
std::optional<T> Preferences::read(const QString& key, std::optional<T> (*parse)(const QString&),
                                   std::optional<T> withoutValue) const {
  if (const auto arg = arguments_.constFind(key); arg != arguments_.cend()) {
    return arg->has_value() ? parse(**arg) : withoutValue;
  }
  if (const std::optional<QString> text = storedText(key)) return parse(*text);
  return std::nullopt;
}

// A bare "-key" reads as true here; for the other types it reads as nothing.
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
  // A missing key comes back as an invalid variant and fails this check as well.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

// Goes through the typed readers, so an argument counts here too. An invalid variant stands for
// missing or unreadable, which lets value() tell it from a real false or 0.
QVariant Preferences::stored(const PreferenceRow& row) const {
  const auto wrap = [](const auto& v) { return v ? QVariant::fromValue(*v) : QVariant(); };
  switch (row.type) {
    case PreferenceType::boolean:
      return wrap(boolValue(row.key));
    case PreferenceType::text:
      return wrap(stringValue(row.key));
    case PreferenceType::integer:
      return wrap(integerValue(row.key));
    case PreferenceType::number:
      return wrap(doubleValue(row.key));
    case PreferenceType::date:
      return wrap(dateValue(row.key));
  }
  return {};
}

QVariant Preferences::value(const PreferenceRow& row) const {
  const QVariant v = stored(row);
  return v.isValid() ? v : row.fallback;
}

// An invalid variant removes the key from the store. Other values must convert to the row's type:
// text that is no number is stored as 0 in an integer row.
void Preferences::setValue(const PreferenceRow& row, const QVariant& value) {
  if (!value.isValid()) {
    remove(row.key);
    return;
  }
  switch (row.type) {
    case PreferenceType::boolean:
      setBool(row.key, value.toBool());
      return;
    case PreferenceType::text:
      setString(row.key, value.toString());
      return;
    case PreferenceType::integer:
      setInteger(row.key, value.toLongLong());
      return;
    case PreferenceType::number:
      setDouble(row.key, value.toDouble());
      return;
    case PreferenceType::date:
      setDate(row.key, value.toDateTime());
      return;
  }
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
  // UTC brings the final Z; a local time would be written without a zone, and parseDate would
  // refuse it.
  write(key, value.toUTC().toString(Qt::ISODateWithMs));
}

void Preferences::remove(const QString& key) {
  write(key, std::nullopt);
}

void Preferences::write(const QString& key, const std::optional<QString>& text) {
  // QSettings reads the empty key as every key.
  if (key.isEmpty()) return;
  // Asks for the key and not for its text: a value that storedText() turns away, such as a list,
  // is still there to be removed.
  const bool present = settings_ ? settings_->contains(key) : memory_.contains(key);
  // Setting the text already stored, or removing an absent key, leaves the file alone and sends no
  // signal.
  if (text ? storedText(key) == text : !present) return;

  // The property showing key, told when what it reads changed.
  const PreferenceRow* row = preferenceRow(key);
  // Stays invalid for a key outside the table or a row without a property; such a key only gets
  // changed().
  QMetaProperty shown;
  if (row != nullptr && row->property != nullptr)
    shown = metaObject()->property(metaObject()->indexOfProperty(row->property));
  // Must be read before the store changes, so that the check after the write compares what the
  // property shows and not the stored text.
  const QVariant before = shown.isValid() ? shown.read(this) : QVariant();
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
    // Writes the file at once so that status() can tell of a failure, which is only logged: the
    // signals still go out.
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
      qCWarning(lcPreferences) << "could not write" << settings_->fileName();
    }
  }
  const bool shownChanged = shown.isValid() && shown.read(this) != before;

  Q_EMIT changed(key);
  if (shownChanged) shown.notifySignal().invoke(this);
}

}  // namespace skeldrin::app
