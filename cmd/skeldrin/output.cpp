#include "cmd/skeldrin/output.h"

#include <cerrno>

#include "internal/base/file.h"

namespace skeldrin::cmd {

base::Status writeAll(std::ostream& out, std::string_view s) {
  errno = 0;
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  out.flush();
  if (out) return {};
  int e = errno;
  return base::Fail(base::Error(e != 0 ? base::ErrnoText(e) : "write failed"));
}

}  // namespace skeldrin::cmd
