#pragma once

// The archive extractor, on its own for the app's updater.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::runner::detail {

// An entry name as a path relative to the extraction root; "" for the root itself.
base::Result<std::string> safeRel(std::string_view name);
// Bounds on what an archive may unpack to; zero leaves a bound off. The byte bounds hold both for
// what the gzip stream inflates to, whether the tar reader places it or reads past it, and for
// the files' bytes together, holes included.
struct ExtractLimits {
  uint64_t bytes = 0;    // the most bytes
  uint64_t entries = 0;  // entries of every kind
  uint64_t ratio = 0;    // the most bytes per byte of the archive file
};

// Bounds every archive keeps, whatever the limits: the most elements in an entry's path, and
// the most bytes in an entry's path or a link's target. A runner's own tree is about a dozen
// folders deep and a couple of hundred bytes long; a slot copy of a tree within these stays
// far inside the longest path a system call takes.
inline constexpr size_t kMaxEntryDepth = 64;
inline constexpr size_t kMaxEntryPathBytes = 1024;

// Carried by every refusal of an archive for one of its bounds, whatever the words: the same
// archive would be refused again.
extern const base::Error ErrPastLimit;
// Carried by every refusal of an archive for what it holds or how it is made (a name or link
// that leaves the root, an entry of another kind, a corrupt or cut stream), whatever the words:
// the same archive would be refused again. A failure of this machine (room, I/O, descriptors,
// permissions) does not carry it.
extern const base::Error ErrBadArchive;

// Extracts a gzip-compressed tar archive into the existing folder dest. An archive past a limit
// stops at the first entry that passes it, a byte bound as soon as the stream passes it. The whole
// stream is read: one that does not end as gzip and tar say (a checksum or length that does not
// match, no end blocks, anything after them) is refused. A hard link may only name a file the
// archive placed before it. What a refused archive placed is left in dest for the caller to remove.
base::Status extractTarGz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                          const ExtractLimits& limits = {});

}  // namespace skeldrin::runner::detail
