#pragma once

// How much of a request has arrived, read from its bytes before the library parses it.

#include <cstddef>
#include <string_view>

namespace skeldrin::server {

enum class headerState {
  Incomplete,
  Complete,
  TooLarge,      // the header block
  BodyTooLarge,  // the body it announces
  Bad,           // a length that cannot be read
};

// The body length a whole header block announces, read as the library reads it: from the
// Content-Length fields of the lines that end in CR LF; 0 when there is none or the body is
// chunked (the library then leaves it unread). Bad for a length that is not a plain number, or
// several that differ: the library would read some other length.
headerState AnnouncedBody(std::string_view block, size_t& length);

// Finds the end of a request's header block as its bytes come in: the first line is the request
// line, and the block ends at the first later line that is only CR LF (as the library reads it).
// The request is whole once the body the block announces has arrived too.
struct headerScan {
  size_t pos = 0;  // bytes examined
  size_t lineStart = 0;
  size_t lines = 0;  // whole lines, the request line among them
  size_t whole = 0;  // once the header block is known: the length of the request with its body

  // data holds the request's bytes from its start, the ones seen before among them.
  headerState Feed(std::string_view data);
};

}  // namespace skeldrin::server
