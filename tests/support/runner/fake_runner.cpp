/*
 * Builds fake runner distributions, serves them over HTTP and steers running fakes through files
 * in a folder. A vector of entries is the common form, which can become a gzip-compressed tar, a
 * plain tar or a directory tree. An archive is read back after writing to pair its bytes with
 * their digest, and the server then answers requests for its file name with those bytes. Request
 * handlers and the server's public methods share one mutex-guarded state, and the server must be
 * started before its URLs are used, because the port is known only after binding.
 */
#include "tests/support/runner/fake_runner.h"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace skeldrin::testsupport::runner {

using base::Errorf;
using base::Fail;

namespace detail {
// A const array at namespace scope has internal linkage by default; extern makes this name refer
// to one shared definition.
extern const char kRunScript[];
}  // namespace detail

std::string_view RunScript() {
  // The array's bound is unknown here, so the view's length is found by searching for the
  // terminating zero; a zero byte inside the script would cut it short.
  return detail::kRunScript;
}

std::string JobCompletedLine(std::string_view job, std::string_view result) {
  return fmt::format("Job {} completed with result: {}", job, result);
}

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a
  // terminating zero, hence the + 1. For 13 bytes the buffer is 4 * 5 + 1 = 21 long, and the
  // resize to the returned 20 drops the zero.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  // EVP_Digest sets n to 32 for SHA-256, so just the filled part of the larger buffer is turned
  // into 64 digits.
  return base::Hex({sum, n});
}

// The marker line is added before encoding, so the decoded configuration opens with "#fake-runner"
// and the script starts on its second line.
std::string EncodeScript(std::string_view script) {
  return Base64("#fake-runner\n" + std::string(script));
}

// The factories fill Entry by position (name, type, mode, data, link), so a change in the order of
// its fields must be made here too.
Entry Entry::File(std::string name, std::string data, unsigned mode) {
  return Entry{std::move(name), Type::File, mode, std::move(data), ""};
}
Entry Entry::Dir(std::string name, unsigned mode) {
  return Entry{std::move(name), Type::Dir, mode, "", ""};
}
Entry Entry::Symlink(std::string name, std::string target) {
  // The mode goes into archive headers; WriteTree does not apply it to links.
  return Entry{std::move(name), Type::Symlink, 0777, "", std::move(target)};
}
Entry Entry::Hardlink(std::string name, std::string target) {
  return Entry{std::move(name), Type::Hardlink, 0644, "", std::move(target)};
}
Entry Entry::CharDevice(std::string name) {
  return Entry{std::move(name), Type::CharDevice, 0600, "", ""};
}
Entry Entry::Fifo(std::string name) {
  return Entry{std::move(name), Type::Fifo, 0600, "", ""};
}

// The folder bin is listed before what lies in it, so that an extraction working in order makes it
// with its own mode. The link's target is relative to bin/, where the link itself lies.
std::vector<Entry> DistEntries(std::string_view version) {
  return {
      Entry::File("run.sh", std::string(RunScript()), 0755),
      Entry::File("config.sh", "#!/bin/sh\necho 'fake runner: nothing to configure'\n", 0755),
      Entry::Dir("bin", 0755),
      Entry::File("bin/Runner.Listener", "#!/bin/sh\nexit 0\n", 0755),
      Entry::Symlink("bin/listener", "Runner.Listener"),
      Entry::File(".runner-version", std::string(version) + "\n", 0444),
  };
}

std::string HostArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

