#pragma once

// Why a document from the daemon could not be read.

#include <QString>

namespace skeldrin::app {

struct DecodeError {
  enum class Kind { notJSON, notObject, typeMismatch, dataCorrupted };

  Kind kind = Kind::dataCorrupted;
  // Where the failing value sits, keys and list indices joined with ".", for example
  // "slots.[2].runnerId"; empty for the document as a whole.
  QString path;
  // The explanation without the path: "expected an integer but found a string".
  QString message;

  // The message followed by " at " and the path when there is one.
  QString description() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

}  // namespace skeldrin::app
