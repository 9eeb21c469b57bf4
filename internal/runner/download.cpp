/*
 * Fetches an archive over HTTP into a descriptor the caller opened, hashing it with SHA-256 on the
 * way, and hashes files already on disk. Before each request the address is checked, a redirect is
 * resolved against the address that sent it, and the loop goes round again until an answer is not
 * a redirect. Body bytes arrive through a callback that enforces the size limit, writes and then
 * hashes, leaving its own failures in captured variables that are read once the transfer is over.
 * Refused addresses carry a marker error, so callers can tell a bad offer from a failed transfer.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/httpclient/curl.h"
#include "internal/runner/detail.h"
#include "internal/runner/fd.h"

namespace skeldrin::runner::detail {

using base::Error;
using base::Errorf;
using base::Fail;

#ifndef SKELDRIN_TEST_HOOKS
#define SKELDRIN_TEST_HOOKS 0
#endif
// Zero unless the build defines the macro, so by default even a loopback address must use https.
const bool kLoopbackHTTPDownloads = SKELDRIN_TEST_HOOKS != 0;

const Error ErrRefusedOffer("runner archive offer refused");

// Keeps the message unchanged and adds the marker as a second cause, which is what lets
// RefusedOffer recognise the error through base::Is.
Error RefuseOffer(const Error& err) {
  return Error::WithCauses(err.Text(), {err, ErrRefusedOffer});
}

// Also matches the two markers the extraction puts on its errors. A redirect chain that is too
// long does not get the marker from download.
bool RefusedOffer(const Error& err) {
  return base::Is(err, ErrRefusedOffer) || base::Is(err, ErrBadArchive) ||
         base::Is(err, ErrPastLimit);
}

namespace {

struct MDFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDPtr = std::unique_ptr<EVP_MD_CTX, MDFree>;

// Throws instead of returning an error, unlike the functions that call it, which report their
// other failures as results.
MDPtr newSHA256() {
  MDPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot set up SHA-256");
  }
  return md;
}

// Finalises the context, so it can be called once per digest and nothing may be added afterwards.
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
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Whether host (as libcurl gives it: an IPv6 address in brackets) names this machine.
bool loopbackHost(std::string host) {
  host = base::ASCIILower(host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  // The first octet decides, so the whole 127 block counts as loopback, not just one address.
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// A part of a parsed URL; empty when it has none.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return "";
  std::string out = v;
  // libcurl allocated the string, so it is copied first and then released with libcurl's own
  // function.
  curl_free(v);
  return out;
}

}  // namespace

base::Status checkDownloadURL(const std::string& url) {
  httpclient::URL u = httpclient::NewURL();
  if (!u) return Fail(base::Error("out of memory"));
  // The flag lets schemes libcurl does not support still parse, so they reach the https check
  // below and get its message rather than a parse error.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  const std::string scheme = base::ASCIILower(urlPart(u.get(), CURLUPART_SCHEME));
  if (scheme == "https") return {};
  if (kLoopbackHTTPDownloads && scheme == "http" &&
      loopbackHost(urlPart(u.get(), CURLUPART_HOST))) {
    return {};
  }
  return Fail(Errorf("refusing {}: runner downloads are taken over https only", base::Quote(url)));
}

base::Result<std::string> fileSHA256(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::PathError("open", path, errno));
  MDPtr md = newSHA256();
  // Read in 64 KiB pieces, so memory use does not grow with the file. An empty file yields the
  // digest of no input.
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  return hexDigest(md.get());
}

httpclient::Options downloadOptions() {
  // Redirects are followed by download, which checks each address first.
  return {.proxies = httpclient::Proxies::FromEnvironment, .maxRedirects = 0};
}

namespace {

// Redirects followed for one download.
constexpr int kMaxDownloadRedirects = 10;

// Other 3xx answers, such as 304, are not followed and download reports them as an HTTP status
// failure.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location header names, resolved against the address that answered it.
base::Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  httpclient::URL u = httpclient::NewURL();
  if (!u) return Fail(base::Error("out of memory"));
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(Errorf("parse {}", base::Quote(base)));
  }
  // Setting a URL on a handle that already holds one resolves it as relative: with a base path of
  // /a/b, the location "c" becomes /a/c. An absolute location replaces the base.
  if (CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(Errorf("parse {}: {}", base::Quote(location), curl_url_strerror(rc)));
  }
  std::string out = urlPart(u.get(), CURLUPART_URL);
  if (out.empty()) return Fail(Errorf("parse {}", base::Quote(location)));
  return out;
}

}  // namespace

// Writes from the descriptor's current position and neither truncates nor closes it; after a
// failure it may hold part of the body. A maxBytes of zero means no limit.
base::Result<std::string> download(const base::Context& ctx, httpclient::Client& http,
                                   const std::string& url, int fd, base::Duration timeout,
                                   uint64_t maxBytes) {
  MDPtr md = newSHA256();
  base::Error writeErr;
  base::Error tooLarge;
  bool bodyBegan = false;  // a 200 answer's body began
  uint64_t received = 0;
  httpclient::Request req;
  req.timeout = timeout;
  req.readHeaders = {"Content-Length", "Location"};
  req.sink = [&](httpclient::Response& res,
                 std::string_view data) -> base::Result<httpclient::Read> {
    // Another status is reported after the transfer; its body is not wanted.
    if (res.status != 200) return httpclient::Read::Enough;
    if (!bodyBegan && maxBytes != 0) {
      // Refused before a byte is written when the server already says it is too much.
      if (auto declared = res.Header("Content-Length"); declared) {
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
        // With a limit of 100, "101" is refused, as is a number too big for 64 bits, while "101x"
        // is ignored. A missing or malformed length leaves the decision to the running count
        // below.
        if (ec == std::errc::result_out_of_range ||
            (ec == std::errc() && p == declared->data() + declared->size() && n > maxBytes)) {
          tooLarge =
              Error::WithCauses(fmt::format("the archive is {} bytes, more than the limit of {}",
                                            *declared, maxBytes),
                                {ErrPastLimit});
          return Fail(tooLarge);
        }
      }
    }
    bodyBegan = true;
    received += data.size();
    // Counted before writing, so the descriptor never gets more than maxBytes: with a limit of 100
    // and 60 received, a piece of 50 makes 110 and is refused with 60 written.
    if (maxBytes != 0 && received > maxBytes) {
      tooLarge = Error::WithCauses(
          fmt::format("the archive is more than the limit of {} bytes", maxBytes), {ErrPastLimit});
      return Fail(tooLarge);
    }
    if (auto ok = writeAll(fd, data); !ok) {
      writeErr = ok.error();
      return Fail(writeErr);
    }
    EVP_DigestUpdate(md.get(), data.data(), data.size());
    return httpclient::Read::More;
  };
  if (ctx.Done()) return Fail(Errorf("download runner: {}", ctx.Err()));

  // Every address on the way is checked before it is asked, so that the archive never comes
  // over a connection that leaves https.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string at = url;
  base::Result<httpclient::Response> res = Fail(base::Error("no request"));
  for (int hop = 0;; ++hop) {
    if (auto ok = checkDownloadURL(at); !ok) {
      if (hop == 0) return Fail(RefuseOffer(Errorf("download runner: {}", ok.error())));
      return Fail(RefuseOffer(
          Errorf("download runner: redirected from {}: {}", base::Quote(url), ok.error())));
    }
    req.url = at;
    if (timeout > base::Duration(0)) {
      // The timeout covers the whole chain, not each hop: if 12 of 30 seconds are gone, the next
      // request gets 18.
      req.timeout =
          std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
      // Kept above zero, since this function takes a zero timeout to mean that there is no
      // deadline.
      if (req.timeout <= base::Duration(0)) req.timeout = base::Duration(1);
    }
    res = http.Do(ctx, req);
    if (!res || !isRedirect(res->status)) break;
    auto location = res->Header("Location");
    if (!location) break;
    // Hop 0 is the original request, so ten redirects are followed and the eleventh fails, after
    // eleven requests.
    if (hop >= kMaxDownloadRedirects) {
      return Fail(Errorf("download runner: more than {} redirects from {}", kMaxDownloadRedirects,
                         base::Quote(url)));
    }
    auto next = resolveLocation(at, *location);
    if (!next) return Fail(RefuseOffer(Errorf("download runner: redirect: {}", next.error())));
    at = std::move(*next);
  }
  // Either no answer came at all, or one came and its body failed. The checks below run from the
  // most specific reason to the least, so a cancelled context, a failed write or a passed limit is
  // not reported as a general transfer error.
  const base::Error failure = !res ? res.error() : res->bodyErr;
  if (ctx.Done() && failure) return Fail(Errorf("download runner: {}", ctx.Err()));
  if (writeErr) return Fail(Errorf("download runner body: {}", writeErr));
  if (tooLarge) return Fail(Errorf("download runner: {}", tooLarge));
  const long status = res ? res->status : 0;
  if (status != 0 && status != 200) return Fail(Errorf("download runner: HTTP {}", status));
  if (failure) {
    if (bodyBegan) return Fail(Errorf("download runner body: {}", failure.Text()));
    return Fail(Errorf("download runner: {} {}: {}", "GET", base::Quote(url), failure.Text()));
  }
  return hexDigest(md.get());
}

}  // namespace skeldrin::runner::detail
