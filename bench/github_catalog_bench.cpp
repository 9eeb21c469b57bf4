// The repository catalog at the size of a large account: 3,000 repositories as GitHub lists
// them over 30 pages of 100. Measures decoding a page, building the ordered catalog, and the
// search filter that runs on every keystroke of the target picker, and, where the app is built,
// the picker's model brought to a keystroke (its rows filtered, built and changed in place).

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SkeldrinCore/github/catalog.h"
#include "SkeldrinCore/github/records.h"
#ifdef SKELDRIN_BENCH_PICKER
#include "Skeldrin/setup/repopickermodel.h"
#endif

namespace {

using skeldrin::app::GitHubCatalog;
using skeldrin::app::GitHubRepo;

constexpr int kRepos = 3000;
constexpr int kPerPage = 100;
constexpr int kOwners = 40;

std::string owner(int i) {
  return "owner-" + std::to_string(i % kOwners);
}

// One page as GitHub sends it; every fifth repository is not administered and every
// seventeenth has no push date.
QByteArray page(int number) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = number * kPerPage; i < (number + 1) * kPerPage; ++i) {
    const std::string full = owner(i) + "/service-" + std::to_string(i);
    char pushed[32];
    std::snprintf(pushed, sizeof pushed, "2024-%02d-%02dT%02d:%02d:00Z", 1 + i % 12, 1 + i % 28,
                  i % 24, i % 60);
    list.push_back({{"id", 100000 + i},
                    {"name", "service-" + std::to_string(i)},
                    {"full_name", full},
                    {"private", i % 3 != 0},
                    {"default_branch", "main"},
                    {"owner", {{"login", owner(i)}, {"type", "Organization"}}},
                    {"permissions", {{"admin", i % 5 != 0}, {"push", true}, {"pull", true}}},
                    {"pushed_at", i % 17 == 0 ? nlohmann::json(nullptr) : nlohmann::json(pushed)},
                    {"updated_at", "2024-06-01T00:00:00Z"}});
  }
  return QByteArray::fromStdString(list.dump());
}

std::vector<GitHubRepo> allRepos() {
  std::vector<GitHubRepo> repos;
  for (int p = 0; p < kRepos / kPerPage; ++p) {
    auto decoded = skeldrin::app::githubjson::decodeRepos(page(p));
    repos.insert(repos.end(), decoded->begin(), decoded->end());
  }
  return repos;
}

QStringList allOrgs() {
  QStringList orgs;
  for (int i = 0; i < kOwners; ++i)
    orgs.push_back(QString::fromStdString(owner(i)));
  return orgs;
}

void BM_DecodePage(benchmark::State& state) {
  const QByteArray body = page(7);
  for (auto _ : state) {
    auto repos = skeldrin::app::githubjson::decodeRepos(body);
    benchmark::DoNotOptimize(repos);
  }
  state.SetItemsProcessed(state.iterations() * kPerPage);
}
BENCHMARK(BM_DecodePage)->Unit(benchmark::kMicrosecond);

void BM_BuildCatalog(benchmark::State& state) {
  const std::vector<GitHubRepo> repos = allRepos();
  const QStringList orgs = allOrgs();
  for (auto _ : state) {
    GitHubCatalog catalog(repos, orgs);
    benchmark::DoNotOptimize(catalog);
  }
  state.SetItemsProcessed(state.iterations() * kRepos);
}
BENCHMARK(BM_BuildCatalog)->Unit(benchmark::kMillisecond);

// The queries: empty (everything), one letter (nearly everything), a prefix of many names, one
// repository, and nothing.
const char* const kQueries[] = {"", "s", "service-1", "owner-39/service-2999", "no-such-repo"};

void BM_Filter(benchmark::State& state) {
  const GitHubCatalog catalog(allRepos(), allOrgs());
  const QString query = QString::fromLatin1(kQueries[state.range(0)]);
  std::size_t matched = 0;
  for (auto _ : state) {
    auto matches = catalog.matching(query);
    matched = matches.repos.size();
    benchmark::DoNotOptimize(matches);
  }
  std::string label = kQueries[state.range(0)];
  label.append(" -> ").append(std::to_string(matched)).append(" repos");
  state.SetLabel(label);
}
BENCHMARK(BM_Filter)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

#ifdef SKELDRIN_BENCH_PICKER
// The picker's model over the whole catalog, shown as freshly loaded.
struct ShownPicker {
  skeldrin::app::GitHubRepoPrefetcher prefetcher{
      [](QString, std::shared_ptr<skeldrin::app::GitHubHTTPCache>)
          -> QCoro::Task<skeldrin::app::GitHubRepoPrefetcher::Outcome> { co_return {}; },
      std::make_shared<skeldrin::app::GitHubHTTPCache>()};
  skeldrin::app::RepoPickerModel model;
  ShownPicker() {
    prefetcher.seed(GitHubCatalog(allRepos(), allOrgs()));
    model.setPrefetcher(&prefetcher);
  }
};

// One typed query and back to the whole list: what the picker's model does for two keystrokes.
void BM_PickerQuery(benchmark::State& state) {
  ShownPicker shown;
  auto& model = shown.model;
  const QString query = QString::fromLatin1(kQueries[state.range(0)]);
  std::size_t rows = 0;
  for (auto _ : state) {
    model.setQuery(query);
    rows = model.rowList().size();
    model.setQuery(QStringLiteral("x-not-typed"));
  }
  state.SetLabel(std::string(kQueries[state.range(0)]) + " -> " + std::to_string(rows) + " rows");
  // Two updates per iteration; the time per keystroke is half.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_PickerQuery)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The highlight moved one row down over the whole list.
void BM_PickerMove(benchmark::State& state) {
  ShownPicker shown;
  auto& model = shown.model;
  for (auto _ : state)
    model.pressKey(Qt::Key_Down);
  state.SetLabel(std::to_string(model.rowList().size()) + " rows");
}
BENCHMARK(BM_PickerMove)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
