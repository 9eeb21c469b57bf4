/*
 * Wraps SQLite's C calls so that handles free themselves and failures come back as values. A
 * Database opens the connection and prepares Statements, which are bound, stepped and read, then
 * reset before they are used again. Binds can be chained because a failure is kept in the
 * statement and returned by step(). A Transaction runs its BEGIN, COMMIT and ROLLBACK through the
 * same connection.
 */
#include "SkeldrinCore/history/sqlite.h"

#include <sqlite3.h>

namespace skeldrin::app::sqlite {

namespace {

// With a connection, code is ignored and SQLite's record of the latest failure is read, so this
// must run before another call on that connection replaces it. Without one, only the code's
// general text is available.
Error errorOf(sqlite3* db, int code) {
  if (db == nullptr) return Error{code, QString::fromUtf8(sqlite3_errstr(code))};
  return Error{sqlite3_extended_errcode(db), QString::fromUtf8(sqlite3_errmsg(db))};
}

// An empty view may have no data pointer, and SQLite binds a null pointer as NULL.
const void* textPointer(QStringView text) {
  static constexpr char16_t empty[] = u"";
  return text.isEmpty() ? static_cast<const void*>(empty) : static_cast<const void*>(text.utf16());
}

struct Fold {
  Database::FoldFunction fold;
  std::string out;  // reused: a search calls fold() on every row
};

// The body of fold() in SQL. NULL stays NULL, so a missing value does not turn into empty text.
void callFold(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // Asked for after sqlite3_value_text, which may convert the value to UTF-8 and so change its
  // byte count.
  const auto size = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  auto* fn = static_cast<Fold*>(sqlite3_user_data(ctx));
  fn->out.clear();
  fn->fold(std::string_view(data, size), fn->out);
  // SQLITE_TRANSIENT makes SQLite copy the result; the next row overwrites out.
  sqlite3_result_text(ctx, fn->out.data(), static_cast<int>(fn->out.size()), SQLITE_TRANSIENT);
}

void deleteFold(void* p) {
  delete static_cast<Fold*>(p);
}

}  // namespace

void Statement::Finalize::operator()(sqlite3_stmt* s) const {
  sqlite3_finalize(s);
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  // Only the first failure is kept, since later ones may merely follow from it.
  if (rc != SQLITE_OK && !bindError_) bindError_ = errorOf(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, QStringView text) {
  // The length is in bytes, two for each UTF-16 unit. SQLite copies the text, so the view need not
  // outlive this call.
  const int rc = sqlite3_bind_text16(stmt_.get(), index, textPointer(text),
                                     static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bindError_) bindError_ = errorOf(db_, rc);
  return *this;
}

Statement& Statement::bindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK && !bindError_) bindError_ = errorOf(db_, rc);
  return *this;
}

Result<bool> Statement::step() {
  // After a failed bind the statement is not run at all, and each step gives the same error until
  // reset().
  if (bindError_) return std::unexpected(*bindError_);
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(errorOf(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  // sqlite3_reset keeps the old bindings; without this, a parameter not bound again would reuse
  // its last value.
  sqlite3_clear_bindings(stmt_.get());
  bindError_.reset();
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

QString Statement::text(int column) const {
  const auto* data = static_cast<const char16_t*>(sqlite3_column_text16(stmt_.get(), column));
  // A NULL column reads as a null QString; isNull() tells it from empty text.
  if (data == nullptr) return QString();
  return QString(reinterpret_cast<const QChar*>(data),
                 static_cast<qsizetype>(sqlite3_column_bytes16(stmt_.get(), column)) / 2);
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

void Database::Close::operator()(sqlite3* db) const {
  // The v2 form lets statements outlive the Database: SQLite defers the close until the last is
  // finalized.
  sqlite3_close_v2(db);
}

Result<Database> Database::open(const std::optional<QString>& path) {
  const QByteArray name = path ? path->toUtf8() : QByteArrayLiteral(":memory:");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      name.constData(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  // Takes ownership before rc is checked, because SQLite usually hands out a handle even when
  // opening fails, and that too must be closed.
  Database db(raw);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(raw, rc));
  return db;
}

Result<Statement> Database::prepare(QStringView sql) const {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare16_v3(db_.get(), sql.utf16(), static_cast<int>(sql.size() * 2), 0,
                                      &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(errorOf(db_.get(), rc));
  }
  return Statement(db_.get(), stmt);
}

Result<void> Database::execute(const char* sql) const {
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(db_.get(), rc));
  return {};
}

Result<void> Database::defineFold(FoldFunction f) {
  // SQLite owns fn from the call below on and frees it through deleteFold.
  auto* fn = new Fold{f, {}};
  // SQLite calls deleteFold on failure as well.
  const int rc = sqlite3_create_function_v2(db_.get(), "fold", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                            fn, callFold, nullptr, nullptr, deleteFold);
  if (rc != SQLITE_OK) return std::unexpected(errorOf(db_.get(), rc));
  return {};
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_.get());
}

bool Database::inTransaction() const {
  return sqlite3_get_autocommit(db_.get()) == 0;
}

// IMMEDIATE takes the write lock here, so a competing writer shows up now and not at a later
// statement. The result keeps db's address: db must stay in place until the transaction ends.
Result<Transaction> Transaction::begin(const Database& db) {
  if (auto began = db.execute("BEGIN IMMEDIATE"); !began) return std::unexpected(began.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  rollback();
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return {};
  auto committed = db_->execute("COMMIT");
  if (!committed) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open.
    rollback();
    return committed;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (db_ == nullptr) return;
  // After some errors SQLite has already rolled back, and a second ROLLBACK would itself fail.
  if (db_->inTransaction()) (void)db_->execute("ROLLBACK");
  db_ = nullptr;
}

}  // namespace skeldrin::app::sqlite
