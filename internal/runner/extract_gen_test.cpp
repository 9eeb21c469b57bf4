// The extractor over archives generated from the runner's own layout: whatever an archive holds
// and however its stream ends, it is refused as the archive's fault with nothing left behind, or
// it unpacks to a tree with no link out, no entry of a foreign kind, every path within the
// bounds, that copies into a slot, from a stream that inflates to no more than the byte bound.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/tar_records_test.h"
#include "internal/runner/testutil.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner::detail {
namespace {

using namespace testutil;
using E = testsupport::runner::Entry;
namespace fake = testsupport::runner;

// The bound on bytes the generated archives are extracted under.
constexpr uint64_t kBound = 256 << 10;

// A record the extractor reads past rather than places, put in before the entry at `at`: a GNU
// dumpdir ('D') with a body of `size` zeros, a special header ('g', 'x', 'K', 'A') of that size,
// or a sparse file ('S') whose map takes about that many bytes.
struct Skipped {
  size_t at = 0;
  char kind = 'D';
  uint64_t size = 0;
};

// One generated archive: entries, then how its tar stream and its gzip stream are spoilt.
struct Shape {
  enum class Tar { Whole, CutAtEntry, CutInside, OneEndBlock, DataAfter, Padded };
  enum class Gz { Whole, TwoMembers, WrongCRC, WrongLength, CutTrailer, JunkAfter, Corrupt };
  std::vector<E> entries;
  std::vector<Skipped> skipped;  // by `at`
  Tar tar = Tar::Whole;
  Gz gz = Gz::Whole;
  size_t at = 0;  // where a cut, a split or a corruption falls, taken modulo the size
};

std::string shown(const std::string& s) {
  if (s.size() <= 80) return base::Quote(s);
  return fmt::format("{}...({} bytes, {} slashes)", base::Quote(s.substr(0, 40)), s.size(),
                     std::count(s.begin(), s.end(), '/'));
}

std::string describe(const Shape& s) {
  static const char* kinds[] = {"file", "dir", "symlink", "hardlink", "chardev", "fifo"};
  static const char* tars[] = {"whole",         "cut at entry", "cut inside",
                               "one end block", "data after",   "padded"};
  static const char* gzs[] = {"whole",       "two members", "wrong crc", "wrong length",
                              "cut trailer", "junk after",  "corrupt"};
  std::string out;
  for (const E& e : s.entries) {
    out += fmt::format("  {} {:04o} {}", kinds[static_cast<int>(e.type)], e.mode, shown(e.name));
    if (!e.link.empty()) out += " -> " + shown(e.link);
    out += "\n";
  }
  for (const Skipped& k : s.skipped)
    out += fmt::format("  '{}' of {} bytes before entry {}\n", k.kind, k.size, k.at);
  out += fmt::format("  tar: {}, gzip: {}, at {}", tars[static_cast<int>(s.tar)],
                     gzs[static_cast<int>(s.gz)], s.at);
  return out;
}

std::string skippedRecord(const Skipped& k) {
  using namespace testutil;
  switch (k.kind) {
    case 'D':
      return TarRecord(TarHeader('D', "dump/", k.size, std::string_view("ustar  \0", 8)), k.size);
    case 'S':
      return PaxSparseFile("sparse", k.size / 8);
    default:
      return TarRecord(TarHeader(k.kind, "h", k.size), k.size);
  }
}

// The tar stream of the first n entries with the skipped records among them, with its end blocks.
base::Result<std::string> tarOf(const Shape& s, size_t n) {
  std::string t;
  size_t from = 0;
  for (const Skipped& k : s.skipped) {
    if (k.at > n) break;
    auto part = fake::TarBytes(
        {s.entries.begin() + static_cast<long>(from), s.entries.begin() + static_cast<long>(k.at)});
    if (!part) return part;
    t += part->substr(0, part->size() - 1024) + skippedRecord(k);
    from = k.at;
  }
  auto rest = fake::TarBytes(
      {s.entries.begin() + static_cast<long>(from), s.entries.begin() + static_cast<long>(n)});
  if (!rest) return rest;
  return t + *rest;
}

// The archive's tar stream (what it inflates to) and its gzip stream.
base::Result<std::pair<std::string, std::string>> render(const Shape& s) {
  auto tar = tarOf(s, s.entries.size());
  if (!tar) return base::Fail(tar.error());
  std::string t = std::move(*tar);
  const size_t body = t.size() - 1024;  // without the end blocks
  switch (s.tar) {
    case Shape::Tar::Whole:
      break;
    case Shape::Tar::CutAtEntry: {
      const size_t keep = s.entries.empty() ? 0 : s.at % s.entries.size();
      auto part = tarOf(s, keep);
      if (!part) return base::Fail(part.error());
      t = part->substr(0, part->size() - 1024);
      break;
    }
    case Shape::Tar::CutInside:
      t.resize(s.at % t.size());
      break;
    case Shape::Tar::OneEndBlock:
      t.resize(body + 512);
      break;
    case Shape::Tar::DataAfter:
      t += std::string(s.at % 700, '\0') + "x" + std::string(511, '\0');
      break;
    case Shape::Tar::Padded:
      t += std::string(s.at % 10240, '\0');
      break;
  }
  std::string gz = fake::Gzip(t);
  auto flip = [&](size_t i) { gz[i] = static_cast<char>(gz[i] ^ (1 << (s.at % 8))); };
  switch (s.gz) {
    case Shape::Gz::Whole:
      break;
    case Shape::Gz::TwoMembers: {
      const size_t split = t.empty() ? 0 : s.at % t.size();
      gz = fake::Gzip(t.substr(0, split)) + fake::Gzip(t.substr(split));
      break;
    }
    case Shape::Gz::WrongCRC:
      flip(gz.size() - 8 + s.at % 4);
      break;
    case Shape::Gz::WrongLength:
      flip(gz.size() - 4 + s.at % 4);
      break;
    case Shape::Gz::CutTrailer:
      gz.resize(gz.size() - 1 - s.at % 8);
      break;
    case Shape::Gz::JunkAfter:
      gz += std::string(1 + s.at % 4, static_cast<char>(s.at));
      break;
    case Shape::Gz::Corrupt:
      flip(10 + s.at % (gz.size() - 18));  // somewhere in the compressed blocks
      break;
  }
  return std::pair{std::move(t), std::move(gz)};
}

// Makes archives from mutations of the runner's layout.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  Shape next() {
    Shape s;
    s.entries = fake::DistEntries("2.329.0");
    for (const char* d : {"externals", "externals/node20", "externals/node20/bin", "bin/x"})
      s.entries.push_back(E::Dir(d));
    s.entries.push_back(E::File("externals/node20/bin/node", "#!/bin/sh\n", 0755));
    const int mutations = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < mutations; ++i)
      mutate(s.entries);
    if (pick(4) == 0) {
      for (size_t n = 1 + pick(2); n > 0; --n) {
        s.skipped.push_back(
            {pick(s.entries.size() + 1), oneOf<char>({'D', 'D', 'g', 'x', 'K', 'A', 'S'}),
             oneOf<uint64_t>({0, 1000, kBound / 2, kBound - 4096, kBound + 1, 3 * kBound / 2})});
      }
      std::sort(s.skipped.begin(), s.skipped.end(),
                [](const Skipped& a, const Skipped& b) { return a.at < b.at; });
    }
    if (pick(5) == 0) s.tar = static_cast<Shape::Tar>(1 + pick(5));
    if (pick(5) == 0) s.gz = static_cast<Shape::Gz>(1 + pick(6));
    s.at = rng_();
    return s;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& oneOf(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  std::string chain(size_t depth, const std::string& elem = "d") {
    std::string p = elem;
    for (size_t i = 1; i < depth; ++i)
      p += "/" + elem;
    return p;
  }

  std::string name(const std::vector<E>& entries) {
    const std::string& had = entries[pick(entries.size())].name;
    switch (pick(6)) {
      case 0:
      case 1:
        return had;
      case 2:
        return oneOf<std::string>({"./" + had, had + "/", "bin//" + had, had + "/."});
      case 3:
      case 4:
        return oneOf<std::string>({"x", "bin/new", "bin/x/y", "externals/node20/bin/npm", "a/b/c",
                                   ".runner", "bin/x/up"});
      default:
        return oneOf<std::string>({"../x", "/tmp/skeldrin-gen", "", ".", "..", "bin/../../x",
                                   "bin/./f", "bin/x/../../../x", "./"});
    }
  }

  // The name of a file among the entries.
  std::string file(const std::vector<E>& entries) {
    for (size_t tries = 0; tries < 8; ++tries) {
      const E& e = entries[pick(entries.size())];
      if (e.type == E::Type::File) return e.name;
    }
    return "run.sh";
  }

  std::string target(const std::vector<E>& entries) {
    switch (pick(4)) {
      case 0:
        return entries[pick(entries.size())].name;
      case 1:
        return oneOf<std::string>({"Runner.Listener", "../run.sh", "../bin/Runner.Listener", "node",
                                   "../externals/node20/bin/node", "x"});
      case 2:
        return oneOf<std::string>({".", "..", "../..", "bin", "bin/..", "bin/../..", "../x", "/etc",
                                   "Runner.Listener", "../run.sh", "up/..", "x/../..", "listener",
                                   "bin/listener", "bin/x/up", "node", "../bin"});
      default: {
        // Near the bounds on a link target.
        std::string t;
        while (t.size() < kMaxEntryPathBytes - 5)
          t += "x/../";
        t.resize(kMaxEntryPathBytes - 1 + pick(3), 'f');
        return pick(2) == 0 ? t : chain(kMaxEntryDepth - 1 + pick(3), "..");
      }
    }
  }

  void mutate(std::vector<E>& entries) {
    const size_t at = pick(entries.size() + 1);
    auto insert = [&](E e) { entries.insert(entries.begin() + static_cast<long>(at), e); };
    switch (pick(11)) {
      case 0:
      case 1:
        insert(E::Symlink(name(entries), target(entries)));
        break;
      case 2:
      case 3:
        insert(E::Hardlink(name(entries),
                           pick(3) == 0 ? target(entries) : entries[pick(entries.size())].name));
        break;
      case 4: {
        // A chain of folders about the depth bound, or far past it, maybe with more after it.
        const size_t depth =
            oneOf<size_t>({kMaxEntryDepth - 1, kMaxEntryDepth, kMaxEntryDepth + 1, 600, 3});
        const std::string p = oneOf<std::string>({"", "bin/", "externals/node20/"}) +
                              chain(depth - (pick(2) == 0 ? 0 : 3));
        if (pick(2) == 0) {
          insert(E::Dir(p));
        } else {
          insert(E::File(p, "deep"));
        }
        break;
      }
      case 5: {
        // A path about the length bound, in elements of up to 200 bytes.
        const size_t len = kMaxEntryPathBytes - 1 + pick(3);
        std::string p;
        while (p.size() < len) {
          if (!p.empty()) p += '/';
          p += std::string(std::min<size_t>(200, len - p.size()), 'a');
        }
        insert(E::File(p, "long"));
        break;
      }
      case 6:
        insert(pick(2) == 0 ? E::CharDevice(name(entries)) : E::Fifo(name(entries)));
        break;
      case 7:
        insert(E::File(name(entries), "over", oneOf<unsigned>({0755, 0644, 0, 0200, 0111, 06755})));
        break;
      case 8:
        insert(E::Dir(name(entries), oneOf<unsigned>({0500, 0777, 0, 01777})));
        break;
      case 9:
        std::swap(entries[pick(entries.size())], entries[pick(entries.size())]);
        break;
      default:
        if (entries.size() > 1)
          entries.erase(entries.begin() + static_cast<long>(pick(entries.size())));
        break;
    }
  }

  std::mt19937_64 rng_;
};

