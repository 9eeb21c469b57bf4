// One poll cycle of the app against a real daemon on loopback, through the app's own client and
// decoder: the daemon's base URL comes from SKELDRIN_BENCH_DAEMON_URL (scripts/bench starts
// skeldrin-bench-env's fleet of 32 slots and 200 events and points this at it). Wall-clock time:
// the decode runs on the pool, as in the app.

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QThreadPool>
#include <QUrl>
#include <optional>
#include <string>

#include "SkeldrinCore/process/pool.h"
#include "SkeldrinCore/status/statusclient.h"
#include "SkeldrinCore/status/transport.h"
#include "internal/base/context.h"
#include "internal/httpclient/httpclient.h"

namespace {

using namespace skeldrin::app;
namespace base = skeldrin::base;
namespace httpclient = skeldrin::httpclient;

// The daemon's base URL, or nothing (the benchmarks then skip with why).
std::optional<QUrl> daemonURL() {
  const QByteArray text = qgetenv("SKELDRIN_BENCH_DAEMON_URL");
  if (text.isEmpty()) return std::nullopt;
  auto url = StatusClient::parseBaseURL(QString::fromUtf8(text));
  if (!url) return std::nullopt;
  return *url;
}

struct Poller {
  explicit Poller(const QUrl& base) : client(base, makeEphemeralSession()) {}

  // The app's poll: GET api/status, decoded off the GUI thread; the number of slots and events.
  std::pair<size_t, size_t> fetchDecoded() const {
    auto status = QCoro::waitFor(client.fetchStatus());
    if (!status) qFatal("poll failed: %s", qPrintable(status.error().description()));
    return {status->slots.size(), status->events.size()};
  }
  // A second GET api/status on the same session, the body taken in but not decoded.
  qsizetype fetchRaw() const {
    HTTPRequest request{client.statusURL(), "GET", {{"Accept", "application/json"}}};
    auto answer = QCoro::waitFor(perform(client.session(), request));
    if (!answer || answer->status != 200) qFatal("request failed");
    return answer->body.size();
  }

  // The connection is open before the timing starts, as it is after the app's first poll.
  void warm(benchmark::State& state) const {
    const auto [slots, events] = fetchDecoded();
    state.counters["slots"] = static_cast<double>(slots);
    state.counters["events"] = static_cast<double>(events);
  }

  StatusClient client;
};

template <class P>
bool ready(benchmark::State& state, std::optional<P>& poller) {
  const auto url = daemonURL();
  if (!url) {
    state.SkipWithError("SKELDRIN_BENCH_DAEMON_URL names no daemon");
    return false;
  }
  poller.emplace(*url);
  poller->warm(state);
  return true;
}

// Two requests and one decode: the app's poll and a second GET beside it.
void BM_PollCycle(benchmark::State& state) {
  std::optional<Poller> poller;
  if (!ready(state, poller)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(poller->fetchDecoded());
    benchmark::DoNotOptimize(poller->fetchRaw());
  }
}
BENCHMARK(BM_PollCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The app's own poll: one request, decoded.
void BM_AppPoll(benchmark::State& state) {
  std::optional<Poller> poller;
  if (!ready(state, poller)) return;
  for (auto _ : state)
    benchmark::DoNotOptimize(poller->fetchDecoded());
}
BENCHMARK(BM_AppPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// One GET api/status on the app's session, the body taken in, nothing decoded: the transport's
// own cost per request.
void BM_Request(benchmark::State& state) {
  std::optional<Poller> poller;
  if (!ready(state, poller)) return;
  for (auto _ : state)
    benchmark::DoNotOptimize(poller->fetchRaw());
}
BENCHMARK(BM_Request)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// A reference beside the app's transport: the same GET through the daemon's libcurl client, on a
// pool thread and awaited from this one, as the app would run a blocking client.
struct CurlPoller {
  explicit CurlPoller(const QUrl& base)
      : url(StatusClient(base).statusURL().toString().toStdString()) {}

  std::string fetch() {
    auto answer = QCoro::waitFor(taskOf(runOnPool(*QThreadPool::globalInstance(), [this] {
      httpclient::Request request;
      request.url = url;
      request.headers = {{"Accept", "application/json"}};
      request.timeout = std::chrono::seconds(5);
      return client.Do(base::Context::Background(), request);
    })));
    if (!answer || answer->status != 200) qFatal("request failed");
    return std::move(answer->body);
  }
  void warm(benchmark::State&) { benchmark::DoNotOptimize(fetch()); }

  std::string url;
  httpclient::Client client;
};

void BM_CurlRequest(benchmark::State& state) {
  std::optional<CurlPoller> poller;
  if (!ready(state, poller)) return;
  for (auto _ : state)
    benchmark::DoNotOptimize(poller->fetch());
}
BENCHMARK(BM_CurlRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The poll cycle's shape through libcurl: two requests, one decoded off this thread.
void BM_CurlPollCycle(benchmark::State& state) {
  std::optional<CurlPoller> poller;
  if (!ready(state, poller)) return;
  for (auto _ : state) {
    const std::string body = poller->fetch();
    auto status = QCoro::waitFor(taskOf(
        decodeStatusOffThread(QByteArray(body.data(), static_cast<qsizetype>(body.size())))));
    if (!status) qFatal("decode failed");
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(poller->fetch());
  }
}
BENCHMARK(BM_CurlPollCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The decode alone, on this thread.
void BM_DecodeStatus(benchmark::State& state) {
  std::optional<Poller> poller;
  if (!ready(state, poller)) return;
  HTTPRequest request{poller->client.statusURL(), "GET", {{"Accept", "application/json"}}};
  const auto answer = QCoro::waitFor(perform(poller->client.session(), request));
  if (!answer || answer->status != 200) qFatal("request failed");
  for (auto _ : state) {
    auto status = Status::decode(answer->body);
    if (!status) qFatal("decode failed");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_DecodeStatus)->Unit(benchmark::kMillisecond);

}  // namespace
