#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/runner/detail.h"
#include "internal/runner/fd.h"

namespace skeldrin::runner::detail {

using base::Errorf;
using base::Fail;

namespace {

struct MDFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDPtr = std::unique_ptr<EVP_MD_CTX, MDFree>;

MDPtr newSHA256() {
  MDPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot set up SHA-256");
  }
  return md;
}

std::string hexDigest(EVP_MD_CTX* md) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, sum, &n);
  return base::Hex({sum, n});
}

// Writes all of data to fd.
base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::Error(base::ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<std::string> fileSHA256(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::PathError("open", path, errno));
  MDPtr md = newSHA256();
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", path.string(), base::PathError("read", path, errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  return hexDigest(md.get());
}

httpclient::Options downloadOptions() {
  return {.proxies = httpclient::Proxies::FromEnvironment, .maxRedirects = 10};
}

base::Result<std::string> download(const base::Context& ctx, httpclient::Client& http,
                                   const std::string& url, int fd, base::Duration timeout) {
  MDPtr md = newSHA256();
  base::Error writeErr;
  bool bodyBegan = false;  // a 200 answer's body began
  httpclient::Request req;
  req.url = url;
  req.timeout = timeout;
  req.sink = [&](httpclient::Response& res,
                 std::string_view data) -> base::Result<httpclient::Read> {
    // Another status is reported after the transfer; its body is not wanted.
    if (res.status != 200) return httpclient::Read::Enough;
    bodyBegan = true;
    if (auto ok = writeAll(fd, data); !ok) {
      writeErr = ok.error();
      return Fail(writeErr);
    }
    EVP_DigestUpdate(md.get(), data.data(), data.size());
    return httpclient::Read::More;
  };
  if (ctx.Done()) return Fail(Errorf("download runner: {}", ctx.Err()));

  auto res = http.Do(ctx, req);
  const base::Error failure = !res ? res.error() : res->bodyErr;
  if (ctx.Done() && failure) return Fail(Errorf("download runner: {}", ctx.Err()));
  if (writeErr) return Fail(Errorf("download runner body: {}", writeErr));
  const long status = res ? res->status : 0;
  if (status != 0 && status != 200) return Fail(Errorf("download runner: HTTP {}", status));
  if (failure) {
    if (bodyBegan) return Fail(Errorf("download runner body: {}", failure.Text()));
    return Fail(Errorf("download runner: {} {}: {}", "GET", base::Quote(url), failure.Text()));
  }
  return hexDigest(md.get());
}

}  // namespace skeldrin::runner::detail
