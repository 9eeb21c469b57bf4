#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/testutil.h"
#include "internal/runner/workspace.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testutil;
namespace fake = testsupport::runner;

const fleet::Target kWeb{fleet::TargetKind::Repo, "acme", "web"};
const fleet::Target kOrg{fleet::TargetKind::Org, "acme", ""};

// Entries whose name starts with "." (temporary files and folders).
std::vector<std::string> hidden(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : listNames(dir)) {
    if (n.starts_with(".")) out.push_back(n);
  }
  return out;
}

class DistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    auto a = fake::BuildArchive(tmp_ / "archives", "2.321.0");
    auto b = fake::BuildArchive(tmp_ / "archives", "2.322.0");
    ASSERT_TRUE(a.has_value() && b.has_value());
    v1_ = *a;
    v2_ = *b;
    server_.Add(v1_);
    server_.Add(v2_);
    ws_ = makeWorkspace();
  }

  std::shared_ptr<Workspace> makeWorkspace() {
    auto ws = std::make_shared<Workspace>(data(), gh_);
    ws->HTTP = HTTPClient{std::chrono::seconds(60)};
    ws->goarch = "amd64";
    ws->now = [this] { return clock_.Now(); };
    return ws;
  }

  std::filesystem::path data() const { return tmp_ / "data"; }
  std::filesystem::path distDir(const fake::Archive& a) const {
    return data() / "dist" / a.filename.substr(0, a.filename.size() - 7);
  }
  base::Result<fleet::Dist> ensure(const fleet::Target& t = kWeb) {
    return ws_->EnsureDist(base::Context::Background(), t);
  }

  TempDir tmp_;
  fake::ArchiveServer server_;
  std::shared_ptr<FakeGitHub> gh_ = std::make_shared<FakeGitHub>();
  FakeClock clock_;
  fake::Archive v1_, v2_;
  std::shared_ptr<Workspace> ws_;
};

TEST_F(DistTest, InstallsAVerifiedArchiveOnce) {
  gh_->Answer(server_.DownloadFor(v1_));
  auto dist = ensure();
  ASSERT_TRUE(dist.has_value()) << dist.error();
  EXPECT_EQ(dist->Dir, distDir(v1_).string());
  EXPECT_EQ(dist->Warning, "");

  ASSERT_EQ(gh_->CallCount(), 1u);
  EXPECT_EQ(gh_->Calls()[0].target, "acme/web");
  EXPECT_EQ(gh_->Calls()[0].os, "linux");
  EXPECT_EQ(gh_->Calls()[0].arch, "x64");

  const auto dir = distDir(v1_);
  EXPECT_EQ(readText(dir / "run.sh"), fake::RunScript());
  EXPECT_EQ(modeOf(dir / "run.sh"), 0755u);
  EXPECT_EQ(std::filesystem::read_symlink(dir / "bin/listener"), "Runner.Listener");
  EXPECT_TRUE(std::filesystem::exists(dir / kCompleteMarker));
  EXPECT_THAT(listNames(data() / "downloads"), ElementsAre(v1_.filename));
  EXPECT_EQ(readText(data() / "downloads" / v1_.filename), v1_.bytes);
  EXPECT_EQ(modeOf(data() / "downloads" / v1_.filename), 0600u);
  EXPECT_THAT(listNames(data() / "dist"), ElementsAre(dir.filename().string()));

  // Within the cache's lifetime nothing is asked or fetched again.
  clock_.Advance(std::chrono::hours(5));
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(gh_->CallCount(), 1u);
  EXPECT_EQ(server_.Requests(v1_.filename), 1);

  // After it, GitHub is asked again, and the archive and folder on disk are reused.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(gh_->CallCount(), 2u);
  EXPECT_EQ(server_.Requests(v1_.filename), 1);
}

TEST_F(DistTest, FollowsRedirectsToTheArchive) {
  gh_->Answer(server_.DownloadFor(v1_, /*viaRedirect=*/true));
  auto dist = ensure();
  ASSERT_TRUE(dist.has_value()) << dist.error();
  EXPECT_EQ(dist->Dir, distDir(v1_).string());
  EXPECT_EQ(server_.Requests(v1_.filename), 2);  // the redirect and the file
}

TEST_F(DistTest, ChecksumMismatchLeavesNothingBehind) {
  fleet::Download dl = server_.DownloadFor(v1_);
  dl.SHA256 = std::string(64, 'a');
  gh_->Answer(dl);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto dist = ensure();
    ASSERT_FALSE(dist.has_value());
    EXPECT_EQ(dist.error().Text(), fmt::format("sha256 mismatch for {}: got {}, want {}",
                                               v1_.filename, v1_.sha256, dl.SHA256));
    EXPECT_THAT(listNames(data() / "downloads"), ElementsAre());
    EXPECT_THAT(listNames(data() / "dist"), ElementsAre());
    // The cached download information is used again: no new lookup, a new download.
    EXPECT_EQ(gh_->CallCount(), 1u);
    EXPECT_EQ(server_.Requests(v1_.filename), attempt);
  }
}

