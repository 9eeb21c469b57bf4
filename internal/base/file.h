#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/exec.h"

namespace skeldrin::base {

// Sentinels attached to errors made from errno values, so callers can test the cause.
extern const Error ErrNotExist;    // ENOENT
extern const Error ErrExist;       // EEXIST
extern const Error ErrPermission;  // EACCES, EPERM

// "op path: no such file or directory", carrying ErrNotExist and friends where they apply.
Error PathError(std::string_view op, const std::filesystem::path& path, int err);
// The C library's text for an errno value, lower-cased like the rest of our messages.
std::string ErrnoText(int err);

extern const Error ErrTooLarge;  // a file past its reader's bound

// The most bytes a file reader takes: each caller states its own, as what it reads decides it.
struct FileBytes {
  explicit constexpr FileBytes(size_t max) : max(max) {}
  size_t max;
};

// Reads the regular file at path (following a link): anything else is refused as OpenRegular
// refuses it, and a file larger than max with "<path> is larger than <max>" (carrying
// ErrTooLarge).
Result<std::string> ReadFile(const std::filesystem::path& path, FileBytes max);
// Reads fd to its end, or until more than limit bytes were read (the caller tells by the size);
// path names it in errors.
Result<std::string> ReadAll(int fd, const std::filesystem::path& path,
                            size_t limit = std::string::npos);

// Opens path (following a link) for reading and keeps it only when it is a regular file: "<path>
// is a named pipe, not a regular file" and the like otherwise. Non-blocking, so that a FIFO or a
// device never holds the open up, and without becoming the controlling terminal of a tty. st
// describes what was opened.
Result<UniqueFd> OpenRegular(const std::filesystem::path& path, struct stat& st);
// Reads fd to its end, refusing more than limit bytes with "<path> is larger than <limit>"
// (carrying ErrTooLarge).
Result<std::string> ReadBounded(int fd, const std::filesystem::path& path, size_t limit);

struct WriteOptions {
  mode_t mode = 0600;
  // When the file exists, keep its mode instead of `mode`.
  bool keepExistingMode = false;
  // Flushed to disk, the rename too. A file that matters only while the machine stays up (the
  // processes it names end with it) need not wait for the disk.
  bool durable = true;
};

// Writes data to a temporary file beside path, flushes it to disk (see WriteOptions::durable) and
// renames it over path, so a reader sees either the old content or the new one, never a part.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       WriteOptions opts = {});

}  // namespace skeldrin::base
