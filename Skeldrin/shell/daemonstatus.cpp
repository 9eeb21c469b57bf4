/*
 * Fetches the status document through a StatusClient and turns each outcome, a failed exchange, a
 * status other than 200 or a body, into one string.
 */
#include "Skeldrin/shell/daemonstatus.h"

#include "SkeldrinCore/status/statusclient.h"
#include "SkeldrinCore/status/transport.h"

namespace skeldrin::app {

QCoro::Task<QString> daemonStatusJSON(QUrl baseURL) {
  // Lives in the coroutine frame, so the client is still there while the exchange is awaited.
  const StatusClient client(std::move(baseURL));
  HTTPRequest request{client.statusURL(), "GET", {}, daemonStatusDeadline};
  auto exchange = perform(client.session(), std::move(request));
  const auto answer = co_await std::move(exchange);
  if (!answer) {
    co_return QStringLiteral("daemon status unavailable: ") + answer.error().localizedDescription;
  }
  if (answer->status != 200) {
    co_return QStringLiteral("daemon status unavailable: HTTP %1").arg(answer->status);
  }
  co_return QString::fromUtf8(answer->body);
}

}  // namespace skeldrin::app