TEST_F(DistTest, DigestIsComparedWithoutCaseOrBlanks) {
  struct Case {
    std::string sha;
    std::string err;  // empty: installs
  };
  std::string upper = v1_.sha256;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {upper, ""},
      {"  " + v1_.sha256 + "\n", ""},
      {"", "runner download " + v1_.filename + " has no sha256 checksum"},
      {" \t", "runner download " + v1_.filename + " has no sha256 checksum"},
  };
  for (const Case& c : cases) {
    TempDir data;
    auto ws = std::make_shared<Workspace>(data.path(), gh_);
    ws->goarch = "amd64";
    fleet::Download dl = server_.DownloadFor(v1_);
    dl.SHA256 = c.sha;
    gh_->Answer(dl);
    const int before = server_.Requests(v1_.filename);
    auto dist = ws->EnsureDist(base::Context::Background(), kWeb);
    if (c.err.empty()) {
      EXPECT_TRUE(dist.has_value()) << base::Quote(c.sha) << ": " << dist.error();
    } else {
      ASSERT_FALSE(dist.has_value()) << base::Quote(c.sha);
      EXPECT_EQ(dist.error().Text(), c.err);
      EXPECT_EQ(server_.Requests(v1_.filename), before) << "nothing is fetched without a digest";
    }
  }
}

TEST_F(DistTest, DownloadAnsweredWithAnErrorStatus) {
  server_.SetStatus(v1_.filename, 404);
  gh_->Answer(server_.DownloadFor(v1_));
  auto dist = ensure();
  ASSERT_FALSE(dist.has_value());
  EXPECT_EQ(dist.error().Text(), "download runner: HTTP 404");
  EXPECT_THAT(listNames(data() / "downloads"), ElementsAre());
}

TEST_F(DistTest, ArchiveOnDiskIsUsedOnlyWhenItsDigestMatches) {
  gh_->Answer(server_.DownloadFor(v1_));
  writeText(data() / "downloads" / v1_.filename, v1_.bytes);
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(server_.Requests(v1_.filename), 0);

  // A damaged copy is fetched again and replaced.
  TempDir other;
  writeText(other / "downloads" / v1_.filename, "damaged");
  auto ws = std::make_shared<Workspace>(other.path(), gh_);
  ws->goarch = "amd64";
  ASSERT_TRUE(ws->EnsureDist(base::Context::Background(), kWeb).has_value());
  EXPECT_EQ(server_.Requests(v1_.filename), 1);
  EXPECT_EQ(readText(other / "downloads" / v1_.filename), v1_.bytes);
}

TEST_F(DistTest, IncompleteDistributionIsExtractedAgain) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure().has_value());
  const auto dir = distDir(v1_);
  std::filesystem::remove(dir / kCompleteMarker);
  writeText(dir / "leftover", "from an interrupted extraction");

  auto dist = ensure();
  ASSERT_TRUE(dist.has_value()) << dist.error();
  EXPECT_TRUE(std::filesystem::exists(dir / kCompleteMarker));
  EXPECT_FALSE(std::filesystem::exists(dir / "leftover"));
  EXPECT_EQ(server_.Requests(v1_.filename), 1) << "the verified archive on disk is reused";
}

TEST_F(DistTest, UnsafeArchiveIsRefusedAndCleanedUp) {
  auto evil = fake::BuildArchive(
      tmp_ / "archives", "evil-1.tar.gz",
      {fake::Entry::File("run.sh", "#!/bin/sh\n", 0755), fake::Entry::File("../escaped", "x")});
  ASSERT_TRUE(evil.has_value());
  server_.Add(*evil);
  gh_->Answer(server_.DownloadFor(*evil));
  auto dist = ensure();
  ASSERT_FALSE(dist.has_value());
  EXPECT_EQ(dist.error().Text(),
            fmt::format(R"(extract {}: entry "../escaped": path escapes extraction root)",
                        (data() / "downloads" / evil->filename).string()));
  EXPECT_THAT(listNames(data() / "dist"), ElementsAre()) << "no temporary or partial folder";
  EXPECT_FALSE(std::filesystem::exists(data() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(data() / "dist" / "escaped"));
}

TEST_F(DistTest, TargetsWithTheSameVersionShareOneInstall) {
  gh_->Answer(server_.DownloadFor(v1_));
  auto a = ensure(kWeb);
  auto b = ensure(kOrg);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Dir, b->Dir);
  EXPECT_EQ(gh_->CallCount(), 2u) << "each target has its own cache entry";
  EXPECT_EQ(server_.Requests(v1_.filename), 1);
}

