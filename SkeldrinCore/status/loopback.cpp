#include "SkeldrinCore/status/loopback.h"

#include <QHostAddress>

namespace skeldrin::app {

namespace {

bool isLoopbackName(const QString& host) {
  for (QLatin1StringView name : {QLatin1StringView("127.0.0.1"), QLatin1StringView("::1"),
                                 QLatin1StringView("[::1]"), QLatin1StringView("localhost")}) {
    if (host.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// An address a phone cannot open in any of its spellings: loopback (an IPv4-mapped one too) or
// unspecified.
bool isHereAddress(QString host) {
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  QHostAddress address;
  if (!address.setAddress(host)) return false;
  if (address.isLoopback()) return true;
  bool hasV4Form = false;
  const quint32 v4 = address.toIPv4Address(&hasV4Form);
  if (hasV4Form) return v4 == 0 || QHostAddress(v4).isLoopback();
  return address == QHostAddress(QHostAddress::AnyIPv6);
}

}  // namespace

bool isLoopbackHost(const QString& host, LoopbackNames names) {
  if (isLoopbackName(host)) return true;
  if (names != LoopbackNames::forPhone) return false;
  // A name with its root dot is the same name.
  const QString bare = host.endsWith(u'.') ? host.chopped(1) : host;
  return bare.startsWith(QLatin1String("127.")) || isLoopbackName(bare) || isHereAddress(bare);
}

bool isLoopbackURL(const QUrl& url, LoopbackNames names) {
  // QUrl gives an IPv6 host without its brackets and a registered name in lower case.
  return isLoopbackHost(url.host(QUrl::FullyEncoded), names);
}

bool sameDaemonAddress(const QUrl& a, const QUrl& b) {
  if (a.host().isEmpty() || b.host().isEmpty() || a.port(80) != b.port(80)) return false;
  if (isLoopbackURL(a) && isLoopbackURL(b)) return true;
  const QHostAddress first(a.host());
  if (!first.isNull()) return first.isEqual(QHostAddress(b.host()));
  return a.host().compare(b.host(), Qt::CaseInsensitive) == 0;
}

}  // namespace skeldrin::app
