/*
 * Wraps SQLite prepared statements. The constructor prepares and binds, recording the first
 * failure in status_ instead of throwing, and Step returns that failure on its first call. Exec
 * and QueryInt build a Statement, step it once and let the destructor finalize it.
 */
#include "store/sql.h"

namespace korvel::store {

Error DbError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

Statement::Statement(sqlite3* db, const char* sql, const std::vector<SqlValue>& params) : db_(db) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    status_ = DbError(db);
    return;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int rc;
    // SQLite parameter indexes start at 1, so params[0] binds to index 1.
    int index = static_cast<int>(i) + 1;
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else {
      const auto& s = std::get<std::string>(params[i]);
      // SQLITE_TRANSIENT has SQLite keep its own copy of the text, so the binding does not depend
      // on params staying alive. The explicit size keeps embedded zero bytes.
      rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      status_ = DbError(db);
      return;
    }
  }
}

// sqlite3_finalize accepts a null handle, so a statement whose prepare failed needs no special
// case here.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<bool> Statement::Step() {
  if (!status_.ok()) return status_.error();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return DbError(db_);
}

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // A NULL column gives an empty string. The length comes from sqlite3_column_bytes, so zero bytes
  // inside the text are kept.
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

Status Exec(sqlite3* db, const char* sql, const std::vector<SqlValue>& params) {
  Statement st(db, sql, params);
  // Only one step runs: for a statement that yields rows, the rows after the first are never read.
  auto r = st.Step();
  if (!r.ok()) return r.take_error();
  return Ok();
}

Result<int64_t> QueryInt(sqlite3* db, const char* sql, const std::vector<SqlValue>& params) {
  Statement st(db, sql, params);
  auto r = st.Step();
  if (!r.ok()) return r.take_error();
  if (!*r) return Error("sql: no rows in result set", ErrorKind::NotFound);
  return st.Int(0);
}

}  // namespace korvel::store
