#pragma once

// libcurl handles that clean up after themselves, and the socket opener every transfer uses.

#include <curl/curl.h>

#include <memory>
#include <string>

namespace skeldrin::httpclient {

// Initializes libcurl once for the process; the constructors below call it.
void GlobalInit();

namespace detail {
struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct URLCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
}  // namespace detail

using Easy = std::unique_ptr<CURL, detail::EasyCleanup>;
using Multi = std::unique_ptr<CURLM, detail::MultiCleanup>;
using URL = std::unique_ptr<CURLU, detail::URLCleanup>;

// Each is empty when libcurl is out of memory.
Easy NewEasy();
Multi NewMulti();
URL NewURL();

// The header lines of a request.
class HeaderList {
 public:
  // False when out of memory; the list stays as it was.
  bool Append(const std::string& line);
  curl_slist* Get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, detail::SlistCleanup> list_;
};

// A CURLOPT_OPENSOCKETFUNCTION that opens the socket close-on-exec: libcurl opens its own
// without the flag.
curl_socket_t OpenCloexecSocket(void* user, curlsocktype purpose, curl_sockaddr* addr);

// Every connection the transfer opens is close-on-exec.
CURLcode UseCloexecSockets(CURL* e);

}  // namespace skeldrin::httpclient
