#pragma once

#include <sys/types.h>

#include <filesystem>

#include "internal/base/error.h"

namespace skeldrin::base {

// Creates path and its missing parents with mode (less the umask). A folder that is already
// there, or that appears meanwhile, is fine; anything else in the way is "mkdir <path>: not a
// directory".
Status MkdirAll(const std::filesystem::path& path, mode_t mode);

// Makes path (missing parents with mode 0700) a folder of this user's alone: created with mode
// 0700, or tightened to 0700 when it is already there. The folder is opened without following
// a link and changed through that descriptor; a link, or a folder another user owns, is refused
// with a text that names it.
Status MkdirPrivate(const std::filesystem::path& path);

// Where path leads when it is a symbolic link of this user's that no other user can change: it
// is this user's and lies in a folder that only this user or root may change (or one with the
// sticky bit, where others cannot replace it). A link to a link is followed alike. A path that
// is not a link, or is missing, comes back as it is; a link that another user owns or could
// change is refused with a text that names it.
Result<std::filesystem::path> FollowOwnLink(const std::filesystem::path& path);

}  // namespace skeldrin::base
