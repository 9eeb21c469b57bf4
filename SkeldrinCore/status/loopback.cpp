#include "SkeldrinCore/status/loopback.h"

namespace skeldrin::app {

bool isLoopbackHost(const QString& host, LoopbackNames names) {
  if (names == LoopbackNames::any127Host && host.startsWith(QLatin1String("127."))) return true;
  for (QLatin1StringView name : {QLatin1StringView("127.0.0.1"), QLatin1StringView("::1"),
                                 QLatin1StringView("[::1]"), QLatin1StringView("localhost")}) {
    if (host.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

bool isLoopbackURL(const QUrl& url, LoopbackNames names) {
  // QUrl gives an IPv6 host without its brackets and a registered name in lower case.
  return isLoopbackHost(url.host(QUrl::FullyEncoded), names);
}

}  // namespace skeldrin::app
