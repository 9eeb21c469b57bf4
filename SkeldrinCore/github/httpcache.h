#pragma once

// The ETag cache of the app's GitHub requests and the last rate-limit reading GitHub sent. The
// cache lives on the GUI thread, as do the requests that share it; it keeps its entries in
// memory for the life of the process.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QUrl>
#include <optional>

#include "SkeldrinCore/github/records.h"

namespace skeldrin::app {

struct GitHubRateLimit {
  qint64 remaining = 0;
  QDateTime reset{};

  // From "x-ratelimit-remaining" (a decimal integer) and "x-ratelimit-reset" (seconds since the
  // Unix epoch); absent when either is missing or unreadable, and when the reset is no finite
  // time (an endless block would outlive every token).
  static std::optional<GitHubRateLimit> from(const GitHubHeaders& headers);

  bool isExhausted() const { return remaining < 1; }

  friend bool operator==(const GitHubRateLimit&, const GitHubRateLimit&) = default;
};

class GitHubHTTPCache {
 public:
  struct Entry {
    QByteArray etag{};
    QByteArray data{};
    GitHubHeaders headers{};

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The SHA-256 of the token in lower-case hex, a space, and the URL with its query.
  static QString key(const QString& token, const QUrl& url);

  std::optional<Entry> entry(const QString& key) const;
  void store(const QString& key, Entry entry);
  qsizetype entryCount() const { return entries_.size(); }

  // A reading replaces the last one; none keeps it.
  void record(const std::optional<GitHubRateLimit>& rateLimit);
  const std::optional<GitHubRateLimit>& rateLimit() const { return rateLimit_; }

  void countNotModified() { ++notModifiedCount_; }
  qint64 notModifiedCount() const { return notModifiedCount_; }

 private:
  QHash<QString, Entry> entries_;
  std::optional<GitHubRateLimit> rateLimit_;
  qint64 notModifiedCount_ = 0;
};

}  // namespace skeldrin::app
