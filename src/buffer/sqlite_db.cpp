#include "sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace pellmora_agent::buffer::sqlite {
pellmora::Error db_error(sqlite3* db, int rc, std::string_view what) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xFF;
  pellmora::Error e("sqlite code " + std::to_string(primary) + " (" + message + ")");
  // A file SQLite cannot read as a database, as opposed to one it cannot reach.
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) e.with_code(pellmora::Error::Code::Damaged);
  e.context(std::string(what));
  return e;
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)), bind_rc_(other.bind_rc_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

pellmora::Result<bool> Statement::step() {
  if (bind_rc_ != 0) return std::unexpected(db_error(db_, bind_rc_, "binding a parameter"));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(db_, rc, "running a statement"));
}

pellmora::Status Statement::run() {
  for (;;) {
    PELLMORA_TRY(row, step());
    if (!row) return {};
  }
}

Statement& Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = 0;
  return *this;
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::optional<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

bool Statement::column_is_text_or_null(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  return type == SQLITE_TEXT || type == SQLITE_NULL;
}

bool Statement::column_is_integer(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_INTEGER; }

namespace {

pellmora::Result<sqlite3*> open_with(const char* name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto error = db_error(db, rc, "opening the database");
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 0);
  // Another process holding a write lock briefly (a copy being taken) is
  // waited for rather than failing the call at once.
  sqlite3_busy_timeout(db, 2000);
  return db;
}

// No SQLITE_OPEN_URI: a path that looks like "file:...?..." stays a file name.
// NOMUTEX: the owner serialises every use of the connection with its own lock.
constexpr int FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
// A database file that is a symbolic link is refused, not followed: a link put
// in the data folder would have the agent write wherever it points.
constexpr int FILE_FLAGS = FLAGS | SQLITE_OPEN_NOFOLLOW;

}  // namespace

pellmora::Result<Database> Database::open_file(const std::filesystem::path& path) {
  PELLMORA_TRY(db, open_with(path.c_str(), FILE_FLAGS));
  return Database(db);
}

pellmora::Result<Database> Database::open_memory() {
  PELLMORA_TRY(db, open_with(":memory:", FLAGS));
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

pellmora::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc, "preparing a statement"));
  return Statement(db_, stmt);
}

pellmora::Status Database::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc, "running SQL"));
  return {};
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

pellmora::Result<Transaction> Transaction::begin(Database& db, const char* begin_sql) {
  PELLMORA_CHECK(db.exec(begin_sql));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A failed rollback leaves nothing to do: SQLite rolls back on close too.
  if (db_) (void)db_->exec("ROLLBACK");
}

pellmora::Status Transaction::commit() {
  auto done = db_->exec("COMMIT");
  if (done) db_ = nullptr;
  return done;
}

}  // namespace pellmora_agent::buffer::sqlite
