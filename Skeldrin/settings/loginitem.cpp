#include "Skeldrin/settings/loginitem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>

namespace skeldrin::app {
namespace {

// Characters that make an Exec argument need quotes.
constexpr QStringView reserved = u" \t\"'\\><~|&;$*?#()`";

}  // namespace

LoginItemModel::Options LoginItemModel::Options::standard() {
  QString appId = QGuiApplication::desktopFileName();
  if (appId.isEmpty()) appId = QStringLiteral("com.skeldrin.app");
  return {
      .folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                QStringLiteral("/autostart"),
      .appId = appId,
      .executable = QCoreApplication::applicationFilePath(),
  };
}

LoginItemModel::LoginItemModel(QObject* parent) : LoginItemModel(Options::standard(), parent) {}

LoginItemModel::LoginItemModel(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  refresh();
}

QString LoginItemModel::entryPath() const {
  return options_.folder + QLatin1Char('/') + options_.appId + QStringLiteral(".desktop");
}

std::optional<QString> LoginItemModel::execArgument(const QString& path) {
  // An entry is one line per key: a control character would end the value or hide in it.
  if (path.isEmpty()) return std::nullopt;
  for (const QChar c : path)
    if (c.category() == QChar::Other_Control) return std::nullopt;
  QString argument;
  if (std::ranges::any_of(path, [](QChar c) { return reserved.contains(c); })) {
    argument += QLatin1Char('"');
    for (const QChar c : path) {
      if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
          c == QLatin1Char('\\'))
        argument += QLatin1Char('\\');
      argument += c;
    }
    argument += QLatin1Char('"');
  } else {
    argument = path;
  }
  // The value's own escape for a backslash, then the field codes' for a percent sign.
  argument.replace(u'\\', QStringLiteral("\\\\"));
  argument.replace(u'%', QStringLiteral("%%"));
  return argument;
}

std::expected<QString, QString> LoginItemModel::entryText(const QString& executable) {
  const std::optional<QString> exec = execArgument(executable);
  if (!exec)
    return std::unexpected(
        QCoreApplication::translate("LoginItem", "the app's path \"%1\" cannot start at login")
            .arg(executable));
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Skeldrin\n"
             "Comment=Keeps a pool of self-hosted GitHub Actions runners alive on this computer\n"
             "Exec=%1\n"
             "Icon=com.skeldrin.app\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(*exec);
}

bool LoginItemModel::startsApp(const QString& text) {
  bool inMainGroup = false;
  for (const QStringView line : QStringView(text).split(u'\n')) {
    const QStringView trimmed = line.trimmed();
    if (trimmed.startsWith(u'[')) {
      inMainGroup = trimmed == u"[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const qsizetype equals = trimmed.indexOf(u'=');
    if (equals < 0) continue;
    const QStringView key = trimmed.left(equals).trimmed();
    const QStringView value = trimmed.mid(equals + 1).trimmed();
    // Hidden: the entry counts as deleted; the desktop's switch off: not started.
    if (key == u"Hidden" && value == u"true") return false;
    if (key == u"X-GNOME-Autostart-enabled" && value == u"false") return false;
  }
  return true;
}

bool LoginItemModel::readEntry() const {
  QFile file(entryPath());
  return QFileInfo(file).isFile() && file.open(QIODevice::ReadOnly) &&
         startsApp(QString::fromUtf8(file.readAll()));
}

void LoginItemModel::refresh() {
  update(readEntry(), error_);
}

std::expected<void, QString> LoginItemModel::write() const {
  const std::expected<QString, QString> text = entryText(options_.executable);
  if (!text) return std::unexpected(text.error());
  if (!QDir().mkpath(options_.folder))
    return std::unexpected(QCoreApplication::translate("LoginItem", "could not make the folder %1")
                               .arg(options_.folder));
  QSaveFile file(entryPath());
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(file.errorString());
  if (file.write(text->toUtf8()) < 0 || !file.commit()) return std::unexpected(file.errorString());
  return {};
}

std::expected<void, QString> LoginItemModel::remove() const {
  QFile file(entryPath());
  if (!QFileInfo::exists(file.fileName()) && !QFileInfo(file.fileName()).isSymLink()) return {};
  if (!file.remove()) return std::unexpected(file.errorString());
  return {};
}

void LoginItemModel::set(bool on) {
  const std::expected<void, QString> done = on ? write() : remove();
  std::optional<QString> error;
  if (!done)
    error = on ? tr("Could not turn on launch at login: %1").arg(done.error())
               : tr("Could not turn off launch at login: %1").arg(done.error());
  update(readEntry(), std::move(error));
}

void LoginItemModel::update(bool enabled, std::optional<QString> error) {
  if (enabled == enabled_ && error == error_) return;
  enabled_ = enabled;
  error_ = std::move(error);
  Q_EMIT changed();
}

}  // namespace skeldrin::app