std::vector<Entry> BulkDistEntries(std::string_view version, int files, uint64_t bytes) {
  std::vector<Entry> out = DistEntries(version);
  if (files <= 0) return out;
  // The fixed start value makes each call draw the same sequence. It must not be zero, because
  // shifts and xors would then give zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Cubed uniform weights: many small files and a few big ones, scaled to the total.
  std::vector<double> weights(static_cast<size_t>(files));
  double sum = 0;
  for (double& w : weights) {
    // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2 to the
    // 53rd, so u lies in [0, 1).
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    // A draw of 0.5 weighs about 0.125 and one of 0.1 about 0.001. The small addend keeps each
    // weight, and so the sum divided by below, above zero.
    w = u * u * u + 1e-4;
    sum += w;
  }
  uint64_t left = bytes;
  // A third in bin/, the rest in folders of 64 below externals/ as a bundled runtime would be.
  constexpr int kPerFolder = 64;
  const int inBin = files / 3;
  for (const char* d : {"externals", "externals/node20", "externals/node20/lib",
                        "externals/node20/lib/node_modules"}) {
    out.push_back(Entry::Dir(d));
  }
  for (int i = 0; i < files; ++i) {
    const bool bin = i < inBin;
    const std::string folder =
        bin ? "bin"
            : fmt::format("externals/node20/lib/node_modules/pkg{}", (i - inBin) / kPerFolder);
    // Adds a package folder just before its first file. With 300 files inBin is 100, so i = 100
    // opens pkg0 and i = 164 opens pkg1.
    if (!bin && (i - inBin) % kPerFolder == 0) out.push_back(Entry::Dir(folder));
    // Shares are rounded down, so the last file takes what is left and the sizes add up to exactly
    // bytes. The minimum keeps rounding in the sum from taking more than is left, which would wrap
    // the unsigned count round.
    uint64_t size = i + 1 == files
                        ? left
                        : std::min<uint64_t>(left, static_cast<uint64_t>(weights[i] / sum * bytes));
    left -= size;
    std::string data(size, '\0');
    // Alternate blocks of random bytes and of text-like bytes from a small alphabet.
    for (size_t at = 0; at < data.size(); at += 8) {
      // One draw serves eight bytes, lowest first, and the check on k stops at the end of a size
      // that is no multiple of eight. Blocks are 4096 bytes and the first is random, so a file up
      // to that size has no text part.
      uint64_t r = next();
      const bool text = ((at / 4096) & 1) != 0;
      for (size_t k = 0; k < 8 && at + k < data.size(); ++k, r >>= 8) {
        // The alphabet has 16 characters before its terminating zero, so the mask of 15 reaches
        // each of them and not the zero.
        data[at + k] = text ? static_cast<char>("etaoinshrdlu .\n_"[r & 15]) : static_cast<char>(r);
      }
    }
    // Every tenth file in bin/ is an executable without extension, such as tool0 and tool10; the
    // others are named like Lib1.dll. The index keeps the names distinct.
    const bool script = bin && i % 10 == 0;
    out.push_back(Entry::File(
        fmt::format("{}/{}{}", folder, script ? "tool" : "Lib", i) + (script ? "" : ".dll"),
        std::move(data), script ? 0755 : 0644));
  }
  return out;
}

namespace {

// Writes the entries to w, which is open; what fails is named after the entry.
base::Status writeEntries(archive* w, const std::vector<Entry>& entries, std::string& what) {
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    // A constant instead of the clock keeps an entry's header the same from run to run.
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size must be known before the header is written, since tar stores it ahead of the
        // data.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Type::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case Entry::Type::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        // A hard link is a regular file's header with a link target. It gets no size, and the data
        // step below passes it over.
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case Entry::Type::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case Entry::Type::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    int r = archive_write_header(w, ae);
    // Freed before the result is looked at, so the failing return needs no cleanup of its own.
    // Anything but ARCHIVE_OK then counts as a failure, warnings included.
    archive_entry_free(ae);
    if (r != ARCHIVE_OK) {
      what = "header of " + e.name;
      return Fail(base::Error(what));
    }
    if (e.type == Entry::Type::File && !e.data.empty() &&
        archive_write_data(w, e.data.data(), e.data.size()) < 0) {
      what = "data of " + e.name;
      return Fail(base::Error(what));
    }
  }
  return {};
}

}  // namespace

