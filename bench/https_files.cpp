/*
 * Serves in-memory byte strings over TLS on loopback and builds the command line that makes
 * another process accept its certificate. Start creates a throwaway authority and a leaf
 * certificate, writes a bundle holding that authority, then binds a port and runs the server on
 * its own thread. Add fills a map that the request handler reads under the same mutex. URLFor and
 * Trusting use the port and bundle path that Start leaves behind, so Start must succeed first.
 */
#include "bench/https_files.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace skeldrin::bench {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest entry off OpenSSL's error queue for this thread, so a second call reports the
// next one.
std::string sslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A certificate for key named cn, signed by issuerKey as issuer (itself when null): the
// authority's, or one for 127.0.0.1 under it.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert c(X509_new());
  if (!c) return nullptr;
  // Versions count from zero: 2 means X.509 v3, which the extensions below require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate copies its own subject as issuer, so the subject name must already
  // be filled in.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" and "keyid" values below are computed from these certificates, so the public key
  // has to be set before this loop runs.
  X509V3_set_ctx(&ctx, signer, c.get(), nullptr, nullptr, 0);
  const bool authority = issuer == nullptr;
  std::vector<std::pair<int, const char*>> exts = {
      {NID_basic_constraints, authority ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
  };
  if (!authority) {
    exts.push_back({NID_authority_key_identifier, "keyid:always"});
    exts.push_back({NID_ext_key_usage, "serverAuth"});
    // Clients connecting by address match it against an IP entry here; the common name is no
    // substitute.
    exts.push_back({NID_subject_alt_name, "IP:127.0.0.1"});
  }
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return nullptr;
    X509_add_ext(c.get(), ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return c;
}

std::string pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text is copied out before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

HTTPSFiles::~HTTPSFiles() {
  Stop();
}

bool HTTPSFiles::Start(const std::filesystem::path& dir, std::string& err) {
  Key caKey(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!caKey || !key) {
    err = "make keys: " + sslError();
    return false;
  }
  Cert ca = makeCert(caKey.get(), "skeldrin bench authority", nullptr, nullptr, 1);
  Cert leaf = ca ? makeCert(key.get(), "127.0.0.1", ca.get(), caKey.get(), 2) : nullptr;
  if (!leaf) {
    err = "make certificates: " + sslError();
    return false;
  }
  server_ = std::make_unique<httplib::SSLServer>(leaf.get(), key.get());
  if (!server_->is_valid()) {
    err = "set up TLS: " + sslError();
    return false;
  }

  // The system's authorities as libcurl finds them, and this one.
  std::string bundle;
  if (const char* system = curl_version_info(CURLVERSION_NOW)->cainfo; system != nullptr) {
    std::ifstream in(system, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    bundle = all.str();
    // Without the line break, the appended BEGIN line would run on from the last line of a file
    // that lacks one.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  }
  bundle += pem(ca.get());
  bundle_ = dir / "ca-bundle.pem";
  std::ofstream out(bundle_, std::ios::binary | std::ios::trunc);
  out << bundle;
  // Closing first flushes the buffer, so the check also catches a failed final write.
  out.close();
  if (!out) {
    err = "write " + bundle_.string();
    return false;
  }

  server_->Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const std::string> body;
    {
      // Handlers run on server threads, so the lock covers just the lookup; the shared pointer
      // keeps the bytes alive while they are sent.
      std::lock_guard lock(mu_);
      if (auto it = files_.find(req.matches[1]); it != files_.end()) body = it->second;
    }
    if (!body) {
      res.status = 404;
      return;
    }
    // The provider runs after this handler has returned, hence body is captured by value.
    res.set_content_provider(body->size(), "application/gzip",
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  });
  // Binding before the thread starts means port_ is known, and early connections can queue, once
  // Start returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    err = "listen on 127.0.0.1";
    return false;
  }
  thread_ = std::thread([this] {
    // A client that leaves mid-answer fails a write, not the process; the server's workers,
    // started from here, keep this mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server_->listen_after_bind();
  });
  return true;
}

void HTTPSFiles::Stop() {
  // Makes a repeated Stop, or one after a failed Start, do nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void HTTPSFiles::Add(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  // Replacing a name swaps the pointer, so a download under way finishes with the old bytes.
  files_[name] = std::make_shared<const std::string>(std::move(bytes));
}

std::string HTTPSFiles::URLFor(const std::string& name) const {
  return fmt::format("https://127.0.0.1:{}/{}", port_, name);
}

std::vector<std::string> HTTPSFiles::Trusting(const std::vector<std::string>& args,
                                              std::string& err) const {
  const char* target = curl_version_info(CURLVERSION_NOW)->cainfo;
  if (target == nullptr || *target == '\0') {
    err = "libcurl names no certificate bundle to stand in for";
    return {};
  }
  // The bundle is mounted over libcurl's own in a mount namespace of the daemon's: the daemon
  // and its runners see it, nothing else on the machine does. A user other than root makes the
  // namespace in a user namespace of its own as its root, then runs the daemon as itself again.
  std::vector<std::string> argv = {"/usr/bin/unshare"};
  // Paths arrive as $1 and $2 instead of being pasted in, so spaces survive. After shift 2, "$@"
  // is args alone, and exec leaves no shell between the caller and the daemon.
  std::string script = R"(mount --bind "$1" "$2" || exit 1; shift 2; exec )";
  if (::getuid() == 0) {
    argv.insert(argv.end(), {"--mount", "--propagation", "private"});
    script += R"("$@")";
  } else {
    argv.insert(argv.end(), {"--user", "--map-root-user", "--mount", "--propagation", "private"});
    script += fmt::format(R"(/usr/bin/unshare --user --map-user={} --map-group={} -- "$@")",
                          ::getuid(), ::getgid());
  }
  // The extra "sh" fills $0, which makes the bundle $1 and target $2.
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", script, "sh", bundle_.string(), target});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace skeldrin::bench
