#pragma once

// The fake runner distribution for this machine, served on loopback and listed by the fake
// GitHub API as the runner download, so a daemon pointed at that API can start runners.
// Header-only: tests that use it link both fakes anyway.

#include <filesystem>

#include "internal/base/error.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::testsupport::runner {

// Builds the archive in dir, starts archives and has gh list it.
inline base::Status OfferDownload(FakeGitHub& gh, ArchiveServer& archives,
                                  const std::filesystem::path& dir) {
  auto archive = BuildArchive(dir, "2.321.0", HostArch());
  if (!archive) return base::Fail(archive.error());
  if (!archives.Start()) return base::Fail(base::Error("archive server: cannot bind a port"));
  archives.Add(*archive);
  gh.SetDownloads({{.os = "linux",
                    .arch = HostArch(),
                    .url = archives.URLFor(archive->filename),
                    .filename = archive->filename,
                    .sha256 = archive->sha256}});
  return {};
}

}  // namespace skeldrin::testsupport::runner
