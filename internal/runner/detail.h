#pragma once

// Internal pieces of the runner workspace and launcher, declared for their tests.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/httpclient/httpclient.h"
#include "internal/runner/extract.h"
#include "internal/runner/paths.h"

namespace skeldrin::runner::detail {

// The runner's name for the architecture: "amd64" is "x64", "arm64" stays.
base::Result<std::string> runnerArch(std::string_view goarch);
// The architecture this program was built for, in the same words ("amd64", "arm64", ...).
std::string buildArch();
// The distribution name of an archive: the file name without ".tar.gz".
base::Result<std::string> distName(std::string_view filename);

// Carried by a failure of an offered runner archive that the same offer would meet again: its
// name, its address, its checksum, or any failure while it is unpacked or a first slot is made
// from it. With ErrBadArchive and ErrPastLimit, what RefusedOffer tells.
extern const base::Error ErrRefusedOffer;
// err, carrying ErrRefusedOffer.
base::Error RefuseOffer(const base::Error& err);
// Whether err is the offer's to answer for, unless the installed distribution fails the same
// way, rather than a failure on the way (the network, the server).
bool RefusedOffer(const base::Error& err);

// SHA-256 of a file as 64 lower-case hex digits. A failure to open is returned as it is, so that
// a missing file can be told apart.
base::Result<std::string> fileSHA256(const std::filesystem::path& path);
// The client archives are downloaded with: proxies as the environment names them, for every
// host; redirects are answers, which download follows once it has checked where they lead.
httpclient::Options downloadOptions();
// Whether http to this machine is taken besides https (the test builds).
extern const bool kLoopbackHTTPDownloads;
// Whether an archive may be downloaded from url: https, or in the test builds http to this
// machine.
base::Status checkDownloadURL(const std::string& url);
// One GET of url with http, streamed into fd and a SHA-256 at once; the result is the digest.
// Redirects are followed while each address passes checkDownloadURL. A body the server
// declares, or that turns out, larger than maxBytes is refused. A timeout or a maxBytes of zero
// means none.
base::Result<std::string> download(const base::Context& ctx, httpclient::Client& http,
                                   const std::string& url, int fd, base::Duration timeout,
                                   uint64_t maxBytes = 0);

// A copy of the folder src at dst, which must not exist: files are cloned where the file system
// can share their blocks and copied otherwise; permission bits (plus owner access on folders) and
// symbolic links are kept. Every step names a path below its root and never resolves outside it.
// With threads above 1, that many workers copy the files while one thread walks the folders.
// A slot's copy is made by slotCopyThreads workers: thousands of small files copy faster side by
// side.
inline constexpr int slotCopyThreads = 4;
base::Status copyDist(const std::filesystem::path& src, const std::filesystem::path& dst,
                      int threads = 1);
// The same with plain copies only.
base::Status copyTree(const std::filesystem::path& src, const std::filesystem::path& dst);

base::Status validateSlotName(std::string_view slot);
// The record of the process group that runs in the slot folder: the folder's path + ".pgid".
std::string pgidPath(std::string_view slotDir);
base::Status writePGIDFile(std::string_view slotDir, int pgid);
base::Status removePGIDFile(std::string_view slotDir);
// The runner's output, "<slot>.out" beside the slot folder: both its streams append there, so that
// it never writes into a pipe without a reader when the daemon that read it is gone.
std::string outputPath(std::string_view slotDir);
void removeOutputFile(std::string_view slotDir);

// Whether an environment entry ("NAME=value") must not reach the runner.
bool hasSecretPrefix(std::string_view entry);
// The environment in order without secret entries, then the configuration variable.
std::vector<std::string> runnerEnv(const std::vector<std::string>& environ,
                                   std::string_view config);

// Every process of the machine as "pid pgid command" lines, read from /proc; the command is the
// argument list joined with blanks, or "[name]" when it has none.
base::Result<std::string> execPS();
// The same from another proc root (tests).
base::Result<std::string> execPS(const std::filesystem::path& procRoot);

// Waits until the group has no process left, probing every 20 ms for at most limit.
void waitGroupGone(int pgid, base::Duration limit);

}  // namespace skeldrin::runner::detail
