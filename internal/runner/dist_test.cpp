#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/runner/detail.h"
#include "internal/runner/fd.h"
#include "internal/runner/testutil.h"
#include "internal/runner/workspace.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testutil;
namespace fake = testsupport::runner;
using E = fake::Entry;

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
  // A workspace over a copy of the installed state in other, without the copies and removals
  // the first workspace may still be finishing in the background.
  std::shared_ptr<Workspace> copyOfInstalled(TempDir& other) {
    for (const auto& entry : std::filesystem::directory_iterator(data())) {
      if (entry.path().filename().string().starts_with(".slots-")) continue;
      std::filesystem::copy(entry.path(), other.path() / entry.path().filename(),
                            std::filesystem::copy_options::recursive);
    }
    auto ws = std::make_shared<Workspace>(other.path(), gh_);
    ws->goarch = "amd64";
    ws->now = [this] { return clock_.Now(); };
    return ws;
  }
  // What the workspace hands out once the install an offer started in the background has
  // ended; the call that started it is handed what served before.
  static base::Result<fleet::Dist> afterInstall(Workspace& ws, const fleet::Target& t = kWeb) {
    auto before = ws.EnsureDist(base::Context::Background(), t);
    if (!before) return before;
    ws.WaitForInstall();
    return ws.EnsureDist(base::Context::Background(), t);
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
    EXPECT_THAT(dist.error().Text(),
                StartsWith(fmt::format("refused runner archive {}: sha256 mismatch for {}: got {}, "
                                       "want {} (no cached runner to fall back to: ",
                                       v1_.filename, v1_.filename, v1_.sha256, dl.SHA256)));
    EXPECT_THAT(listNames(data() / "downloads"), ElementsAre());
    EXPECT_THAT(listNames(data() / "dist"), ElementsAre());
    // With nothing installed to serve meanwhile, the same offer is fetched again at each call.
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
      EXPECT_THAT(dist.error().Text(), StartsWith("refused runner archive " + v1_.filename + ": " +
                                                  c.err + " (no cached runner"));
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
  // A failure on the way refuses nothing: once the server answers, the same offer is taken.
  server_.SetStatus(v1_.filename, 0);
  auto again = ensure();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->Dir, distDir(v1_).string());
  EXPECT_EQ(again->Warning, "");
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
  EXPECT_THAT(
      dist.error().Text(),
      StartsWith(fmt::format(
          R"(refused runner archive {}: extract {}: entry "../escaped": path escapes extraction )"
          R"(root (no cached runner to fall back to: )",
          evil->filename, (data() / "downloads" / evil->filename).string())));
  EXPECT_THAT(listNames(data() / "dist"), ElementsAre()) << "no temporary or partial folder";
  EXPECT_FALSE(std::filesystem::exists(data() / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(data() / "dist" / "escaped"));
  // Nothing installed tells whose failure it is: the verified archive is unpacked again at the
  // next call, not fetched again.
  auto again = ensure();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), dist.error().Text());
  EXPECT_EQ(server_.Requests(evil->filename), 1);
  EXPECT_THAT(listNames(data() / "dist"), ElementsAre());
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

// A caller that waits for a first install leaves when its context ends; the download itself is
// the workspace's, and ends with it.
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
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            "wait for runner download " + v1_.filename + ": context canceled");
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
  ws_.reset();
  server_.Stall(false);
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
  // kWeb gets 2.321.0 and a slot runs from it; at its next look-up it gets 2.322.0.
  gh_->Answer(server_.DownloadFor(v1_));
  auto old = ensure(kWeb);
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(ws_->PrepareSlot(old->Dir, "s1").has_value());
  clock_.Advance(downloadCacheTTL);
  gh_->Answer(server_.DownloadFor(v2_));
  ASSERT_TRUE(afterInstall(*ws_, kWeb).has_value());
  // Nothing goes before a runner from the new one has come up.
  clock_.Advance(std::chrono::minutes(20));
  ASSERT_TRUE(ws_->CleanSlot("s1").has_value());
  ASSERT_TRUE(ensure(kWeb).has_value());
  EXPECT_THAT(listNames(data() / "dist"),
              ElementsAre(distDir(v1_).filename().string(), distDir(v2_).filename().string()));
  EXPECT_THAT(listNames(data() / "downloads"), ElementsAre(v1_.filename, v2_.filename));

  ASSERT_TRUE(ws_->PrepareSlot(old->Dir, "s1").has_value());
  auto s2 = ws_->PrepareSlot(distDir(v2_).string(), "s2");
  ASSERT_TRUE(s2.has_value()) << s2.error();
  EXPECT_EQ(ws_->RunnerCameUp(distDir(v2_).string()), "");
  EXPECT_THAT(listNames(data() / "downloads"), ElementsAre(v2_.filename));

  // Still in use by s1 after the grace period.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(ws_->RunnerCameUp(distDir(v2_).string()), "");
  EXPECT_TRUE(std::filesystem::exists(distDir(v1_)));

  // Neither in use nor recently handed out: the next start removes it.
  ASSERT_TRUE(ws_->CleanSlot("s1").has_value());
  EXPECT_EQ(ws_->RunnerCameUp(distDir(v2_).string()), "");
  EXPECT_THAT(listNames(data() / "dist"), ElementsAre(distDir(v2_).filename().string()));
}

TEST_F(DistTest, PruneRemovesStrayEntriesButKeepsRecentOnes) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure(kWeb).has_value());
  writeText(data() / "dist" / "stray-file", "x");
  std::filesystem::create_directories(data() / "dist" / ".old.tmp-123");
  writeText(data() / "downloads" / ".x.tar.gz.tmp-1", "partial");
  // 2.321.0 was handed out three minutes before the next install, and kWeb is still offered
  // it: kept, with its archive.
  clock_.Advance(std::chrono::minutes(3));
  gh_->Answer(server_.DownloadFor(v2_));
  ASSERT_TRUE(afterInstall(*ws_, kOrg).has_value());
  EXPECT_EQ(ws_->RunnerCameUp(distDir(v2_).string()), "");
  EXPECT_THAT(listNames(data() / "dist"),
              ElementsAre(distDir(v1_).filename().string(), distDir(v2_).filename().string()));
  EXPECT_THAT(listNames(data() / "downloads"), ElementsAre(v1_.filename, v2_.filename));
  EXPECT_THAT(hidden(data() / "dist"), ElementsAre());
}

