/*
 * Exercises the key-value store through the StoreTest fixture: how records are numbered per table,
 * a round trip of every File field, the raw blob layout of an empty file, refusal of types that
 * have no table, duplicate record ids, and rollback when a write fails part way. Each test writes
 * through db_ and checks the result two ways: through the store's own FetchFiles, ListFiles and
 * State calls, and by raw SQL on the rec, rec_data and bucket tables through One, Column and Exec.
 * Failures are produced by triggers created with Exec that raise an SQLite abort, and dropping the
 * trigger restores normal writes.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/log_capture.h"

namespace varkoll::storage::testing {
namespace {

using testsupport::LogCapture;

// Ids are stored as text bytes, so SQL ordering is lexical: twelve records come back with "10" to
// "12" sorted before "2".
TEST_F(StoreTest, RecordIdsAreTheTableSequenceInByteOrder) {
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(AddFile(kReceipt), std::to_string(i));
  EXPECT_EQ(Column("SELECT CAST(id AS TEXT) FROM rec WHERE tbl = 3 ORDER BY id"),
            (std::vector<std::string>{"1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"}));
  // Each table counts on its own.
  EXPECT_EQ(AddFile(kZReport), "1");

  // Numbers are never given twice: not after deletions, not after reopening.
  Exec("DELETE FROM rec WHERE tbl = 3 AND id IN (x'3132', x'3131')");
  // Deleted numbers are not handed out again, so the next record is 13.
  EXPECT_EQ(AddFile(kReceipt), "13");
  // Open reopens the store, and the counter survives the reopen, giving 14.
  Open();
  EXPECT_EQ(AddFile(kReceipt), "14");
}

TEST_F(StoreTest, FileRoundTripsWithEveryField) {
  File f = MakeFile(kFullReceipt);
  f.CloseTime = "2024-03-05 15:00:00";
  f.State = kStateBad;             // the state passed to the write decides, not this one
  f.UpdateTime = "2024-01-01 00:00:00";
  f.Error = errors::New("not stored");
  // NewFile returns a false error on success and fills f.RecID with the number it assigned.
  ASSERT_FALSE(db_->NewFile(f));
  ASSERT_EQ(f.RecID, "1");

  auto got = db_->FetchFiles(kFullReceipt, 10);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const File& g = (*got)[0];
  EXPECT_EQ(g.RecID, "1");
  EXPECT_EQ(int(g.Type), 1);
  EXPECT_EQ(g.Version, 3);
  EXPECT_EQ(g.FactoryID, f.FactoryID);
  EXPECT_EQ(g.TerminalID, f.TerminalID);
  EXPECT_EQ(g.AppletVersion, "0300");
  EXPECT_EQ(g.ReceiptSeq, "42");
  EXPECT_EQ(g.CloseTime, "2024-03-05 15:00:00");
  // The State written on f is ignored and the record comes back as new.
  EXPECT_EQ(g.State, kStateNew);
  EXPECT_EQ(g.CreateTime, "2024-03-05 14:07:09");
  EXPECT_EQ(g.UpdateTime, "2024-01-01 00:00:00");
  EXPECT_EQ(g.Header, f.Header);
  EXPECT_EQ(g.Body, f.Body);
  EXPECT_EQ(g.CryptoParamSet, 1);
  // The Error set on f before the write is not stored, so the fetched file has none.
  EXPECT_FALSE(g.Error);
  EXPECT_FALSE(g.Cancel);

  // ListFiles returns the metadata fields but leaves Header and Body empty.
  auto listed = db_->ListFiles({kFullReceipt});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].Header.empty());
  EXPECT_TRUE((*listed)[0].Body.empty());
  EXPECT_EQ((*listed)[0].TerminalID, f.TerminalID);
}

TEST_F(StoreTest, EmptyFileKeepsThirteenPresentKeysAndNoNotice) {
  File f;
  f.Type = kZReport;
  // Thirteen keys, f0 to f12, are written as present even though the File is default-built, while
  // f13 (notice) stays absent.
  ASSERT_FALSE(db_->NewFile(f));
  // Present and empty is a zero-length blob; absent is NULL.
  EXPECT_EQ(One("SELECT count(*) FROM rec WHERE f2 IS NOT NULL AND length(f2) = 0 AND f3 = x'' AND f4 = x''"
                " AND f6 = x'' AND f7 = x'' AND f8 = x'' AND f9 = x'' AND f1 = CAST('new' AS BLOB)"
                " AND f0 = x'02' AND f5 = x'00' AND f12 = x'00' AND f13 IS NULL"),
            "1");
  // Header and body live in rec_data as zero-length blobs, not NULL.
  EXPECT_EQ(One("SELECT count(*) FROM rec_data WHERE f10 = x'' AND f11 = x''"), "1");
  EXPECT_EQ(One("SELECT typeof(f2) FROM rec"), "blob");

  auto got = db_->FetchFiles(kZReport, 1);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].TerminalID, "");
  EXPECT_TRUE((*got)[0].Header.empty());
  EXPECT_TRUE((*got)[0].Body.empty());
}

TEST_F(StoreTest, TypesWithoutTableCreateNothing) {
  for (int type : {0, 6, 10, 99, 101, 200, 255}) {
    File f = MakeFile(FileType(uint8_t(type)));
    auto err = db_->NewFile(f);
    // The error compares equal to ErrFileTypeUnknown itself, with no wrapping context added.
    EXPECT_EQ(err, ErrFileTypeUnknown) << type;  // the base error itself, unwrapped
    EXPECT_EQ(err.Text(), "file type is unknown");
    // RecID stays empty because no number is drawn for a refused type.
    EXPECT_EQ(f.RecID, "");
  }
  // No table sequence row and no record row are left behind.
  EXPECT_EQ(One("SELECT count(*) FROM bucket"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM rec"), "0");
  // The acknowledgement and archive types have tables of their own.
  for (FileType t : {kFullReceiptAck, kEncodedFullReceiptBodyAck, kFullReceiptArchive}) {
    File f = MakeFile(t);
    EXPECT_FALSE(db_->NewFile(f)) << int(t);
  }
}

TEST_F(StoreTest, DuplicateRecordIdFailsAndKeepsTheRecord) {
  File first = MakeFile(kReceipt, "UZ191211501001", "7");
  ASSERT_FALSE(db_->NewFile(first));
  // The second file asks for the same record id "7" under a different terminal id.
  File second = MakeFile(kReceipt, "UZ000000000002", "7");
  auto err = db_->NewFile(second);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrBucketExists));
  EXPECT_EQ(err.Text(), "bucket already exists");
  // The %+v form prints the whole chain of wrapped errors, one level per indented line.
  EXPECT_EQ(fmt::Sprintf("%+v", err),
            "failed to save full receipt file\n"
            "  failed to create record 7 of table receipt\n"
            "    bucket already exists\n");
  EXPECT_EQ(second.RecID, "7");
  // The first record's terminal id is still in place, so the failed write changed nothing.
  EXPECT_EQ(One("SELECT CAST(f3 AS TEXT) FROM rec WHERE tbl = 3"), "UZ191211501001");
  EXPECT_EQ(One("SELECT count(*) FROM rec"), "1");
}

// Faults that only a trigger in the file can produce.
TEST_F(StoreTest, FailedNewFileLeavesNoTableSequenceOrRecord) {
  // The record row itself goes in, but the header insert into rec_data aborts, which forces the
  // whole write to be undone.
  Exec("CREATE TRIGGER fail_data BEFORE INSERT ON rec_data BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  File f = MakeFile(kAdvanceReceipt);
  auto err = db_->NewFile(f);
  ASSERT_TRUE(err);
  EXPECT_EQ(fmt::Sprintf("%+v", err),
            "failed to save full receipt file\n"
            "  failed to put value in field file-header of record 1 of table advance-receipt\n"
            "    disk on fire (sqlite 1811)\n");
  EXPECT_EQ(f.RecID, "");
  // The bucket row created for the table is rolled back too.
  EXPECT_EQ(One("SELECT count(*) FROM bucket"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM rec"), "0");

  Exec("DROP TRIGGER fail_data");
  // Once the trigger is gone, the same number 1 is drawn again.
  EXPECT_EQ(AddFile(kAdvanceReceipt), "1");  // the number came back with the rollback
}

TEST_F(StoreTest, FailedStateWriteIsReportedAndRolledBack) {
  const std::string id = AddFile(kFullReceipt);
  File ack = MakeFile(kFullReceiptAck, "UZ191211501001", id);
  // Saving the acknowledgement marks the file sent and stores the ack as new; these are the states
  // each failing case must leave unchanged.
  ASSERT_FALSE(db_->SaveAckFileSentRecFile(ack));
  // Only the acknowledgement's row refuses to change: the file's change must go back too.
  Exec("CREATE TRIGGER fail_update BEFORE UPDATE ON rec WHEN OLD.tbl = 21"
       " BEGIN SELECT RAISE(ABORT, 'read-only medium'); END");

  struct Case {
    std::string name;
    std::function<errors::Error()> change;
    FileType failing;
  };
  const Case cases[] = {
      {"set ack state", [&] { return db_->SetFileState(kFullReceiptAck, id, kStateAck, ""); }, kFullReceiptAck},
      {"postpone ack", [&] { return db_->PostponeFile(kFullReceiptAck, id, "postponed"); }, kFullReceiptAck},
      {"both states", [&] { return db_->SetRecAckFileStates(kFullReceipt, id, kStateAck, ""); }, kFullReceiptAck},
  };
  // Each case updates the ack row, whose tbl is 21; the trigger aborts that update, and any change
  // made to the file's own row must roll back with it.
  for (const auto& c : cases) {
    auto err = c.change();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(fmt::Sprintf("%+v", err),
              fmt::Sprintf("failed to put value in field state of record %s of table %v\n"
                           "  read-only medium (sqlite 1811)\n",
                           id, c.failing))
        << c.name;
    // The file stays sent and the ack stays new after every failed case.
    EXPECT_EQ(State(kFullReceipt, id), "sent") << c.name;
    EXPECT_EQ(State(kFullReceiptAck, id), "new") << c.name;
  }
}

TEST_F(StoreTest, FailedAcknowledgementLeavesTheFilePending) {
  const std::string id = AddFile(kZReport);
  // Inserts of tbl 22, the z-report-ack table, are refused.
  Exec("CREATE TRIGGER fail_ack BEFORE INSERT ON rec WHEN NEW.tbl = 22"
       " BEGIN SELECT RAISE(ABORT, 'no space left'); END");
  File ack = MakeFile(kZReportAck, "UZ191211501001", id);
  auto err = db_->SaveAckFileSentRecFile(ack);
  ASSERT_TRUE(err);
  // The outer message repeats the cause, and the chain below shows where the insert failed.
  EXPECT_EQ(fmt::Sprintf("%+v", err),
            "failed to save ack file z-report with record 1: no space left (sqlite 1811)\n"
            "  failed to create record 1 of table z-report-ack\n"
            "    no space left (sqlite 1811)\n");
  // The file is not marked sent, so FetchFiles still returns it as pending.
  EXPECT_EQ(State(kZReport, id), "new");
  EXPECT_EQ(One("SELECT count(*) FROM bucket WHERE tbl = 22"), "0");
  auto pending = db_->FetchFiles(kZReport, 5);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(Ids(*pending), std::vector<std::string>{id});
}

}  // namespace
}  // namespace varkoll::storage::testing