base::Status WriteTarGz(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  archive* w = archive_write_new();
  // The message is formatted before the writer is freed, because archive_error_string points into
  // the writer. Each failure after this point must leave through here, or the writer leaks.
  auto fail = [&](std::string_view what) {
    auto err = Errorf("write {}: {}: {}", path.string(), what,
                      archive_error_string(w) ? archive_error_string(w) : "unknown failure");
    archive_write_free(w);
    return Fail(err);
  };
  if (archive_write_add_filter_gzip(w) != ARCHIVE_OK) return fail("gzip");
  // Big test distributions are built on every run; speed matters more than size here.
  if (archive_write_set_filter_option(w, "gzip", "compression-level", "1") != ARCHIVE_OK) {
    return fail("gzip level");
  }
  if (archive_write_set_format_pax_restricted(w) != ARCHIVE_OK) return fail("format");
  if (archive_write_open_filename(w, path.c_str()) != ARCHIVE_OK) return fail("open");
  std::string what;
  if (!writeEntries(w, entries, what)) return fail(what);
  // Closing writes the end of the archive and flushes it. It is done apart from the free so that a
  // failure here, such as a full disk, is reported.
  if (archive_write_close(w) != ARCHIVE_OK) return fail("close");
  archive_write_free(w);
  return {};
}

base::Result<std::string> TarBytes(const std::vector<Entry>& entries) {
  archive* w = archive_write_new();
  auto fail = [&](std::string_view what) {
    auto err = Errorf("write tar: {}: {}", what,
                      archive_error_string(w) ? archive_error_string(w) : "unknown failure");
    archive_write_free(w);
    return Fail(err);
  };
  if (archive_write_set_format_pax_restricted(w) != ARCHIVE_OK) return fail("format");
  // Lets the last block keep its own length; the writer could otherwise fill it up to a whole
  // block with zeros after the end blocks.
  if (archive_write_set_bytes_in_last_block(w, 1) != ARCHIVE_OK) return fail("last block");
  std::string out;
  // Captures nothing, so that it converts to the C callback type, and reaches the string through
  // the client pointer. Returning n says that all bytes were taken.
  auto write = [](archive*, void* to, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(to)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(w, &out, nullptr, write, nullptr, nullptr) != ARCHIVE_OK) {
    return fail("open");
  }
  std::string what;
  if (!writeEntries(w, entries, what)) return fail(what);
  if (archive_write_close(w) != ARCHIVE_OK) return fail("close");
  archive_write_free(w);
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own. deflateBound
  // needs the initialised stream, and a buffer of that size lets the single Z_FINISH call below
  // complete without a loop.
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

base::Status WriteTree(const std::filesystem::path& dir, const std::vector<Entry>& entries) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("mkdir {}: {}", dir.string(), ec.message()));
  for (const Entry& e : entries) {
    const std::filesystem::path p = dir / e.name;
    // Entries may come without their folder being listed first. A folder made here has default
    // permissions until an entry of its own sets them.
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return Fail(Errorf("mkdir {}: {}", p.parent_path().string(), ec.message()));
    switch (e.type) {
      case Entry::Type::File: {
        // An existing file may be read-only, as .runner-version is with 0444, and could then not
        // be opened for writing. Removing it also replaces a link instead of writing through it.
        std::filesystem::remove(p, ec);
        std::ofstream f(p, std::ios::binary);
        f << e.data;
        // Closed before the stream is tested, so that a failure to flush buffered bytes is caught
        // as well.
        f.close();
        if (!f) return Fail(Errorf("write {}", p.string()));
        // The mode is set after the content is written, since a read-only one could block the
        // opening, and by chmod because the umask does not reduce it.
        if (::chmod(p.c_str(), e.mode) != 0) return Fail(Errorf("chmod {}", p.string()));
        break;
      }
      case Entry::Type::Dir:
        std::filesystem::create_directories(p, ec);
        if (ec || ::chmod(p.c_str(), e.mode) != 0) return Fail(Errorf("mkdir {}", p.string()));
        break;
      case Entry::Type::Symlink:
        // The target is stored as given and resolves from the link's own folder. A hard link's
        // target below is taken from dir instead and must exist already, so its entry has to come
        // earlier in the list.
        std::filesystem::create_symlink(e.link, p, ec);
        if (ec) return Fail(Errorf("symlink {}: {}", p.string(), ec.message()));
        break;
      case Entry::Type::Hardlink:
        std::filesystem::create_hard_link(dir / e.link, p, ec);
        if (ec) return Fail(Errorf("link {}: {}", p.string(), ec.message()));
        break;
      case Entry::Type::CharDevice:
      case Entry::Type::Fifo:
        return Fail(Errorf("{}: devices are not written to trees", p.string()));
    }
  }
  return {};
}

