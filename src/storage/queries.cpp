// Reading the queue: fetching pending files, listing and counting.
#include "errors/result.h"
#include "logger/logger.h"
#include "storage/key_value_db.h"
#include "storage/schema.h"

namespace varkoll::storage {
namespace {

// The columns every file query reads, and where each field sits among them.
constexpr std::string_view kFileColumns = "rid, id, f0, f5, f2, f3, f4, f1, f6, f7, f8, f9, f12";
enum Col { kRid, kId, kF0, kF5, kF2, kF3, kF4, kF1, kF6, kF7, kF8, kF9, kF12 };

struct Required {
  Col col;
  Field field;
};
// A record lacking one of these is not seen by a scan; the order is that of the warnings.
constexpr Required kFileFields[] = {
    {kF0, kFieldType},       {kF5, kFieldFileVersion},   {kF2, kFieldFactoryID},
    {kF3, kFieldTerminalID}, {kF4, kFieldAppletVersion}, {kF1, kFieldState},
};

// Warns once for each missing field; true when none is missing.
template <class Req>
bool Complete(const sqlite::Statement& st, const Req& required, FileType table, int idCol) {
  bool complete = true;
  for (const auto& r : required) {
    if (st.IsNull(r.col)) {
      logger::Warnf("no field %v record %v of table %v", r.field, st.Text(idCol), table);
      complete = false;
    }
  }
  return complete;
}

File ReadFile(const sqlite::Statement& st) {
  File f;
  f.RecID = st.Text(kId);
  f.Type = st.Byte(kF0);
  f.Version = st.Byte(kF5);
  f.FactoryID = st.Text(kF2);
  f.TerminalID = st.Text(kF3);
  f.AppletVersion = st.Text(kF4);
  f.ReceiptSeq = st.Text(kF6);
  f.CloseTime = st.Text(kF7);
  f.CreateTime = st.Text(kF8);
  f.UpdateTime = st.Text(kF9);
  f.CryptoParamSet = st.Byte(kF12);
  f.State = FileState(st.Text(kF1));
  return f;
}

errors::Error ReadData(sqlite::Connection& c, int64_t rid, File& f) {
  VK_TRY_ASSIGN(auto st, c.Cached("SELECT f10, f11 FROM rec_data WHERE rid = ?1"));
  st.BindInt(1, rid);
  VK_TRY_ASSIGN(auto row, st.Step());
  if (row) {
    auto h = st.Blob(0), b = st.Blob(1);
    f.Header.assign(h.begin(), h.end());
    f.Body.assign(b.begin(), b.end());
  }
  return nullptr;
}

// Walks the records of a table in key order; visit answers whether to go on.
errors::Error Walk(sqlite::Connection& c, std::string_view sql, FileType table,
                   const std::function<tl::expected<bool, errors::Error>(sqlite::Statement&)>& visit) {
  VK_TRY_ASSIGN(auto st, c.Cached(sql));
  st.BindInt(1, table);
  for (;;) {
    VK_TRY_ASSIGN(auto row, st.Step());
    if (!row) return nullptr;
    VK_TRY_ASSIGN(auto more, visit(st));
    if (!more) return nullptr;
  }
}

}  // namespace

tl::expected<std::vector<File>, errors::Error> KeyValueDB::FetchFiles(FileType fileType, uint32_t limit) {
  // Only the rows of the partial index: pending ones and those missing a required field.
  // Every row left out is complete and not pending, which the walk would pass silently.
  static const std::string sql = fmt::Sprintf(
      "SELECT %s FROM rec WHERE tbl = ?1 AND (%s) ORDER BY id", kFileColumns, schema::kPendingOrIncomplete);
  std::vector<File> files;
  auto err = View([&](sqlite::Connection& c) {
    return Walk(c, sql, fileType, [&](sqlite::Statement& st) -> tl::expected<bool, errors::Error> {
      if (!Complete(st, kFileFields, fileType, kId)) return true;
      File f = ReadFile(st);
      if (!AllowSendFile(f.State)) return true;
      if (auto err = ReadData(c, st.Int(kRid), f)) return tl::unexpected(err);
      files.push_back(std::move(f));
      return files.size() < limit;
    });
  });
  if (err) return tl::unexpected(errors::Wrapf(err, "failed to fetch full receipt files"));
  return files;
}

tl::expected<std::vector<File>, errors::Error> KeyValueDB::ListFiles(const std::vector<FileType>& fileTypes) {
  static const std::string sql = fmt::Sprintf("SELECT %s FROM rec WHERE tbl = ?1 ORDER BY id", kFileColumns);
  std::vector<File> files;
  auto err = View([&](sqlite::Connection& c) -> errors::Error {
    for (FileType t : fileTypes) {
      auto err = Walk(c, sql, t, [&](sqlite::Statement& st) -> tl::expected<bool, errors::Error> {
        if (Complete(st, kFileFields, t, kId)) files.push_back(ReadFile(st));
        return true;
      });
      if (err) return err;
    }
    return nullptr;
  });
  if (err) return tl::unexpected(errors::Wrapf(err, "failed to fetch full receipt files"));
  return files;
}

FilesCount KeyValueDB::GetFilesCountOfState(const StateTest& countIfState, const std::vector<FileType>& fileTypes) {
  enum { kCountId, kCountState, kCountTerminal };
  static constexpr Required kCountFields[] = {
      {Col(kCountState), kFieldState},
      {Col(kCountTerminal), kFieldTerminalID},
  };
  FilesCount out;
  out.Err = View([&](sqlite::Connection& c) -> errors::Error {
    for (FileType t : fileTypes) {
      auto err = Walk(c, "SELECT id, f1, f3 FROM rec WHERE tbl = ?1 ORDER BY id", t,
                      [&](sqlite::Statement& st) -> tl::expected<bool, errors::Error> {
                        if (Complete(st, kCountFields, t, kCountId) &&
                            countIfState(FileState(st.Text(kCountState)))) {
                          ++out.ByTerminalID[st.Text(kCountTerminal)];
                        }
                        return true;
                      });
      if (err) return err;
    }
    return nullptr;
  });
  if (out.Err) out.Err = errors::Wrapf(out.Err, "failed to get ack count");
  return out;
}

}  // namespace varkoll::storage
