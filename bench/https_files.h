#pragma once

// Files served over https on 127.0.0.1 under a certificate authority made for the run, and the
// daemon started so that it alone trusts that authority: the release daemon takes runner archives
// over https only.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace skeldrin::bench {

class HTTPSFiles {
 public:
  HTTPSFiles() = default;
  ~HTTPSFiles();
  HTTPSFiles(const HTTPSFiles&) = delete;
  HTTPSFiles& operator=(const HTTPSFiles&) = delete;

  // Makes the authority and a certificate for 127.0.0.1 under it, writes into dir a bundle of
  // the system's authorities and this one, and listens on an ephemeral port. False with err set
  // when any of it fails.
  bool Start(const std::filesystem::path& dir, std::string& err);
  void Stop();

  // GET /<name> answers bytes.
  void Add(const std::string& name, std::string bytes);
  std::string URLFor(const std::string& name) const;  // "https://127.0.0.1:<port>/<name>"

  // argv that runs args in a mount namespace of its own where libcurl's certificate bundle is the
  // one Start wrote, as the same user; empty with err set when libcurl names no bundle.
  std::vector<std::string> Trusting(const std::vector<std::string>& args, std::string& err) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::filesystem::path bundle_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
};

}  // namespace skeldrin::bench
