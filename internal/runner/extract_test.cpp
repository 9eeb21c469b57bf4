/*
 * Runs extractTarGz against small archives built in a temporary folder and checks both the tree it
 * leaves and the error it gives. The cases cover paths and links that would leave the root, what
 * is placed and with which modes, how the tar and gzip streams have to end, and the bounds on path
 * size and unpacked bytes. Most tests are tables: a loop hands each case to the fixture, which
 * empties "out" first, so a case never sees the files of the one before. What lies beside "out" in
 * the temporary folder is not reset, which lets a check after a loop speak for all its cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/runner/detail.h"
#include "internal/runner/tar_records_test.h"
#include "internal/runner/testutil.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::runner::detail {
namespace {

using ::testing::HasSubstr;
using namespace testutil;
using E = testsupport::runner::Entry;

class ExtractTest : public ::testing::Test {
 protected:
  // Extracts an archive of the entries into a fresh folder "out".
  base::Status extract(const std::vector<E>& entries) {
    // The folder has to be new for each call: a name left by an earlier case would change how
    // "already exists" and link checks turn out.
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    auto archive = tmp_ / "a.tar.gz";
    // A failure to build the archive is reported here as a test failure of its own, so that a case
    // expecting a refusal cannot mistake it for one.
    if (auto ok = testsupport::runner::WriteTarGz(archive, entries); !ok) {
      ADD_FAILURE() << ok.error();
      return ok;
    }
    return extractTarGz(archive, out());
  }
  // Extracts the archive bytes into a fresh folder "out".
  base::Status extractBytes(const std::string& bytes) {
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    // The bytes go to disk as they are, so a case can hand over a damaged gzip stream that an
    // archive writer would not produce.
    writeText(tmp_ / "a.tar.gz", bytes);
    return extractTarGz(tmp_ / "a.tar.gz", out());
  }
  std::filesystem::path out() const { return tmp_ / "out"; }

  TempDir tmp_;
};

TEST_F(ExtractTest, RefusesEntriesThatLeaveTheRoot) {
  struct Case {
    std::vector<E> entries;
    std::string err;
  };
  // Link targets are judged from the folder that holds the link: for "a/l" the target "../../x"
  // climbs from a to the root and then above it, while for "l" a single ".." is already too much.
  // In the last case a lexical clean of "a/l/.." gives "a", which looks harmless; only following
  // a/l to the root and then taking ".." shows the escape.
  const std::vector<Case> cases = {
      {{E::File("/etc/x", "x")}, R"(entry "/etc/x": absolute or empty path not allowed)"},
      {{E::File("", "x")}, R"(entry "": absolute or empty path not allowed)"},
      {{E::File("../x", "x")}, R"(entry "../x": path escapes extraction root)"},
      {{E::File("a/../../x", "x")}, R"(entry "a/../../x": path escapes extraction root)"},
      {{E::Symlink("a/l", "../../x")},
       R"(entry "a/l": symlink target "../../x": path escapes extraction root)"},
      {{E::Symlink("l", "../x")},
       R"(entry "l": symlink target "../x": path escapes extraction root)"},
      {{E::Symlink("l", "/etc/passwd")},
       R"(entry "l": absolute symlink target "/etc/passwd" not allowed)"},
      {{E::File("x", "x"), E::Hardlink("h", ".")}, R"(entry "h": invalid hardlink target ".")"},
      {{E::Hardlink("h", "../x")}, R"(entry "h": invalid hardlink target "../x")"},
      {{E::Hardlink("h", "/etc/passwd")}, R"(entry "h": invalid hardlink target "/etc/passwd")"},
      {{E::CharDevice("dev")}, R"(entry "dev": unsupported tar entry type '3')"},
      {{E::File(".", "x")}, R"(entry ".": a directory already exists at this path)"},
      {{E::Dir("a"), E::File("a", "x")}, R"(entry "a": a directory already exists at this path)"},
      // Each link stays inside on its own; together b leads to the root's parent.
      {{E::Dir("a"), E::Symlink("a/l", ".."), E::Symlink("b", "a/l/..")},
       R"(entry "b": symlink target "a/l/..": path escapes extraction root)"},
  };
  for (const Case& c : cases) {
    auto got = extract(c.entries);
    // An ASSERT rather than an EXPECT, because the lines below read got.error(), which exists only
    // on a refusal.
    ASSERT_FALSE(got.has_value()) << "accepted, want: " << c.err;
    EXPECT_EQ(got.error().Text(), c.err);
    EXPECT_TRUE(base::Is(got.error(), ErrBadArchive)) << "the same archive is refused again";
  }
  // From "out", the name "../x" would land here. Nothing clears this place between cases, so one
  // look after the loop covers every case.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "etc"));
}

TEST_F(ExtractTest, NeverWritesThroughALink) {
  std::filesystem::create_directories(tmp_ / "victim");
  struct Case {
    std::vector<E> entries;
    std::string name;  // the entry that must be refused
  };
  // The links point inside the root, so it is the later entry that is refused, even where it would
  // stay inside: a/up leads to the root, and a/up/a/y would be just a/y. In the last case the link
  // lies in the hard link's target "d/f", yet the error names the entry "h".
  const std::vector<Case> cases = {
      // Allowed links (they resolve inside), then an entry that would go through them.
      {{E::Dir("sub"), E::Symlink("d", "sub"), E::File("d/x", "x")}, "d/x"},
      {{E::Dir("sub"), E::Symlink("d", "sub"), E::Dir("d")}, "d/"},  // the writer adds the "/"
      {{E::Dir("a"), E::Symlink("a/up", ".."), E::File("a/up/a/y", "x")}, "a/up/a/y"},
      {{E::Dir("sub"), E::File("sub/f", "x"), E::Symlink("d", "sub"), E::Hardlink("h", "d/f")},
       "h"},
  };
  for (const Case& c : cases) {
    auto got = extract(c.entries);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Two separate matches, since the text between the entry's name and the reason is not fixed by
    // this test.
    EXPECT_THAT(got.error().Text(), HasSubstr("entry " + base::Quote(c.name) + ": "));
    EXPECT_THAT(got.error().Text(), HasSubstr("is a symbolic link; not following it"));
  }
  // Only the last case's tree is still here. It placed sub/f itself, which accounts for the one
  // name allowed.
  EXPECT_TRUE(listNames(out() / "sub").size() <= 1);
}

TEST_F(ExtractTest, PlacesFilesFoldersAndLinks) {
  // The order of entries matters. "h" needs a/b placed before it, the second "f" has to replace
  // the first, and the file "g" has to take the place of the link "g" instead of being written
  // into "tool". No entry creates the folder "a", so placing "a/./b" must do so.
  ASSERT_TRUE(extract({
                          E::Dir("./", 0750),
                          E::File("a/./b", "bee", 0640),
                          E::File("tool", "#!/bin/sh\n", 04755),
                          E::Dir("locked", 0500),
                          E::File("unreadable", "x", 0200),
                          E::Symlink("a/l", "../tool"),
                          E::Hardlink("h", "a/b"),
                          E::File("f", "first"),
                          E::File("f", "second", 0600),
                          E::Symlink("g", "tool"),
                          E::File("g", "file over link"),
                      })
                  .has_value());
  EXPECT_EQ(modeOf(out()), 0750u) << "a ./ entry sets the root's mode";
  EXPECT_EQ(readText(out() / "a/b"), "bee");
  EXPECT_EQ(modeOf(out() / "a/b"), 0640u);
  // 04755 without the set-id bit is 0755. The two checks below add bits instead: 0500 with owner
  // access 0700 gives 0700, and 0200 with owner read 0400 gives 0600.
  EXPECT_EQ(modeOf(out() / "tool"), 0755u) << "set-id bits are dropped";
  EXPECT_EQ(modeOf(out() / "locked"), 0700u) << "folders keep owner access";
  EXPECT_EQ(modeOf(out() / "unreadable"), 0600u) << "files keep owner read";
  // The link keeps its target text as the archive gave it, relative and not resolved.
  EXPECT_EQ(std::filesystem::read_symlink(out() / "a/l"), "../tool");
  // This compares file identity, not content, so a copy of a/b would fail.
  EXPECT_TRUE(std::filesystem::equivalent(out() / "h", out() / "a/b"));
  EXPECT_EQ(readText(out() / "f"), "second");
  EXPECT_EQ(modeOf(out() / "f"), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(out() / "g"));
  EXPECT_EQ(readText(out() / "g"), "file over link");
}

TEST_F(ExtractTest, ReportsArchivesItCannotRead) {
  // These calls go straight to extractTarGz and not through the fixture's helpers, so the
  // destination has to be made here.
  std::filesystem::create_directories(out());
  auto missing = extractTarGz(tmp_ / "missing.tar.gz", out());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("open tarball: open "));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // The two kinds of failure must stay apart: a file that cannot be opened says nothing about the
  // archive's content, whereas the two cases below are about its bytes.
  EXPECT_FALSE(base::Is(missing.error(), ErrBadArchive)) << "no fault of an archive";

  writeText(tmp_ / "plain.tar.gz", "this is not gzip at all");
  auto plain = extractTarGz(tmp_ / "plain.tar.gz", out());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "open gzip stream: gzip: invalid header");
  EXPECT_TRUE(base::Is(plain.error(), ErrBadArchive));

  auto good = testsupport::runner::BuildArchive(tmp_.path());
  ASSERT_TRUE(good.has_value());
  // Half of the compressed bytes keep the gzip header intact, so the failure comes from the stream
  // running out and not from the header check above.
  writeText(tmp_ / "cut.tar.gz", good->bytes.substr(0, good->bytes.size() / 2));
  auto cut = extractTarGz(tmp_ / "cut.tar.gz", out());
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), ErrBadArchive)) << cut.error();
}

// A hard link adds a name for a file the archive placed; anything else it could name (a folder,
// a link, a file that is gone) is the archive's fault, never this machine's.
TEST_F(ExtractTest, AHardLinkNamesOnlyAFilePlacedBeforeIt) {
  struct Case {
    std::string name;
    std::vector<E> entries;
  };
  // What counts is the state of the tree when the hard link is reached. In "a file a link
  // replaced" the name f was a file but is a link by then, and in "a file placed after it" f does
  // not exist yet. bin/x/up resolves to the root itself, so the symbolic link is allowed and only
  // the hard link to it is refused.
  const std::vector<Case> refused = {
      {"a folder", {E::Dir("bin"), E::File("bin/x", "x"), E::Hardlink("h", "bin")}},
      {"a link that points up",
       {E::Dir("bin/x"), E::Symlink("bin/x/up", "../.."), E::Hardlink("h", "bin/x/up")}},
      {"a link to a file", {E::File("f", "x"), E::Symlink("l", "f"), E::Hardlink("h", "l")}},
      {"a file a link replaced", {E::File("f", "x"), E::Symlink("f", "."), E::Hardlink("h", "f")}},
      {"nothing", {E::File("f", "x"), E::Hardlink("h", "g")}},
      {"itself", {E::Hardlink("h", "h")}},
      {"a file placed after it", {E::Hardlink("h", "f"), E::File("f", "x")}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = extract(c.entries);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("entry \"h\": hardlink target "));
    EXPECT_TRUE(base::Is(got.error(), ErrBadArchive)) << got.error();
    // symlink_status does not follow links, so a dangling link left at "h" would be noticed too.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out() / "h")));
  }

  // g and h become further names of the file first placed at a/f. The second a/f must then be a
  // new file put in its place: writing into the old one would change what g and h read, and h
  // would give "new" instead of "x".
  ASSERT_TRUE(extract({E::Dir("a"), E::File("a/f", "x"), E::Hardlink("g", "a/f"),
                       E::Hardlink("h", "./g"), E::File("a/f", "new")})
                  .has_value());
  EXPECT_TRUE(std::filesystem::equivalent(out() / "g", out() / "h"));
  EXPECT_EQ(readText(out() / "h"), "x");
  EXPECT_EQ(readText(out() / "a/f"), "new");
}

// The archive is read to the end of its gzip stream and must end there as tar and gzip say.
TEST_F(ExtractTest, RefusesStreamsThatDoNotEndAsTarAndGzipSay) {
  const auto entries = testsupport::runner::DistEntries("2.329.0");
  auto tar = testsupport::runner::TarBytes(entries);
  ASSERT_TRUE(tar.has_value()) << tar.error();
  // A tar archive ends with two blocks of 512 zero bytes. The cuts below count on exactly these
  // 1024 bytes being the tail.
  ASSERT_TRUE(tar->ends_with(std::string(1024, '\0')));
  // The stream cut where the first half of the entries end.
  auto half = testsupport::runner::TarBytes({entries.begin(), entries.begin() + 3});
  ASSERT_TRUE(half.has_value()) << half.error();
  // Without its own end blocks, the shorter archive is a plain prefix of the full one, ending
  // exactly between two entries. The check below proves that, so the case differs from the whole
  // archive only in stopping early.
  const std::string atBoundary = half->substr(0, half->size() - 1024);
  ASSERT_TRUE(tar->starts_with(atBoundary));

  using testsupport::runner::Gzip;
  const std::string gz = Gzip(*tar);
  // As a runner's archive is made: padded to a whole record, names from "./".
  ASSERT_TRUE(testsupport::runner::WriteTree(tmp_ / "tree", entries).has_value());
  // "-C" with "." makes tar store names that begin with "./", including an entry for the root
  // itself.
  ASSERT_EQ(testsupport::process::Run("/bin/tar", {"-czf", (tmp_ / "tar.tar.gz").string(), "-C",
                                                   (tmp_ / "tree").string(), "."})
                .code,
            0);
  const std::string systemTar = readText(tmp_ / "tar.tar.gz");
  // A gzip member ends with a 4-byte checksum and then a 4-byte length. Counting from the end, 8
  // therefore hits the first checksum byte and 4 the first length byte. One bit is flipped in a
  // copy, so gz stays usable for the other cases.
  auto flip = [&](size_t fromEnd) {
    std::string b = gz;
    b[b.size() - fromEnd] = static_cast<char>(b[b.size() - fromEnd] ^ 1);
    return b;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // empty: accepted
  };
  // The sizes are chosen against tar's blocks. Splitting at 700 = 512 + 188 puts the member
  // boundary inside a block. The 1024 end bytes plus 9216 zeros make 10240, one record of 20
  // blocks. "more" plus 508 zeros is one full block that is not zero, and 2 << 20 = 2097152 zeros
  // exceed the 1048576 allowed. Dropping 3 bytes leaves 5 of the trailer's 8. "junk" is read as
  // the start of another member, hence the header error.
  const std::vector<Case> cases = {
      {"whole", gz, ""},
      {"two gzip members", Gzip(tar->substr(0, 700)) + Gzip(tar->substr(700)), ""},
      {"zeros filling the last record", Gzip(*tar + std::string(9216, '\0')), ""},
      {"cut at an entry's end", Gzip(atBoundary), "the archive is cut short of its end"},
      {"one end block", Gzip(tar->substr(0, tar->size() - 512)),
       "the archive is cut short of its end"},
      {"data after the end blocks", Gzip(*tar + "more" + std::string(508, '\0')),
       "data after the end of the archive"},
      {"zeros far past the last record", Gzip(*tar + std::string(2 << 20, '\0')),
       "more than 1048576 bytes after the end of the archive"},
      {"a wrong gzip checksum", flip(8), "gzip stream: incorrect data check"},
      {"a wrong gzip length", flip(4), "gzip stream: incorrect length check"},
      {"a gzip trailer cut", gz.substr(0, gz.size() - 3), "gzip stream: cut short"},
      {"bytes after the gzip member", gz + "junk", "gzip stream: incorrect header check"},
      {"made by the system's tar", systemTar, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extractBytes(c.bytes);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // Reading a file back shows that the content was unpacked, not just that the stream was
      // accepted.
      EXPECT_EQ(readText(out() / "run.sh"), testsupport::runner::RunScript());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.err));
    EXPECT_TRUE(base::Is(got.error(), ErrBadArchive)) << got.error();
  }
}

// An entry's path is bounded in elements and bytes, so that every copy and removal of the tree
// stays far inside what a path and a process's descriptors allow.
TEST_F(ExtractTest, KeepsEntryPathsWithinBounds) {
  // Gives a path of depth elements: deep(3) is "d/d/d".
  auto deep = [](size_t depth) {
    std::string p = "d";
    for (size_t i = 1; i < depth; ++i)
      p += "/d";
    return p;
  };
  // A path of n bytes in elements of at most 200.
  auto longPath = [](size_t n) {
    std::string p;
    // For n = 450 the pieces are 200, a slash and 200, a slash and 48, together 450. Pieces of 200
    // stay under the 255 bytes that common file systems allow for one name, so only the length of
    // the whole path is under test.
    while (p.size() < n) {
      if (!p.empty()) p += '/';
      p += std::string(std::min<size_t>(200, n - p.size()), 'a');
    }
    return p;
  };
  ASSERT_EQ(longPath(kMaxEntryPathBytes).size(), kMaxEntryPathBytes);
  std::string upAndDown;  // a link target that stays inside, at the bound
  // Each "x/../" adds 5 bytes and leads back to where it began. The loop stops with 0 to 4 bytes
  // to spare, which the "f"s fill: a bound of 12 would give two rounds and "ff".
  while (upAndDown.size() + 5 <= kMaxEntryPathBytes)
    upAndDown += "x/../";
  upAndDown += std::string(kMaxEntryPathBytes - upAndDown.size(), 'f');
  struct Case {
    std::string name;
    std::vector<E> entries;
    std::string err;  // empty: accepted
  };
  // Each bound is tried at its last allowed value and one past it. In the last two cases the
  // second entry is bad as well, so the error tells which entry was refused: 600 folders must fail
  // before "../x" is looked at, while a tree at the deepest is placed first and then left behind
  // for the removal below.
  const std::vector<Case> cases = {
      {"a file at the deepest", {E::File(deep(kMaxEntryDepth), "x")}, ""},
      {"a file one deeper", {E::File(deep(kMaxEntryDepth + 1), "x")}, "folders deep"},
      {"a folder one deeper", {E::Dir(deep(kMaxEntryDepth + 1))}, "folders deep"},
      {"a link one deeper", {E::Symlink(deep(kMaxEntryDepth + 1), ".")}, "folders deep"},
      {"a path at the longest", {E::File(longPath(kMaxEntryPathBytes), "x")}, ""},
      {"a path one byte longer", {E::File(longPath(kMaxEntryPathBytes + 1), "x")}, "bytes"},
      {"a link target at the longest", {E::Symlink("l", upAndDown)}, ""},
      {"a link target one byte longer", {E::Symlink("l", upAndDown + "f")}, "bytes"},
      {"a deep tree, then a name up", {E::Dir(deep(600)), E::File("../x", "x")}, "folders deep"},
      {"a tree at the deepest, then a name up",
       {E::Dir(deep(kMaxEntryDepth)), E::File("../x", "x")},
       "path escapes extraction root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extract(c.entries);
    if (c.err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr(c.err));
    EXPECT_TRUE(base::Is(got.error(), ErrBadArchive)) << got.error();
    // What was placed before the refusal goes, with a service's few descriptors.
    FdLimit few(64);
    EXPECT_TRUE(removeAll(out()).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "x"));
}

// Every byte the gzip stream inflates to counts against the bound, whether it lands in a file or
// the tar reader reads past it; and the bound is kept as the stream is read, not at its end.
TEST_F(ExtractTest, CountsEveryInflatedByteAgainstTheBound) {
  constexpr uint64_t kBound = 1 << 20;
  constexpr uint64_t kPast = 2 << 20;
  // The 64-bit type is needed because the sizes built from it, 4 and 20 GiB, do not fit in 32
  // bits.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // The length is given because the magic ends in a zero byte: taken as a C string it would stop
  // after 7 characters.
  const std::string_view gnu("ustar  \0", 8);
  auto dist = testsupport::runner::TarBytes(testsupport::runner::DistEntries("2.329.0"));
  ASSERT_TRUE(dist.has_value()) << dist.error();
  // The end blocks come off so that more records can follow the ordinary entries; the cases put
  // them back with "end" where the archive is to be complete.
  const std::string head = dist->substr(0, dist->size() - 1024);
  const std::string end(1024, '\0');
  // size is what the header declares and have limits the data that really follows, so a huge entry
  // can be declared without building it.
  auto dumpdir = [&](std::string name, uint64_t size, uint64_t have = UINT64_MAX) {
    return TarRecord(TarHeader('D', name, size, gnu), size, have);
  };
  // Six headers of a kind, each a quarter of the bound, before a file they apply to.
  auto headers = [&](char kind) {
    std::string out;
    // Six times 256 KiB is 1.5 MiB: no single header passes the 1 MiB bound, but their sum does.
    for (int i = 0; i < 6; ++i)
      out += TarRecord(TarHeader(kind, "h", kBound / 4), kBound / 4);
    return out + TarHeader('0', "f", 0);
  };
  std::string dumpdirs;  // each under the bound, together past it
  // 40 times 32 KiB is 1280 KiB, against a bound of 1024 KiB.
  for (int i = 0; i < 40; ++i)
    dumpdirs += dumpdir(fmt::format("d{}/", i), 32 << 10);
  struct Case {
    std::string name;
    std::string tar;  // inflated
    ExtractLimits limits = {.bytes = kBound};
    bool accepted = false;
  };
  // The accepted cases show that the ordinary entries fit within the bound, so the refusals come
  // from what is added. 4 GiB is the first size past 32 bits, and 20 GiB is past the 8 GiB that 11
  // octal digits of a tar size field can hold. The ratio case gives limits without .bytes, so
  // kBound does not apply to it.
  const std::vector<Case> cases = {
      {"a dumpdir under the bound", head + dumpdir("d/", 64 << 10) + end, {.bytes = kBound}, true},
      {"a sparse file under the bound",
       head + PaxSparseFile("s", 10) + end,
       {.bytes = kBound},
       true},
      {"a dumpdir past the bound", head + dumpdir("d/", kPast) + end},
      {"dumpdirs past the bound together", head + dumpdirs + end},
      // Cut short past the bound: refused for the bound before the cut is reached.
      {"a dumpdir declaring 4 GiB", head + dumpdir("d/", 4 * kGiB, kPast)},
      {"a dumpdir declaring 20 GiB", head + dumpdir("d/", 20 * kGiB, kPast)},
      {"a dumpdir past the ratio", head + dumpdir("d/", 4 * kGiB, 4 * kPast), {.ratio = 50}},
      {"global headers", head + headers('g') + end},
      {"extended headers", head + headers('x') + end},
      {"long link names", head + headers('K') + end},
      {"access control lists", head + headers('A') + end},
      {"a sparse file whose map is past the bound", head + PaxSparseFile("s", 150'000) + end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    writeText(tmp_ / "a.tar.gz", testsupport::runner::Gzip(c.tar));
    // The limits have to be passed along, which the fixture's extractBytes does not do.
    auto got = extractTarGz(tmp_ / "a.tar.gz", out(), c.limits);
    if (c.accepted) {
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    // Reports and goes on, so that one accepted case does not hide the results of the rest.
    if (got) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_THAT(got.error().Text(), HasSubstr("archive unpacks to more than "));
    // The error has to match both kinds: callers can tell a passed limit from other faults, and
    // those that only ask for a bad archive still get their answer.
    EXPECT_TRUE(base::Is(got.error(), ErrPastLimit)) << got.error();
    EXPECT_TRUE(base::Is(got.error(), ErrBadArchive)) << got.error();
  }
}

}  // namespace
}  // namespace skeldrin::runner::detail
