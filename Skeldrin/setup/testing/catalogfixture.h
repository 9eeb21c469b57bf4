#pragma once

// Made-up catalogues for the picker's tests, benchmark and screenshots: repositories of a few
// owners pushed an hour apart (every seventh one public, every fifth one never pushed), and the
// owners that are organisations. A prefetcher whose loads the caller answers by hand.

#include <qcoro/qcorosignal.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "SkeldrinCore/github/catalog.h"
#include "SkeldrinCore/github/prefetcher.h"

namespace skeldrin::app::testing_setup {

// The tests' clock.
inline const QDateTime kPickerNow(QDate(2026, 12, 14), QTime(18, 0), Qt::UTC);

inline GitHubCatalog fixtureCatalog(int repos, const QDateTime& now, int orgs = 3) {
  static const QStringList owners = {"acme", "octo-labs", "northwind", "tailspin", "me"};
  static const QStringList words = {"web",    "api",          "infra",        "docs",
                                    "mobile", "ml-pipeline",  "billing",      "auth",
                                    "search", "deploy-tools", "design-system"};
  std::vector<GitHubRepo> list;
  list.reserve(static_cast<size_t>(repos));
  for (int i = 0; i < repos; ++i) {
    const QString owner = owners[i % owners.size()];
    const QString name = QStringLiteral("%1/%2-%3").arg(owner, words[i % words.size()]).arg(i);
    const bool isPublic = i % 7 == 3;
    std::optional<QDateTime> pushed;
    if (i % 5 != 4) pushed = now.addSecs(-3600LL * (i + 1) - 600);
    list.push_back(GitHubRepo::make(i + 1, name, !isPublic, "main", owner,
                                    owner == u"me" ? "User" : "Organization", true, pushed,
                                    now.addDays(-400)));
  }
  return GitHubCatalog(list, owners.mid(0, std::min(orgs, 4)));
}

// A fetch whose loads wait until the test answers them; those still waiting end with the
// loader.
class ManualLoads {
 public:
  ManualLoads() = default;
  ManualLoads(const ManualLoads&) = delete;
  ManualLoads& operator=(const ManualLoads&) = delete;
  ~ManualLoads() {
    while (pending() > 0)
      answer(std::unexpected(GitHubAPIError::network("test over")));
  }

  GitHubRepoPrefetcher::Fetch fetch() {
    return [this](QString, std::shared_ptr<GitHubHTTPCache>) {
      auto load = std::make_shared<Load>();
      loads_.push_back(load);
      return wait(load);
    };
  }
  int pending() const {
    int n = 0;
    for (const auto& l : loads_)
      n += l->outcome ? 0 : 1;
    return n;
  }
  // Answers the oldest waiting load; the prefetcher has taken it on return.
  void answer(GitHubRepoPrefetcher::Outcome outcome) {
    for (const auto& l : loads_) {
      if (l->outcome) continue;
      l->outcome = std::move(outcome);
      Q_EMIT l->gate.done();
      for (int turns = 0; !l->taken && turns < 1000; ++turns)
        QCoreApplication::processEvents();
      return;
    }
  }

 private:
  struct Load {
    std::optional<GitHubRepoPrefetcher::Outcome> outcome;
    GitHubCatalogLoad gate;
    bool taken = false;
  };
  static QCoro::Task<GitHubRepoPrefetcher::Outcome> wait(std::shared_ptr<Load> load) {
    co_await qCoro(&load->gate, &GitHubCatalogLoad::done);
    load->taken = true;
    co_return *load->outcome;
  }
  std::vector<std::shared_ptr<Load>> loads_;
};

}  // namespace skeldrin::app::testing_setup
