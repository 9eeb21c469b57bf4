#pragma once

// The HTTP server's limits and timings: what a connection, a request and the worker threads may
// take.

#include <chrono>
#include <cstddef>

#include "internal/base/time.h"

namespace skeldrin::server {

// The most requests handled at once (threads that serve); further whole requests wait.
inline constexpr size_t maxWorkers = 128;
// How long a worker waits for another request before it ends: an idle daemon keeps none.
inline constexpr std::chrono::seconds workerIdle{10};
// Requests one kept-alive connection may carry before the server closes it.
inline constexpr size_t keepAliveRequests = 1000;
// A request's header block, from the request line to the blank line, is refused beyond these.
inline constexpr size_t maxHeaderFields = 100;
inline constexpr size_t maxHeaderBytes = 64 * 1024;
// The longest request line or header line, its line feed included, that the library reads.
inline constexpr size_t maxLineBytes = 8192;
// The API reads no request body; one up to this size is read whole before a worker takes the
// request, so that no worker waits on a client that sends its body slowly. A larger one is
// refused.
inline constexpr size_t maxBodyBytes = 128 * 1024;
// How long one write of a response may wait for the client to take more.
inline constexpr base::Duration writeTimeout = std::chrono::seconds(5);
// How long every thread that serves requests may be busy before another one starts: the ones
// there may all wait in slow handlers.
inline constexpr base::Duration stallAfter = std::chrono::milliseconds(10);
// How long a refused request's remaining bytes are read and dropped after the refusal was
// sent, so that closing does not reset the connection before the client has read it.
inline constexpr base::Duration drainFor = std::chrono::milliseconds(500);
// How often the accepting thread looks for connections past their time.
inline constexpr base::Duration sweepEvery = std::chrono::milliseconds(100);
inline constexpr size_t readChunk = 16 * 1024;

}  // namespace skeldrin::server
