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
  // The values the windows share, with their defaults.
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
  static inline const QString showMenuBarExtraKey = QStringLiteral("showMenuBarExtra");
  static inline const QString showDockIconKey = QStringLiteral("showDockIcon");
  static inline const QString notifyFleetProblemsKey = QStringLiteral("notifyFleetProblems");
  static inline const QString appearanceKey = QStringLiteral("appearance");
  static inline const QString settingsTabKey = QStringLiteral("settingsTab");
  static inline const QString onboardingCompletedKey = QStringLiteral("onboardingCompleted");
  static inline const QString uiTourKey = QStringLiteral("SkeldrinUITour");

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

  bool showMenuBarExtra() const;
  bool showDockIcon() const;
  bool notifyFleetProblems() const;
  QString appearance() const;
  QString settingsTab() const;
  bool onboardingCompleted() const;
  bool uiTour() const;
  void setShowMenuBarExtra(bool value);
  void setShowDockIcon(bool value);
  void setNotifyFleetProblems(bool value);
  void setAppearance(const QString& value);
  void setSettingsTab(const QString& value);
  void setOnboardingCompleted(bool value);
  void setUiTour(bool value);

 Q_SIGNALS:
  // The text stored under key changed (it was written with another text, added or removed).
  void changed(const QString& key);

  // The value a property reads changed.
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
  // Stores text under key, or removes key when there is none.
  void write(const QString& key, const std::optional<QString>& text);

  std::unique_ptr<QSettings> settings_;  // none for a store in memory
  QHash<QString, QString> memory_;
  // Launch arguments by key: the value's text, or nothing for a key without value.
  QHash<QString, std::optional<QString>> arguments_;
};

}  // namespace skeldrin::app
