#include "SkeldrinCore/status/loopback.h"

namespace skeldrin::app {

bool isLoopbackHost(const QString& host) {
  for (QLatin1StringView name : {QLatin1StringView("127.0.0.1"), QLatin1StringView("::1"),
                                 QLatin1StringView("[::1]"), QLatin1StringView("localhost")}) {
    if (host.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

bool isLoopbackURL(const QUrl& url) {
  // QUrl gives an IPv6 host without its brackets and a registered name in lower case.
  return isLoopbackHost(url.host(QUrl::FullyEncoded));
}

}  // namespace skeldrin::app
