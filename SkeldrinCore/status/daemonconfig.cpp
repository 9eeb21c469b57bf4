/*
 * Reads the daemon's configuration for the app and derives the targets, the total size, the first
 * pool's labels and the addresses served. read checks the file's size and nesting before parse
 * sees it, and load runs read on a pool thread. parse is lenient: what it cannot use leaves its
 * field empty or at its default. fault instead runs the daemon's own reader to report what is
 * wrong, and the address methods ask the daemon's own rules, so both programs agree.
 */
#include "SkeldrinCore/status/daemonconfig.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QThreadPool>
#include <charconv>
#include <filesystem>

#include "SkeldrinCore/process/boundedfile.h"
#include "SkeldrinCore/process/json.h"
#include "SkeldrinCore/process/pool.h"
#include "SkeldrinCore/status/statusclient.h"
#include "internal/base/file.h"
#include "internal/base/hostport.h"
#include "internal/capacity/capacity.h"
#include "internal/config/config.h"

namespace skeldrin::app {

namespace {

Q_LOGGING_CATEGORY(lcDaemonConfig, "skeldrin.daemonconfig")

// A key's value when it is present and not null.
std::optional<QJsonValue> presentKey(const QJsonObject& object, const QString& key) {
  // An absent key comes back as undefined, which is not the same as null, so both are tested.
  const QJsonValue value = object.value(key);
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  return value;
}

// The targets the configuration names, untrimmed; none when a key has the wrong type.
std::optional<QStringList> poolTargets(const QJsonObject& config) {
  QStringList out;
  const auto pools = presentKey(config, QStringLiteral("pools"));
  // No pools at all is an empty list, not the nullopt that stands for a wrong type.
  if (!pools) return out;
  if (!pools->isArray()) return std::nullopt;
  for (const QJsonValue& entry : pools->toArray()) {
    if (!entry.isObject()) return std::nullopt;
    const QJsonObject pool = entry.toObject();
    const auto target = presentKey(pool, QStringLiteral("target"));
    if (target && !target->isString()) return std::nullopt;
    const auto targets = presentKey(pool, QStringLiteral("targets"));
    // "targets" wins over "target": with "a" under target and ["b"] under targets, only b is
    // taken. The type of "target" is checked even then.
    if (targets) {
      if (!targets->isArray()) return std::nullopt;
      for (const QJsonValue& t : targets->toArray()) {
        if (!t.isString()) return std::nullopt;
        out << t.toString();
      }
    } else if (target) {
      out << target->toString();
    }
  }
  return out;
}

// The pools' sizes added up; none when a pool lacks a count the daemon takes.
std::optional<qint64> poolsSize(const QJsonObject& config) {
  const auto pools = presentKey(config, QStringLiteral("pools"));
  if (!pools || !pools->isArray() || pools->toArray().isEmpty()) return std::nullopt;
  qint64 total = 0;
  for (const QJsonValue& entry : pools->toArray()) {
    const QJsonValue size = entry.toObject().value(QStringLiteral("size"));
    // The range is tested before the cast, because casting a double that qint64 cannot hold is
    // undefined. A size of 2.5 casts to 2 and is refused. Sizes 2 and 3 give 5, while 2 and 0 give
    // none.
    const double n = size.toDouble();
    // A pool's runner slots, by the daemon's rule.
    if (!size.isDouble() || n < 1 || n > capacity::MaxSlots || n != static_cast<qint64>(n))
      return std::nullopt;
    total += static_cast<qint64>(n);
  }
  return total;
}

// The first pool's labels, trimmed, empty ones dropped; none when they are not a list of texts.
QStringList firstPoolLabels(const QJsonObject& config) {
  const QJsonValue pools = config.value(QStringLiteral("pools"));
  if (!pools.isArray() || pools.toArray().isEmpty()) return {};
  const QJsonValue labels = pools.toArray().first().toObject().value(QStringLiteral("labels"));
  if (!labels.isArray()) return {};
  QStringList out;
  for (const QJsonValue& l : labels.toArray()) {
    // One entry that is no text discards the labels gathered so far.
    if (!l.isString()) return {};
    if (const QString label = l.toString().trimmed(); !label.isEmpty()) out << label;
  }
  return out;
}

// Turns a failed read into a warning and an empty configuration, so whoever awaits load gets no
// error. The future is taken by value and lives in the coroutine's frame.
QCoro::Task<DaemonConfig> configOrEmpty(QFuture<std::expected<DaemonConfig, QString>> reading) {
  auto config = co_await reading;
  if (config) co_return *std::move(config);
  qCWarning(lcDaemonConfig).noquote()
      << "not reading the daemon's configuration:" << config.error();
  co_return DaemonConfig{};
}

}  // namespace

QString DaemonConfig::path() {
  return QDir::homePath() + QStringLiteral("/.skeldrin/config.json");
}

// Empty when no default folder can be determined.
QString DaemonConfig::logsFolder() {
  const auto dir = config::DefaultLogDir();
  return dir ? QString::fromStdString(*dir) : QString();
}

std::expected<DaemonConfig, QString> DaemonConfig::read(const QString& path) {
  auto bytes = readDaemonConfigFile(path);
  if (!bytes) {
    // A missing file is an ordinary case: it gives the defaults, with exists_ left unset. Other
    // failures are errors.
    if (bytes.error().kind == BoundedFileError::Kind::missing) return DaemonConfig{};
    return std::unexpected(bytes.error().text);
  }
  if (auto ok = base::JSONWithinNesting(bytesOf(*bytes)); !ok) {
    return std::unexpected(
        path + QStringLiteral(" is nested more than %1 levels deep").arg(base::kMaxJSONNesting));
  }
  DaemonConfig config = parse(*bytes);
  // Set for any file that was read, even one whose content parse could not use.
  config.exists_ = true;
  return config;
}

// The path moves into the job, so the caller's string need not outlive the read.
QCoro::Task<DaemonConfig> DaemonConfig::load(QString path) {
  // Not a coroutine itself (GCC 12: process/pool.h).
  return configOrEmpty(
      runOnPool(*QThreadPool::globalInstance(), [path = std::move(path)] { return read(path); }));
}

std::optional<QString> DaemonConfig::fault(const QString& path) {
  // The daemon's own reading, so the app says what the daemon's commands say.
  const std::filesystem::path file = path.toStdString();
  auto data = config::ReadFile(file);
  if (!data && base::Is(data.error(), base::ErrNotExist)) return std::nullopt;
  // Starts empty when the file was read, and is then filled only if parsing fails.
  base::Error err = data ? base::Error() : data.error();
  if (data) {
    if (auto read = config::Parse(*data, file); !read) err = read.error();
  }
  if (!err) return std::nullopt;
  return QString::fromStdString(err.Text());
}

QCoro::Task<std::optional<QString>> DaemonConfig::faultOf(QString path) {
  // Not a coroutine itself (process/pool.h).
  return taskOf(
      runOnPool(*QThreadPool::globalInstance(), [path = std::move(path)] { return fault(path); }));
}

DaemonConfig DaemonConfig::parse(QByteArrayView json) {
  DaemonConfig config;
  // Unreadable JSON becomes an empty document, which is no object, so the defaults are returned.
  const QJsonDocument document =
      readJSONDocument(json, {.maxBytes = base::JSONBytes(kMaxBoundedFileBytes)})
          .value_or(QJsonDocument());
  if (!document.isObject()) return config;
  const QJsonObject object = document.object();
  config.listen_ = object.value(QStringLiteral("listen")).toString();
  const QJsonValue lan = object.value(QStringLiteral("lanDashboard"));
  if (lan.isBool()) config.lanDashboard_ = lan.toBool();
  // A wrong type among the targets leaves only the targets empty; size and labels are worked out
  // separately.
  if (const auto targets = poolTargets(object)) {
    for (const QString& t : *targets) {
      const QString trimmed = t.trimmed();
      if (!trimmed.isEmpty()) config.targets_ << trimmed;
    }
  }
  config.size_ = poolsSize(object);
  config.labels_ = firstPoolLabels(object);
  return config;
}

QString DaemonConfig::boundAddress() const {
  const std::string listen = listen_.toStdString();
  // When the daemon's rule gives no address, the configured text is shown as written.
  auto served = config::ServedListen(listen, lanDashboard_);
  return QString::fromStdString(served ? *served : listen);
}

QUrl DaemonConfig::localURL() const {
  // The daemon's own rule, which its command line asks too.
  const auto url = config::LocalURL(listen_.toStdString(), lanDashboard_);
  // Falls back to the status client's default address when the rule yields no URL.
  return url ? QUrl(QString::fromStdString(*url)) : QUrl(StatusClient::defaultBaseURL);
}

QString DaemonConfig::servedPort() const {
  return QString::fromStdString(config::ServedPort(listen_.toStdString(), lanDashboard_));
}

}  // namespace skeldrin::app
