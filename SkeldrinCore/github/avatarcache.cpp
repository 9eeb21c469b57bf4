#include "SkeldrinCore/github/avatarcache.h"

#include <qcoro/qcorosignal.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace skeldrin::app {
namespace {

// One download and the callers that wait for it.
class AvatarDownload : public QObject {
  Q_OBJECT
 public:
  std::optional<AvatarCache::Result> result;

 Q_SIGNALS:
  void done();
};

HTTPRequest avatarRequest(const QUrl& url) {
  return HTTPRequest{url, "GET", {}, AvatarCache::timeout};
}

// Only a 2xx answer with a body is an image.
AvatarCache::Result outcomeOf(const std::expected<HTTPAnswer, URLError>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299 || answer->body.isEmpty())
    return std::unexpected(AvatarCache::badServerResponse());
  return AvatarBytes{answer->body};
}

// A cache that cannot be written is only a slower cache: failures are ignored.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QSaveFile f(path);
  if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size()) (void)f.commit();
}

}  // namespace

struct AvatarCache::State {
  QHash<QUrl, QByteArray> memory;
  QHash<QUrl, std::shared_ptr<AvatarDownload>> inFlight;
  std::optional<QString> directory;
  Session session;
  Clock now;

  std::optional<QString> file(const QUrl& url) const {
    if (!directory) return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(url.toString(QUrl::FullyEncoded).toUtf8(),
                                                       QCryptographicHash::Sha256);
    return QDir(*directory).filePath(QString::fromLatin1(digest.toHex()));
  }

  std::optional<QByteArray> readIfFresh(const QString& path) const {
    const QFileInfo info(path);
    if (!info.exists()) return std::nullopt;
    const QDateTime modified = info.lastModified();
    if (!modified.isValid()) return std::nullopt;
    const double age = static_cast<double>(modified.msecsTo(now())) / 1000.0;
    if (age >= maxAge) return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
  }
};

URLError AvatarCache::badServerResponse() {
  return URLError{QNetworkReply::UnknownServerError, QStringLiteral("bad server response"),
                  timeout};
}

AvatarCache& AvatarCache::shared() {
  // Lives as long as the process: views may still await it while the app quits.
  static AvatarCache* const instance = new AvatarCache(defaultDirectory());
  return *instance;
}

std::optional<QString> AvatarCache::defaultDirectory() {
  const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (caches.isEmpty()) return std::nullopt;
  return QDir(caches).filePath(QStringLiteral("com.skeldrin.app/avatars"));
}

AvatarCache::AvatarCache(std::optional<QString> directory, Session session, Clock now)
    : s_(std::make_shared<State>()) {
  s_->directory = std::move(directory);
  s_->session = session ? std::move(session) : makeEphemeralSession();
  s_->now = now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); });
}

std::optional<QString> AvatarCache::file(const QUrl& url) const {
  return s_->file(url);
}

bool AvatarCache::isLoading(const QUrl& url) const {
  return s_->inFlight.contains(url);
}

void AvatarCache::store(QByteArray bytes, const QUrl& url) {
  s_->memory.insert(url, std::move(bytes));
}

QCoro::Task<std::expected<std::optional<AvatarBytes>, URLError>> AvatarCache::data(
    const GitHubUser& user) {
  return dataOf(s_, user.avatarURLFor(pixelSize));
}

QCoro::Task<std::expected<std::optional<AvatarBytes>, URLError>> AvatarCache::dataOf(
    std::shared_ptr<State> s, std::optional<QUrl> url) {
  if (!url) co_return std::nullopt;
  auto bytes = co_await load(std::move(s), std::move(*url));
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return std::move(*bytes);
}

QCoro::Task<AvatarCache::Result> AvatarCache::data(QUrl url) {
  return load(s_, std::move(url));
}

QCoro::Task<AvatarCache::Result> AvatarCache::load(std::shared_ptr<State> s, QUrl url) {
  // Nothing below suspends before the download is registered, so a second caller joins it.
  if (auto it = s->memory.constFind(url); it != s->memory.cend()) co_return AvatarBytes{*it};
  const std::optional<QString> path = s->file(url);
  if (path) {
    if (auto bytes = s->readIfFresh(*path)) {
      s->memory.insert(url, *bytes);
      co_return AvatarBytes{std::move(*bytes)};
    }
  }
  if (auto running = s->inFlight.value(url)) {
    if (!running->result) co_await qCoro(running.get(), &AvatarDownload::done);
    co_return *running->result;
  }

  auto download = std::make_shared<AvatarDownload>();
  s->inFlight.insert(url, download);
  const auto answer = co_await perform(s->session, avatarRequest(url));
  Result result = outcomeOf(answer);
  if (result) {
    s->memory.insert(url, result->data);
    if (path) writeFile(*path, result->data);
  }
  s->inFlight.remove(url);
  download->result = result;
  Q_EMIT download->done();
  co_return result;
}

}  // namespace skeldrin::app

#include "avatarcache.moc"
