/*
 * Describes the settings tabs in one table and keeps the shown tab in step with the stored one.
 * Titles, pages, shortcuts and tiles all come from that table, and a row's index is the place QML
 * reads as current and passes to select. A choice is written to the preferences, while a change
 * made elsewhere arrives through read; either way currentChanged goes out only when the tab
 * differs.
 */
#include "Skeldrin/settings/settingswindowmodel.h"

#include <QCoreApplication>
#include <QVariantMap>
#include <algorithm>
#include <array>

#include "SkeldrinCore/prefs/preferences.h"

namespace skeldrin::app {
namespace {

// Row order sets both the strip's order and the Ctrl digits. The raw text is what the preferences
// store, so renaming one makes stored values of it fall back to General. QT_TRANSLATE_NOOP only
// marks a title; title() translates it.
constexpr std::array<SettingsTabs::Row, 4> tabRows{{
    {SettingsTab::general, u"general", QT_TRANSLATE_NOOP("SettingsWindow", "General"), u"gearshape",
     u"GeneralSettingsTab.qml"},
    {SettingsTab::fleet, u"fleet", QT_TRANSLATE_NOOP("SettingsWindow", "Fleet"), u"square.grid.2x2",
     u"FleetSettingsTab.qml"},
    {SettingsTab::updates, u"updates", QT_TRANSLATE_NOOP("SettingsWindow", "Updates"),
     u"arrow.down.circle", u"UpdatesSettingsTab.qml"},
    {SettingsTab::advanced, u"advanced", QT_TRANSLATE_NOOP("SettingsWindow", "Advanced"),
     u"slider.horizontal.3", u"AdvancedSettingsTab.qml"},
}};

// Every tab needs a row: for one without, this gives 4, which row() would use as an index past the
// end.
int placeOf(SettingsTab tab) {
  return int(std::ranges::find(tabRows, tab, &SettingsTabs::Row::tab) - tabRows.begin());
}

}  // namespace

std::span<const SettingsTabs::Row> SettingsTabs::all() {
  return tabRows;
}

const SettingsTabs::Row& SettingsTabs::row(SettingsTab tab) {
  return tabRows[placeOf(tab)];
}

// The match is exact and case-sensitive: "fleet" is found, "Fleet" is not.
std::optional<SettingsTab> SettingsTabs::parse(const QString& raw) {
  const auto* found = std::ranges::find_if(tabRows, [&raw](const Row& r) { return r.raw == raw; });
  if (found == tabRows.end()) return std::nullopt;
  return found->tab;
}

QString SettingsTabs::title(SettingsTab tab) {
  return QCoreApplication::translate("SettingsWindow", row(tab).title);
}

QString SettingsTabs::shortcut(SettingsTab tab) {
  return QStringLiteral("Ctrl+%1").arg(placeOf(tab) + 1);
}

QString SettingsTabs::toolTip(SettingsTab tab) {
  // Both values go into one arg call, so a % sign in the translated title is not taken for a
  // placeholder.
  return QCoreApplication::translate("SettingsWindow", "%1 (%2)").arg(title(tab), shortcut(tab));
}

QUrl SettingsTabs::page(SettingsTab tab) {
  return QUrl(QStringLiteral("qrc:/Skeldrin/settings/") + row(tab).page.toString());
}

SettingsWindowModel::SettingsWindowModel(QObject* parent)
    : QObject(parent),
      preferences_(this, [this] { read(); },
                   {Followed<Preferences>::signal(&Preferences::settingsTabChanged)}) {}

SettingsWindowModel::~SettingsWindowModel() = default;

void SettingsWindowModel::setPreferences(Preferences* preferences) {
  if (preferences_.set(preferences)) Q_EMIT preferencesChanged();
}

void SettingsWindowModel::read() {
  const SettingsTab tab = preferences_ ? SettingsTabs::parse(preferences_->value(pref::settingsTab))
                                             .value_or(SettingsTab::general)
                                       : SettingsTab::general;
  // Different texts can mean the same tab: going from "general" to an unknown text stays on
  // General and sends nothing.
  if (tab == tab_) return;
  tab_ = tab;
  Q_EMIT currentChanged();
}

int SettingsWindowModel::current() const {
  return placeOf(tab_);
}

void SettingsWindowModel::select(int index) {
  if (index < 0 || index >= int(tabRows.size())) return;
  select(tabRows[index].tab);
}

void SettingsWindowModel::select(SettingsTab tab) {
  // Stored first: the window follows the preference, as it does a tab chosen elsewhere.
  if (preferences_) preferences_->set(pref::settingsTab, SettingsTabs::row(tab).raw.toString());
  // If the write above already came back through read, tab_ is equal here and the signal is not
  // sent twice.
  if (tab == tab_) return;
  tab_ = tab;
  Q_EMIT currentChanged();
}

QVariantList SettingsWindowModel::tabs() const {
  QVariantList tiles;
  for (const SettingsTabs::Row& row : tabRows)
    tiles << QVariantMap{{QStringLiteral("raw"), row.raw.toString()},
                         {QStringLiteral("title"), SettingsTabs::title(row.tab)},
                         {QStringLiteral("symbol"), row.symbol.toString()},
                         {QStringLiteral("shortcut"), SettingsTabs::shortcut(row.tab)},
                         {QStringLiteral("toolTip"), SettingsTabs::toolTip(row.tab)}};
  return tiles;
}

}  // namespace skeldrin::app
