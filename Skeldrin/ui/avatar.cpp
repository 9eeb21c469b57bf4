#include "Skeldrin/ui/avatar.h"

#include <qcoro/qcorotask.h>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "SkeldrinCore/github/avatarcache.h"
#include "SkeldrinCore/github/records.h"

namespace skeldrin::app {

namespace {

AvatarCache* cacheInUse = nullptr;

// Written by keep() and read by requestImage(), which Qt Quick may call on another thread, so both
// take the mutex.
struct Kept {
  QMutex mutex;
  QHash<QString, QImage> images;
};

Kept& kept() {
  static Kept k;
  return k;
}

// An empty name or address is left unset instead of being stored as an empty value.
GitHubUser userOf(const QString& login, const QString& name, const QUrl& url) {
  GitHubUser user;
  user.login = login;
  if (!name.isEmpty()) user.name = name;
  if (url.isValid() && !url.isEmpty()) user.avatarURL = url;
  return user;
}

// Takes its arguments by value because it outlives the call that started it: references could
// dangle once it is suspended.
QCoro::Task<> loadAvatar(QPointer<GitHubUserView> view, quint64 generation, GitHubUser user,
                         std::function<bool(quint64)> current,
                         std::function<void(const QString&)> apply) {
  AvatarCache& cache = cacheInUse != nullptr ? *cacheInUse : AvatarCache::shared();
  auto data = co_await cache.data(user);
  // The view may be gone by now, or want another avatar: if address A started load 1 and B load 2,
  // a late answer for A finds generation 2 and is dropped.
  if (!view || !current(generation)) co_return;
  // A failure or no avatar keeps what is shown.
  if (!data || !*data) co_return;
  // Bytes that are no readable image clear the source, whereas the failures above leave it alone.
  const QImage image = QImage::fromData((*data)->data);
  apply(image.isNull() ? QString()
                       : QStringLiteral("image://avatar/") +
                             AvatarImageProvider::keep(user.avatarURL->toString(), image));
}

}  // namespace

GitHubUserView::GitHubUserView(QObject* parent) : QObject(parent) {}

void GitHubUserView::useCache(AvatarCache* cache) {
  cacheInUse = cache;
}

void GitHubUserView::setLogin(const QString& login) {
  if (login_ == login) return;
  login_ = login;
  Q_EMIT userChanged();
}

void GitHubUserView::setName(const QString& name) {
  if (name_ == name) return;
  name_ = name;
  Q_EMIT userChanged();
}

// The address alone starts a load, with login and name as they are at that moment; setting those
// later does not load again.
void GitHubUserView::setAvatarURL(const QUrl& url) {
  if (avatarURL_ == url) return;
  avatarURL_ = url;
  Q_EMIT avatarURLChanged();
  load();
}

QString GitHubUserView::initial() const {
  return userOf(login_, name_, avatarURL_).initial();
}

QString GitHubUserView::displayName() const {
  return userOf(login_, name_, avatarURL_).displayName();
}

void GitHubUserView::setSource(const QString& source) {
  if (source_ == source) return;
  source_ = source;
  Q_EMIT sourceChanged();
}

void GitHubUserView::load() {
  // Raising the number makes every load still under way outdated.
  const quint64 generation = ++generation_;
  QPointer<GitHubUserView> self(this);
  loadAvatar(
      self, generation, userOf(login_, name_, avatarURL_),
      [self](quint64 g) { return self && self->generation_ == g; },
      [self](const QString& source) {
        if (self) self->setSource(source);
      });
}

QString AvatarImageProvider::keep(const QString& url, const QImage& image) {
  Kept& k = kept();
  QMutexLocker lock(&k.mutex);
  // One image per avatar address: a reload replaces it.
  const QString id = QString::number(qHash(url), 16);
  k.images.insert(id, image);
  return id;
}

QImage AvatarImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  QImage source;
  {
    // The lock covers just the lookup; scaling and painting work on the copy, so they hold up no
    // other thread.
    Kept& k = kept();
    QMutexLocker lock(&k.mutex);
    source = k.images.value(id);
  }
  // The width alone sets the side: a request for 40 x 20 gives 40 x 40, and one without a width 64
  // x 64.
  const int side = requestedSize.width() > 0 ? requestedSize.width() : 64;
  QImage round(side, side, QImage::Format_ARGB32_Premultiplied);
  round.fill(Qt::transparent);
  // An unknown id gives a fully transparent square, not a null image.
  if (!source.isNull()) {
    QPainter p(&round);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, side, side));
    p.setClipPath(circle);
    // Fills the circle, cut to a square from the middle.
    const QImage scaled =
        source.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // The scaled image covers the square and its overhang is split evenly: 200 x 100 at side 64
    // becomes 128 x 64 and is drawn from x = -32, y = 0.
    p.drawImage(QPointF((side - scaled.width()) / 2.0, (side - scaled.height()) / 2.0), scaled);
  }
  if (size != nullptr) *size = round.size();
  return round;
}

}  // namespace skeldrin::app
