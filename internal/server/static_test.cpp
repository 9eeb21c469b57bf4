/*
 * Checks how embedded files are served over HTTP, and the in-memory folder view under that. The
 * fixture narrows a small file table to its web folder, mounts the file handler in a router under
 * /static/ and serves it on a loopback port, so its tests go through a real client and socket.
 * They compare status, headers and body for whole files, folders, redirects and byte ranges. Two
 * more tests need no server: one compares the compiled-in files with the folder on disk, the other
 * queries the folder view directly.
 */
#include "internal/server/static.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/server/router.h"
#include "internal/server/testutil.h"

namespace skeldrin::server {
namespace {

using testutil::Served;

// Has to stay above kFiles, whose initializer reads it, because objects in one source file are
// initialized in order of definition. It is 26 bytes long, so the last valid offset in the range
// tests is 25.
const std::string kJS = "console.log('dashboard');\n";

// data.bin gives its length explicitly because its first byte is NUL, and a length measured as a C
// string would be zero. The entry under other/ is there to be unreachable once the table is
// narrowed to web.
const EmbeddedFile kFiles[] = {
    {"web/app.js", kJS},
    {"web/data.bin", std::string_view("\x00\x01\x02\x03", 4)},
    {"web/favicon.svg", "<svg/>"},
    {"web/index.html", "<!doctype html>"},
    {"web/notes", "plain words\n"},
    {"web/style.CSS", "body{}"},
    {"web/sub/a.txt", "in a folder"},
    {"other/secret.txt", "not served"},
};

class Static : public ::testing::Test {
 protected:
  Static() {
    auto web = FS(kFiles).Sub("web");
    EXPECT_TRUE(web.has_value());
    auto rt = std::make_shared<Router>();
    rt->Handle("GET /static/", staticFiles(*web, "/static/"));
    // The lambda holds the shared_ptr by value, which keeps the router alive after this
    // constructor returns.
    srv = std::make_unique<Served>([rt](ResponseWriter& w, Request& r) { rt->ServeHTTP(w, r); });
  }
  std::unique_ptr<Served> srv;
};

TEST_F(Static, ServesFilesWithTheirTypes) {
  struct Case {
    std::string target, body, type;
  };
  for (const Case& c : std::vector<Case>{
           {"/static/app.js", kJS, "text/javascript; charset=utf-8"},
           {"/static/favicon.svg", "<svg/>", "image/svg+xml"},
           {"/static/style.CSS", "body{}", "text/css; charset=utf-8"},
           {"/static/notes", "plain words\n", "text/plain; charset=utf-8"},
           {"/static/data.bin", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
           {"/static/sub/a.txt", "in a folder", "text/plain; charset=utf-8"},
       }) {
    SCOPED_TRACE(c.target);
    auto res = srv->Do("GET", c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
  }
  // HEAD has to announce the length that GET would send, 26 here, while sending no body.
  auto head = srv->Do("HEAD", "/static/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kJS.size()));
}

// A folder with its slash answers 404 exactly like a missing file, so a client can't tell them
// apart. Without the slash it redirects to the slashed form: the relative "sub/" resolves against
// /static/sub to /static/sub/. An index.html request redirects to its folder and keeps the query.
TEST_F(Static, NeverListsFolders) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {"/static/", 404, ""},
           {"/static/sub/", 404, ""},
           {"/static/missing.js", 404, ""},
           {"/static/secret.txt", 404, ""},
           {"/static/..%2fother%2fsecret.txt", 404, ""},
           {"/static/sub", 301, "sub/"},
           {"/static/index.html", 301, "./"},
           {"/static/sub/index.html?x=1", 301, "./?x=1"},
       }) {
    SCOPED_TRACE(c.target);
    auto res = srv->Do("GET", c.target);
    EXPECT_EQ(res.status, c.status);
    // Header gives "" for an absent field, so the 404 rows also fail if a redirect target is sent.
    EXPECT_EQ(res.Header("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }
}

TEST_F(Static, ByteRanges) {
  const std::string size = std::to_string(kJS.size());
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"bytes=0-6", 206, "bytes 0-6/" + size, kJS.substr(0, 7)},
           {"bytes=8-", 206, "bytes 8-" + std::to_string(kJS.size() - 1) + "/" + size,
            kJS.substr(8)},
           {"bytes=-3", 206,
            "bytes " + std::to_string(kJS.size() - 3) + "-" + std::to_string(kJS.size() - 1) + "/" +
                size,
            kJS.substr(kJS.size() - 3)},
           {"bytes=4-100000", 206, "bytes 4-" + std::to_string(kJS.size() - 1) + "/" + size,
            kJS.substr(4)},
           {"bytes=1000-", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
       }) {
    SCOPED_TRACE(c.range);
    auto res = srv->Do("GET", "/static/app.js", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(res.body, c.body);
  }
  // A conditional range has nothing to compare with here: the whole file comes back.
  auto res = srv->Do("GET", "/static/app.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kJS);
}

TEST_F(Static, SeveralRangesComeAsParts) {
  auto res = srv->Do("GET", "/static/app.js", {{"Range", "bytes=0-1, 4-5"}});
  EXPECT_EQ(res.status, 206);
  std::string type = res.Header("Content-Type");
  // An ASSERT, since the boundary taken from this header below is needed to build the expected
  // body.
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  std::string boundary = type.substr(type.find('=') + 1);
  std::string size = std::to_string(kJS.size());
  // Offsets 0-1 are "co" and 4-5 are "ol". Each part repeats the file's own type, and the last
  // delimiter is marked by a trailing "--".
  EXPECT_EQ(res.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                          "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                          kJS.substr(0, 2) + "\r\n--" + boundary + "\r\nContent-Range: bytes 4-5/" +
                          size + "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                          kJS.substr(4, 2) + "\r\n--" + boundary + "--\r\n");
}

TEST(EmbeddedFiles, HoldTheWebFolderByteForByte) {
  // Every file of web/ is compiled in under its path; nothing else is.
  namespace fs = std::filesystem;
  fs::path dir = SERVER_WEB_DIR;
  std::map<std::string, std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto data = base::ReadFile(e.path(), base::FileBytes(64 << 20));
    ASSERT_TRUE(data.has_value());
    // generic_string puts forward slashes in the key on all platforms, matching the embedded
    // names.
    onDisk["web/" + fs::relative(e.path(), dir).generic_string()] = *data;
  }
  std::map<std::string, std::string> embedded;
  for (const auto& f : EmbeddedFiles())
    embedded[std::string(f.name)] = std::string(f.data);
  EXPECT_EQ(embedded, onDisk);
  // Two empty maps would compare equal above, so one known file has to be present.
  EXPECT_TRUE(embedded.contains("web/index.html"));
}

TEST(FS, SubAndRead) {
  FS all(kFiles);
  EXPECT_FALSE(all.Sub("nothing").has_value());
  auto web = all.Sub("web");
  ASSERT_TRUE(web.has_value());
  EXPECT_TRUE(web->IsDir("sub"));
  EXPECT_FALSE(web->IsDir("app.js"));
  // The name exists under other/ alone, so the narrowed view has to report it as missing.
  auto missing = web->ReadFile("secret.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(*web->ReadFile("sub/a.txt"), "in a folder");
}

}  // namespace
}  // namespace skeldrin::server
