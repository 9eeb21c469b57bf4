#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::base {

// Creates path and its missing parents with mode (less the umask). A folder that is already
// there, or that appears meanwhile, is fine; anything else in the way is "mkdir <path>: not a
// directory".
Status MkdirAll(const std::filesystem::path& path, mode_t mode);

// Which names inside a folder are the daemon's own making; an entry under such a name is the
// daemon's only when the daemon's user owns it.
using OwnEntry = std::function<bool(std::string_view name)>;

// Makes path a folder for the daemon's data, changing no folder the daemon did not make. The path
// is walked from its first folder with each step opened without following a link, so that nobody
// else can redirect it: a link is followed only when it is this user's (or root's) and lies in a
// folder that only this user or root can change; every other step must lie in a folder of this
// user's or root's that nobody else can write to, or, when someone can, one with the sticky bit
// that holds the step as this user's or root's. A folder's group writes as someone else when it
// holds any user but this one and root (a member, or a user whose own group it is), or when the
// folder has an access list. Missing folders are made with mode 0700.
//
// A folder made here is 0700. One that was there keeps its mode and must be this user's, writable
// by this user and nobody else; it must hold no entry of another user under a name `ours` takes,
// and when it lets others in, nothing but such entries of this user's. Anything else is refused
// and left as it is. A refusal of the folder, or of an entry in it, ends with advice: the fix
// that fits where the caller's folder comes from.
Status MkdirOwn(const std::filesystem::path& path, const OwnEntry& ours, std::string advice);

// MkdirOwn for a folder the daemon names inside a folder MkdirOwn accepted: one of this user's
// there is the daemon's, so it is tightened to 0700 whatever its mode; a link in its place, or a
// folder of another user, is refused.
Status MkdirPrivate(const std::filesystem::path& path);

// A folder that holds the user's settings and secrets (the daemon's config and its admin token),
// judged as MkdirOwn judges a folder for who can change it, and refused when it holds an entry of
// another user under a name ours takes; whatever else it holds, and whoever may read it, it is
// kept as it is (its files guard themselves). A refusal names the folder, what is wrong and the
// fix. With make, missing folders are made 0700 and the user must be able to write in it;
// without, nothing is made and a missing folder fails with ErrNotExist.
Status CheckSettingsFolder(const std::filesystem::path& path, const OwnEntry& ours, bool make);

}  // namespace skeldrin::base
