#pragma once

// How much of a request has arrived, and whether the library can read it, judged from its bytes
// before the library parses it.

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/server/http.h"

namespace skeldrin::server {

enum class headerState {
  Incomplete,
  Complete,
  TooLarge,       // the header block
  BodyTooLarge,   // the body it announces
  TargetTooLong,  // the request line
  Bad,            // a line that cannot be read, or a length that cannot be
};

// Judges a whole header block and reads its fields and the body length it announces.
//
// The library answers a request line or header line it cannot read and then takes the rest of
// the block for further requests, and skips a line that ends in a bare line feed, so such a
// block is Bad here: a line that does not end in CR LF, a request line other than
// "METHOD target HTTP/1.x" with one of the library's methods and a target of visible characters
// (with a query it would split), a field line whose name is not a token directly followed by a
// colon (a folded line, a blank before the colon), a value holding a NUL or a carriage return, a
// line longer than the library reads. The library drops a field whose value is empty and decodes
// percent escapes in values; fields gets every field line as it was sent.
//
// The body length is read as the library reads it, from the Content-Length fields; 0 when there
// is none or the body is chunked (chunked then tells so: the library leaves it unread, and its end
// is found by reading it, see chunkScan). Bad for a length that is not a plain number, or several
// that differ, a Transfer-Encoding other than one "chunked", and both a length and chunked: some
// reader would find another end of the body.
headerState CheckBlock(std::string_view block, size_t& length, Headers& fields, bool& chunked);

// Finds the end of a chunked body as its bytes come in, bounded as a body with a length is: the
// body as sent (its size lines, extensions, data and trailers) is BodyTooLarge past maxBodyBytes,
// and so is a chunk that announces more, or a size line or trailer line past maxLineBytes, as
// soon as it shows. A size line that is not hex digits with an optional extension after ";", data
// not followed by CR LF, a trailer line that is not a field, and a line that does not end in CR LF
// are Bad.
struct chunkScan {
  enum class part { Size, Data, DataEnd, Trailer };
  part at = part::Size;
  size_t pos = 0;        // bytes of the body examined
  size_t lineStart = 0;  // where the line being read begins
  size_t left = 0;       // data bytes of the chunk still to come

  // body holds the body's bytes from its start, the ones seen before among them. Complete once
  // the blank line after the trailers has come; end is then the body's length.
  headerState Feed(std::string_view body, size_t& end);
};

// Finds the end of a request's header block as its bytes come in: the first line is the request
// line, and the block ends at the first later line that is only CR LF (as the library reads it);
// a line feed without a carriage return before it makes the block Bad at once. The request is
// whole once the body the block announces has arrived too.
struct headerScan {
  size_t pos = 0;  // bytes examined
  size_t lineStart = 0;
  size_t lines = 0;                 // whole lines, the request line among them
  size_t whole = 0;                 // once the request is known whole: its length with its body
  Headers fields;                   // once the header block is known: its fields
  size_t head = 0;                  // once the header block is known: its length
  std::optional<chunkScan> chunks;  // once the header block is known, when the body is chunked

  // data holds the request's bytes from its start, the ones seen before among them.
  headerState Feed(std::string_view data);
};

}  // namespace skeldrin::server
