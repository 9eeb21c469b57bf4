#pragma once

// The fake runner distribution for this machine, offered by the fake GitHub API as its runner
// download. Header only: the tests that use it link both fakes already.

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/github/fake_github.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::testsupport::runner {

// Builds the archive under dir, starts server with it and lists it on gh; the error text when
// something failed.
inline std::optional<std::string> OfferDistribution(FakeGitHub& gh, ArchiveServer& server,
                                                    const std::filesystem::path& dir) {
  auto archive = BuildArchive(dir, "2.321.0", HostArch());
  if (!archive) return archive.error().Text();
  if (!server.Start()) return "the archive server did not start";
  server.Add(*archive);
  gh.SetDownloads({{.os = "linux",
                    .arch = HostArch(),
                    .url = server.URLFor(archive->filename),
                    .filename = archive->filename,
                    .sha256 = archive->sha256}});
  return std::nullopt;
}

}  // namespace skeldrin::testsupport::runner
