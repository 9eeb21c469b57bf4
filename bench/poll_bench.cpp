// One poll cycle of the app against a real daemon on loopback, through the app's own client and
// decoder: the daemon's base URL comes from SKELDRIN_BENCH_DAEMON_URL (scripts/bench starts
// skeldrin-bench-env's fleet of 32 slots and 200 events and points this at it). Wall-clock time:
// the decode runs on the pool, as in the app.

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QUrl>
#include <optional>

#include "SkeldrinCore/status/statusclient.h"
#include "SkeldrinCore/status/transport.h"

namespace {

using namespace skeldrin::app;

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

  StatusClient client;
};

bool ready(benchmark::State& state, std::optional<Poller>& poller) {
  const auto url = daemonURL();
  if (!url) {
    state.SkipWithError("SKELDRIN_BENCH_DAEMON_URL names no daemon");
    return false;
  }
  poller.emplace(*url);
  // The connection is open before the timing starts, as it is after the app's first poll.
  const auto [slots, events] = poller->fetchDecoded();
  state.counters["slots"] = static_cast<double>(slots);
  state.counters["events"] = static_cast<double>(events);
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