base::Result<Archive> BuildArchive(const std::filesystem::path& dir, std::string filename,
                                   const std::vector<Entry>& entries) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  Archive a;
  // The path is formed first, because the next line moves filename away.
  a.path = dir / filename;
  a.filename = std::move(filename);
  if (auto ok = WriteTarGz(a.path, entries); !ok) return Fail(ok.error());
  // Reading the file back makes bytes and sha256 describe exactly what lies on disk, gzip wrapper
  // included.
  auto bytes = base::ReadFile(a.path, base::FileBytes(std::size_t{1} << 30));
  if (!bytes) return Fail(bytes.error());
  a.bytes = std::move(*bytes);
  a.sha256 = SHA256Hex(a.bytes);
  return a;
}

base::Result<Archive> BuildArchive(const std::filesystem::path& dir, std::string_view version,
                                   std::string_view arch) {
  // The vector as third argument selects the overload above, which leaves version empty; it is
  // filled in here on success.
  auto a = BuildArchive(dir, fmt::format("actions-runner-linux-{}-{}.tar.gz", arch, version),
                        DistEntries(version));
  if (a) a->version = std::string(version);
  return a;
}

// The mutex guards all the other fields, and cv announces changes of stalled and stopping. The
// maps are keyed by bare file name, so all routes to a file share one request count.
struct ArchiveServer::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> files;
  std::map<std::string, int> status;
  std::map<std::string, int> requests;
  bool stalled = false;
  bool stopping = false;
};

ArchiveServer::ArchiveServer()
    : state_(std::make_shared<State>()), server_(std::make_unique<httplib::Server>()) {
  auto serve = [st = state_](const httplib::Request& req, httplib::Response& res, bool redirect) {
    const std::string name = req.matches[1];
    std::unique_lock lock(st->mu);
    // Counted before the wait, so a test can see that a request has arrived while its answer is
    // still held back.
    st->requests[name]++;
    // Waiting releases the mutex, so the server can be changed during a stall, and the lookups
    // below see those changes. The stopping flag frees stalled handlers, without which Stop could
    // not join the thread.
    st->cv.wait(lock, [&] { return !st->stalled || st->stopping; });
    if (redirect) {
      // Sent without looking the file up, so an unknown name gets its 404 from the second request.
      // A client that follows the redirect adds two to the file's count.
      res.set_redirect("/dl/" + name, 302);
      return;
    }
    auto it = st->files.find(name);
    if (it == st->files.end()) {
      res.status = 404;
      return;
    }
    // Looked up after the file, so a status set for a name that was not added still gives 404. A
    // stored 0 means no override.
    if (auto s = st->status.find(name); s != st->status.end() && s->second != 0) {
      res.status = s->second;
      return;
    }
    res.status = 200;
    res.set_content(it->second, "application/gzip");
  };
  // Clients keep their connections: an answer written in two parts must not wait for the
  // client's delayed acknowledgement of the first.
  server_->set_tcp_nodelay(true);
  server_->Get(R"(/dl/([^/]+))", [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, false);
  });
  server_->Get(R"(/redirect/([^/]+))", [serve](const httplib::Request& req,
                                               httplib::Response& res) { serve(req, res, true); });
  server_->Get(R"(/chunked/([^/]+))",
               [st = state_](const httplib::Request& req, httplib::Response& res) {
                 const std::string name = req.matches[1];
                 std::lock_guard lock(st->mu);
                 st->requests[name]++;
                 auto it = st->files.find(name);
                 if (it == st->files.end()) {
                   res.status = 404;
                   return;
                 }
                 res.status = 200;
                 // The provider runs after the handler has returned and released the mutex. It
                 // therefore owns a copy of the bytes, as Add may replace the stored ones
                 // meanwhile.
                 res.set_chunked_content_provider(
                     "application/gzip", [bytes = it->second](size_t, httplib::DataSink& sink) {
                       sink.write(bytes.data(), bytes.size());
                       sink.done();
                       return true;
                     });
               });
}

ArchiveServer::~ArchiveServer() {
  // Destroying a thread that is still joinable would end the process, so it is joined here even
  // when the test did not stop the server.
  Stop();
}