// Every refusal of an offered archive, for its bounds, its checksum, its name or address, or what
// it holds, leaves the distribution in place serving, once said, and never fetched again.
TEST_F(DistTest, ARefusedArchiveLeavesTheDistributionInPlaceServing) {
  // What a slot runs today.
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure().has_value());
  auto slot = ws_->PrepareSlot(distDir(v1_).string(), "pool-1");
  ASSERT_TRUE(slot.has_value()) << slot.error();

  // Small archives that unpack large; the bounds are lowered so that nothing writes much.
  std::vector<E> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(E::File(fmt::format("f{:02}", i), "x"));
  std::string noisy(100 << 10, '\0');
  for (size_t i = 0; i < noisy.size(); ++i)
    noisy[i] = static_cast<char>((i * 2654435761u) >> 13);
  const ArchiveLimits defaults;
  auto with = [&](auto change) {
    ArchiveLimits l = defaults;
    change(l);
    return l;
  };
  const E run = E::File("run.sh", "#!/bin/sh\n", 0755);
  // Streams that do not end as tar and gzip say.
  auto tar = fake::TarBytes(fake::DistEntries("9.0.0"));
  ASSERT_TRUE(tar.has_value()) << tar.error();
  auto firstEntries = fake::TarBytes({run});
  ASSERT_TRUE(firstEntries.has_value()) << firstEntries.error();
  const std::string cutAtEntry = fake::Gzip(firstEntries->substr(0, firstEntries->size() - 1024));
  std::string wrongCRC = fake::Gzip(*tar);
  wrongCRC[wrongCRC.size() - 8] = static_cast<char>(wrongCRC[wrongCRC.size() - 8] ^ 1);
  std::string deep = "d";
  for (int i = 1; i < 600; ++i)
    deep += "/d";
  // Under a service's usual descriptor limit.
  FdLimit serviceLimit(1024);
  struct Case {
    std::string name;
    std::vector<E> entries;
    ArchiveLimits limits;
    bool chunked;  // served without a declared length
    // The start of the expected error, from the offer and the archive's path on disk.
    std::function<std::string(const fleet::Download&, const std::string& path)> err;
    // Served in place of the archive's bytes, with their checksum offered; empty: the archive.
    std::string bytes = "";
    // Changes the offer.
    std::function<void(fleet::Download&)> offer = nullptr;
    int fetches = 1;  // requests the refusal takes
  };
  auto entryErr = [](std::string entry, std::string why) {
    return [=](const fleet::Download&, const std::string& path) {
      return fmt::format("extract {}: entry {}: {}", path, base::Quote(entry), why);
    };
  };
  const std::vector<Case> cases = {
      {"zeros far past the ratio",
       {run, E::File("zeros", std::string(4 << 20, '\0'))},
       defaults,
       false,
       [](const fleet::Download&, const std::string& path) {
         return fmt::format(
             "extract {}: entry \"zeros\": archive unpacks to more than 50 times its ", path);
       }},
      {"more bytes than the total",
       {E::File("noise", noisy)},
       with([](ArchiveLimits& l) {
         l.unpackedBytes = 64 << 10;
         l.ratio = 0;
       }),
       false,
       entryErr("noise", "archive unpacks to more than 65536 bytes")},
      {"more entries than the count", many, with([](ArchiveLimits& l) { l.entries = 10; }), false,
       [](const fleet::Download&, const std::string& path) {
         return fmt::format("extract {}: archive holds more than 10 entries", path);
       }},
      {"a declared length past the download cap",
       {E::File("noise", noisy)},
       with([](ArchiveLimits& l) { l.downloadBytes = 1024; }),
       false,
       [](const fleet::Download&, const std::string&) {
         return std::string("download runner: the archive is ");
       }},
      {"an undeclared length past the download cap",
       {E::File("noise", noisy)},
       with([](ArchiveLimits& l) { l.downloadBytes = 1024; }),
       true,
       [](const fleet::Download&, const std::string&) {
         return std::string("download runner: the archive is more than the limit of 1024 bytes");
       }},
      {"a wrong checksum",
       {run},
       defaults,
       false,
       [](const fleet::Download& dl, const std::string&) {
         return fmt::format("sha256 mismatch for {}: got ", dl.Filename);
       },
       "",
       [](fleet::Download& dl) { dl.SHA256 = std::string(64, 'a'); }},
      {"no checksum",
       {run},
       defaults,
       false,
       [](const fleet::Download& dl, const std::string&) {
         return fmt::format("runner download {} has no sha256 checksum", dl.Filename);
       },
       "",
       [](fleet::Download& dl) { dl.SHA256 = " "; },
       0},
      {"a file name with a folder in it",
       {run},
       defaults,
       false,
       [](const fleet::Download&, const std::string&) {
         return std::string("unexpected runner tarball filename \"../evil.tar.gz\"");
       },
       "",
       [](fleet::Download& dl) { dl.Filename = "../evil.tar.gz"; },
       0},
      {"an address that is not https",
       {run},
       defaults,
       false,
       [](const fleet::Download& dl, const std::string&) {
         return "download runner: refusing " + base::Quote(dl.URL);
       },
       "",
       [](fleet::Download& dl) { dl.URL = "ftp" + dl.URL.substr(4); },
       0},
      {"a name up out of the root",
       {run, E::File("../escaped", "x")},
       defaults,
       false,
       entryErr("../escaped", "path escapes extraction root")},
      {"an absolute name",
       {run, E::File("/tmp/skeldrin-absolute", "x")},
       defaults,
       false,
       entryErr("/tmp/skeldrin-absolute", "absolute or empty path not allowed")},
      {"a link out of the tree",
       {run, E::Symlink("out", "../escaped")},
       defaults,
       false,
       entryErr("out", "symlink target \"../escaped\": path escapes extraction root")},
      {"a link out of the tree through another link",
       {run, E::Symlink("here", "."), E::Symlink("up", "here/..")},
       defaults,
       false,
       [](const fleet::Download&, const std::string& path) {
         return fmt::format("extract {}: entry \"up\": symlink target \"here/..\": path escapes",
                            path);
       }},
      {"an absolute link",
       {run, E::Symlink("etc", "/etc")},
       defaults,
       false,
       entryErr("etc", "absolute symlink target \"/etc\" not allowed")},
      {"a hard link out of the tree",
       {run, E::Hardlink("passwd", "../passwd")},
       defaults,
       false,
       entryErr("passwd", "invalid hardlink target \"../passwd\"")},
      {"a device",
       {run, E::CharDevice("null")},
       defaults,
       false,
       entryErr("null", "unsupported tar entry type '3'")},
      {"no gzip stream",
       {run},
       defaults,
       false,
       [](const fleet::Download&, const std::string& path) {
         return fmt::format("extract {}: open gzip stream: gzip: invalid header", path);
       },
       "this is no archive"},
      {"a corrupt gzip stream",
       {run},
       defaults,
       false,
       [](const fleet::Download&, const std::string& path) {
         return fmt::format("extract {}: read tar entry: ", path);
       },
       std::string("\x1f\x8b\x08\x00", 4) + std::string(512, 'x')},
      {"a cut archive",
       {run},
       defaults,
       false,
       [](const fleet::Download&, const std::string& path) {
         return fmt::format("extract {}: ", path);
       },
       v2_.bytes.substr(0, v2_.bytes.size() / 2)},
      {"a hard link to a folder",
       {run, E::Dir("bin"), E::File("bin/x", "x"), E::Hardlink("bin2", "bin")},
       defaults,
       false,
       entryErr("bin2", "hardlink target \"bin\" is not a file placed before it")},
      {"a hard link to a link that points up",
       {run, E::Dir("bin/x"), E::Symlink("bin/x/up", "../.."), E::Hardlink("escape", "bin/x/up")},
       defaults,
       false,
       entryErr("escape", "hardlink target \"bin/x/up\" is not a file placed before it")},
      {"a tar cut at an entry's end",
       {run},
       defaults,
       false,
       [](const fleet::Download&, const std::string& path) {
         return fmt::format("extract {}: read tar end: the archive is cut short of its end", path);
       },
       cutAtEntry},
      {"a wrong gzip checksum",
       {run},
       defaults,
       false,
       [](const fleet::Download&, const std::string& path) {
         return fmt::format("extract {}: read tar entry: gzip stream: incorrect data check", path);
       },
       wrongCRC},
      {"a tree deeper than the bound, then a name up",
       {run, E::Dir(deep), E::File("../escaped", "x")},
       defaults,
       false,
       entryErr(deep + "/", "path is more than 64 folders deep")},
  };
  int version = 0;
  std::shared_ptr<Workspace> last;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = fake::BuildArchive(tmp_ / "refused",
                                fmt::format("actions-runner-linux-x64-9.0.{}.tar.gz", ++version),
                                c.entries);
    ASSERT_TRUE(a.has_value()) << a.error();
    fleet::Download dl = server_.DownloadFor(*a);
    if (c.bytes.empty()) {
      server_.Add(*a);
    } else {
      server_.Add(a->filename, c.bytes);
      dl.SHA256 = fake::SHA256Hex(c.bytes);
    }
    if (c.chunked) dl.URL = server_.ChunkedURLFor(a->filename);
    if (c.offer) c.offer(dl);
    gh_->Answer(dl);
    auto ws = makeWorkspace();
    ws->limits = c.limits;
    last = ws;
    // The fetch is never in front of the slot: what is installed serves meanwhile.
    auto first = ws->EnsureDist(base::Context::Background(), kWeb);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->Dir, distDir(v1_).string());
    EXPECT_EQ(first->Warning, "");
    ws->WaitForInstall();
    auto got = ws->EnsureDist(base::Context::Background(), kWeb);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The slot's distribution serves on, and the warning says why.
    EXPECT_EQ(got->Dir, distDir(v1_).string());
    EXPECT_THAT(got->Warning, StartsWith("refused runner archive " + dl.Filename + ": " +
                                         c.err(dl, (data() / "downloads" / a->filename).string())));
    EXPECT_THAT(got->Warning,
                EndsWith("; using cached runner " + distDir(v1_).filename().string()));
    EXPECT_EQ(server_.Requests(a->filename), c.fetches);
    // Refused for good: neither the next runner, nor another target, nor a later look-up that
    // finds the same archive offered fetches or unpacks it again.
    const size_t asked = gh_->CallCount();
    for (const auto& [target, later] : {std::pair{kWeb, false}, {kOrg, false}, {kWeb, true}}) {
      if (later) clock_.Advance(fallbackRetry);
      auto again = ws->EnsureDist(base::Context::Background(), target);
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(again->Dir, distDir(v1_).string());
      EXPECT_EQ(again->Warning, "");
    }
    EXPECT_EQ(server_.Requests(a->filename), c.fetches);
    EXPECT_EQ(gh_->CallCount(), asked + 2) << "kOrg's first look-up and kWeb's later one";

    // Nothing half made or left to unpack at the next start, and the slot's distribution and the
    // slot itself are as they were.
    EXPECT_THAT(listNames(data() / "dist"), ElementsAre(distDir(v1_).filename().string()));
    EXPECT_THAT(listNames(data() / "downloads"), ElementsAre(v1_.filename));
    EXPECT_TRUE(std::filesystem::exists(distDir(v1_) / kCompleteMarker));
    EXPECT_EQ(readText(data() / "downloads" / v1_.filename), v1_.bytes);
    EXPECT_EQ(readText(*slot + "/run.sh"), fake::RunScript());
    EXPECT_FALSE(std::filesystem::exists(data() / "escaped"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/skeldrin-absolute"));
  }

  // Another archive offered is taken.
  ASSERT_TRUE(last);
  last->limits = defaults;
  clock_.Advance(fallbackRetry);
  gh_->Answer(server_.DownloadFor(v2_));
  auto next = afterInstall(*last);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->Dir, distDir(v2_).string());
}