// Copies and removals run with fewer descriptors than a walk holding one per level would need
// at the deepest a tree may be.
constexpr rlim_t kFewDescriptors = 48;

size_t depthOf(const std::string& rel) {
  return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

// Checks the property for one archive in a fresh sandbox; the failure, if any.
std::optional<std::string> violation(const Shape& shape, const std::filesystem::path& sandbox,
                                     bool* accepted = nullptr) {
  namespace fs = std::filesystem;
  fs::remove_all(sandbox);
  const fs::path dist = sandbox / "dist";
  const fs::path out = dist / "out";
  const fs::path slot = sandbox / "slots" / "s";
  fs::create_directories(out);
  fs::create_directories(sandbox / "slots");
  auto bytes = render(shape);
  if (!bytes) return "cannot write the archive: " + bytes.error().Text();
  writeText(sandbox / "a.tar.gz", bytes->second);
  const std::vector<std::string> before = listNames(sandbox);

  auto got = extractTarGz(sandbox / "a.tar.gz", out, {.bytes = kBound});
  if (accepted) *accepted = got.has_value();
  if (got && bytes->first.size() > kBound) {
    return fmt::format("accepted, though it inflates to {} bytes, past the bound of {}",
                       bytes->first.size(), kBound);
  }
  if (listNames(sandbox) != before || listNames(dist) != std::vector<std::string>{"out"}) {
    return "something was written outside the extraction folder";
  }
  if (!got) {
    if (!base::Is(got.error(), ErrBadArchive)) {
      return "refused as this machine's failure: " + got.error().Text();
    }
    FdLimit few(kFewDescriptors);
    auto removed = removeAll(out);
    if (!removed) return "the refused tree cannot be removed: " + removed.error().Text();
    if (!listNames(dist).empty()) return "the refused tree stays in dist/";
    return std::nullopt;
  }

  std::error_code ec;
  const fs::path root = fs::canonical(out, ec);
  std::map<std::string, char> kinds;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), out).string();
    if (depthOf(rel) > kMaxEntryDepth || rel.size() > kMaxEntryPathBytes) {
      return "a path past the bounds: " + shown(rel);
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return "cannot look at " + shown(rel);
    if (S_ISLNK(st.st_mode)) {
      kinds[rel] = 'l';
      const fs::path to = fs::weakly_canonical(it->path(), ec);
      if (ec) {
        ec.clear();  // a loop of links leads nowhere
        continue;
      }
      const std::string s = to.string();
      if (s != root.string() && !s.starts_with(root.string() + "/")) {
        return "a link out: " + shown(rel) + " -> " + s;
      }
    } else if (S_ISREG(st.st_mode)) {
      kinds[rel] = 'f';
      // Root copies anything; the daemon's user copies only what it may read.
      if ((st.st_mode & 0400) == 0) return "a file its owner cannot read: " + shown(rel);
    } else if (S_ISDIR(st.st_mode)) {
      kinds[rel] = 'd';
      if ((st.st_mode & 0700) != 0700) return "a folder its owner cannot enter: " + shown(rel);
    } else {
      return "an entry of a foreign kind: " + shown(rel);
    }
  }
  if (ec) return "cannot walk the tree: " + ec.message();
  // Every name of a file is in the tree: a hard link never reaches out of it.
  for (const auto& [rel, kind] : kinds) {
    if (kind != 'f') continue;
    struct stat st {};
    ::lstat((out / rel).c_str(), &st);
    nlink_t inTree = 0;
    for (const auto& [other, k] : kinds) {
      struct stat o {};
      if (k == 'f' && ::lstat((out / other).c_str(), &o) == 0 && o.st_ino == st.st_ino) ++inTree;
    }
    if (inTree != st.st_nlink) return "a file with names outside the tree: " + shown(rel);
  }

  auto copied = [&] {
    FdLimit few(kFewDescriptors);
    return copyDist(out, slot, slotCopyThreads);
  }();
  if (!copied) return "the tree does not copy into a slot: " + copied.error().Text();
  std::map<std::string, char> copiedKinds;
  for (auto it = fs::recursive_directory_iterator(slot, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto status = it->symlink_status();
    copiedKinds[fs::relative(it->path(), slot).string()] = fs::is_symlink(status)     ? 'l'
                                                           : fs::is_directory(status) ? 'd'
                                                                                      : 'f';
  }
  if (ec) return "cannot walk the slot's copy: " + ec.message();
  if (copiedKinds != kinds) return "the slot's copy differs from the tree";
  FdLimit few(kFewDescriptors);
  for (const fs::path& p : {slot, out}) {
    if (auto removed = removeAll(p); !removed) {
      return "the tree cannot be removed: " + removed.error().Text();
    }
  }
  return std::nullopt;
}

