// The schema of the store file, fixed so that an operator's sqlite3 can read it.
#pragma once

#include <string_view>

namespace varkoll::storage::schema {

// The states that are fetched, as blobs ("new", "postponed", "postponed-1" .. "postponed-9").
// The fetch query repeats the index's condition word for word, or SQLite will not use it.
#define VARKOLL_STORE_PENDING                                                                    \
  "f1 IN (x'6e6577', x'706f7374706f6e6564', x'706f7374706f6e65642d31', x'706f7374706f6e65642d32', " \
  "x'706f7374706f6e65642d33', x'706f7374706f6e65642d34', x'706f7374706f6e65642d35', "             \
  "x'706f7374706f6e65642d36', x'706f7374706f6e65642d37', x'706f7374706f6e65642d38', "             \
  "x'706f7374706f6e65642d39') OR f0 IS NULL OR f5 IS NULL OR f2 IS NULL OR f3 IS NULL OR "        \
  "f4 IS NULL OR f1 IS NULL"

inline constexpr std::string_view kPendingOrIncomplete = VARKOLL_STORE_PENDING;

inline constexpr std::string_view kCreate =
    "CREATE TABLE bucket(tbl INTEGER PRIMARY KEY, seq INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE rec(rid INTEGER PRIMARY KEY, tbl INTEGER NOT NULL, id BLOB NOT NULL,"
    " f0 BLOB, f1 BLOB, f2 BLOB, f3 BLOB, f4 BLOB, f5 BLOB, f6 BLOB, f7 BLOB,"
    " f8 BLOB, f9 BLOB, f12 BLOB, f13 BLOB, UNIQUE(tbl, id));"
    "CREATE TABLE rec_data(rid INTEGER PRIMARY KEY REFERENCES rec(rid) ON DELETE CASCADE,"
    " f10 BLOB, f11 BLOB);"
    "CREATE TABLE arch(month BLOB NOT NULL, name BLOB NOT NULL, f129 BLOB, f10 BLOB, f11 BLOB,"
    " UNIQUE(month, name));"
    "CREATE INDEX rec_fetch ON rec(tbl, id) WHERE " VARKOLL_STORE_PENDING ";";

#undef VARKOLL_STORE_PENDING

}  // namespace varkoll::storage::schema
