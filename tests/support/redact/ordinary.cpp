#include "tests/support/redact/ordinary.h"

namespace skeldrin::redact::testing {

std::vector<Row> ordinaryRows() {
  return {
      {"name-value", "an empty assignment takes nothing of the next line",
       "GH_TOKEN=\nHOME=/home/u", "GH_TOKEN=\nHOME=/home/u"},
      {"name-value", "an example environment file keeps its lines",
       "GH_TOKEN=\nGITHUB_TOKEN=\nDB_PASSWORD=\nPORT=8825\n",
       "GH_TOKEN=\nGITHUB_TOKEN=\nDB_PASSWORD=\nPORT=8825\n"},
      {"name-value", "an empty value in quotes", "GH_TOKEN=\"\"\nPORT=8825",
       "GH_TOKEN=\"\"\nPORT=8825"},
      {"name-value", "a literal default inside a reference is a value",
       "GH_TOKEN=${X:-hunter2hunter2}", "GH_TOKEN=[REDACTED]}"},
      {"name-value", "after another name too", "DB_PASSWORD=${X:-hunter2hunter2} next",
       "DB_PASSWORD=[REDACTED]} next"},
      {"name-value", "a reference alone names a secret", "DB_PASSWORD=${DB_PASSWORD} next",
       "DB_PASSWORD=${DB_PASSWORD} next"},
      {"name-value", "a command's output loses its first word", "GH_TOKEN=$(gh auth token)",
       "GH_TOKEN=[REDACTED] auth token)"},
      {"name-value", "a package named for tokens keeps its version in a manifest",
       "[dependencies]\njsonwebtoken = \"9.2.0\"\nserde = \"1\"",
       "[dependencies]\njsonwebtoken = \"9.2.0\"\nserde = \"1\""},
      {"name-value", "and in a package list", R"({"dependencies": {"jsonwebtoken": "^9.0.2"}})",
       R"({"dependencies": {"jsonwebtoken": "^9.0.2"}})"},
      {"name-value", "a window title's close stays after a value", "\x1b]0;GH_TOKEN=abc123\x07$ ls",
       "\x1b]0;GH_TOKEN=[REDACTED]\x07$ ls"},
      {"name-value", "and after a password's", "\x1b]2;password=hunter2\x07done",
       "\x1b]2;password=[REDACTED]\x07done"},
      {"none", "a commit id", "commit 3f2a9c0d1e4b5a6978877665544332211aabbccd",
       "commit 3f2a9c0d1e4b5a6978877665544332211aabbccd"},
      {"none", "a job's stamped line",
       "2024-05-01T10:00:00.1234567Z ##[group]Run actions/checkout@v4",
       "2024-05-01T10:00:00.1234567Z ##[group]Run actions/checkout@v4"},
      {"none", "the daemon's record",
       R"({"time":"2024-05-01T10:00:00Z","level":"INFO","msg":"http request","status":200})",
       R"({"time":"2024-05-01T10:00:00Z","level":"INFO","msg":"http request","status":200})"},
      {"name-value", "a status after a secret's name", "password: not set", "password: not set"},
  };
}

}  // namespace skeldrin::redact::testing