// The smallest shape that still fails: entries dropped one at a time, spoilt streams made whole.
Shape shrink(Shape s, const std::filesystem::path& sandbox) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (bool gz : {true, false}) {
      Shape t = s;
      if (gz) {
        t.gz = Shape::Gz::Whole;
      } else {
        t.tar = Shape::Tar::Whole;
      }
      if ((t.gz != s.gz || t.tar != s.tar) && violation(t, sandbox)) {
        s = t;
        smaller = true;
      }
    }
    for (size_t i = s.skipped.size(); i-- > 0;) {
      Shape t = s;
      t.skipped.erase(t.skipped.begin() + static_cast<long>(i));
      if (violation(t, sandbox)) {
        s = t;
        smaller = true;
      }
    }
    for (size_t i = s.entries.size(); i-- > 0;) {
      Shape t = s;
      t.entries.erase(t.entries.begin() + static_cast<long>(i));
      for (Skipped& k : t.skipped)
        if (k.at > i) --k.at;
      if (violation(t, sandbox)) {
        s = t;
        smaller = true;
      }
    }
  }
  return s;
}

TEST(ExtractGenerated, RefusedWholeOrUnpackedSafe) {
  // Fixed, so that every run makes the same archives; SKELDRIN_TEST_SEED explores others.
  uint64_t seed = 20261217;
  if (const char* env = std::getenv("SKELDRIN_TEST_SEED")) seed = std::strtoull(env, nullptr, 10);
  RecordProperty("seed", std::to_string(seed));
  TempDir tmp;
  Generator gen(seed);
  int accepted = 0, refused = 0;
  for (int i = 0; i < 250; ++i) {
    const Shape shape = gen.next();
    bool ok = false;
    auto failed = violation(shape, tmp / "box", &ok);
    if (failed) {
      const Shape small = shrink(shape, tmp / "box");
      FAIL() << "seed " << seed << ", archive " << i << ": " << *failed
             << "\nsmallest failing archive:\n"
             << describe(small) << "\nits failure: " << violation(small, tmp / "box").value_or("");
    }
    ++(ok ? accepted : refused);
  }
  // Both outcomes are well exercised.
  EXPECT_GT(accepted, (accepted + refused) / 10);
  EXPECT_GT(refused, (accepted + refused) / 10);
  std::cout << "seed " << seed << ": " << accepted << " archives unpacked, " << refused
            << " refused\n";
}

}  // namespace
}  // namespace skeldrin::runner::detail
