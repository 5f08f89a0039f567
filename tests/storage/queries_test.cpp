/*
 * Tests the store's queries and state changes, using the StoreTest fixture's raw connection to set
 * up and inspect rows. States are written straight into rec.f1 as blobs, and the test clock sets
 * the state times that are read back. The cases cover fetch order and limits, tables never
 * created, records missing fields, and the postponement chain. They also cover acknowledgements
 * saved together with the file's "sent" state, and errors wrapped per operation. The last tests
 * run writers and readers on several threads. They check that ids are distinct, records are never
 * torn, a fetch stopped early leaves no stale view behind, and file and acknowledgement states
 * change in one commit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.h"
#include "support/log_capture.h"
#include "writes.h"

namespace varkoll::storage::testing {
namespace {

using testsupport::LogCapture;

// Ids come from AddFile, so the i-th state goes to record "i". rec and bucket are both cleared so
// that numbering starts again from 1.
class QueryTest : public StoreTest {
 protected:
  // One file per state, ids from "1" on, in a store emptied first.
  void Fill(FileType type, const std::vector<std::string>& states) {
    Exec("DELETE FROM rec; DELETE FROM bucket;");
    for (const auto& s : states) {
      const std::string id = AddFile(type);
      Exec(fmt::Sprintf("UPDATE rec SET f1 = CAST('%s' AS BLOB) WHERE tbl = %d AND id = CAST('%s' AS BLOB)", s,
                        int(type), id));
    }
  }
};

TEST_F(QueryTest, FetchTakesPendingFilesInKeyOrderUpToTheLimit) {
  const std::vector<std::string> twelveNew(12, "new");
  struct Case {
    std::string name;
    std::vector<std::string> states;  // of the records "1", "2", ...
    uint32_t limit;
    std::vector<std::string> want;
  };
  // Ids are ordered as text, so of twelve pending files, limit 3 gives "1", "10", "11" and not
  // "1", "2", "3".
  const Case cases[] = {
      {"limit 3 of twelve", twelveNew, 3, {"1", "10", "11"}},
      {"limit above the count", {"new", "new", "new"}, 10, {"1", "2", "3"}},
      {"limit 0 acts as 1", {"new", "new"}, 0, {"1"}},
      {"limit 0 with nothing pending", {"sent", "ack"}, 0, {}},
      {"final states are passed over and not counted",
       {"sent", "rejected", "bad", "banned", "ack-error", "ack", "postponed-3", "new"},
       2,
       {"7", "8"}},
      {"every pending state and nothing else",
       {"new", "postponed", "postponed-1", "postponed-2", "postponed-3", "postponed-4", "postponed-5",
        "postponed-6", "postponed-7", "postponed-8", "postponed-9", "postponed-10", "New", "new ", ""},
       100,
       {"1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {"empty table", {}, 5, {}},
  };
  for (const auto& c : cases) {
    Fill(kReceipt, c.states);
    auto got = db_->FetchFiles(kReceipt, c.limit);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(Ids(*got), c.want) << c.name;
    // Fetched files carry their body, not only the fields a list returns.
    for (const auto& f : *got) EXPECT_EQ(f.Body, (bytes::Bytes{4, 5, 6, 7})) << c.name;
  }
}

// Tables no file was ever written to, including type 0, read as empty without error and without
// any log message.
TEST_F(QueryTest, TablesNeverCreatedAreEmpty) {
  LogCapture log;
  auto fetched = db_->FetchFiles(kCreditReceipt, 5);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_TRUE(fetched->empty());
  auto listed = db_->ListFiles({kCreditReceipt, kReceiptAck, FileType(0)});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  auto counted = db_->GetFilesCountOfState([](const FileState&) { return true; }, {kCreditReceipt});
  EXPECT_FALSE(counted.Err);
  EXPECT_TRUE(counted.ByTerminalID.empty());
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(QueryTest, RecordsLackingFieldsAreWarnedAndPassedOver) {
  for (int i = 0; i < 3; ++i) AddFile(kReceipt);
  LogCapture log;
  // x'32' is the id "2" stored as a blob, the form the store keys records by.
  Exec("UPDATE rec SET f3 = NULL WHERE id = x'32'");
  const std::vector<std::string> oneWarning = {"no field terminal-id record 2 of table receipt"};

  // Each read that meets record 2 logs one warning and passes it over, so after fetch, list and
  // count there are three identical warnings.
  auto fetched = db_->FetchFiles(kReceipt, 10);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(Ids(*fetched), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(log.Messages("warning"), oneWarning);

  auto listed = db_->ListFiles({kReceipt});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(Ids(*listed), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(log.Messages("warning").size(), 2u);

  auto counted = db_->GetFilesCountOfState([](const FileState&) { return true; }, {kReceipt});
  EXPECT_FALSE(counted.Err);
  // Record 2 is skipped in the count as well, so the terminal has 2 files and not 3.
  EXPECT_EQ(counted.ByTerminalID, (std::map<std::string, uint32_t>{{"UZ191211501001", 2}}));
  EXPECT_EQ(log.Messages("warning"), (std::vector<std::string>(3, oneWarning[0])));

  // Each missing field is named, in the order of the test; the type field has no name.
  Exec("UPDATE rec SET f0 = NULL, f4 = NULL, f1 = NULL WHERE id = x'33'");
  LogCapture again;
  auto more = db_->ListFiles({kReceipt});
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(Ids(*more), std::vector<std::string>{"1"});
  EXPECT_EQ(again.Messages("warning"), (std::vector<std::string>{
                                           "no field terminal-id record 2 of table receipt",
                                           "no field  record 3 of table receipt",
                                           "no field applet-version record 3 of table receipt",
                                           "no field state record 3 of table receipt",
                                       }));
}

TEST_F(QueryTest, ReadsTheStoredTypeAndTheFirstByteOfLongByteFields) {
  AddFile(kZReport);
  // Only the first byte of each field is read: x'0399' gives type 3 and x'0709' gives version 7.
  // An empty f12 gives crypto parameter set 0.
  Exec("UPDATE rec SET f0 = x'0399', f5 = x'0709', f12 = x'' WHERE tbl = 2");
  auto listed = db_->ListFiles({kZReport});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(int((*listed)[0].Type), 3);  // the field, not the table the record lies in
  EXPECT_EQ((*listed)[0].Version, 7);
  EXPECT_EQ((*listed)[0].CryptoParamSet, 0);
}

TEST_F(QueryTest, ListAndCountWalkTablesInTheOrderGiven) {
  AddFile(kZReport, "UZ000000000002");
  AddFile(kReceipt, "UZ000000000001");
  AddFile(kReceipt, "UZ000000000002");
  AddFile(kReceipt, "UZ000000000002");
  AddFile(kReceiptAck, "UZ000000000001");
  // The receipt table is table 3, so record "3" of receipts becomes "sent".
  Exec("UPDATE rec SET f1 = CAST('sent' AS BLOB) WHERE tbl = 3 AND id = x'33'");

  auto listed = db_->ListFiles({kReceipt, kZReport});
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> seen;
  for (const auto& f : *listed) seen.push_back(fmt::Sprintf("%v/%s/%v", f.Type, f.RecID, f.State));
  // Tables are listed in the order given, receipt before z-report, and records in id order within
  // each.
  EXPECT_EQ(seen, (std::vector<std::string>{"receipt/1/new", "receipt/2/new", "receipt/3/sent", "z-report/1/new"}));

  auto isNew = [](const FileState& s) { return s == kStateNew; };
  auto counted = db_->GetFilesCountOfState(isNew, {kReceipt, kZReport, kAdvanceReceipt});
  EXPECT_FALSE(counted.Err);
  // Worked count of "new" files. Terminal 1 has one receipt. Terminal 2 has the z-report plus
  // receipt 2, since receipt 3 is "sent", which gives 2. The advance receipt table is empty and
  // adds nothing.
  EXPECT_EQ(counted.ByTerminalID,
            (std::map<std::string, uint32_t>{{"UZ000000000001", 1}, {"UZ000000000002", 2}}));
  // Acknowledgements are counted only when their own table is named.
  auto acks = db_->GetFilesCountOfState(isNew, {kReceiptAck});
  EXPECT_EQ(acks.ByTerminalID, (std::map<std::string, uint32_t>{{"UZ000000000001", 1}}));
  auto none = db_->GetFilesCountOfState([](const FileState& s) { return s == kStateBad; }, {kReceipt});
  EXPECT_TRUE(none.ByTerminalID.empty());
}

TEST_F(QueryTest, PostponedChain) {
  const std::string id = AddFile(kReceipt);
  // Exact "postponed" goes to "postponed-1", and "postponed-N" to N+1 up to 9; "postponed-9"
  // becomes "rejected". Every other value starts again at "postponed", including NULL, "",
  // "postponed-10" and "Postponed".
  const std::pair<std::string, std::string> cases[] = {
      {"NULL", "postponed"},          {"new", "postponed"},           {"postponed", "postponed-1"},
      {"postponed-1", "postponed-2"}, {"postponed-5", "postponed-6"}, {"postponed-8", "postponed-9"},
      {"postponed-9", "rejected"},    {"rejected", "postponed"},      {"sent", "postponed"},
      {"", "postponed"},              {"postponed-10", "postponed"},  {"Postponed", "postponed"},
  };
  for (const auto& [from, to] : cases) {
    // The "NULL" case writes SQL NULL rather than the text NULL.
    Exec(fmt::Sprintf("UPDATE rec SET f1 = %s WHERE tbl = 3", from == "NULL" ? from : "CAST('" + from + "' AS BLOB)"));
    ASSERT_FALSE(db_->PostponeFile(kReceipt, id, "postponed")) << from;
    EXPECT_EQ(State(kReceipt, id), to) << from;
  }
  // The last postponement wrote its notice into f13 and the clock's time into f9, in text form.
  EXPECT_EQ(One("SELECT CAST(f13 AS TEXT) || '|' || CAST(f9 AS TEXT) FROM rec"), "postponed|2024-03-05 14:07:09");

  // From "new", the eleventh postponement rejects the file and the twelfth starts again.
  Exec("UPDATE rec SET f1 = CAST('new' AS BLOB)");
  // From "new", call 1 gives "postponed" and calls 2 to 10 give "postponed-1" to "postponed-9".
  // Call 11 gives "rejected", so the file is pending after calls 1 to 10 and not after call 11.
  for (int i = 1; i <= 11; ++i) {
    ASSERT_FALSE(db_->PostponeFile(kReceipt, id, "postponed"));
    auto pending = db_->FetchFiles(kReceipt, 1);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->size(), i < 11 ? 1u : 0u) << i;
  }
  EXPECT_EQ(State(kReceipt, id), "rejected");
  ASSERT_FALSE(db_->PostponeFile(kReceipt, id, "postponed"));
  EXPECT_EQ(State(kReceipt, id), "postponed");
}

TEST_F(QueryTest, StateChangeWritesStateTimeAndNotice) {
  const std::string id = AddFile(kFullReceipt);
  // The time is written in local time; the fixture sets TZ to UTC, so it appears exactly as set.
  clock_.Set(testsupport::LocalTime(2024, 12, 31, 23, 59, 58));
  ASSERT_FALSE(db_->SetFileState(kFullReceipt, id, kStateBanned, "banned"));
  EXPECT_EQ(One("SELECT CAST(f1 AS TEXT) || '|' || CAST(f9 AS TEXT) || '|' || CAST(f13 AS TEXT) FROM rec"),
            "banned|2024-12-31 23:59:58|banned");
  // An empty notice is written too, as a present empty value.
  ASSERT_FALSE(db_->SetFileState(kFullReceipt, id, kStateNew, ""));
  // quote gives X'' for an empty blob and NULL for a missing value, so this tells the two apart.
  EXPECT_EQ(One("SELECT quote(f13) FROM rec"), "X''");

  // A missing table is logged and passes; a missing record passes silently.
  LogCapture log;
  // No receipt was ever added, so the receipt table does not exist. That logs an error but returns
  // no error. Ids "99" and "1 " match no record and pass without a log.
  EXPECT_FALSE(db_->SetFileState(kReceipt, id, kStateBad, "x"));
  EXPECT_FALSE(db_->SetFileState(kFullReceipt, "99", kStateBad, "x"));
  EXPECT_FALSE(db_->SetFileState(kFullReceipt, "1 ", kStateBad, "x"));
  EXPECT_FALSE(db_->PostponeFile(kFullReceipt, "99", "postponed"));
  // A table without acknowledgements names table 0, which has no name.
  EXPECT_FALSE(db_->SetRecAckFileStates(kFullReceiptArchive, id, kStateAck, ""));
  EXPECT_EQ(log.Messages("error"), (std::vector<std::string>{"no such table receipt", "no such table full-receipt-archive",
                                                             "no such table "}));
  // None of the calls above touched the one existing record, which is still "new".
  EXPECT_EQ(One("SELECT count(*) FROM rec WHERE f1 = CAST('new' AS BLOB)"), "1");
}

TEST_F(QueryTest, AcknowledgementAndSentStateComeTogether) {
  const std::string id = AddFile(kFullReceipt);
  // The acknowledgement takes the file's id as its RecID, which is how it is tied to its file.
  File ack = MakeFile(kFullReceiptAck, "UZ191211501001", id);
  ack.Header = bytes::Bytes(48, 0xa1);
  ack.CloseTime = "2024-03-05 14:00:00";
  LogCapture log;
  ASSERT_FALSE(db_->SaveAckFileSentRecFile(ack));
  // One call logs one debug line, then stores the acknowledgement and sets the file to "sent" with
  // an empty notice.
  EXPECT_EQ(log.Messages("debug"),
            std::vector<std::string>{"saving ack file full-receipt-ack updating rec file full-receipt state"});
  EXPECT_EQ(State(kFullReceipt, id), "sent");
  EXPECT_EQ(One("SELECT quote(f13) FROM rec WHERE tbl = 1"), "X''");
  auto acks = db_->FetchFiles(kFullReceiptAck, 5);
  ASSERT_TRUE(acks.has_value());
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ((*acks)[0].RecID, id);
  EXPECT_EQ((*acks)[0].Header, ack.Header);
  EXPECT_EQ((*acks)[0].CloseTime, "2024-03-05 14:00:00");
  auto pending = db_->FetchFiles(kFullReceipt, 5);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty());
}

TEST_F(QueryTest, RepeatedAcknowledgementKeepsOnlyOneWaitingForItsDrive) {
  struct Case {
    std::string name;
    std::string earlier;  // state of the stored acknowledgement
    bool replaced;
  };
  // An earlier acknowledgement still "new" is kept. One in "ack-error" or "ack" is replaced by the
  // new one, which starts as "new".
  const Case cases[] = {
      {"waiting one is kept", "new", false},
      {"refused one is replaced", "ack-error", true},
      {"taken one is replaced", "ack", true},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM rec; DELETE FROM bucket;");
    const std::string id = AddFile(kReceipt);
    File first = MakeFile(kReceiptAck, "UZ191211501001", id);
    first.Header = bytes::Bytes(48, 0x01);
    ASSERT_FALSE(db_->SaveAckFileSentRecFile(first));
    // Receipt acknowledgements lie in table 23, as the queries below also use.
    Exec(fmt::Sprintf("UPDATE rec SET f1 = CAST('%s' AS BLOB) WHERE tbl = 23", c.earlier));
    // The file went back to "new" (a reset) and was accepted again.
    ASSERT_FALSE(db_->SetFileState(kReceipt, id, kStateNew, "reset to new"));
    clock_.Set(testsupport::LocalTime(2024, 3, 6, 8, 0, 0));

    File second = MakeFile(kReceiptAck, "UZ191211501001", id);
    second.Header = bytes::Bytes(48, 0x02);
    ASSERT_FALSE(db_->SaveAckFileSentRecFile(second)) << c.name;
    EXPECT_EQ(State(kReceipt, id), "sent") << c.name;
    // Whether kept or replaced, the file becomes "sent" again, with the time of the moved clock
    // and an empty notice.
    EXPECT_EQ(One("SELECT CAST(f9 AS TEXT) || '|' || quote(f13) FROM rec WHERE tbl = 3"), "2024-03-06 08:00:00|X''");
    // Either way only one acknowledgement record remains.
    EXPECT_EQ(One("SELECT count(*) FROM rec WHERE tbl = 23"), "1") << c.name;
    EXPECT_EQ(State(kReceiptAck, id), c.replaced ? "new" : c.earlier) << c.name;
    std::string hex;
    for (int i = 0; i < 48; ++i) hex += c.replaced ? "02" : "01";
    // The header bytes show which acknowledgement survived: 48 bytes of 01 for the earlier one, 02
    // for the later.
    EXPECT_EQ(One("SELECT hex(f10) FROM rec_data JOIN rec USING(rid) WHERE tbl = 23"), hex) << c.name;
    // The fixture's clock is shared by all cases, so it goes back to its starting time.
    clock_.Set(testsupport::LocalTime(2024, 3, 5, 14, 7, 9));
  }
}

TEST_F(QueryTest, FailedReadsAreWrappedPerOperation) {
  AddFile(kReceipt);
  // A file damaged by hand: the records' table is gone.
  Exec("ALTER TABLE rec RENAME TO rec_gone");
  const std::string cause = "no such table: rec (sqlite 1)";
  auto fetched = db_->FetchFiles(kReceipt, 5);
  ASSERT_FALSE(fetched.has_value());
  // Fetch and list share one wrapper text; the count has its own. Each puts the SQLite cause and
  // its code on the second line.
  EXPECT_EQ(fmt::Sprintf("%+v", fetched.error()), "failed to fetch full receipt files\n  " + cause + "\n");
  auto listed = db_->ListFiles({kReceipt});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(fmt::Sprintf("%+v", listed.error()), "failed to fetch full receipt files\n  " + cause + "\n");
  auto counted = db_->GetFilesCountOfState([](const FileState&) { return true; }, {kReceipt});
  ASSERT_TRUE(counted.Err);
  EXPECT_EQ(fmt::Sprintf("%+v", counted.Err), "failed to get ack count\n  " + cause + "\n");
  // A state change reports it too, instead of claiming success.
  EXPECT_TRUE(db_->SetFileState(kReceipt, "1", kStateBad, ""));
}

TEST_F(QueryTest, ConcurrentNewFilesGetDistinctConsecutiveNumbers) {
  // 6 threads of 8 files each must get exactly ids 1 to 48: no duplicate and no gap.
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        File f = MakeFile(kReceipt);
        auto err = db_->NewFile(f);
        EXPECT_FALSE(err) << err.Text();
        std::lock_guard l(mu);
        // NewFile writes the assigned id into f.RecID. The shared set is locked because all
        // threads insert into it.
        ids.insert(f.RecID);
      }
    });
  }
  // Reads go on beside the writes.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(db_->ListFiles({kReceipt}).has_value());
  for (auto& t : threads) t.join();
  std::set<std::string> want;
  for (int i = 1; i <= kThreads * kEach; ++i) want.insert(std::to_string(i));
  EXPECT_EQ(ids, want);
}

// A fetch that stops at its limit leaves its walk in the middle; the connection goes back to
// the pool and must not keep the picture of that moment for the next query.
TEST_F(QueryTest, FetchStoppedAtItsLimitLeavesNoOldPictureBehind) {
  // Each fetch of limit 1 must see the previous record's "sent" state. A reused connection still
  // holding its earlier read view would return the same id again.
  Fill(kReceipt, {"new", "new", "new"});
  for (int i = 1; i <= 3; ++i) {
    auto pending = db_->FetchFiles(kReceipt, 1);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(Ids(*pending), std::vector<std::string>{std::to_string(i)});
    ASSERT_FALSE(db_->SetFileState(kReceipt, std::to_string(i), kStateSent, ""));
  }
  auto none = db_->FetchFiles(kReceipt, 1);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Readers on several threads beside a writer: every file comes back whole, with the header
// and body of its own number, whichever pooled connection and statements served it.
TEST_F(QueryTest, ReadersOnSeveralThreadsGetWholeRecords) {
  constexpr int kReaders = 4, kFiles = 40;
  std::atomic<int> written{0}, torn{0}, failed{0};
  // Each file's sequence number gives its expected header and body patterns. List results are
  // checked only on the terminal id, through the false flag.
  auto check = [&](const std::vector<File>& files, bool withData) {
    for (const auto& f : files) {
      const uint64_t n = std::stoull(f.ReceiptSeq);
      if (f.TerminalID != "UZ191211501001" ||
          (withData && (f.Header != Pattern(n, 191, 1) || f.Body != Pattern(n, 2048, 2)))) {
        ++torn;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      int rounds = 0;
      // Each reader runs at least 5 rounds, and keeps going until all 40 files are written.
      while (written.load() < kFiles || rounds < 5) {
        ++rounds;
        // Limits of 8 to 11 make the readers stop their walks at different points.
        auto fetched = db_->FetchFiles(kFullReceipt, 8 + r);
        auto listed = db_->ListFiles({kFullReceipt});
        auto counted = db_->GetFilesCountOfState([](const FileState& s) { return s == kStateNew; }, {kFullReceipt});
        // Any failed read counts, since readers beside a single writer are expected never to fail.
        if (!fetched || !listed || counted.Err) {
          ++failed;
          continue;
        }
        check(*fetched, true);
        check(*listed, false);
      }
    });
  }
  for (int i = 1; i <= kFiles; ++i) {
    File f = StreamFile(uint64_t(i));
    ASSERT_FALSE(db_->NewFile(f));
    ++written;
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// A reader that sees both tables in one read transaction never finds a file and its
// acknowledgement in different states.
TEST_F(QueryTest, BothStatesChangeInOneCommit) {
  constexpr int kFiles = 2;
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = AddFile(kFullReceipt);
    File ack = MakeFile(kFullReceiptAck, "UZ191211501001", id);
    ASSERT_FALSE(db_->SaveAckFileSentRecFile(ack));
  }
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto listed = db_->ListFiles({kFullReceipt, kFullReceiptAck});
      ++reads;
      // All four records must come back in every read.
      if (!listed || listed->size() != 2 * kFiles) {
        ++mismatches;
        continue;
      }
      std::map<std::string, std::string> file;
      for (const auto& f : *listed) {
        if (f.Type == kFullReceipt) {
          file[f.RecID] = f.State.String();
        } else if (file[f.RecID] != (f.State == kStateNew ? "sent" : f.State.String())) {
          ++mismatches;
        }
      }
    }
  });
  const FileState flips[] = {kStateAck, kStateAckError};
  // States alternate between "ack" and "ack-error" each round. The loop runs at least 40 rounds
  // and until the reader has done at least 10 reads.
  for (int round = 0; round < 40 || reads.load() < 10; ++round) {
    for (int i = 1; i <= kFiles; ++i) {
      // One call sets the file and its acknowledgement together; a reader seeing only one of them
      // counts a mismatch.
      ASSERT_FALSE(db_->SetRecAckFileStates(kFullReceipt, std::to_string(i), flips[round % 2], ""));
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace varkoll::storage::testing
