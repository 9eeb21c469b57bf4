#pragma once

// The image bytes of GitHub avatars, kept in memory for the life of the process and on disk for
// a day, so an account view shows its avatar without downloading it every time. Requests for an
// image that is already downloading share that one download. Lives on the GUI thread.

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "SkeldrinCore/github/records.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

// An image's bytes. (A bare QByteArray in an expected trips the compiler's coroutine support.)
struct AvatarBytes {
  QByteArray data;
};

class AvatarCache {
 public:
  using Result = std::expected<AvatarBytes, URLError>;
  using Clock = std::function<QDateTime()>;

  // A file on disk this old or older is not used.
  static constexpr double maxAge = 86400;
  static constexpr int pixelSize = 128;
  static constexpr std::chrono::seconds timeout{60};

  // The answer was no image: not a 2xx status, or an empty body.
  static URLError badServerResponse();

  // The app's one cache, over defaultDirectory().
  static AvatarCache& shared();
  // com.skeldrin.app/avatars in the user's cache folder; absent when there is none.
  static std::optional<QString> defaultDirectory();

  // Without a directory there is no disk layer; without a session the cache makes an ephemeral
  // one; the clock defaults to the system's.
  explicit AvatarCache(std::optional<QString> directory, Session session = nullptr, Clock now = {});

  // The user's avatar at pixelSize; absent, without a request, when the user has none.
  [[nodiscard]] QCoro::Task<std::expected<std::optional<AvatarBytes>, URLError>> data(
      const GitHubUser& user);
  // From memory, else a fresh file, else the download already running, else a new one.
  QCoro::Task<Result> data(QUrl url);
  // Into memory only.
  void store(QByteArray bytes, const QUrl& url);

  // The disk file for a URL: the SHA-256 of its text in lower-case hex; absent without a
  // directory.
  std::optional<QString> file(const QUrl& url) const;
  // Whether a download of the URL is running.
  bool isLoading(const QUrl& url) const;

 private:
  struct State;
  static QCoro::Task<Result> load(std::shared_ptr<State> state, QUrl url);
  [[nodiscard]] static QCoro::Task<std::expected<std::optional<AvatarBytes>, URLError>> dataOf(
      std::shared_ptr<State> state, std::optional<QUrl> url);
  std::shared_ptr<State> s_;
};

}  // namespace skeldrin::app
