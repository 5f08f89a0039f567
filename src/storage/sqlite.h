// The SQLite handles of the store: one RAII type for a connection, one for a statement, and
// the one place where an SQLite result code becomes an error.
//
// A connection keeps the statements of its store operations prepared for its whole life
// (`Cached`): parsing and planning cost more CPU than the write of a small record. A
// connection, with its statements, is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>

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

// A statement of its own (finalized when it goes), or one lent by its connection's cache
// (reset and cleared of its values when it goes, on every path, so that the next use starts
// clean and no bound bytes stay behind). Either kind must go before its connection.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(sqlite3* db, sqlite3_stmt* st, bool* lent) : db_(db), st_(st), lent_(lent) {}
  ~Statement() { Release(); }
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
  void Release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  bool* lent_ = nullptr;  // the cache's mark of a lent statement; null for one of its own
  int bindError_ = SQLITE_OK;
};

class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // flags as sqlite3_open_v2 takes them.
  static tl::expected<Connection, errors::Error> Open(const std::string& path, int flags);

  // A statement of its own, for queries run once.
  tl::expected<Statement, errors::Error> Prepare(std::string_view sql);
  // The one statement of this SQL text on this connection, prepared at its first use and
  // kept until the connection closes. While it is lent (a walk that runs the same query
  // again inside itself), a further call gets a statement of its own.
  tl::expected<Statement, errors::Error> Cached(std::string_view sql);
  // Runs one or more statements that give no rows of interest.
  errors::Error Exec(const std::string& sql);
  // Runs one cached statement that gives no rows of interest (BEGIN, COMMIT).
  errors::Error Run(std::string_view sql);
  sqlite3* get() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void Close();

  struct Kept {
    sqlite3_stmt* st = nullptr;
    bool lent = false;
  };
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_ = nullptr;
  // Node-based, so a lent statement's mark stays where it is while others are added.
  std::unordered_map<std::string, Kept, SqlHash, std::equal_to<>> kept_;
};

}  // namespace varkoll::storage::sqlite
