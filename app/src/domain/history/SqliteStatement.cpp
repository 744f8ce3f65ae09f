/*
 * Wraps the life of one prepared SQLite statement: the constructor compiles the SQL, Bind fills
 * its parameters, Step runs it row by row, the column getters read the current row, and Reset
 * readies it for another round. The connection is kept beside the statement to fetch the error
 * text when a call fails. A statement has to be gone before its connection is closed, since
 * sqlite3_close refuses while one is open.
 */
#include "domain/history/SqliteStatement.h"

#include <sqlite3.h>

#include <stdexcept>
#include <utility>

namespace domain {

namespace {

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no database"));
}

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) != SQLITE_OK) {
    Fail(db, std::string("prepare '") + sql + "'");
  }
}

// Finalising a null statement does nothing, so default-built and moved-from objects need no check.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
    Fail(db_, "bind");
  }
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, const void* data, std::size_t size) {
  if (sqlite3_bind_blob64(statement_, index, data, size, SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail(db_, "bind");
  }
  return *this;
}

bool SqliteStatement::Step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) {
    return true;
  }
  if (result == SQLITE_DONE) {
    return false;
  }
  Fail(db_, "step");
}

void SqliteStatement::Reset() {
  // The result is ignored: it repeats the error of the last step, which Step has already thrown.
  // Clearing the bindings leaves NULL in a parameter the next round forgets, not the old value.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

int64_t SqliteStatement::Int(int column) const { return sqlite3_column_int64(statement_, column); }

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

const uint8_t* SqliteStatement::Blob(int column, std::size_t& size) const {
  const void* data = sqlite3_column_blob(statement_, column);
  // The size is asked for after the blob, the order SQLite advises. The pointer is null for an
  // empty blob and holds until the next Step or Reset.
  size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
  return static_cast<const uint8_t*>(data);
}

void SqliteStatement::Execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw std::runtime_error(std::string("'") + sql + "': " + text);
  }
}

}  // namespace domain
