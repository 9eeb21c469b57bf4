#pragma once

// The daemon's raw status document for bug reports: what GET api/status answered, or why there
// is none.

#include <qcoro/qcorotask.h>
#include <QString>
#include <QUrl>
#include <chrono>

namespace skeldrin::app {

// The body of a 200 answer as UTF-8 (invalid bytes become U+FFFD); for any other answer or a
// failed request a line that starts "daemon status unavailable: ". Never fails.
QCoro::Task<QString> daemonStatusJSON(QUrl baseURL);

// The whole request's deadline: generous, as a bug report waits for it once.
inline constexpr std::chrono::seconds daemonStatusDeadline{60};

}  // namespace skeldrin::app
