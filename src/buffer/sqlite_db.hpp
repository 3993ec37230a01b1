// A small owner of one SQLite connection and its prepared statements. Values
// only ever enter SQL through bound parameters: the statement texts are
// constants of the callers, never built from input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora/error.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace pellmora_agent::buffer::sqlite {

// An SQLite failure: "<what>: sqlite code <primary result code> (<sqlite
// message>)"; a damaged file (SQLITE_NOTADB, SQLITE_CORRUPT) has the code
// Damaged.
pellmora::Error db_error(sqlite3* db, int rc, std::string_view what);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);

  // One step: true while a row is ready, false when done.
  pellmora::Result<bool> step();
  // Steps to the end, for statements that return no rows.
  pellmora::Status run();
  // Ready to run again with new parameters.
  Statement& reset();

  std::int64_t column_int(int index) const;
  // None for NULL.
  std::optional<std::string> column_text(int index) const;
  bool column_is_text_or_null(int index) const;
  bool column_is_integer(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = 0;  // the first failed bind, reported by step
};

class Database {
 public:
  // Opens (creating) a database file read-write. The path is a plain file
  // name, never read as a URI; the caller serialises all use of the connection.
  static pellmora::Result<Database> open_file(const std::filesystem::path& path);
  static pellmora::Result<Database> open_memory();

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  ~Database();

  pellmora::Result<Statement> prepare(std::string_view sql);
  // Runs constant SQL text (one or more statements) without parameters.
  pellmora::Status exec(const char* sql);
  // Rows changed by the last statement.
  std::int64_t changes() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  static pellmora::Result<Transaction> begin(Database& db, const char* begin_sql = "BEGIN IMMEDIATE");
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  pellmora::Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace pellmora_agent::buffer::sqlite
