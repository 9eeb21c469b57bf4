#include "SkeldrinCore/github/httpcache.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <QCryptographicHash>

namespace skeldrin::app {
namespace {

// An optional sign and one or more ASCII digits, nothing else, within 64 bits.
std::optional<qint64> parseRemaining(const QByteArray& text) {
  qsizetype i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (qsizetype j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  bool ok = false;
  // toLongLong takes the sign but also blanks, which were refused above.
  const qint64 value = text.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

// strtod in the C locale over the whole text, without leading blanks.
std::optional<double> parseResetSeconds(const QByteArray& text) {
  if (text.isEmpty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  const std::string copy = text.toStdString();  // NUL-terminated
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, cLocale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<GitHubRateLimit> GitHubRateLimit::from(const GitHubHeaders& headers) {
  const auto remainingText = headerValue(headers, "x-ratelimit-remaining");
  if (!remainingText) return std::nullopt;
  const auto remaining = parseRemaining(*remainingText);
  if (!remaining) return std::nullopt;
  const auto resetText = headerValue(headers, "x-ratelimit-reset");
  if (!resetText) return std::nullopt;
  const auto seconds = parseResetSeconds(*resetText);
  // Beyond what a date holds in milliseconds a reset is as good as none.
  constexpr double maxSeconds = 9.2e15;
  if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > maxSeconds) {
    return std::nullopt;
  }
  const auto ms = static_cast<qint64>(std::llround(*seconds * 1000.0));
  const QDateTime reset = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  if (!reset.isValid()) return std::nullopt;
  return GitHubRateLimit{*remaining, reset};
}

QString GitHubHTTPCache::key(const QString& token, const QUrl& url) {
  const QByteArray digest = QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toHex()) + u' ' + url.toString(QUrl::FullyEncoded);
}

std::optional<GitHubHTTPCache::Entry> GitHubHTTPCache::entry(const QString& key) const {
  auto it = entries_.constFind(key);
  if (it == entries_.cend()) return std::nullopt;
  return *it;
}

void GitHubHTTPCache::store(const QString& key, Entry entry) {
  entries_.insert(key, std::move(entry));
}

void GitHubHTTPCache::record(const std::optional<GitHubRateLimit>& rateLimit) {
  if (rateLimit) rateLimit_ = rateLimit;
}

}  // namespace skeldrin::app