// With nothing installed, nothing tells an offer's fault from this machine's: the offer is
// tried again at each call, and taken once it passes.
TEST_F(DistTest, AFailedOfferWithNothingToFallBackToIsTriedAgain) {
  std::string noise(100 << 10, '\0');
  for (size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto a = fake::BuildArchive(tmp_ / "refused", "actions-runner-linux-x64-9.0.0.tar.gz",
                              {E::File("run.sh", "#!/bin/sh\n", 0755), E::File("noise", noise)});
  ASSERT_TRUE(a.has_value()) << a.error();
  server_.Add(*a);
  gh_->Answer(server_.DownloadFor(*a));
  ws_->limits.downloadBytes = 1024;
  const std::string want = fmt::format(
      "refused runner archive {}: download runner: the archive is {} bytes, more than the limit "
      "of 1024 (no cached runner to fall back to: read {}: open {}: no such file or directory)",
      a->filename, a->bytes.size(), (data() / "dist").string(), (data() / "dist").string());
  for (int i = 1; i <= 3; ++i) {
    auto got = ensure();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
    EXPECT_EQ(server_.Requests(a->filename), i);
  }

  // A first slot that fails, whatever the failure, the same.
  ws_->limits = ArchiveLimits{};
  ws_->copySlot = [](const std::filesystem::path&, const std::filesystem::path&) {
    return base::Status(base::Fail(base::Error("too many open files")));
  };
  for (int i = 0; i < 2; ++i) {
    auto got = ensure();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith("refused runner archive " + a->filename + ": "));
    EXPECT_THAT(got.error().Text(), HasSubstr(": too many open files (no cached runner"));
    EXPECT_THAT(listNames(data() / "dist"), ElementsAre()) << "no tree that failed serves later";
  }
  ws_->copySlot = [](const std::filesystem::path& src, const std::filesystem::path& dst) {
    return detail::copyDist(src, dst);
  };
  auto got = ensure();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->Dir, distDir(*a).string());
  EXPECT_EQ(server_.Requests(a->filename), 4) << "the verified archive is unpacked again";
}

