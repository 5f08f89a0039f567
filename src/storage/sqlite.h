// The SQLite handles of the store: one RAII type for a connection, one for a statement, and
// the one place where an SQLite result code becomes an error.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "bytes/bytes.h"
#include "errors/errors.h"

namespace varkoll::storage::sqlite {

// A failed SQLite call: the extended result code and SQLite's text for it.
class SQLiteError final : public errors::Node {
 public:
  SQLiteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override;
  int Code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// The error of result code rc on connection db (which may be null); a duplicate key is
// ErrBucketExists.
errors::Error ResultError(int rc, sqlite3* db);

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1. Every value is a blob: a present value, also when empty.
  Statement& Bind(int i, bytes::View v);
  Statement& Bind(int i, std::string_view s);
  Statement& BindNull(int i);
  Statement& BindInt(int i, int64_t v);

  // One step: true when a row is ready, false when the statement is done.
  tl::expected<bool, errors::Error> Step();
  // Steps to the end, ignoring rows.
  errors::Error Run();
  // Ready to run again with new values.
  Statement& Reset();

  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  // Valid until the next step.
  bytes::View Blob(int col) const;
  std::string Text(int col) const { return std::string(bytes::AsString(Blob(col))); }
  // The first byte; 0 for an absent or empty value.
  uint8_t Byte(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  int bindError_ = SQLITE_OK;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // flags as sqlite3_open_v2 takes them.
  static tl::expected<Connection, errors::Error> Open(const std::string& path, int flags);

  tl::expected<Statement, errors::Error> Prepare(std::string_view sql);
  // Runs one or more statements that give no rows of interest.
  errors::Error Exec(const std::string& sql);
  sqlite3* get() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace varkoll::storage::sqlite
