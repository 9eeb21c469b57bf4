#pragma once

// Files in the place of a small JSON file of the user's that a reader must refuse, each with the
// words of its reason: a named pipe (an open for reading would wait for a writer), a sparse file
// of 3 GiB (read whole, it fills the memory) and an object holding 100,000 nested arrays in 200 KB
// (a recursive reader runs out of stack).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace skeldrin::app::testing {

struct HostileFile {
  std::string name;
  std::filesystem::path path;
  std::string reason;
};

// Each in a folder of its own under dir, named fileName.
inline std::vector<HostileFile> makeHostileFiles(const std::filesystem::path& dir,
                                                 const std::string& fileName) {
  std::vector<HostileFile> files = {
      {"named pipe", dir / "fifo" / fileName, "is a named pipe, not a regular file"},
      {"3 GiB", dir / "huge" / fileName, "is larger than 4 MiB"},
      {"nested 100,000 deep", dir / "deep" / fileName, "nested more than 64 levels deep"},
  };
  for (const HostileFile& f : files)
    std::filesystem::create_directories(f.path.parent_path());
  ::mkfifo(files[0].path.c_str(), 0600);
  std::ofstream(files[1].path).close();
  std::filesystem::resize_file(files[1].path, std::uintmax_t{3} << 30);
  std::ofstream(files[2].path) << R"({"v": 1, "listen": "127.0.0.1:9", "x": )"
                               << std::string(100'000, '[') << std::string(100'000, ']') << '}';
  return files;
}

}  // namespace skeldrin::app::testing