// A new distribution replaces the installed one only once a slot can be made from it: whatever
// fails while it is unpacked or its first slot is made keeps the installed one serving, said
// once, fetched once, and leaves nothing of it behind. Only a failure the installed one meets
// too is this machine's: then nothing is refused and the offer is tried again.
TEST_F(DistTest, ANewDistributionIsProvenByAFirstSlotBeforeItServes) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure().has_value());
  const std::string installed = distDir(v1_).filename().string();
  const std::string fresh = distDir(v2_).filename().string();
  // Failures the copy of a slot meets, by how the kernel says them.
  struct Case {
    std::string name;
    int err;
    bool installedToo;  // the installed distribution fails the same way
  };
  std::vector<Case> cases = {
      {"a link the kernel refuses", EPERM, false},
      {"a tree too deep for the open files", EMFILE, false},
      {"a name too long", ENAMETOOLONG, false},
      {"an input/output error", EIO, false},
      {"a full disk", ENOSPC, true},
      {"a full disk seen only with the new one", ENOSPC, false},
  };
  // The rule holds whatever the error: any the kernel has, met by the new one alone or by both.
  const uint64_t seed = 0x5eed0086;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 24; ++i) {
    const int err = static_cast<int>(rng() % 133) + 1;
    const bool both = rng() % 4 == 0;
    cases.push_back({fmt::format("generated with seed {:#x}: error {}{}", seed, err,
                                 both ? ", met by the installed one too" : ""),
                     err, both});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    auto ws = copyOfInstalled(other);
    bool failing = true;
    ws->copySlot = [&](const std::filesystem::path& src, const std::filesystem::path& dst) {
      const bool fromNew = src.filename().string().find(fresh) != std::string::npos;
      if (failing && (fromNew || c.installedToo)) {
        return base::Status(base::Fail(base::Error(base::ErrnoText(c.err))));
      }
      return detail::copyDist(src, dst);
    };
    gh_->Answer(server_.DownloadFor(v2_));
    const int fetched = server_.Requests(v2_.filename);
    auto got = afterInstall(*ws);
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.installedToo) {
      EXPECT_EQ(got->Dir, (other / "dist" / installed).string());
      EXPECT_THAT(got->Warning, StartsWith("runner archive " + v2_.filename + ": "));
      EXPECT_THAT(got->Warning, HasSubstr("(the installed runner fails too: make a slot from " +
                                          installed + ": " + base::ErrnoText(c.err)));
      EXPECT_THAT(got->Warning, EndsWith("; trying again in 1m0s"));
      // Not refused: once the disk has room, the archive kept is unpacked without a download.
      failing = false;
      clock_.Advance(fetchRetryFirst);
      got = afterInstall(*ws);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->Dir, (other / "dist" / fresh).string());
      EXPECT_EQ(server_.Requests(v2_.filename), fetched + 1);
      continue;
    }
    EXPECT_EQ(got->Dir, (other / "dist" / installed).string());
    EXPECT_THAT(got->Warning, StartsWith("refused runner archive " + v2_.filename + ": "));
    EXPECT_THAT(got->Warning, HasSubstr(base::ErrnoText(c.err)));
    EXPECT_THAT(got->Warning, EndsWith("; using cached runner " + installed));
    for (const auto& t : {kWeb, kOrg}) {
      auto again = ws->EnsureDist(base::Context::Background(), t);
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(again->Dir, (other / "dist" / installed).string());
      EXPECT_EQ(again->Warning, "");
    }
    EXPECT_EQ(server_.Requests(v2_.filename), fetched + 1);
    EXPECT_THAT(listNames(other / "dist"), ElementsAre(installed));
    EXPECT_THAT(listNames(other / "downloads"), ElementsAre(v1_.filename));
    auto slot = ws->PrepareSlot((other / "dist" / installed).string(), "pool-1");
    ASSERT_TRUE(slot.has_value()) << slot.error();
    EXPECT_EQ(readText(*slot + "/run.sh"), fake::RunScript());
  }
}

