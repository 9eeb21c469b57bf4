#pragma once

// The app's preferences: a persistent store of texts under short keys, read through typed
// accessors, with the process's launch arguments as a volatile layer on top.

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "SkeldrinCore/prefs/keys.h"

class QSettings;

namespace skeldrin::app {

// Every value is stored as text: bools as "true"/"false", numbers in decimal (doubles in their
// shortest form that reads back to the same value), dates in RFC 3339 UTC with milliseconds.
// A typed read of a text that does not parse as that type finds nothing, as if the key were
// absent; a string read finds any text.
//
// Launch arguments of the form `-key value` (a single dash, the value being the next argument
// unless that starts with a dash) form the argument domain. Reads look there first: an argument
// hides the stored value even when it does not parse as the type read. A key with no value after
// it is the Boolean true and no text. Arguments starting with "--" are not keys; of a key given
// twice the last counts. Writes go to the store only.
//
// Every write reaches the file before it returns. Use from the thread the object lives in.
class Preferences : public QObject {
  Q_OBJECT
  // The values the windows share; their keys and defaults are in keys.h.
  Q_PROPERTY(bool showMenuBarExtra READ showMenuBarExtra WRITE setShowMenuBarExtra NOTIFY
                 showMenuBarExtraChanged)
  Q_PROPERTY(bool showDockIcon READ showDockIcon WRITE setShowDockIcon NOTIFY showDockIconChanged)
  Q_PROPERTY(bool notifyFleetProblems READ notifyFleetProblems WRITE setNotifyFleetProblems NOTIFY
                 notifyFleetProblemsChanged)
  Q_PROPERTY(QString appearance READ appearance WRITE setAppearance NOTIFY appearanceChanged)
  Q_PROPERTY(QString settingsTab READ settingsTab WRITE setSettingsTab NOTIFY settingsTabChanged)
  Q_PROPERTY(bool onboardingCompleted READ onboardingCompleted WRITE setOnboardingCompleted NOTIFY
                 onboardingCompletedChanged)
  Q_PROPERTY(bool uiTour READ uiTour WRITE setUiTour NOTIFY uiTourChanged)

 public:
  struct InMemory {};

  // A store in the INI file at filePath (made with its folders on the first write). arguments
  // are a process's command line, the program first.
  explicit Preferences(const QString& filePath, const QStringList& arguments = {},
                       QObject* parent = nullptr);
  // A store that lives as long as this object.
  explicit Preferences(InMemory, const QStringList& arguments = {}, QObject* parent = nullptr);
  ~Preferences() override;

  // The process's preferences: $XDG_CONFIG_HOME/Skeldrin/Skeldrin.conf under the launch
  // arguments. Made on first use, which must come after the QCoreApplication.
  static Preferences& standard();
  static QString standardFilePath();

  // The store's file, or empty for a store in memory.
  QString filePath() const;

  std::optional<bool> boolValue(const QString& key) const;
  std::optional<QString> stringValue(const QString& key) const;
  std::optional<qint64> integerValue(const QString& key) const;
  std::optional<double> doubleValue(const QString& key) const;
  std::optional<QDateTime> dateValue(const QString& key) const;  // in UTC

  // The text the argument domain holds for key; nothing for a key without value.
  std::optional<QString> argumentValue(const QString& key) const;

  void setBool(const QString& key, bool value);
  void setString(const QString& key, const QString& value);
  void setInteger(const QString& key, qint64 value);
  void setDouble(const QString& key, double value);
  void setDate(const QString& key, const QDateTime& value);  // an invalid date removes the key
  void remove(const QString& key);

  // A key of the table (keys.h): its value, the key's fallback when missing or unreadable.
  template <typename T>
  T value(const PreferenceKey<T>& key) const {
    Q_ASSERT_X(key.typedFallback, "Preferences::value", "a key without default: use find()");
    return find(key).value_or(key.typedFallback.value_or(T{}));
  }
  // The value read, none when missing or unreadable.
  template <typename T>
  std::optional<T> find(const PreferenceKey<T>& key) const {
    const QVariant v = stored(key);
    if (!v.isValid()) return std::nullopt;
    return v.value<T>();
  }
  template <typename T>
  void set(const PreferenceKey<T>& key, const T& value) {
    setValue(key, QVariant::fromValue(value));
  }
  // Any row of the table as a QVariant of its type: its value, else its fallback (invalid when
  // it has none).
  QVariant value(const PreferenceRow& row) const;
  // Stores value read as the row's type; an invalid value removes the key.
  void setValue(const PreferenceRow& row, const QVariant& value);

  bool showMenuBarExtra() const { return value(pref::showMenuBarExtra); }
  bool showDockIcon() const { return value(pref::showDockIcon); }
  bool notifyFleetProblems() const { return value(pref::notifyFleetProblems); }
  QString appearance() const { return value(pref::appearance); }
  QString settingsTab() const { return value(pref::settingsTab); }
  bool onboardingCompleted() const { return value(pref::onboardingCompleted); }
  bool uiTour() const { return value(pref::uiTour); }
  void setShowMenuBarExtra(bool v) { set(pref::showMenuBarExtra, v); }
  void setShowDockIcon(bool v) { set(pref::showDockIcon, v); }
  void setNotifyFleetProblems(bool v) { set(pref::notifyFleetProblems, v); }
  void setAppearance(const QString& v) { set(pref::appearance, v); }
  void setSettingsTab(const QString& v) { set(pref::settingsTab, v); }
  void setOnboardingCompleted(bool v) { set(pref::onboardingCompleted, v); }
  void setUiTour(bool v) { set(pref::uiTour, v); }

 Q_SIGNALS:
  // The text stored under key changed (it was written with another text, added or removed).
  void changed(const QString& key);

  // The value a property reads changed (told for the property a row of the table names).
  void showMenuBarExtraChanged();
  void showDockIconChanged();
  void notifyFleetProblemsChanged();
  void appearanceChanged();
  void settingsTabChanged();
  void onboardingCompletedChanged();
  void uiTourChanged();

 private:
  Preferences(std::unique_ptr<QSettings> settings, const QStringList& arguments, QObject* parent);

  template <typename T>
  std::optional<T> read(const QString& key, std::optional<T> (*parse)(const QString&),
                        std::optional<T> withoutValue) const;
  std::optional<QString> storedText(const QString& key) const;
  // The row's value as its type, invalid when missing or unreadable.
  QVariant stored(const PreferenceRow& row) const;
  // Stores text under key, or removes key when there is none.
  void write(const QString& key, const std::optional<QString>& text);

  std::unique_ptr<QSettings> settings_;  // none for a store in memory
  QHash<QString, QString> memory_;
  // Launch arguments by key: the value's text, or nothing for a key without value.
  QHash<QString, std::optional<QString>> arguments_;
};

}  // namespace skeldrin::app
