#pragma once

// Every key the app keeps in its preferences: its name in the file, the type its text is read
// as, the value it reads as when missing or unreadable, and the property of Preferences that
// shows it to QML. A new setting is one row here (and, for QML, one property).

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <array>
#include <optional>
#include <type_traits>

namespace skeldrin::app {

enum class PreferenceType { boolean, text, integer, number, date };

template <typename T>
constexpr PreferenceType preferenceTypeOf() {
  if constexpr (std::is_same_v<T, bool>)
    return PreferenceType::boolean;
  else if constexpr (std::is_same_v<T, QString>)
    return PreferenceType::text;
  else if constexpr (std::is_same_v<T, qint64>)
    return PreferenceType::integer;
  else if constexpr (std::is_same_v<T, double>)
    return PreferenceType::number;
  else if constexpr (std::is_same_v<T, QDateTime>)
    return PreferenceType::date;
  else
    static_assert(sizeof(T) == 0, "a preference is a bool, text, integer, number or date");
}

// A key as the table lists it. An invalid fallback: the key has no default, its readers tell a
// missing value apart.
struct PreferenceRow {
  QString key;
  PreferenceType type;
  QVariant fallback;
  const char* property = nullptr;  // the Q_PROPERTY of Preferences that reads the key
};

// A key read as T.
template <typename T>
struct PreferenceKey : PreferenceRow {
  PreferenceKey(QString name, std::optional<T> fallbackValue, const char* propertyName = nullptr)
      : PreferenceRow{std::move(name), preferenceTypeOf<T>(),
                      fallbackValue ? QVariant::fromValue(*fallbackValue) : QVariant(),
                      propertyName},
        typedFallback(std::move(fallbackValue)) {}

  std::optional<T> typedFallback;
};

namespace pref {

// The windows' shared switches.
inline const PreferenceKey<bool> showMenuBarExtra{u"showMenuBarExtra"_qs, true, "showMenuBarExtra"};
inline const PreferenceKey<bool> showDockIcon{u"showDockIcon"_qs, true, "showDockIcon"};
inline const PreferenceKey<bool> notifyFleetProblems{u"notifyFleetProblems"_qs, false,
                                                     "notifyFleetProblems"};
inline const PreferenceKey<QString> appearance{u"appearance"_qs, u"system"_qs, "appearance"};
inline const PreferenceKey<QString> settingsTab{u"settingsTab"_qs, u"general"_qs, "settingsTab"};
inline const PreferenceKey<bool> onboardingCompleted{u"onboardingCompleted"_qs, false,
                                                     "onboardingCompleted"};
inline const PreferenceKey<bool> uiTour{u"SkeldrinUITour"_qs, false, "uiTour"};

// The daemon the fleet window watches; the URL counts only when the user set it.
inline const PreferenceKey<QString> daemonURL{u"daemonURL"_qs, std::nullopt};
inline const PreferenceKey<bool> daemonURLUserSet{u"daemonURLUserSet"_qs, false};

// The updater.
inline const PreferenceKey<bool> updateAutomaticChecks{u"updateAutomaticChecks"_qs, true};
inline const PreferenceKey<bool> updateAutomaticDownloads{u"updateAutomaticDownloads"_qs, false};
inline const PreferenceKey<QDateTime> updateLastCheck{u"updateLastCheck"_qs, std::nullopt};

// The install gate's choices on the updates page. The hours are kept as stored; a maximum wait
// not above 0 reads as the default.
inline const PreferenceKey<bool> updateQuietHoursEnabled{u"updateQuietHoursEnabled"_qs, false};
inline const PreferenceKey<qint64> updateQuietHoursStart{u"updateQuietHoursStart"_qs, 1};
inline const PreferenceKey<qint64> updateQuietHoursEnd{u"updateQuietHoursEnd"_qs, 6};
inline const PreferenceKey<double> updateMaxWaitSeconds{u"updateMaxWaitSeconds"_qs, 7200.0};

// The install gate's own marks: a fleet to resume after the update, the last time it gave up
// waiting.
inline const PreferenceKey<bool> resumeAfterUpdate{u"resumeAfterUpdate"_qs, false};
inline const PreferenceKey<QDateTime> updateGateLastTimeout{u"updateGateLastTimeout"_qs,
                                                            std::nullopt};

// An ending of the service waiting for running jobs ("restart", "stop" or "replace") and the fleet
// drained for it, kept so a run that ended without giving them up (a crash) is finished by the
// next; and settings setup wrote that the running service has not started with yet.
inline const PreferenceKey<QString> pendingServiceEnding{u"pendingServiceEnding"_qs, std::nullopt};
inline const PreferenceKey<bool> drainedForServiceEnding{u"drainedForServiceEnding"_qs, false};
inline const PreferenceKey<bool> serviceSettingsUnapplied{u"serviceSettingsUnapplied"_qs, false};
// When the unapplied settings were saved: a service started after it runs with them.
inline const PreferenceKey<QDateTime> serviceSettingsSavedAt{u"serviceSettingsSavedAt"_qs,
                                                             std::nullopt};

// Every key above.
inline const std::array<const PreferenceRow*, 22> all{
    &showMenuBarExtra,
    &showDockIcon,
    &notifyFleetProblems,
    &appearance,
    &settingsTab,
    &onboardingCompleted,
    &uiTour,
    &daemonURL,
    &daemonURLUserSet,
    &updateAutomaticChecks,
    &updateAutomaticDownloads,
    &updateLastCheck,
    &updateQuietHoursEnabled,
    &updateQuietHoursStart,
    &updateQuietHoursEnd,
    &updateMaxWaitSeconds,
    &resumeAfterUpdate,
    &updateGateLastTimeout,
    &pendingServiceEnding,
    &drainedForServiceEnding,
    &serviceSettingsUnapplied,
    &serviceSettingsSavedAt,
};

}  // namespace pref
}  // namespace skeldrin::app
