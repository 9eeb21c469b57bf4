#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::server {

// One file compiled into the program.
struct EmbeddedFile {
  std::string_view name;  // "web/index.html"
  std::string_view data;
};

// Every file under internal/server/web, named from the package folder ("web/..."), sorted by name.
// The build generates it from the folder's contents.
std::span<const EmbeddedFile> EmbeddedFiles();

// A read-only tree of compiled-in files.
class FS {
 public:
  FS() = default;
  explicit FS(std::span<const EmbeddedFile> files);

  // The tree below dir ("web"); fails when dir holds no file.
  base::Result<FS> Sub(std::string_view dir) const;
  // The named file ("index.html", "img/a.svg"); fails with base::ErrNotExist when it is absent.
  base::Result<std::string_view> ReadFile(std::string_view name) const;
  // Whether name is a folder of the tree (some file lies below it).
  bool IsDir(std::string_view name) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace skeldrin::server
