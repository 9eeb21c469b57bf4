#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/curlsocket.h"
#include "internal/base/file.h"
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
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[sum[i] >> 4]);
    out.push_back(digits[sum[i] & 0xf]);
  }
  return out;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  EVP_MD_CTX* md = nullptr;
  const base::Context* ctx = nullptr;
  base::Error writeErr;
  bool body = false;  // a 200 answer's body began
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Another status is reported after the transfer; its body is not wanted.
  if (status != 200) return 0;
  t->body = true;
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(t->fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t->writeErr = base::Error(base::ErrnoText(errno));
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  EVP_DigestUpdate(t->md, data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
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

base::Result<std::string> download(const base::Context& ctx, const std::string& url, int fd,
                                   base::Duration timeout) {
  globalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Fail(Errorf("build download request: cannot create a transfer"));
  MDPtr md = newSHA256();
  Transfer t;
  t.curl = curl.get();
  t.fd = fd;
  t.md = md.get();
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  // The archive URL leads through redirects to the file store; nothing secret is ever sent.
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    return Fail(Errorf("build download request: unsupported URL {}", base::Quote(url)));
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  base::UseCloexecSockets(c);
  if (timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  if (ctx.Done()) return Fail(Errorf("download runner: {}", ctx.Err()));

  CURLcode res = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (ctx.Done() && res != CURLE_OK) return Fail(Errorf("download runner: {}", ctx.Err()));
  if (t.writeErr) return Fail(Errorf("download runner body: {}", t.writeErr));
  if (status != 0 && status != 200) return Fail(Errorf("download runner: HTTP {}", status));
  if (res != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(res);
    if (t.body) return Fail(Errorf("download runner body: {}", text));
    return Fail(Errorf("download runner: {} {}: {}", "GET", base::Quote(url), text));
  }
  return hexDigest(md.get());
}

}  // namespace skeldrin::runner::detail
