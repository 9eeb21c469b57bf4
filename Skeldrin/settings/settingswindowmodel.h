#pragma once

// The settings window: which tab it shows, kept in the preferences so the window reopens on the
// tab the user left and any part of the app can choose the next one by writing it; the strip's
// tiles and the window's title.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <QVariantList>
#include <optional>
#include <span>

#include "Skeldrin/ui/followed.h"

namespace skeldrin::app {

class Preferences;

enum class SettingsTab { general, fleet, updates, advanced };

struct SettingsTabs {
  SettingsTabs() = delete;

  struct Row {
    SettingsTab tab;
    QStringView raw;
    const char* title;  // translated in the settings' context
    QStringView symbol;
    QStringView page;  // the QML file of the tab's page
  };
  // Every tab in the strip's order.
  static std::span<const Row> all();
  static const Row& row(SettingsTab tab);
  // The tab a stored text names; none for any other text.
  static std::optional<SettingsTab> parse(const QString& raw);
  static QString title(SettingsTab tab);
  // The keys that select it, "Ctrl+" and its place counted from 1.
  static QString shortcut(SettingsTab tab);
  // "General (Ctrl+1)".
  static QString toolTip(SettingsTab tab);
  static QUrl page(SettingsTab tab);
};

class SettingsWindowModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_MOC_INCLUDE("SkeldrinCore/prefs/preferences.h")
  // Where the tab is kept.
  Q_PROPERTY(skeldrin::app::Preferences* preferences READ preferences WRITE setPreferences NOTIFY
                 preferencesChanged)
  // The shown tab's place in the strip; writing it stores the tab.
  Q_PROPERTY(int current READ current WRITE select NOTIFY currentChanged)
  // The strip's tiles in order: raw, title, symbol, shortcut, toolTip.
  Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
  // The window's title: the shown tab's.
  Q_PROPERTY(QString title READ title NOTIFY currentChanged)
  // The shown tab's page.
  Q_PROPERTY(QUrl page READ page NOTIFY currentChanged)

 public:
  explicit SettingsWindowModel(QObject* parent = nullptr);
  ~SettingsWindowModel() override;

  Preferences* preferences() const { return preferences_.get(); }
  void setPreferences(Preferences* preferences);

  // The stored tab; General when none is stored, or the stored text names no tab.
  SettingsTab tab() const { return tab_; }
  int current() const;
  // Shows and stores the tab at place index; other numbers do nothing.
  Q_INVOKABLE void select(int index);
  void select(SettingsTab tab);

  QVariantList tabs() const;
  QString title() const { return SettingsTabs::title(tab_); }
  QUrl page() const { return SettingsTabs::page(tab_); }

 Q_SIGNALS:
  void preferencesChanged();
  void currentChanged();

 private:
  void read();

  Followed<Preferences> preferences_;
  SettingsTab tab_ = SettingsTab::general;
};

}  // namespace skeldrin::app
