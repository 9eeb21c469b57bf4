// Archives batches of new events into a store file for ever, printing "saved N" after the N-th
// batch is committed, until it is killed.

#include <cstdio>
#include <cstdlib>

#include "SkeldrinCore/history/store.h"
#include "SkeldrinCore/history/testing/statuses.h"

int main(int argc, char** argv) {
  using namespace skeldrin::app;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s STORE CAP BATCH\n", argv[0]);
    return 2;
  }
  StoreContext context;
  context.processName = QStringLiteral("history_ingest_writer");
  auto store = HistoryStore::open(QString::fromLocal8Bit(argv[1]), std::atoll(argv[2]), context);
  if (!store) {
    std::fprintf(stderr, "%s\n", qPrintable(store.error().description()));
    return 1;
  }
  const qint64 batch = std::atoll(argv[3]);
  for (qint64 n = 1;; ++n) {
    auto added =
        (*store)->ingestNow(fixture::statusOf(fixture::eventRun((n - 1) * batch + 1, batch)));
    if (!added || *added != batch) {
      std::fprintf(stderr, "batch %lld: %s\n", static_cast<long long>(n),
                   added ? "short" : qPrintable(added.error().description()));
      return 1;
    }
    std::printf("saved %lld\n", static_cast<long long>(n));
    std::fflush(stdout);
  }
}
