/*
 * Tests the store's month archive and Clean through StoreTest. ArchiveIn sets the fixture clock to
 * the 15th of a given month before calling ArchiveFile, so the archive month comes from that time.
 * Checks read tables arch, rec, rec_data and bucket with raw SQL through One, Column and Exec, and
 * SQL triggers make chosen inserts and deletions abort. The cases show that Clean deletes records
 * whose state is exactly "ack" and keeps archive files only for the two newest months that hold
 * any, logging failed deletions and carrying on.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/log_capture.h"

namespace varkoll::storage::testing {
namespace {

using testsupport::LogCapture;
using testsupport::LocalTime;

class ArchiveTest : public StoreTest {
 protected:
  // Noon on the 15th keeps the month unambiguous whatever the time zone.
  void ArchiveIn(int year, int month, const std::string& name, bytes::Bytes header = {1},
                 bytes::Bytes body = {2}) {
    clock_.Set(LocalTime(year, month, 15, 12, 0, 0));
    db_->ArchiveFile(name, header, body);
  }
};

TEST_F(ArchiveTest, SameNameInOneMonthIsReplacedAndInALaterMonthAdded) {
  LogCapture log;
  ArchiveIn(2024, 3, "UZ191211501001_0300_000042", {0x11}, {0x12, 0x13});
  // Same name in the same month replaces the record; the empty body shows as X'' in the check
  // below.
  ArchiveIn(2024, 3, "UZ191211501001_0300_000042", {0x21}, {});
  EXPECT_EQ(db_->GetArchivedFilesCount(), (ArchivedCount{{"2024-03", 1}}));
  EXPECT_EQ(One("SELECT CAST(month AS TEXT) || '|' || CAST(name AS TEXT) || '|' || CAST(f129 AS TEXT) || '|' ||"
                " hex(f10) || '|' || quote(f11) FROM arch"),
            "2024-03|UZ191211501001_0300_000042|UZ191211501001_0300_000042|21|X''");

  // The same name in a new month is added, not replaced.
  ArchiveIn(2024, 4, "UZ191211501001_0300_000042", {0x31}, {0x32});
  EXPECT_EQ(db_->GetArchivedFilesCount(), (ArchivedCount{{"2024-03", 1}, {"2024-04", 1}}));
  EXPECT_TRUE(log.Messages("error").empty());
}

TEST_F(ArchiveTest, CountTakesEveryRecordOfAMonthWhateverItsSize) {
  // Counts are per record, so a 64 KiB body, a tiny one and an empty one each count once.
  ArchiveIn(2024, 3, "a", bytes::Bytes(159, 1), bytes::Bytes(64 * 1024, 7));
  ArchiveIn(2024, 3, "b", bytes::Bytes(159, 1), bytes::Bytes(3, 7));
  ArchiveIn(2024, 3, "c", {}, {});
  ArchiveIn(2023, 12, "a");
  EXPECT_EQ(db_->GetArchivedFilesCount(), (ArchivedCount{{"2023-12", 1}, {"2024-03", 3}}));
}

// Months are ranked by date, not insertion order, and removals are logged oldest first.
TEST_F(ArchiveTest, CleaningKeepsTheTwoNewestMonthsThatHoldAnything) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, int>> months;
    ArchivedCount kept;
    std::vector<std::string> removed;  // debug entries, in order
  };
  const Case cases[] = {
      {"three months", {{2024, 1}, {2024, 2}, {2024, 3}}, {{"2024-02", 1}, {"2024-03", 1}},
       {"removing 2024-01 archive files"}},
      {"two across the year", {{2023, 12}, {2024, 1}}, {{"2023-12", 1}, {"2024-01", 1}}, {}},
      {"year change keeps the newest", {{2024, 1}, {2023, 11}, {2023, 12}}, {{"2023-12", 1}, {"2024-01", 1}},
       {"removing 2023-11 archive files"}},
      {"a month without files does not count", {{2024, 1}, {2024, 3}}, {{"2024-01", 1}, {"2024-03", 1}}, {}},
      {"oldest first", {{2024, 4}, {2024, 2}, {2024, 1}, {2024, 3}}, {{"2024-03", 1}, {"2024-04", 1}},
       {"removing 2024-01 archive files", "removing 2024-02 archive files"}},
      {"one month", {{2024, 5}}, {{"2024-05", 1}}, {}},
      {"no archive", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Emptied so each case starts from only its own months.
    Exec("DELETE FROM arch");
    for (auto [y, m] : c.months) ArchiveIn(y, m, "f");
    LogCapture log;
    EXPECT_FALSE(db_->Clean()) << c.name;
    EXPECT_EQ(db_->GetArchivedFilesCount(), c.kept) << c.name;
    EXPECT_EQ(log.Messages("debug"), c.removed) << c.name;
  }
}

TEST_F(ArchiveTest, CleaningDeletesExactlyAckAndKeepsEveryOtherState) {
  // Records "1".. of each table get these states in order.
  const std::vector<std::string> states = {"ack", "Ack", "ack ", "ack", "ack", "ack", "ack-error",
                                           "sent", "rejected", "new", "", "NULL", "ack"};
  // Only the exact lowercase state "ack" is deleted: "Ack", "ack " and "ack-error" stay, as do
  // other states, an empty one and NULL.
  const std::vector<std::string> kept = {"2", "3", "7", "8", "9", "10", "11", "12"};
  for (FileType t : {kReceipt, kReceiptAck, kEncodedFullReceiptBodyAck}) {
    for (size_t i = 0; i < states.size(); ++i) {
      const std::string id = AddFile(t);
      // NULL is written as SQL NULL; every other state goes in as a BLOB.
      const std::string v = states[i] == "NULL" ? "NULL" : "CAST('" + states[i] + "' AS BLOB)";
      Exec(fmt::Sprintf("UPDATE rec SET f1 = %s WHERE tbl = %d AND id = CAST('%s' AS BLOB)", v, int(t), id));
    }
  }
  // A record in another table, left in its initial state, must survive Clean.
  AddFile(kCreditReceipt);
  LogCapture log;
  ASSERT_FALSE(db_->Clean());
  for (FileType t : {kReceipt, kReceiptAck, kEncodedFullReceiptBodyAck}) {
    auto ids = Column(fmt::Sprintf("SELECT CAST(id AS TEXT) FROM rec WHERE tbl = %d ORDER BY rid", int(t)));
    EXPECT_EQ(ids, kept) << int(t);
  }
  EXPECT_EQ(One("SELECT count(*) FROM rec WHERE tbl = 5"), "1");
  // Header and body go with their record.
  EXPECT_EQ(One("SELECT count(*) FROM rec_data"), One("SELECT count(*) FROM rec"));
  // A NULL state is kept but logged as a warning once per table.
  EXPECT_EQ(log.Messages("warning"), (std::vector<std::string>{
                                         "no field state of record 12 of table receipt",
                                         "no field state of record 12 of table receipt-ack",
                                         "no field state of record 12 of table encoded-full-receipt-body-ack",
                                     }));
  EXPECT_TRUE(log.Messages("error").empty());
}

TEST_F(ArchiveTest, FailedDeletionsAreLoggedAndTheRestGoesOn) {
  for (int i = 0; i < 3; ++i) AddFile(kZReport);
  for (int m = 1; m <= 4; ++m) ArchiveIn(2024, m, "f");
  Exec("UPDATE rec SET f1 = CAST('ack' AS BLOB)");
  // The triggers abort deleting one record and the 2024-01 archive month.
  Exec("CREATE TRIGGER keep_two BEFORE DELETE ON rec WHEN OLD.id = x'32' BEGIN SELECT RAISE(ABORT, 'held'); END;"
       "CREATE TRIGGER keep_jan BEFORE DELETE ON arch WHEN OLD.month = CAST('2024-01' AS BLOB)"
       " BEGIN SELECT RAISE(ABORT, 'held'); END;");
  LogCapture log;
  ASSERT_FALSE(db_->Clean());
  // The held record is the only one left; the other two were still deleted.
  EXPECT_EQ(Column("SELECT CAST(id AS TEXT) FROM rec"), std::vector<std::string>{"2"});
  // January stays because its deletion failed, and February is still removed.
  EXPECT_EQ(db_->GetArchivedFilesCount(), (ArchivedCount{{"2024-01", 1}, {"2024-03", 1}, {"2024-04", 1}}));
  EXPECT_EQ(log.Messages("error"), (std::vector<std::string>{
                                       "failed to delete record 2 of table z-report: held (sqlite 1811)",
                                       "failed to delete file 2024-01 of table full-receipt-archive: held (sqlite 1811)",
                                   }));
}

TEST_F(ArchiveTest, FailedArchiveIsLoggedAndLeavesNothing) {
  // Every archive insert aborts, so ArchiveIn only logs the error.
  Exec("CREATE TRIGGER no_arch BEFORE INSERT ON arch BEGIN SELECT RAISE(ABORT, 'quota'); END");
  LogCapture log;
  ArchiveIn(2024, 3, "UZ191211501001_0300_000042");
  EXPECT_EQ(log.Messages("error"),
            std::vector<std::string>{"failed to save archive file\n"
                                     "  failed to put value in field archive-file-name of record "
                                     "UZ191211501001_0300_000042 of table full-receipt-archive\n"
                                     "    quota (sqlite 1811)\n"});
  // The empty bucket table shows the failed archive left nothing behind.
  EXPECT_EQ(One("SELECT count(*) FROM bucket"), "0");
  EXPECT_TRUE(db_->GetArchivedFilesCount().empty());
}

TEST_F(ArchiveTest, EmptyStore) {
  LogCapture log;
  EXPECT_FALSE(db_->Clean());
  EXPECT_TRUE(db_->GetArchivedFilesCount().empty());
  EXPECT_EQ(One("SELECT count(*) FROM bucket"), "0");
  // Cleaning an empty store logs nothing at any level.
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
}  // namespace varkoll::storage::testing
