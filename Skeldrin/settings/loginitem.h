#pragma once

// Opening the app at login: the desktop's autostart entry for it,
// $XDG_CONFIG_HOME/autostart/<app id>.desktop (~/.config/autostart by default). The file is the
// truth: the model reads it again whenever asked, since the user may change it in the desktop's
// own startup settings.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <expected>
#include <optional>

namespace skeldrin::app {

class LoginItemModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The app opens at login: its entry is there and not hidden or turned off.
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  // The last change's failure; empty after a change that worked.
  Q_PROPERTY(QString error READ errorText NOTIFY changed)

 public:
  struct Options {
    QString folder;      // the autostart folder
    QString appId;       // the entry's name without ".desktop"
    QString executable;  // what the entry starts

    // The desktop's autostart folder, the app's desktop file name and its own executable.
    static Options standard();
  };

  // The standard entry.
  explicit LoginItemModel(QObject* parent = nullptr);
  explicit LoginItemModel(Options options, QObject* parent = nullptr);

  QString entryPath() const;
  bool enabled() const { return enabled_; }
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }

  // Reads the entry again.
  Q_INVOKABLE void refresh();
  // Writes (on) or removes (off) the entry, then reads it again. A failure is kept in error.
  Q_INVOKABLE void set(bool on);

  // The entry's text for an executable; why there can be none.
  [[nodiscard]] static std::expected<QString, QString> entryText(const QString& executable);
  // A path as the one argument of an entry's Exec value (quoted where the entry's rules need it,
  // with the value's own escapes); none for a path no entry can hold.
  static std::optional<QString> execArgument(const QString& path);
  // Whether an entry's text starts the app: not Hidden, not turned off by the desktop.
  static bool startsApp(const QString& text);

 Q_SIGNALS:
  void changed();

 private:
  bool readEntry() const;
  [[nodiscard]] std::expected<void, QString> write() const;
  [[nodiscard]] std::expected<void, QString> remove() const;
  void update(bool enabled, std::optional<QString> error);

  Options options_;
  bool enabled_ = false;
  std::optional<QString> error_;
};

}  // namespace skeldrin::app
