// Transactions, storing new files and changing states.
#include "storage/key_value_db.h"

#include <ctime>

#include "errors/result.h"
#include "logger/logger.h"
#include "timetext/timetext.h"

namespace varkoll::storage {
namespace {

// View keeps at most this many idle read connections for reuse; a connection finishing while the
// pool is full is not put back.
constexpr size_t kIdleReaders = 3;

// The next state of the postponed chain.
FileState NextPostponed(const FileState& current) {
  // Each postpone moves one step along the chain, and the step after kStatePostponed9 is rejected.
  // Any state without a successor in the chain falls back to kStatePostponed: a state outside the
  // chain, such as new, and rejected itself. Example: kStatePostponed3 becomes kStatePostponed4.
  static const FileState kChain[] = {
      kStatePostponed,  kStatePostponed1, kStatePostponed2, kStatePostponed3,
      kStatePostponed4, kStatePostponed5, kStatePostponed6, kStatePostponed7,
      kStatePostponed8, kStatePostponed9, kStateRejected,
  };
  for (size_t i = 0; i + 1 < std::size(kChain); ++i) {
    if (kChain[i] == current) return kChain[i + 1];
  }
  return kStatePostponed;
}

}  // namespace

std::string MonthText(std::chrono::system_clock::time_point t) {
  // Uses local time; the zero-padded year-month text sorts in month order, which the archive's
  // ORDER BY month depends on.
  const std::tm tm = timetext::Local(t);
  return fmt::Sprintf("%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
}

errors::Error PutError(errors::Error err, Field field, std::string_view recID, FileType table) {
  return errors::Wrapf(std::move(err), "failed to put value in field %v of record %v of table %v", field, recID,
                       table);
}

tl::expected<bool, errors::Error> TableExists(sqlite::Connection& c, FileType table) {
  // A table exists once it has a bucket row; Step returns true when a row came back.
  VK_TRY_ASSIGN(auto st, c.Cached("SELECT 1 FROM bucket WHERE tbl = ?1"));
  st.BindInt(1, table);
  return st.Step();
}

std::chrono::system_clock::time_point KeyValueDB::Now() const {
  // An injected clock, when set, replaces the system clock for update times and archive months.
  return options_.Clock ? options_.Clock() : std::chrono::system_clock::now();
}

errors::Error KeyValueDB::Update(const TxBody& body) {
  // All writes go through the single writer connection under writeMu_, and BEGIN IMMEDIATE takes
  // SQLite's write lock at the start.
  std::lock_guard lock(writeMu_);
  auto err = writer_.Run("BEGIN IMMEDIATE");
  if (err) return err;
  err = body(writer_);
  if (!err) err = writer_.Run("COMMIT");
  // ROLLBACK runs only while a transaction is still open, as shown by the autocommit flag. Its own
  // error is ignored and the first error is returned.
  if (err && !sqlite3_get_autocommit(writer_.get())) writer_.Run("ROLLBACK");
  return err;
}

// Borrows an idle reader connection or opens a new one, then runs the body inside a read
// transaction.
errors::Error KeyValueDB::View(const TxBody& body) {
  sqlite::Connection c;
  {
    std::lock_guard lock(poolMu_);
    if (!readers_.empty()) {
      c = std::move(readers_.back());
      readers_.pop_back();
    }
  }
  if (c.get() == nullptr) {
    VK_TRY_ASSIGN(auto fresh, Connect());
    c = std::move(fresh);
  }
  auto err = c.Run("BEGIN");
  if (!err) err = body(c);
  // The body's error wins over the end-of-transaction result; a COMMIT failure is reported only
  // when the body succeeded.
  if (!sqlite3_get_autocommit(c.get())) {
    auto end = c.Run(err ? "ROLLBACK" : "COMMIT");
    if (!err) err = end;
  }
  std::lock_guard lock(poolMu_);
  if (readers_.size() < kIdleReaders) readers_.push_back(std::move(c));
  return err;
}

errors::Error KeyValueDB::SaveFile(sqlite::Connection& c, File& file, const FileState& state) {
  FileType table = file.Type;
  auto tableError = [&](errors::Error err) {
    return errors::Wrapf(std::move(err), "failed to create %v table", table);
  };
  if (file.RecID.empty()) {
    // The table's own sequence, inside the file's transaction: a rollback gives it back. One
    // statement creates a missing table and takes its next number; without RETURNING, which
    // costs a temporary table per statement.
    auto step =
        c.Cached("INSERT INTO bucket(tbl, seq) VALUES(?1, 1) ON CONFLICT(tbl) DO UPDATE SET seq = seq + 1");
    if (!step) return tableError(step.error());
    if (auto err = step->BindInt(1, table).Run()) return tableError(err);
    auto seq = c.Cached("SELECT seq FROM bucket WHERE tbl = ?1");
    if (!seq) return tableError(seq.error());
    auto row = seq->BindInt(1, table).Step();
    if (!row) return tableError(row.error());
    // Example: the first file of a new table inserts seq 1 and gets RecID "1"; the next one hits
    // the conflict, raises seq to 2 and gets "2".
    file.RecID = std::to_string(seq->Int(0));
  } else {
    // A caller-given RecID is kept; only the table's bucket row is ensured, and its seq is left
    // untouched.
    auto create = c.Cached("INSERT INTO bucket(tbl) VALUES(?1) ON CONFLICT(tbl) DO NOTHING");
    if (!create) return tableError(create.error());
    if (auto err = create->BindInt(1, table).Run()) return tableError(err);
  }

  auto rec = c.Cached(
      "INSERT INTO rec(tbl, id, f0, f2, f3, f4, f5, f6, f7, f8, f9, f12, f1)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  auto recordError = [&](errors::Error err) {
    return errors::Wrapf(std::move(err), "failed to create record %v of table %v", file.RecID, table);
  };
  if (!rec) return recordError(rec.error());
  // Type, version and parameter set are stored as one-byte blobs, cut to uint8_t.
  const uint8_t type = table, version = file.Version, params = file.CryptoParamSet;
  rec->BindInt(1, table)
      .Bind(2, file.RecID)
      .Bind(3, bytes::View(&type, 1))
      .Bind(4, file.FactoryID)
      .Bind(5, file.TerminalID)
      .Bind(6, file.AppletVersion)
      .Bind(7, bytes::View(&version, 1))
      .Bind(8, file.ReceiptSeq)
      .Bind(9, file.CloseTime)
      .Bind(10, file.CreateTime)
      .Bind(11, file.UpdateTime)
      .Bind(12, bytes::View(&params, 1))
      .Bind(13, state.String());
  if (auto err = rec->Run()) return recordError(err);
  // This rowid links the header and body, stored in rec_data, to the record.
  const int64_t rid = sqlite3_last_insert_rowid(c.get());

  auto data = c.Cached("INSERT INTO rec_data(rid, f10, f11) VALUES(?1, ?2, ?3)");
  if (!data) return PutError(data.error(), kFieldFileHeader, file.RecID, table);
  data->BindInt(1, rid).Bind(2, file.Header).Bind(3, file.Body);
  if (auto err = data->Run()) return PutError(err, kFieldFileHeader, file.RecID, table);
  return nullptr;
}

errors::Error KeyValueDB::NewFile(File& file) {
  // A type with no name is refused before any transaction starts.
  if (file.Type.String().empty()) return ErrFileTypeUnknown;
  const std::string given = file.RecID;
  auto err = Update([&](sqlite::Connection& c) { return SaveFile(c, file, kStateNew); });
  if (err) {
    // On failure the caller's RecID is restored, so a number drawn in the rolled-back transaction
    // does not stay on the file.
    file.RecID = given;
    return errors::Wrapf(err, "failed to save full receipt file");
  }
  return nullptr;
}

errors::Error KeyValueDB::NewFilesInOneCommit(std::vector<File>& files) {
  // Either all files are saved or none are: the first error rolls back every earlier save. RecIDs
  // assigned before that error remain on the files.
  return Update([&](sqlite::Connection& c) -> errors::Error {
    for (auto& f : files) {
      if (auto err = SaveFile(c, f, f.State)) return err;
    }
    return nullptr;
  });
}

errors::Error KeyValueDB::UpdateState(sqlite::Connection& c, FileType table, std::string_view recID,
                                      const FileState& state, std::string_view notice,
                                      const StateHandler& handler) {
  VK_TRY_ASSIGN(auto exists, TableExists(c, table));
  // A missing table is logged and treated as success, so the surrounding transaction still
  // commits.
  if (!exists) {
    logger::Errorf("no such table %v", table);
    return nullptr;
  }
  FileState next = state;
  if (handler) {
    VK_TRY_ASSIGN(auto cur, c.Cached("SELECT f1 FROM rec WHERE tbl = ?1 AND id = ?2"));
    cur.BindInt(1, table).Bind(2, recID);
    VK_TRY_ASSIGN(auto row, cur.Step());
    // With a handler, a missing record ends without any change, and a null stored state keeps the
    // given state.
    if (!row) return nullptr;
    if (!cur.IsNull(0)) next = handler(FileState(cur.Text(0)));
  }
  // Without a handler, an UPDATE that matches no record changes nothing and reports no error.
  auto st = c.Cached("UPDATE rec SET f1 = ?1, f9 = ?2, f13 = ?3 WHERE tbl = ?4 AND id = ?5");
  if (!st) return PutError(st.error(), kFieldState, recID, table);
  // f9 is the column SaveFile fills with UpdateTime; f13 holds the notice.
  st->Bind(1, next.String()).Bind(2, timetext::Short(Now())).Bind(3, notice).BindInt(4, table).Bind(5, recID);
  if (auto err = st->Run()) return PutError(err, kFieldState, recID, table);
  return nullptr;
}

errors::Error KeyValueDB::SetFileState(FileType fileType, std::string_view recID, const FileState& state,
                                       std::string_view notice) {
  return Update([&](sqlite::Connection& c) { return UpdateState(c, fileType, recID, state, notice, nullptr); });
}

errors::Error KeyValueDB::PostponeFile(FileType fileType, std::string_view recID, std::string_view notice) {
  return Update([&](sqlite::Connection& c) {
    // Example: a stored kStatePostponed9 becomes rejected, while a record with a null state gets
    // kStatePostponed.
    return UpdateState(c, fileType, recID, kStatePostponed, notice, NextPostponed);
  });
}

errors::Error KeyValueDB::SetRecAckFileStates(FileType recFileType, std::string_view recID,
                                              const FileState& state, std::string_view notice) {
  // The record and its acknowledgement, which share recID, change state in one transaction; if the
  // ack table is missing, only a log line results.
  return Update([&](sqlite::Connection& c) -> errors::Error {
    if (auto err = UpdateState(c, recFileType, recID, state, notice, nullptr)) return err;
    return UpdateState(c, FileTypeToAckType(recFileType), recID, state, notice, nullptr);
  });
}

errors::Error KeyValueDB::SaveAckFileSentRecFile(File& ackFile) {
  FileType recType = AckTypeToFileType(ackFile.Type);
  logger::Debugf("saving ack file %v updating rec file %v state", ackFile.Type, recType);
  // Saving the ack and marking the record as sent share one transaction, so neither change
  // survives without the other.
  return Update([&](sqlite::Connection& c) -> errors::Error {
    auto err = SaveFile(c, ackFile, kStateNew);
    if (err && errors::Is(err, ErrBucketExists)) {
      // An acknowledgement still waiting for its drive stays as it is; one that the drive
      // already took or refused gives way to the fresh one, or a file sent again after a
      // reset would never reach its drive's acknowledgement.
      err = ReplaceSettledAck(c, ackFile);
    }
    if (err) {
      const std::string cause = fmt::Sprintf("%v", err);
      return errors::Wrapf(err, "failed to save ack file %v with record %v: %v", recType, ackFile.RecID, cause);
    }
    return UpdateState(c, recType, ackFile.RecID, kStateSent, "", nullptr);
  });
}

errors::Error KeyValueDB::ReplaceSettledAck(sqlite::Connection& c, File& ackFile) {
  auto cur = c.Cached("SELECT f1 FROM rec WHERE tbl = ?1 AND id = ?2");
  VK_TRY(cur);
  cur->BindInt(1, ackFile.Type).Bind(2, ackFile.RecID);
  VK_TRY_ASSIGN(auto row, cur->Step());
  // When there is no stored ack, or the stored one is still new, the stored ack is kept and
  // success is returned, so the caller still marks the record as sent.
  if (!row || (!cur->IsNull(0) && FileState(cur->Text(0)) == kStateNew)) return nullptr;
  // The select statement is released before the delete and the new insert run.
  cur = sqlite::Statement();
  VK_TRY_ASSIGN(auto del, c.Cached("DELETE FROM rec WHERE tbl = ?1 AND id = ?2"));
  if (auto err = del.BindInt(1, ackFile.Type).Bind(2, ackFile.RecID).Run()) return err;
  // The fresh ack keeps the same non-empty RecID, so SaveFile skips the sequence and stores it as
  // new.
  return SaveFile(c, ackFile, kStateNew);
}

}  // namespace varkoll::storage
