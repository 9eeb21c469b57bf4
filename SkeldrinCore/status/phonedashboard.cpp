/*
 * Turns the last poll's outcome into either an address for a phone or a title and message saying
 * why there is none. The checks run in a fixed order: whether the daemon answers, whether it
 * reports an address, whether that is a web address, and last whether another device can reach it.
 * The first check that fails decides the text.
 */
#include "SkeldrinCore/status/phonedashboard.h"

#include "SkeldrinCore/status/loopback.h"

namespace skeldrin::app {
namespace {

QString absoluteText(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace

bool PhoneDashboard::isLoopback(const QUrl& url) {
  return isLoopbackURL(url, LoopbackNames::forPhone);
}

// The error is looked at before the status, so a failed poll hides a status that is still held
// from an earlier one.
std::optional<PhoneDashboard::Unavailable> PhoneDashboard::unreachable(
    const std::optional<Status>& status, const std::optional<StatusClientError>& fetchError,
    bool isStale, const QUrl& baseURL) {
  const QString title = QStringLiteral("Skeldrin isn't reachable");
  if (fetchError) {
    // The sentence says the daemon is not reached: of a failure on the way, only its cause.
    const QString cause = fetchError->kind == StatusClientError::Kind::unreachable
                              ? fetchError->text
                              : fetchError->description();
    return Unavailable{title, QStringLiteral("Can't reach the daemon at ") + absoluteText(baseURL) +
                                  QStringLiteral(": ") + cause};
  }
  if (!status || isStale) {
    return Unavailable{title, QStringLiteral("Waiting for the daemon at ") + absoluteText(baseURL) +
                                  QStringLiteral("\u2026")};
  }
  return std::nullopt;
}

PhoneDashboard PhoneDashboard::resolve(const std::optional<Status>& status,
                                       const std::optional<StatusClientError>& fetchError,
                                       bool isStale, const QUrl& baseURL) {
  // Past this line status holds a value and is not stale, which the dereferences below depend on.
  if (auto none = unreachable(status, fetchError, isStale, baseURL)) return *none;

  // Without a reported address, the polled one serves if it is not this computer's: a phone can
  // try the same address the app uses.
  if (!status->dashboardURL) {
    if (!isLoopback(baseURL)) return Ready{baseURL};
    return Unavailable{QStringLiteral("Update the daemon"),
                       QStringLiteral("This daemon doesn't report its network address. Restart it "
                                      "from Settings \u203a Fleet after updating Skeldrin.")};
  }
  const QString& reported = *status->dashboardURL;
  const std::optional<QUrl> url = webURL(reported);
  if (!url || url->host().isEmpty()) {
    return Unavailable{QStringLiteral("No usable address"),
                       QStringLiteral("The daemon reported \"") + reported +
                           QStringLiteral("\", which isn't a web address.")};
  }
  // Both are needed: an address that is not loopback is still refused while the daemon lists no
  // LAN address.
  if (!isLoopback(*url) && !status->lanURLs.empty()) {
    auto rooted = [](QUrl u) {
      if (u.path().isEmpty()) u.setPath(QStringLiteral("/"));
      return u;
    };
    const bool same = rooted(*url) == rooted(baseURL);
    return Ready{*url, status->lanError, same ? std::nullopt : std::optional(baseURL)};
  }
  // The same lanError that is a side note on a usable address becomes the whole message here.
  return Unavailable{
      QStringLiteral("Only this computer can open the dashboard"),
      status->lanError.value_or(QStringLiteral("The daemon listens on ") + reported +
                                QStringLiteral(", which other devices can't reach."))};
}

}  // namespace skeldrin::app
