#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::base {

// Creates path and its missing parents with mode (less the umask). A folder that is already
// there, or that appears meanwhile, is fine; anything else in the way is "mkdir <path>: not a
// directory".
Status MkdirAll(const std::filesystem::path& path, mode_t mode);

// Which names inside a folder are the daemon's own making.
using OwnEntry = std::function<bool(std::string_view name)>;

// Makes path a folder of this user's alone, changing no folder the daemon did not make. The path
// is walked from its first folder with each step opened without following a link, so that nobody
// else can redirect it: a link is followed only when it is this user's (or root's) and lies in a
// folder that only this user or root can change; every other step must lie in a folder of this
// user's or root's that others cannot write, or, when they can, one with the sticky bit that
// holds the step as this user's or root's. Missing folders are made with mode 0700.
//
// The folder itself must be this user's; one that lets no one else in is used as it is (its owner
// bits set to rwx). One that lets others in is tightened to 0700 only when the daemon made it:
// just made, empty, or holding nothing but names `ours` accepts. Any other, and one that others
// can write to (a shared place such as /tmp, however empty), is refused and left as it is.
Status MkdirOwn(const std::filesystem::path& path, const OwnEntry& ours);

// MkdirOwn for a folder the daemon names inside a folder MkdirOwn accepted: everything in it is
// the daemon's, so it is tightened to 0700 whatever its mode; a link in its place is refused.
Status MkdirPrivate(const std::filesystem::path& path);

}  // namespace skeldrin::base
