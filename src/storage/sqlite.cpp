#include "storage/sqlite.h"

#include <utility>

#include "errors/result.h"
#include "fmt/fmt.h"
#include "storage/storage.h"

namespace varkoll::storage::sqlite {

std::string SQLiteError::Text() const { return fmt::Sprintf("%s (sqlite %d)", message_, code_); }

errors::Error ResultError(int rc, sqlite3* db) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return nullptr;
  // The one unique key that a write can hit is a record id within its table.
  if (rc == SQLITE_CONSTRAINT_UNIQUE) return ErrBucketExists;
  // The connection's message belongs to its latest call; without a connection, or when that
  // message is about another code, the generic text of the code is the honest one.
  std::string message = sqlite3_errstr(rc);
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) message = sqlite3_errmsg(db);
  return errors::Error(std::make_shared<SQLiteError>(rc, std::move(message)));
}

void Statement::Release() {
  if (st_ == nullptr) return;
  if (lent_ != nullptr) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    *lent_ = false;
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  lent_ = nullptr;
}

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_),
      st_(std::exchange(o.st_, nullptr)),
      lent_(std::exchange(o.lent_, nullptr)),
      bindError_(o.bindError_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
    lent_ = std::exchange(o.lent_, nullptr);
    bindError_ = o.bindError_;
  }
  return *this;
}

namespace {
// A bind failure shows at the next step, so that binding reads as one block.
void Keep(int& first, int rc) {
  if (first == SQLITE_OK && rc != SQLITE_OK) first = rc;
}
}  // namespace

Statement& Statement::Bind(int i, bytes::View v) {
  // A null pointer would bind NULL, which is an absent field; an empty value is present.
  if (v.empty()) {
    Keep(bindError_, sqlite3_bind_zeroblob(st_, i, 0));
  } else {
    Keep(bindError_, sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Statement& Statement::Bind(int i, std::string_view s) {
  return Bind(i, bytes::View(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Statement& Statement::BindNull(int i) {
  Keep(bindError_, sqlite3_bind_null(st_, i));
  return *this;
}

Statement& Statement::BindInt(int i, int64_t v) {
  Keep(bindError_, sqlite3_bind_int64(st_, i, v));
  return *this;
}

tl::expected<bool, errors::Error> Statement::Step() {
  if (bindError_ != SQLITE_OK) return tl::unexpected(ResultError(bindError_, nullptr));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Connections give extended codes, so rc already tells a duplicate key from other
  // constraints.
  auto err = ResultError(rc, db_);
  sqlite3_reset(st_);
  return tl::unexpected(err);
}

errors::Error Statement::Run() {
  for (;;) {
    VK_TRY_ASSIGN(auto row, Step());
    if (!row) return nullptr;
  }
}

Statement& Statement::Reset() {
  sqlite3_reset(st_);
  bindError_ = SQLITE_OK;
  return *this;
}

bytes::View Statement::Blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr || n <= 0) return {};
  return bytes::View(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
}

uint8_t Statement::Byte(int col) const {
  auto b = Blob(col);
  return b.empty() ? 0 : b[0];
}

void Connection::Close() {
  for (auto& [sql, k] : kept_) sqlite3_finalize(k.st);
  kept_.clear();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), kept_(std::exchange(o.kept_, {})) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = std::exchange(o.db_, nullptr);
    kept_ = std::exchange(o.kept_, {});
  }
  return *this;
}

tl::expected<Connection, errors::Error> Connection::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  Connection c(db);  // closes db on every path, also a failed open
  if (rc != SQLITE_OK) return tl::unexpected(ResultError(rc, db));
  return c;
}

namespace {
tl::expected<sqlite3_stmt*, errors::Error> PrepareStatement(sqlite3* db, std::string_view sql,
                                                            unsigned flags) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return tl::unexpected(ResultError(rc, db));
  }
  return st;
}
}  // namespace

tl::expected<Statement, errors::Error> Connection::Prepare(std::string_view sql) {
  VK_TRY_ASSIGN(auto st, PrepareStatement(db_, sql, 0));
  return Statement(db_, st);
}

tl::expected<Statement, errors::Error> Connection::Cached(std::string_view sql) {
  auto it = kept_.find(sql);
  if (it == kept_.end()) {
    // Persistent: SQLite keeps such statements out of its short-lived lookaside memory.
    VK_TRY_ASSIGN(auto st, PrepareStatement(db_, sql, SQLITE_PREPARE_PERSISTENT));
    it = kept_.emplace(std::string(sql), Kept{st, false}).first;
  } else if (it->second.lent) {
    return Prepare(sql);
  }
  it->second.lent = true;
  return Statement(db_, it->second.st, &it->second.lent);
}

errors::Error Connection::Exec(const std::string& sql) {
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  return ResultError(rc, db_);
}

errors::Error Connection::Run(std::string_view sql) {
  VK_TRY_ASSIGN(auto st, Cached(sql));
  return st.Run();
}

}  // namespace varkoll::storage::sqlite
