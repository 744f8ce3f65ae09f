#pragma once
// One prepared SQLite statement, finalised with its owner, and the few calls the
// history makes on it. A failure throws std::runtime_error with SQLite's message.
//
// Threads: none of its own; a statement is used by the thread that owns its
// connection (or under the lock that guards that connection).

#include <cstddef>
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace domain {

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters count from 1, as in SQLite. The blob is copied.
  SqliteStatement& Bind(int index, int64_t value);
  SqliteStatement& Bind(int index, const void* data, std::size_t size);
  // true while a row is there; false once done. Reset rewinds for the next bindings.
  bool Step();
  void Reset();
  // Columns count from 0.
  int64_t Int(int column) const;
  bool IsNull(int column) const;
  const uint8_t* Blob(int column, std::size_t& size) const;

  // Runs sql (several statements) on db; throws on failure.
  static void Execute(sqlite3* db, const char* sql);

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace domain
