#pragma once

// Close-on-exec sockets for libcurl, which opens its own without the flag. Header-only, so that
// base itself needs no libcurl; only packages that link it include this.

#include <curl/curl.h>
#include <sys/socket.h>

namespace skeldrin::base {

// A CURLOPT_OPENSOCKETFUNCTION.
inline curl_socket_t OpenCloexecSocket(void*, curlsocktype, curl_sockaddr* addr) {
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Every connection of the transfer is opened close-on-exec.
inline CURLcode UseCloexecSockets(CURL* c) {
  return curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenCloexecSocket);
}

}  // namespace skeldrin::base