// A new distribution serves the fleet only once a runner from it has come up. Until then one slot
// at a time tries it while the proven one serves the others; a first runner that fails, by its
// exit, its start or its silence, refuses the offer for the long wait, said once, and the proven
// one serves on.
TEST_F(DistTest, ANewDistributionServesOnlyOnceARunnerFromItCameUp) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure().has_value());
  ASSERT_EQ(ws_->RunnerCameUp(distDir(v1_).string()), "");
  const std::string installedName = distDir(v1_).filename().string();
  const std::string freshName = distDir(v2_).filename().string();
  const std::string refusal = "refused runner " + freshName + ": ";
  struct Case {
    std::string name;
    // What became of the first runner from the new one; advances the clock where it says so.
    std::function<std::string(Workspace&, const std::string& fresh)> outcome;
    std::string warning;  // what the outcome or the next hand-out says; empty: nothing
    bool serves;          // the new one serves every slot after it
  };
  const std::vector<Case> cases = {
      {"it came up", [](Workspace& ws, const std::string& fresh) { return ws.RunnerCameUp(fresh); },
       "", true},
      {"it exited at once",
       [](Workspace& ws, const std::string& fresh) {
         return ws.RunnerFailed(fresh, "runner r-1 exited with code 1 before it listened for jobs");
       },
       refusal +
           "its first runner did not come up: runner r-1 exited with code 1 before it "
           "listened for jobs; using cached runner " +
           installedName + ", and trying it again in 6h0m0s",
       false},
      // The supervisor may hear a runner's come-up after the exit that failed it.
      {"it exited after it listened, its come-up heard after",
       [](Workspace& ws, const std::string& fresh) {
         std::string said = ws.RunnerFailed(
             fresh, "runner r-1 exited with code 1 after it listened for jobs, before any job");
         said += ws.RunnerCameUp(fresh);
         return said;
       },
       refusal +
           "its first runner did not come up: runner r-1 exited with code 1 after it listened "
           "for jobs, before any job; using cached runner " +
           installedName + ", and trying it again in 6h0m0s",
       false},
      {"its start failed",
       [](Workspace& ws, const std::string& fresh) {
         return ws.RunnerFailed(fresh, "start runner r-1: exec run.sh: permission denied");
       },
       refusal +
           "its first runner did not come up: start runner r-1: exec run.sh: permission "
           "denied; using cached runner " +
           installedName + ", and trying it again in 6h0m0s",
       false},
      {"it said nothing for too long",
       [this](Workspace&, const std::string&) {
         clock_.Advance(comeUpWithin);
         return std::string();
       },
       refusal + "no runner from it came up within 10m0s; using cached runner " + installedName +
           ", and trying it again in 6h0m0s",
       false},
      {"no runner was started from it, then one came up",
       [](Workspace& ws, const std::string& fresh) {
         ws.DistUnused(fresh);
         auto again = ws.EnsureDist(base::Context::Background(), kOrg);
         if (!again || again->Dir != fresh) return std::string("not tried again at once");
         return ws.RunnerCameUp(fresh);
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    auto ws = copyOfInstalled(other);
    const std::string installed = (other / "dist" / installedName).string();
    const std::string fresh = (other / "dist" / freshName).string();
    gh_->Answer(server_.DownloadFor(v2_));

    // The first slot to ask after the install tries it; the others keep the proven one.
    auto tried = afterInstall(*ws);
    ASSERT_TRUE(tried.has_value()) << tried.error();
    EXPECT_EQ(tried->Dir, fresh);
    EXPECT_EQ(tried->Warning, "");
    for (const auto& t : {kWeb, kOrg}) {
      auto other = ws->EnsureDist(base::Context::Background(), t);
      ASSERT_TRUE(other.has_value()) << other.error();
      EXPECT_EQ(other->Dir, installed) << "one trial at a time";
    }
    EXPECT_FALSE(std::filesystem::exists(fresh + "/" + kProvenMarker));

    std::string said = c.outcome(*ws, fresh);
    auto next = ws->EnsureDist(base::Context::Background(), kWeb);
    ASSERT_TRUE(next.has_value()) << next.error();
    said += next->Warning;
    EXPECT_EQ(said, c.warning);
    EXPECT_EQ(next->Dir, c.serves ? fresh : installed);
    for (const auto& t : {kWeb, kOrg}) {
      auto later = ws->EnsureDist(base::Context::Background(), t);
      ASSERT_TRUE(later.has_value()) << later.error();
      EXPECT_EQ(later->Dir, c.serves ? fresh : installed);
      EXPECT_EQ(later->Warning, "");
    }
    EXPECT_EQ(std::filesystem::exists(fresh + "/" + kProvenMarker), c.serves);
    if (c.serves) continue;
    // A late report of a refused trial changes nothing; the long wait over, it is tried again.
    EXPECT_EQ(ws->RunnerFailed(fresh, "late"), "");
    clock_.Advance(refusedRetry);
    auto retried = ws->EnsureDist(base::Context::Background(), kWeb);
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(retried->Dir, fresh);
    EXPECT_EQ(server_.Requests(v2_.filename), 1 + static_cast<int>(&c - cases.data()));
  }
}

// However the fetch of a new distribution fails, the installed one serves at once, every time;
// the failure is said once and the offer fetched again only after a wait that grows.
TEST_F(DistTest, AFetchThatFailsNeverStandsInFrontOfTheSlots) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure().has_value());
  ASSERT_EQ(ws_->RunnerCameUp(distDir(v1_).string()), "");
  const std::string installed = distDir(v1_).string();
  // Answers that end a fetch: an error status, endless redirects, a body cut short.
  std::atomic<int> asked{0};
  httplib::Server bad;
  bad.Get("/500", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.status = 500;
  });
  bad.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_redirect("/loop", 302);
  });
  bad.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_content_provider(v2_.bytes.size(), "application/gzip",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // half, then the connection ends
                               sink.write(v2_.bytes.data(), v2_.bytes.size() / 2);
                               return true;
                             });
  });
  const int port = bad.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { bad.listen_after_bind(); });
  struct stopServer {
    httplib::Server& s;
    std::thread& t;
    ~stopServer() {
      s.stop();
      t.join();
    }
  } stopper{bad, serving};
  struct Case {
    std::string path;
    std::string err;  // how the warning begins
  };
  const std::vector<Case> cases = {
      {"/500", "download runner: HTTP 500"},
      {"/loop", "download runner: "},
      {"/cut", "download runner body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto ws = makeWorkspace();
    fleet::Download dl = server_.DownloadFor(v2_);
    dl.URL = fmt::format("http://127.0.0.1:{}{}", port, c.path);
    gh_->Answer(dl);
    const int before = asked;
    base::Duration wait = fetchRetryFirst;
    for (int round = 0; round < 3; ++round) {
      auto got = afterInstall(*ws);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->Dir, installed);
      EXPECT_THAT(got->Warning, StartsWith("fetch runner archive " + v2_.filename + ": " + c.err));
      EXPECT_THAT(got->Warning,
                  EndsWith("; using cached runner " + distDir(v1_).filename().string() +
                           "; trying again in " + base::FormatDuration(wait)));
      const int fetched = asked;
      // Within the wait, nothing is fetched and nothing more is said.
      clock_.Advance(wait - std::chrono::seconds(1));
      auto quiet = afterInstall(*ws);
      ASSERT_TRUE(quiet.has_value()) << quiet.error();
      EXPECT_EQ(quiet->Dir, installed);
      EXPECT_EQ(quiet->Warning, "");
      EXPECT_EQ(asked, fetched);
      clock_.Advance(std::chrono::seconds(1));
      wait = std::min(wait * 2, fetchRetryMax);
    }
    EXPECT_GT(asked, before);
  }

  // A fetch that stalls holds no slot: each is handed the installed one while it hangs.
  server_.Stall(true);
  auto ws = makeWorkspace();
  gh_->Answer(server_.DownloadFor(v2_));
  const int before = server_.Requests(v2_.filename);
  auto first = ws->EnsureDist(base::Context::Background(), kWeb);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->Dir, installed);
  ASSERT_TRUE(testsupport::process::Eventually(
      [&] { return server_.Requests(v2_.filename) > before; }, std::chrono::seconds(60)));
  for (const auto& t : {kWeb, kOrg, kWeb}) {
    auto again = ws->EnsureDist(base::Context::Background(), t);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->Dir, installed);
  }
  ws.reset();  // ends the hanging fetch
  server_.Stall(false);
}

