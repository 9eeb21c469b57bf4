/*
 * Builds, reads and edits the desktop file that has a session start the app at login. The text
 * side touches no file: text builds an entry around execArgument, while startsApp and execOf scan
 * one through forEachKey. The methods ending in Now do the file work on the calling thread, and
 * read, set and follow run them as pool jobs. Nothing but the options is kept between calls, so a
 * read goes to the file again.
 */
#include "SkeldrinCore/service/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <algorithm>

#include "SkeldrinCore/process/boundedfile.h"
#include "SkeldrinCore/process/bundle.h"
#include "SkeldrinCore/process/pool.h"
#include "SkeldrinCore/process/savefile.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::app {
namespace {

Q_LOGGING_CATEGORY(lcAutostart, "skeldrin.autostart")

// Characters that make an Exec argument need quotes.
constexpr QStringView reserved = u" \t\"'\\><~|&;$*?#()`";

}  // namespace

// Call it once the QCoreApplication exists: without one applicationFilePath is empty, and text
// refuses an empty path.
AutostartEntry::Options AutostartEntry::Options::standard() {
  return {
      .folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                QStringLiteral("/autostart"),
      .appID = kAppID,
      .executable = QCoreApplication::applicationFilePath(),
  };
}

AutostartEntry::AutostartEntry(Options options) : options_(std::move(options)) {}

QString AutostartEntry::path() const {
  return options_.folder + QLatin1Char('/') + options_.appID + QStringLiteral(".desktop");
}

