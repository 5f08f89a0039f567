// The archive of full receipts by month, and the cleaning of finished work.
#include "errors/result.h"
#include "logger/logger.h"
#include "storage/key_value_db.h"

namespace varkoll::storage {
namespace {

// Every file table and every acknowledgement table, in the order the cleaning visits them.
constexpr FileType kCleanTables[] = {
    kFullReceipt,    kZReport,    kReceipt,    kAdvanceReceipt,    kCreditReceipt,    kEncodedFullReceiptBody,
    kFullReceiptAck, kZReportAck, kReceiptAck, kAdvanceReceiptAck, kCreditReceiptAck, kEncodedFullReceiptBodyAck,
};

// The archive keeps the newest months that hold anything.
constexpr size_t kKeptMonths = 2;

struct Seen {
  int64_t rid;
  std::string id;
  bool hasState;
  std::string state;
};

}  // namespace

void KeyValueDB::ArchiveFile(std::string_view archFileName, bytes::View header, bytes::View body) {
  const FileType table = kFullReceiptArchive;
  const std::string month = MonthText(Now());
  auto err = Update([&](sqlite::Connection& c) -> errors::Error {
    auto create = c.Cached("INSERT INTO bucket(tbl) VALUES(?1) ON CONFLICT(tbl) DO NOTHING");
    errors::Error err = create ? create->BindInt(1, table).Run() : create.error();
    if (err) {
      // Logged here with its step, and once more below around the bare error.
      logger::Errorf("%+v", errors::Wrapf(err, "failed to create table %v", table));
      return err;
    }
    // Month and record exist together with the record's row: a later write of the same name
    // in the same month replaces the earlier one.
    auto put = c.Cached(
        "INSERT INTO arch(month, name, f129, f10, f11) VALUES(?1, ?2, ?2, ?3, ?4)"
        " ON CONFLICT(month, name) DO UPDATE SET f129 = excluded.f129, f10 = excluded.f10, f11 = excluded.f11");
    if (!put) return PutError(put.error(), kFieldArchiveFileName, archFileName, table);
    if (auto err = put->Bind(1, month).Bind(2, archFileName).Bind(3, header).Bind(4, body).Run()) {
      return PutError(err, kFieldArchiveFileName, archFileName, table);
    }
    return nullptr;
  });
  if (err) logger::Errorf("%+v", errors::Wrapf(err, "failed to save archive file"));
}

ArchivedCount KeyValueDB::GetArchivedFilesCount() {
  ArchivedCount counts;
  auto err = View([&](sqlite::Connection& c) -> errors::Error {
    VK_TRY_ASSIGN(auto exists, TableExists(c, kFullReceiptArchive));
    if (!exists) return nullptr;
    auto st = c.Cached("SELECT month, count(*) FROM arch GROUP BY month ORDER BY month");
    auto walk = [&]() -> errors::Error {
      VK_TRY(st);
      for (;;) {
        VK_TRY_ASSIGN(auto row, st->Step());
        if (!row) return nullptr;
        counts[st->Text(0)] = static_cast<uint32_t>(st->Int(1));
      }
    };
    if (auto err = walk()) logger::Errorf("failed to list table %v: %v", kFullReceiptArchive, err);
    return nullptr;
  });
  if (err) logger::Errorf("failed to get archived files count: %v", err);
  return counts;
}

errors::Error KeyValueDB::Clean() {
  return Update([&](sqlite::Connection& c) -> errors::Error {
    for (FileType table : kCleanTables) {
      // Read the table first, then delete: the walk neither skips nor repeats a record.
      std::vector<Seen> seen;
      {
        VK_TRY_ASSIGN(auto st, c.Cached("SELECT rid, id, f1 FROM rec WHERE tbl = ?1 ORDER BY id"));
        st.BindInt(1, table);
        for (;;) {
          VK_TRY_ASSIGN(auto row, st.Step());
          if (!row) break;
          seen.push_back({st.Int(0), st.Text(1), !st.IsNull(2), st.Text(2)});
        }
      }
      VK_TRY_ASSIGN(auto del, c.Cached("DELETE FROM rec WHERE rid = ?1"));
      for (const auto& r : seen) {
        if (!r.hasState) {
          logger::Warnf("no field %v of record %v of table %v", kFieldState, r.id, table);
          continue;
        }
        if (FileState(r.state) != kStateAck) continue;
        if (auto err = del.Reset().BindInt(1, r.rid).Run()) {
          logger::Errorf("failed to delete record %v of table %v: %v", r.id, table, err);
        }
      }
    }

    VK_TRY_ASSIGN(auto exists, TableExists(c, kFullReceiptArchive));
    if (!exists) return nullptr;
    std::vector<std::string> months;
    {
      VK_TRY_ASSIGN(auto st, c.Cached("SELECT DISTINCT month FROM arch ORDER BY month"));
      for (;;) {
        VK_TRY_ASSIGN(auto row, st.Step());
        if (!row) break;
        months.push_back(st.Text(0));
      }
    }
    for (size_t i = 0; i + kKeptMonths < months.size(); ++i) {
      logger::Debugf("removing %v archive files", months[i]);
      auto del = c.Cached("DELETE FROM arch WHERE month = ?1");
      errors::Error err = del ? del->Bind(1, months[i]).Run() : del.error();
      if (err) logger::Errorf("failed to delete file %v of table %v: %v", months[i], kFullReceiptArchive, err);
    }
    return nullptr;
  });
}

}  // namespace varkoll::storage
