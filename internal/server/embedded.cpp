/*
 * Answers file and folder lookups from one sorted map of path to compiled-in bytes. Folders have
 * no entries of their own: one exists only while some name starts with it and a slash, so Sub and
 * IsDir both search by that prefix.
 */
#include "internal/server/embedded.h"

#include "internal/base/file.h"

namespace skeldrin::server {

FS::FS(std::span<const EmbeddedFile> files) {
  for (const EmbeddedFile& f : files)
    files_.emplace(std::string(f.name), f.data);
}

base::Result<FS> FS::Sub(std::string_view dir) const {
  std::string prefix = std::string(dir) + "/";
  FS sub;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    // For "web", "web/img/a.svg" becomes "img/a.svg"; the data stays a view of the same bytes.
    sub.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  if (sub.files_.empty()) return base::Fail(base::Errorf("open {}: {}", dir, base::ErrNotExist));
  return sub;
}

base::Result<std::string_view> FS::ReadFile(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return base::Fail(base::Errorf("open {}: {}", name, base::ErrNotExist));
  return it->second;
}

bool FS::IsDir(std::string_view name) const {
  std::string prefix = std::string(name) + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

}  // namespace skeldrin::server