bool ArchiveServer::Start() {
  if (thread_.joinable()) return true;
  // Bound on the caller's thread, so port_ is set before Start returns; the listening call blocks
  // until the server stops and needs a thread of its own.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // Tells a server that has already given up from one still starting; without it the loop below
  // could wait for ever. It is shared because the thread outlives this call.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    ended->store(true);
  });
  // A stop before the server runs would be lost and leave the thread in accept.
  while (!server_->is_running()) {
    if (ended->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The order matters: stalled handlers are released before the server is stopped and joined, since
// listening ends only when its handlers have. Without a started thread the join is skipped, so a
// repeated call does no harm.
void ArchiveServer::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ArchiveServer::URL() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void ArchiveServer::Add(const Archive& archive) {
  Add(archive.filename, archive.bytes);
}

void ArchiveServer::Add(const std::string& filename, std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->files[filename] = std::move(bytes);
}

void ArchiveServer::SetStatus(const std::string& filename, int status) {
  std::lock_guard lock(state_->mu);
  state_->status[filename] = status;
}

void ArchiveServer::Stall(bool on) {
  {
    std::lock_guard lock(state_->mu);
    state_->stalled = on;
  }
  // Needed for the release; when a stall begins, woken handlers check the flag again and go on
  // waiting.
  state_->cv.notify_all();
}

std::string ArchiveServer::URLFor(const std::string& filename) const {
  return URL() + "/dl/" + filename;
}

std::string ArchiveServer::RedirectURLFor(const std::string& filename) const {
  return URL() + "/redirect/" + filename;
}

std::string ArchiveServer::ChunkedURLFor(const std::string& filename) const {
  return URL() + "/chunked/" + filename;
}

// The checksum is that of the archive passed in. Serving other bytes under the same name through
// Add gives a download whose digest does not match.
fleet::Download ArchiveServer::DownloadFor(const Archive& archive, bool viaRedirect) const {
  return fleet::Download{"linux", "x64",
                         viaRedirect ? RedirectURLFor(archive.filename) : URLFor(archive.filename),
                         archive.filename, archive.sha256};
}

int ArchiveServer::Requests(const std::string& filename) const {
  std::lock_guard lock(state_->mu);
  // Uses find so that asking about a file nobody requested gives 0 without adding an entry.
  auto it = state_->requests.find(filename);
  return it == state_->requests.end() ? 0 : it->second;
}

Control::Control(std::filesystem::path dir) : dir_(std::move(dir)) {
  // This overload throws when it fails, so a Control that was constructed has its folder; making
  // scripts makes dir_ on the way.
  std::filesystem::create_directories(dir_ / "scripts");
}

void Control::Export() const {
  ::setenv("FAKE_RUNNER_CONTROL", dir_.c_str(), 1);
}

void Control::Unexport() {
  ::unsetenv("FAKE_RUNNER_CONTROL");
}

base::Status Control::SetScript(std::string_view key, std::string_view script) const {
  return base::WriteFileAtomic(dir_ / "scripts" / std::string(key), script, {.mode = 0644});
}

// A waiting runner may look at any moment, so the file must appear with its whole content. With no
// commands the cue just lets the runner go on.
base::Status Control::Cue(std::string_view name, std::string_view commands) const {
  return base::WriteFileAtomic(dir_ / std::string(name), commands, {.mode = 0644});
}

bool Control::Exists(std::string_view name) const {
  return ::access((dir_ / std::string(name)).c_str(), F_OK) == 0;
}

// The file is checked before the clock, so even a timeout of zero looks once. The steady clock
// keeps the limit unaffected by changes of the system time.
bool Control::WaitFor(std::string_view name, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!Exists(name)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<int> Control::PID(std::string_view name, std::chrono::milliseconds timeout) const {
  if (!WaitFor(name, timeout)) return std::nullopt;
  auto text = base::ReadFile(dir_ / std::string(name), base::FileBytes(64 << 20));
  if (!text) return std::nullopt;
  try {
    // stoi stops at the first character after the digits, so a line feed at the end does not
    // matter. It throws on text without a number or out of range, which becomes an empty result
    // like a timeout.
    return std::stoi(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace skeldrin::testsupport::runner