// Generated offers (good, refused, unreachable) and first runners (that come up, exit, fail to
// start, say nothing, or are never started) in any order, with time passing: every hand-out is a
// distribution a runner came up from, or the one trial under way; and what is handed out is
// whole on disk.
TEST_F(DistTest, GeneratedOffersAndRunnersAlwaysHandOutAProvenRunner) {
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure().has_value());
  ASSERT_EQ(ws_->RunnerCameUp(distDir(v1_).string()), "");
  enum class Runner { ComesUp, Exits, StartFails, Silent };
  enum class Offer { Good, Refused, Unreachable };
  struct Version {
    Runner runner;
  };
  std::map<std::string, Version> versions;  // by distribution folder
  versions[distDir(v1_).string()] = {Runner::ComesUp};
  struct Slot {
    std::string dir;  // handed out and not reported on yet
    base::Time at;
  };
  std::vector<Slot> slots(4);
  const uint64_t seed = 0x5eed0092;
  std::mt19937_64 rng(seed);
  std::vector<std::string> steps;
  auto trace = [&] {
    std::string out = fmt::format("seed {:#x}, steps:", seed);
    for (const auto& st : steps)
      out += "\n  " + st;
    return out;
  };
  int offered = 0;
  for (int step = 0; step < 160; ++step) {
    const int pick = static_cast<int>(rng() % 10);
    if (pick == 0 && offered < 8) {
      const auto kind = static_cast<Offer>(rng() % 3);
      const auto runner = static_cast<Runner>(rng() % 4);
      const std::string version = fmt::format("3.{}.0", ++offered);
      std::vector<E> entries = fake::DistEntries(version);
      if (kind == Offer::Refused) entries.push_back(E::File("../escaped", "x"));
      auto a = fake::BuildArchive(tmp_ / "generated",
                                  "actions-runner-linux-x64-" + version + ".tar.gz", entries);
      ASSERT_TRUE(a.has_value()) << a.error();
      server_.Add(*a);
      if (kind == Offer::Unreachable) server_.SetStatus(a->filename, 500);
      gh_->Answer(server_.DownloadFor(*a));
      versions[distDir(*a).string()] = {runner};
      steps.push_back(fmt::format("offer {} ({}, runner {})", version, static_cast<int>(kind),
                                  static_cast<int>(runner)));
      clock_.Advance(downloadCacheTTL);  // the next look-up finds it
    } else if (pick <= 5) {
      Slot& sl = slots[rng() % slots.size()];
      if (!sl.dir.empty()) continue;
      const fleet::Target& t = rng() % 2 ? kWeb : kOrg;
      auto got = ensure(t);
      ASSERT_TRUE(got.has_value()) << got.error() << "\n" << trace();
      steps.push_back("hand-out " + std::filesystem::path(got->Dir).filename().string());
      ASSERT_TRUE(std::filesystem::exists(got->Dir + "/" + kCompleteMarker)) << trace();
      if (!std::filesystem::exists(got->Dir + "/" + kProvenMarker)) {
        // The one trial: no other slot holds an untried one within its time.
        for (const Slot& o : slots) {
          if (o.dir.empty() || std::filesystem::exists(o.dir + "/" + kProvenMarker)) continue;
          EXPECT_GE(clock_.Now().Sub(o.at), comeUpWithin) << "two trials at once\n" << trace();
        }
      }
      sl = Slot{got->Dir, clock_.Now()};
    } else if (pick <= 8) {
      Slot& sl = slots[rng() % slots.size()];
      if (sl.dir.empty()) continue;
      auto it = versions.find(sl.dir);
      ASSERT_NE(it, versions.end()) << sl.dir << "\n" << trace();
      const bool unused = rng() % 5 == 0;
      steps.push_back(fmt::format("report {} ({})",
                                  std::filesystem::path(sl.dir).filename().string(),
                                  unused ? -1 : static_cast<int>(it->second.runner)));
      if (unused) {
        ws_->DistUnused(sl.dir);
      } else {
        switch (it->second.runner) {
          case Runner::ComesUp:
            (void)ws_->RunnerCameUp(sl.dir);
            break;
          case Runner::Exits:
            (void)ws_->RunnerFailed(sl.dir, "exited with code 1");
            break;
          case Runner::StartFails:
            (void)ws_->RunnerFailed(sl.dir, "permission denied");
            break;
          case Runner::Silent:
            continue;  // holds the slot until time passes
        }
      }
      sl.dir.clear();
    } else {
      const base::Duration waits[] = {std::chrono::minutes(1), comeUpWithin, refusedRetry};
      const base::Duration d = waits[rng() % 3];
      clock_.Advance(d);
      steps.push_back("wait " + base::FormatDuration(d));
      // A silent runner keeps its slot and says nothing; the model lets the slot go on.
      for (Slot& o : slots) {
        if (!o.dir.empty() && versions[o.dir].runner == Runner::Silent &&
            clock_.Now().Sub(o.at) >= comeUpWithin) {
          o.dir.clear();
        }
      }
      ws_->WaitForInstall();
    }
  }
}

