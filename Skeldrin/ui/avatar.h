#pragma once

// A GitHub user as the identity views show them: the initial, the name to show, and the avatar
// loaded through the app's avatar cache and drawn in a circle (image://avatar/<n>).

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>

namespace skeldrin::app {

class AvatarCache;

class GitHubUserView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString login READ login WRITE setLogin NOTIFY userChanged)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY userChanged)
  Q_PROPERTY(QUrl avatarURL READ avatarURL WRITE setAvatarURL NOTIFY avatarURLChanged)
  Q_PROPERTY(QString initial READ initial NOTIFY userChanged)
  Q_PROPERTY(QString displayName READ displayName NOTIFY userChanged)
  // image://avatar/... once the avatar is loaded; empty while there is none.
  Q_PROPERTY(QString source READ source NOTIFY sourceChanged)

 public:
  explicit GitHubUserView(QObject* parent = nullptr);

  QString login() const { return login_; }
  void setLogin(const QString& login);
  QString name() const { return name_; }
  void setName(const QString& name);
  QUrl avatarURL() const { return avatarURL_; }
  void setAvatarURL(const QUrl& url);
  QString initial() const;
  QString displayName() const;
  QString source() const { return source_; }

  // The cache the views load from (the app's shared one unless a test gives another).
  static void useCache(AvatarCache* cache);

 Q_SIGNALS:
  void userChanged();
  void avatarURLChanged();
  void sourceChanged();

 private:
  void load();
  void setSource(const QString& source);

  QString login_;
  QString name_;
  QUrl avatarURL_;
  QString source_;
  quint64 generation_ = 0;
};

// The loaded avatars, each cut to a circle at the size asked.
class AvatarImageProvider : public QQuickImageProvider {
 public:
  AvatarImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // Keeps the avatar of an address and gives the id to ask for it by.
  static QString keep(const QString& url, const QImage& image);
};

}  // namespace skeldrin::app
