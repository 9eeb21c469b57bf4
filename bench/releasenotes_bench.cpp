// Release notes as a feed may send them: ordinary Markdown, and text full of marks that never
// close. Reading either must grow linearly with its length.

#include <benchmark/benchmark.h>

#include <QString>

#include "SkeldrinCore/updates/releasenotes.h"

namespace {

QString repeated(const QString& piece, qsizetype length) {
  QString out;
  out.reserve(length + piece.size());
  while (out.size() < length)
    out += piece;
  return out;
}

void run(benchmark::State& state, const QString& piece) {
  const QString text = repeated(piece, state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(skeldrin::app::parseInlineMarkdown(text));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size() * 2);
}

void BM_NotesMarkdown(benchmark::State& state) {
  run(state, QStringLiteral("- **Faster** drains with `skeldrin drain`, see [the notes]"
                            "(https://example.test/2.0) and _more_.\n"));
}

void BM_NotesUnclosedEmphasis(benchmark::State& state) {
  run(state, QStringLiteral("*a "));
}

void BM_NotesUnclosedLinks(benchmark::State& state) {
  run(state, QStringLiteral("["));
}

}  // namespace

BENCHMARK(BM_NotesMarkdown)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(BM_NotesUnclosedEmphasis)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
BENCHMARK(BM_NotesUnclosedLinks)->RangeMultiplier(4)->Range(4 << 10, 256 << 10)->Complexity();