TEST_F(DistTest, ArchivesComeOverHTTPSOnly) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://github.com/actions/runner/releases/download/v2/a.tar.gz", true},
      {"HTTPS://objects.example.com/a.tar.gz", true},
      // This machine over http only in the test builds, whose tests serve archives so.
      {"http://127.0.0.1:8080/a.tar.gz", detail::kLoopbackHTTPDownloads},
      {"http://127.9.9.9/a.tar.gz", detail::kLoopbackHTTPDownloads},
      {"http://localhost:1/a.tar.gz", detail::kLoopbackHTTPDownloads},
      {"http://[::1]:1/a.tar.gz", detail::kLoopbackHTTPDownloads},
      {"http://0.0.0.0:1/a.tar.gz", false},
      {"http://[::ffff:127.0.0.1]:1/a.tar.gz", false},
      {"http://github.com/a.tar.gz", false},
      {"http://127.0.0.1.example.com/a.tar.gz", false},
      {"http://[::2]/a.tar.gz", false},
      {"http://10.0.0.1/a.tar.gz", false},
      {"ftp://127.0.0.1/a.tar.gz", false},
      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = detail::checkDownloadURL(c.url);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().Text(),
                "refusing " + base::Quote(c.url) + ": runner downloads are taken over https only");
    }
  }

  // Refused before any request; what is installed stays. (Another scheme to this machine, so
  // that nothing leaves it should the check ever let it through.)
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure().has_value());
  fleet::Download dl = server_.DownloadFor(v2_);
  dl.URL = "ftp" + dl.URL.substr(4);
  gh_->Answer(dl);
  auto got = afterInstall(*makeWorkspace());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->Dir, distDir(v1_).string());
  EXPECT_EQ(got->Warning, "refused runner archive " + v2_.filename +
                              ": download runner: refusing " + base::Quote(dl.URL) +
                              ": runner downloads are taken over https only; using cached runner " +
                              distDir(v1_).filename().string());
  EXPECT_EQ(server_.Requests(v2_.filename), 0);
  EXPECT_THAT(listNames(data() / "dist"), ElementsAre(distDir(v1_).filename().string()));
}

// Every address a download is redirected to is checked before it is asked: a redirect that
// leaves https (here to hosts that reach this machine by other names) is refused, and what is
// installed serves on.
// A server on loopback whose /hop answers a redirect to wherever the test says.
class RedirectHop {
 public:
  RedirectHop() {
    server_.Get("/hop", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_redirect(location_, 302);
    });
    port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the accept loop runs.
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RedirectHop() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  void To(std::string location) {
    std::lock_guard lock(mu_);
    location_ = std::move(location);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/hop", port); }
  int port = 0;

 private:
  std::mutex mu_;
  std::string location_;
  httplib::Server server_;
  std::thread serving_;
};

TEST_F(DistTest, ARedirectThatLeavesHTTPSIsRefused) {
  if (!detail::kLoopbackHTTPDownloads) GTEST_SKIP() << "serves its redirects over http";
  gh_->Answer(server_.DownloadFor(v1_));
  ASSERT_TRUE(ensure().has_value());
  const std::string port = server_.URL().substr(server_.URL().rfind(':'));
  const std::string path = "/dl/" + v2_.filename;
  const std::vector<std::string> locations = {
      "http://0.0.0.0" + port + path,
      "http://[::ffff:127.0.0.1]" + port + path,
      "ftp://127.0.0.1" + port + path,
  };
  RedirectHop hop;
  ASSERT_GT(hop.port, 0);
  for (const std::string& loc : locations) {
    SCOPED_TRACE(loc);
    hop.To(loc);
    fleet::Download dl = server_.DownloadFor(v2_);
    dl.URL = hop.URL();
    gh_->Answer(dl);
    auto got = afterInstall(*makeWorkspace());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->Dir, distDir(v1_).string());
    EXPECT_EQ(got->Warning, "refused runner archive " + v2_.filename +
                                ": download runner: redirected from " + base::Quote(dl.URL) +
                                ": refusing " + base::Quote(loc) +
                                ": runner downloads are taken over https only; using cached "
                                "runner " +
                                distDir(v1_).filename().string());
    EXPECT_EQ(server_.Requests(v2_.filename), 0);
    EXPECT_THAT(listNames(data() / "dist"), ElementsAre(distDir(v1_).filename().string()));
  }
}