TEST_F(DistTest, LookupFailureFallsBackToTheNewestCompleteDistribution) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure(kWeb).has_value());

  gh_->Fail(base::Error("github GET orgs/acme/actions/runners/downloads: HTTP 502: bad gateway"));
  auto dist = ensure(kOrg);
  ASSERT_TRUE(dist.has_value()) << dist.error();
  EXPECT_EQ(dist->Dir, distDir(v1_).string());
  EXPECT_EQ(dist->Warning,
            "look up runner download for org:acme: github GET orgs/acme/actions/runners/downloads: "
            "HTTP 502: bad gateway; using cached runner " +
                distDir(v1_).filename().string());
  EXPECT_EQ(gh_->CallCount(), 2u);

  // For the next five minutes: the same folder, no warning, no lookup.
  clock_.Advance(std::chrono::minutes(4));
  dist = ensure(kOrg);
  ASSERT_TRUE(dist.has_value());
  EXPECT_EQ(dist->Dir, distDir(v1_).string());
  EXPECT_EQ(dist->Warning, "");
  EXPECT_EQ(gh_->CallCount(), 2u);

  clock_.Advance(std::chrono::minutes(1));
  dist = ensure(kOrg);
  EXPECT_EQ(gh_->CallCount(), 3u);
}

TEST_F(DistTest, LookupFailureWithoutAnythingToFallBackTo) {
  gh_->Fail(base::Error("boom"));
  auto none = ensure();
  ASSERT_FALSE(none.has_value());
  const std::string distRoot = (data() / "dist").string();
  EXPECT_EQ(none.error().Text(),
            "look up runner download for acme/web: boom (no cached runner to fall back to: read " +
                distRoot + ": open " + distRoot + ": no such file or directory)");

  std::filesystem::create_directories(data() / "dist" / "runner-0.1");  // no marker
  auto incomplete = ensure();
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().Text(),
            "look up runner download for acme/web: boom (no cached runner to fall back to: no "
            "complete runner distribution on disk)");
}

TEST_F(DistTest, CanceledCallerGetsNoFallback) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure(kWeb).has_value());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  gh_->Fail(base::ErrCanceled);
  auto dist = ws_->EnsureDist(ctx, kOrg);
  ASSERT_FALSE(dist.has_value());
  EXPECT_EQ(dist.error().Text(), "look up runner download for org:acme: context canceled");
  EXPECT_TRUE(base::Is(dist.error(), base::ErrCanceled));
}

TEST_F(DistTest, CancelStopsADownloadInProgress) {
  gh_->Answer(server_.DownloadFor(v1_));
  server_.Stall(true);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<fleet::Dist> result = base::Fail(base::Error("not run"));
  std::thread call([&, ctx = ctx] { result = ws_->EnsureDist(ctx, kWeb); });
  while (server_.Requests(v1_.filename) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  call.join();
  server_.Stall(false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "download runner: context canceled");
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
  EXPECT_THAT(listNames(data() / "downloads"), ElementsAre()) << "temporary download removed";
}

TEST_F(DistTest, UnsupportedArchitectureAsksNothing) {
  ws_->goarch = "ppc64le";
  auto dist = ensure();
  ASSERT_FALSE(dist.has_value());
  EXPECT_EQ(dist.error().Text(), "unsupported architecture \"ppc64le\" for actions runner");
  EXPECT_EQ(gh_->CallCount(), 0u);
}

TEST_F(DistTest, UpgradeKeepsVersionsInUseOrRecentlyHandedOut) {
  // kWeb gets 2.321.0 and a slot runs from it; kOrg gets 2.322.0 a minute later.
  gh_->Answer(server_.DownloadFor(v1_));
  auto old = ensure(kWeb);
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(ws_->PrepareSlot(old->Dir, "s1").has_value());
  clock_.Advance(std::chrono::minutes(1));
  gh_->Answer(server_.DownloadFor(v2_));
  ASSERT_TRUE(ensure(kOrg).has_value());
  EXPECT_THAT(listNames(data() / "dist"),
              ElementsAre(distDir(v1_).filename().string(), distDir(v2_).filename().string()));
  EXPECT_THAT(listNames(data() / "downloads"), ElementsAre(v2_.filename));

  // Still in use by s1 after the grace period.
  clock_.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(ensure(kOrg).has_value());
  EXPECT_TRUE(std::filesystem::exists(distDir(v1_)));

  // Neither in use nor recently handed out: the next install removes it.
  ASSERT_TRUE(ws_->CleanSlot("s1").has_value());
  auto now = ensure(kOrg);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->Warning, "");
  EXPECT_THAT(listNames(data() / "dist"), ElementsAre(distDir(v2_).filename().string()));
}

TEST_F(DistTest, PruneRemovesStrayEntriesButKeepsRecentOnes) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure(kWeb).has_value());
  writeText(data() / "dist" / "stray-file", "x");
  std::filesystem::create_directories(data() / "dist" / ".old.tmp-123");
  writeText(data() / "downloads" / ".x.tar.gz.tmp-1", "partial");
  // 2.321.0 was handed out three minutes before the next install: kept.
  clock_.Advance(std::chrono::minutes(3));
  gh_->Answer(server_.DownloadFor(v2_));
  ASSERT_TRUE(ensure(kOrg).has_value());
  EXPECT_THAT(listNames(data() / "dist"),
              ElementsAre(distDir(v1_).filename().string(), distDir(v2_).filename().string()));
  EXPECT_THAT(listNames(data() / "downloads"), ElementsAre(v2_.filename));
  EXPECT_THAT(hidden(data() / "dist"), ElementsAre());
}

}  // namespace
}  // namespace skeldrin::runner
