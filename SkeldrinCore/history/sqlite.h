#pragma once

// A small owner of SQLite connections and prepared statements. Every value reaches SQL through a
// bound parameter; statement texts are the program's own.

#include <QString>
#include <QStringView>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace skeldrin::app::sqlite {

// What SQLite said when a call failed.
struct Error {
  int code = 0;
  QString message;
};

template <typename T>
using Result = std::expected<T, Error>;

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Parameters are numbered from 1.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, QStringView text);
  Statement& bindNull(int index);

  // One step: true with a row to read, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  std::int64_t integer(int column) const;
  QString text(int column) const;
  bool isNull(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  // The first failed bind, reported by the next step.
  std::optional<Error> bindError_;
};

class Database {
 public:
  // A file (made when missing) or, for nullopt, a private database in memory.
  static Result<Database> open(const std::optional<QString>& path);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  Result<Statement> prepare(QStringView sql) const;
  // Runs statements that take no parameters.
  Result<void> execute(const char* sql) const;

  // fold(text) in SQL: f writes the folded form of UTF-8 text to out. f must give the same answer
  // for the same text.
  using FoldFunction = void (*)(std::string_view text, std::string& out);
  Result<void> defineFold(FoldFunction f);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Whether a transaction is open (SQLite may have ended one that failed).
  bool inTransaction() const;

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Close> db_;
};

// Begins a write transaction; rolls it back unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(const Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(const Database* db) : db_(db) {}
  const Database* db_;
};

}  // namespace skeldrin::app::sqlite
