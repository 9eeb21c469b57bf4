/*
 * Hands out libcurl handles already owned by smart pointers, each created after a process-wide
 * setup that runs once even when threads race to it, and opens transfer sockets close-on-exec from
 * birth.
 */
#include "internal/httpclient/curl.h"

#include <sys/socket.h>

#include <mutex>

namespace skeldrin::httpclient {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy NewEasy() {
  GlobalInit();
  return Easy(curl_easy_init());
}

Multi NewMulti() {
  GlobalInit();
  return Multi(curl_multi_init());
}

URL NewURL() {
  GlobalInit();
  return URL(curl_url());
}

bool HeaderList::Append(const std::string& line) {
  curl_slist* l = curl_slist_append(list_.get(), line.c_str());
  if (l == nullptr) return false;
  // The list grew in place (or was created): l is its head.
  (void)list_.release();
  // Without the release above, reset would free the old head, which after the first append is l
  // itself.
  list_.reset(l);
  return true;
}

curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* addr) {
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

CURLcode UseCloexecSockets(CURL* e) {
  return curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenCloexecSocket);
}

}  // namespace skeldrin::httpclient
