#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "core/error.h"

namespace korvel::store {

// A bound statement parameter: every value reaches SQL this way, never as text.
using SqlValue = std::variant<int64_t, std::string>;

// Thin RAII wrapper over a prepared statement.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, const std::vector<SqlValue>& params);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Steps once: true with a row, false at the end; errors come back as Error.
  Result<bool> Step();
  int64_t Int(int col) const;
  std::string Text(int col) const;
  Status status() const { return status_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Status status_;
};

Error DbError(sqlite3* db);
// Runs a statement that returns no rows.
Status Exec(sqlite3* db, const char* sql, const std::vector<SqlValue>& params = {});
// Runs a query for a single integer (e.g. COUNT(*)).
Result<int64_t> QueryInt(sqlite3* db, const char* sql, const std::vector<SqlValue>& params = {});

}  // namespace korvel::store