// Generated redirects, every one to this machine under one name or another: a download is
// refused exactly when a redirect leads off https (or, in the test builds, off http to this
// machine), and then nothing is asked there.
TEST_F(DistTest, GeneratedRedirectsNeverLeaveHTTPS) {
  if (!detail::kLoopbackHTTPDownloads) GTEST_SKIP() << "serves its redirects over http";
  const std::string port = server_.URL().substr(server_.URL().rfind(':') + 1);
  const std::vector<std::string> schemes = {"http", "HTTP", "https", "HtTpS", "ftp", "file", "ws"};
  struct Host {
    std::string name;
    bool loopback;
  };
  const std::vector<Host> hosts = {
      {"127.0.0.1", true},           {"localhost", true},       {"LocalHost", true},
      {"127.1.2.3", true},           {"[::1]", true},           {"0.0.0.0", false},
      {"[::ffff:127.0.0.1]", false}, {"[::ffff:7f00:1]", false}};
  RedirectHop hop;
  ASSERT_GT(hop.port, 0);
  httpclient::Client client(detail::downloadOptions());
  const uint64_t seed = 0x0086d157;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 40; ++i) {
    const std::string& scheme = schemes[rng() % schemes.size()];
    const Host& host = hosts[rng() % hosts.size()];
    const int form = static_cast<int>(rng() % 3);  // absolute, scheme-relative, path only
    std::string loc = "/dl/" + v1_.filename;
    bool ok = true;
    if (form == 0) {
      loc = scheme + "://" + host.name + ":" + port + loc;
      const std::string lower = base::ASCIILower(scheme);
      ok = lower == "https" || (lower == "http" && host.loopback);
    } else if (form == 1) {
      loc = "//" + host.name + ":" + port + loc;
      ok = host.loopback;  // over http, as the address that answered
    }
    SCOPED_TRACE(fmt::format("seed {:#x}, case {}: {}", seed, i, loc));
    hop.To(loc);
    TempDir out;
    detail::UniqueFd fd(::open((out / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const int before = server_.Requests(v1_.filename);
    auto got = detail::download(base::Context::Background(), client, hop.URL(), fd.Get(),
                                std::chrono::seconds(30));
    const bool refused = !got && detail::RefusedOffer(got.error());
    EXPECT_EQ(refused, !ok) << (got ? "downloaded" : got.error().Text());
    if (refused) {
      EXPECT_EQ(server_.Requests(v1_.filename), before);
    }
  }
}

TEST_F(DistTest, NothingOfARunnerIsOpenToOtherUsers) {
  const mode_t oldMask = ::umask(022);
  // An earlier version left its folders open to everyone; the archive opens its own root too.
  for (const char* d : {"", "slots", "dist", "downloads", kRemovingDir}) {
    std::filesystem::create_directories(data() / d);
    std::filesystem::permissions(data() / d, std::filesystem::perms(0755));
  }
  writeText(data() / "slots" / "old" / ".credentials", "{}");
  std::filesystem::permissions(data() / "slots" / "old", std::filesystem::perms(0755));
  ASSERT_FALSE(ws_->ReapOrphans().Err);
  std::vector<E> entries = fake::DistEntries("2.330.0");
  entries.insert(entries.begin(), E::Dir(".", 0755));
  auto a = fake::BuildArchive(tmp_ / "open", "actions-runner-linux-x64-2.330.0.tar.gz", entries);
  ASSERT_TRUE(a.has_value()) << a.error();
  server_.Add(*a);
  gh_->Answer(server_.DownloadFor(*a));
  auto dist = ensure();
  ASSERT_TRUE(dist.has_value()) << dist.error();
  auto slot = ws_->PrepareSlot(dist->Dir, "pool-1");
  ASSERT_TRUE(slot.has_value()) << slot.error();
  // The runner writes its identity into the slot with its own modes; the next incarnation sets
  // the old copy aside.
  writeText(*slot + "/.credentials", "{}");
  writeText(*slot + "/.credentials_rsaparams", "key");
  std::filesystem::permissions(*slot + "/.credentials_rsaparams", std::filesystem::perms(0644));
  ASSERT_TRUE(ws_->PrepareSlot(dist->Dir, "pool-2").has_value());
  ::umask(oldMask);

  // The workspace's own folders are the user's alone...
  for (const std::string& d :
       {std::string("slots"), std::string("slots/pool-1"), std::string("slots/pool-2"),
        std::string("dist"), "dist/" + std::filesystem::path(dist->Dir).filename().string(),
        std::string("downloads"), std::string(kRemovingDir), std::string(kCopyingDir)}) {
    EXPECT_EQ(modeOf(data() / d), 0700u) << d;
  }
  // ...so no other user reaches anything below them, whatever its own mode: some folder on the
  // way gives others no search.
  ASSERT_TRUE(std::filesystem::exists(*slot + "/.credentials_rsaparams"));
  for (auto it = std::filesystem::recursive_directory_iterator(data());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it.depth() == 0) continue;
    const auto rel = std::filesystem::relative(it->path(), data());
    bool reachable = true;
    std::filesystem::path at = data();
    for (auto part = rel.begin(); std::next(part) != rel.end(); ++part) {
      at /= *part;
      if ((modeOf(at) & 011) == 0) reachable = false;
    }
    EXPECT_FALSE(reachable) << rel;
  }
}

}  // namespace
}  // namespace skeldrin::runner