// The order matters: quoting comes first, so that the backslashes it adds are doubled with the
// path's own. /a"b becomes "/a\"b" and then "/a\\"b".
std::optional<QString> AutostartEntry::execArgument(const QString& path) {
  // An entry is one line per key: a control character would end the value or hide in it.
  if (path.isEmpty()) return std::nullopt;
  for (const QChar c : path)
    if (c.category() == QChar::Other_Control) return std::nullopt;
  QString argument;
  if (std::ranges::any_of(path, [](QChar c) { return reserved.contains(c); })) {
    argument += QLatin1Char('"');
    for (const QChar c : path) {
      // These four keep a meaning inside quotes and need a backslash; the other reserved
      // characters are literal once quoted.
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
  // A percent sign alone brings no quotes: /100% becomes /100%%.
  argument.replace(u'%', QStringLiteral("%%"));
  return argument;
}

std::expected<QString, QString> AutostartEntry::text(const QString& executable) {
  const std::optional<QString> exec = execArgument(executable);
  if (!exec)
    return std::unexpected(
        QStringLiteral("the app's path \"%1\" cannot start at login").arg(executable));
  // Both values go in with one arg call. Chained calls would scan the inserted path again, and a
  // path with %2 in it would get the app's id there.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Skeldrin\n"
             "Comment=Keeps a pool of self-hosted GitHub Actions runners alive on this computer\n"
             "Exec=%1\n"
             "Icon=%2\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(*exec, kAppID);
}

namespace {

// Calls each(key, value) for the keys of the entry's main group in their order, until it
// answers false.
template <class F>
void forEachKey(QStringView text, F each) {
  bool inMainGroup = false;
  for (const QStringView line : text.split(u'\n')) {
    // Trimming also drops the carriage return of a CRLF line, which would otherwise stay on the
    // value and spoil comparisons with "true" or "false".
    const QStringView trimmed = line.trimmed();
    if (trimmed.startsWith(u'[')) {
      inMainGroup = trimmed == u"[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    // The first equals sign splits, so Exec=/key=value/x keeps /key=value/x whole. A commented-out
    // #Hidden=true comes through as the key "#Hidden", which no caller looks for.
    const qsizetype equals = trimmed.indexOf(u'=');
    if (equals < 0) continue;
    if (!each(trimmed.left(equals).trimmed(), trimmed.mid(equals + 1).trimmed())) return;
  }
}

// The first Exec counts, and its value stays in escaped form; none when the main group has no such
// key.
std::optional<QString> execOf(QStringView text) {
  std::optional<QString> exec;
  forEachKey(text, [&exec](QStringView key, QStringView value) {
    if (key != u"Exec") return true;
    exec = value.toString();
    return false;
  });
  return exec;
}

}  // namespace

bool AutostartEntry::startsApp(QStringView text) {
  bool starts = true;
  forEachKey(text, [&starts](QStringView key, QStringView value) {
    // Hidden: the entry counts as deleted; the desktop's switch off: not started.
    starts = !(key == u"Hidden" && value == u"true") &&
             !(key == u"X-GNOME-Autostart-enabled" && value == u"false");
    // Stopping at the first key that turns the entry off keeps a later key from setting starts
    // back to true.
    return starts;
  });
  return starts;
}

std::expected<bool, QString> AutostartEntry::readNow() const {
  const auto bytes = readBoundedFile(path());
  if (!bytes) {
    // A missing file is an answer, not a failure: the entry is off.
    if (bytes.error().kind == BoundedFileError::Kind::missing) return false;
    return std::unexpected(bytes.error().text);
  }
  return startsApp(QString::fromUtf8(*bytes));
}

bool AutostartEntry::readOrRefused() const {
  const std::expected<bool, QString> starts = readNow();
  if (starts) return *starts;
  qCWarning(lcAutostart).noquote() << "not reading the autostart entry:" << starts.error();
  return false;
}

std::expected<void, QString> AutostartEntry::writeNow() const {
  // Made before the folder, so a path no entry can hold leaves nothing behind on disk.
  const std::expected<QString, QString> entry = text(options_.executable);
  if (!entry) return std::unexpected(entry.error());
  if (!QDir().mkpath(options_.folder))
    return std::unexpected(QStringLiteral("could not make the folder %1").arg(options_.folder));
  return saveTextFile(path(), *entry);
}

std::expected<bool, QString> AutostartEntry::followNow() const {
  // A login that finds the copy gone would start nothing, or start a stale one.
  if (launchd::IsTransientPlace(options_.executable.toStdString())) return false;
  const auto bytes = readBoundedFile(path());
  if (!bytes) {
    if (bytes.error().kind == BoundedFileError::Kind::missing) return false;
    return std::unexpected(bytes.error().text);
  }
  const QString current = QString::fromUtf8(*bytes);
  // Checked before the command, since writing the entry again would turn it back on against the
  // user's choice.
  if (!startsApp(current)) return false;
  const std::expected<QString, QString> wanted = text(options_.executable);
  if (!wanted) return std::unexpected(wanted.error());
  // Both sides are escaped alike, so they compare as they stand. The whole value counts:
  // "/opt/Skeldrin --quiet" differs from "/opt/Skeldrin", as does an entry without Exec.
  if (execOf(current) == execOf(*wanted)) return false;
  if (auto written = writeNow(); !written) return std::unexpected(written.error());
  return true;
}

std::expected<void, QString> AutostartEntry::removeNow() const {
  const QFileInfo info(path());
  // exists follows a link, so a link to nothing is noticed only by isSymLink.
  if (!info.exists() && !info.isSymLink()) return {};
  QFile file(path());
  if (!file.remove()) return std::unexpected(file.errorString());
  return {};
}

// The job holds its own copy of the entry, so it does not depend on this object living until the
// pool gets to it.
QCoro::Task<bool> AutostartEntry::read(QThreadPool& pool) const {
  return taskOf(runOnPool(pool, [entry = *this] { return entry.readOrRefused(); }));
}

QCoro::Task<void> AutostartEntry::follow(QThreadPool& pool) const {
  return taskOf(runOnPool(pool, [entry = *this] {
    if (const std::expected<bool, QString> followed = entry.followNow(); !followed)
      qCWarning(lcAutostart).noquote() << "not moving the autostart entry:" << followed.error();
  }));
}

QCoro::Task<AutostartEntry::Change> AutostartEntry::set(QThreadPool& pool, bool on) const {
  return taskOf(runOnPool(pool, [entry = *this, on] {
    Change change;
    change.done = on ? entry.writeNow() : entry.removeNow();
    // Read in the same job and after a failure too, so startsApp tells what the file says, not
    // what was asked for.
    change.startsApp = entry.readOrRefused();
    return change;
  }));
}

}  // namespace skeldrin::app
