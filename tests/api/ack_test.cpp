// The acknowledgement pass through the service: what the drive answers and what the store
// keeps, a crash at the drive (the service killed while the drive holds an acknowledgement),
// two terminals with one drive away, the two repairs, the per-type limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/ack_service.h"
#include "storage/storage.h"

namespace varkoll::apitest {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

ServiceOptions Options(bool fixCount, bool fixDup, uint32_t ackZReportsLimit = 16) {
  ServiceOptions o;
  o.fixCount = fixCount;
  o.fixDup = fixDup;
  o.ackZReportsLimit = ackZReportsLimit;
  return o;
}

class AckPass : public AckService {
 protected:
  // Ends one case: the service, the drive and the store go, so the next case starts afresh.
  void EndCase(rig::Emulator& drive, int slot = 0) {
    service_.Stop();
    drive.Stop();
    ASSERT_TRUE(WaitCard(slot, false));
    std::filesystem::remove(db_);
    std::filesystem::remove(db_ + "-wal");
    std::filesystem::remove(db_ + "-shm");
  }
  std::vector<std::string> Notices(int type) const {
    std::vector<std::string> out;
    for (const auto& r : Rows(type)) out.push_back(r.notice);
    return out;
  }
  static size_t CountOf(const std::vector<std::string>& v, const std::string& s) {
    return size_t(std::count(v.begin(), v.end(), s));
  }
};

// A drive answer to one acknowledgement and what becomes of the reply and of both files.
TEST_F(AckPass, OutcomesThroughAck) {
  struct Case {
    const char* name;
    std::vector<std::string> emulator;
    Json reply;             // SuccessCount, ErrorCount, Errors
    const char* state;      // of the full receipt and its acknowledgement
    const char* notice;     // of both; "*" any non-empty text
    const char* logged;     // a log text the pass writes, or ""
    const char* notLogged;  // one it must not write, or ""
  };
  const std::vector<Case> cases = {
      {"taken",
       {},
       {{"SuccessCount", 1}, {"ErrorCount", 0}, {"Errors", Json::array()}},
       "ack",
       "",
       "ack full receipt seq 1 for UZ000000001234 successful",
       "failed to ack"},
      {"signature refused",
       {"--sw", "1F:901D"},
       {{"SuccessCount", 0},
        {"ErrorCount", 1},
        {"Errors", Json::array({{{"code", 36893}, {"message", "ERROR_ACKNOWLEGE_SIGNATURE_INVALID"}, {"data", nullptr}}})}},
       "ack-error",
       "ERROR_ACKNOWLEGE_SIGNATURE_INVALID",
       "failed to ack full receipt 1 for UZ000000001234",
       ""},
      {"already taken",
       {"--sw", "1F:9008"},
       {{"SuccessCount", 0}, {"ErrorCount", 0}, {"Errors", Json::array()}},
       "ack",
       "",
       "",
       "ack full receipt"},
      {"link lost after the drive took it",
       {"--drop-after", "1F"},
       {{"SuccessCount", 0}, {"ErrorCount", 1}, {"Errors", Json::array()}},
       "ack-error",
       "*",
       "failed to ack full receipt 1 for UZ000000001234",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& drive = Drive(0, c.emulator);
    StartService(Options(true, false));
    Sale();
    DeliverWithDriveAway(drive, 0);
    // The failed pass wrote nothing: the acknowledgement is still there to take.
    EXPECT_THAT(States(storage::kFullReceiptAck), ElementsAre("new"));
    EXPECT_THAT(States(storage::kFullReceipt), ElementsAre("sent"));
    const std::string before = Log();
    Json r = Call("Ack");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    Json want = c.reply;
    want["AppletVersion"] = "0321";
    EXPECT_EQ(r["result"], want);
    for (int type : {1, 21}) {
      EXPECT_THAT(States(type), ElementsAre(c.state)) << type;
      if (std::string(c.notice) == "*") {
        EXPECT_THAT(Notices(type), ElementsAre(Not(IsEmpty()))) << type;
      } else {
        EXPECT_THAT(Notices(type), ElementsAre(c.notice)) << type;
      }
    }
    const std::string added = Log().substr(before.size());
    if (*c.logged) {
      EXPECT_THAT(added, HasSubstr(c.logged));
    }
    if (*c.notLogged) {
      EXPECT_THAT(added, Not(HasSubstr(c.notLogged)));
    }
    EndCase(drive);
  }
}

// A refusal takes the cache key out before the drive answers, so the repair stores the record
// again; its delivery brings a new acknowledgement that the drive then takes.
TEST_F(AckPass, RefusedReceiptIsQueuedAgainAndSettledByItsCopy) {
  auto& drive = Drive(0, {"--sw", "1F:901E:2"});
  StartService();
  Sale();
  EXPECT_EQ(Ok("SendReceipt")["QueuedToSendCount"], 1);
  DeliverWithDriveAway(drive, 0);
  Json r = Ok("Ack");
  EXPECT_EQ(r["ErrorCount"], 2);
  EXPECT_THAT(States(storage::kReceipt), ElementsAre("ack-error", "new"));
  EXPECT_THAT(Log(), HasSubstr("got and queued receipts to send: 1"));
  Pass();
  EXPECT_THAT(States(storage::kReceipt), ElementsAre("ack-error", "ack"));
  EXPECT_THAT(States(storage::kReceiptAck), ElementsAre("ack-error", "ack"));
  EXPECT_THAT(Answers(drive, "1F"), ElementsAre("901E", "901E", "9000"));
  EXPECT_EQ(DriveReceiptCount(), 0u);
}

// Without the repair, a refused receipt file put back to "new" by hand is sent again and its
// new acknowledgement replaces the refused one.
TEST_F(AckPass, ResetReceiptFileBringsANewAcknowledgement) {
  auto& drive = Drive(0, {"--sw", "1F:901D:2"});
  StartService(Options(true, false));
  Sale();
  EXPECT_EQ(Ok("SendReceipt")["QueuedToSendCount"], 1);
  DeliverWithDriveAway(drive, 0);
  EXPECT_EQ(Ok("Ack")["ErrorCount"], 2);
  ASSERT_THAT(Rows(storage::kReceipt), ::testing::SizeIs(1));
  const std::string id = Rows(storage::kReceipt)[0].id;
  Ok("SetFileState", {{"TableName", "ReceiptFiles"}, {"RecID", id}, {"State", "sent"}});
  EXPECT_THAT(States(storage::kReceipt), ElementsAre("new"));
  Pass();
  EXPECT_THAT(States(storage::kReceipt), ElementsAre("ack"));
  EXPECT_THAT(States(storage::kReceiptAck), ElementsAre("ack"));
  EXPECT_THAT(States(storage::kFullReceipt), ElementsAre("ack-error"));
  EXPECT_THAT(Answers(drive, "1F"), ElementsAre("901D", "901D", "9000"));
  EXPECT_EQ(DriveReceiptCount(), 0u);
}

TEST_F(AckPass, AdvanceReceiptNeedsNoDriveCommand) {
  auto& drive = Drive(0);
  StartService();
  Json receipt = {{"Items", Json::array({{{"Name", "advance"}, {"Barcode", ""}, {"Label", ""},
                                          {"SPIC", "10999001001000000"}, {"Units", 1}, {"PackageCode", "1234567"},
                                          {"Price", 50000}, {"VATPercent", 12}, {"VAT", 5357}, {"Amount", 1000},
                                          {"Discount", 0}, {"Other", 0}}})},
                  {"ReceivedCash", 50000},
                  {"ReceivedCard", 0},
                  {"Time", "2026-12-15 10:20:30"}};
  Ok("SendAdvanceReceipt", {{"Receipt", receipt}});
  DeliverWithDriveAway(drive, 0);
  drive.ClearTrace();
  Json r = Ok("Ack");
  EXPECT_EQ(r["SuccessCount"], 1);
  EXPECT_EQ(r["ErrorCount"], 0);
  EXPECT_THAT(States(storage::kAdvanceReceipt), ElementsAre("ack"));
  EXPECT_THAT(States(storage::kAdvanceReceiptAck), ElementsAre("ack"));
  EXPECT_THAT(Answers(drive, "1F"), IsEmpty());
  EXPECT_THAT(Answers(drive, "0A"), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("ack advance receipt type advance-receipt-ack createtime "));
}

// Full-receipt acknowledgements go by the Z-report limit: 16 of 20, then the other 4; with the
// limit 0 the store still hands out one per pass.
TEST_F(AckPass, FullReceiptLimits) {
  struct Case {
    uint32_t zreportsLimit;
    int sales;
    std::vector<int> perAck;
  };
  for (const Case& c : std::vector<Case>{{16, 20, {16, 4, 0}}, {0, 2, {1, 1, 0}}}) {
    SCOPED_TRACE(c.zreportsLimit);
    auto& drive = Drive(0);
    StartService(Options(true, false, c.zreportsLimit));
    for (int i = 0; i < c.sales; ++i) Sale();
    DeliverWithDriveAway(drive, 0);
    for (int want : c.perAck) EXPECT_EQ(Ok("Ack")["SuccessCount"], want);
    EXPECT_THAT(States(storage::kFullReceiptAck), Each("ack"));
    EXPECT_EQ(DriveReceiptCount(), 0u);
    EndCase(drive);
  }
}

// Two terminals, one drive away: the other's files settle, the absent one's stay "new" until
// its drive is back.
TEST_F(AckPass, UnreachableDriveKeepsItsFilesNewAndTheOthersSettle) {
  auto& first = Drive(0);
  auto& second = Drive(1);
  StartService();
  Sale();
  Sale(kFactoryID2);
  second.Unplug();
  ASSERT_TRUE(WaitCard(1, false));
  Pass();
  EXPECT_THAT(Log(), HasSubstr("failed to ack files: "));
  auto byTerminal = [&](int type) {
    std::map<std::string, std::string> out;
    Json files = Ok("ListFiles", {{"TableName", type == 1 ? "FullReceiptFiles" : "FullReceiptAckFiles"}});
    for (const auto& f : files["Files"]) out[f["TerminalID"]] = f["State"];
    return out;
  };
  EXPECT_EQ(byTerminal(1), (std::map<std::string, std::string>{{kTerminalID, "ack"}, {kTerminalID2, "sent"}}));
  EXPECT_EQ(byTerminal(21), (std::map<std::string, std::string>{{kTerminalID, "ack"}, {kTerminalID2, "new"}}));
  Json r = Call("Ack");
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"], Json({{"code", 65534}, {"message", "cannot connect card"}, {"data", nullptr}}));
  EXPECT_EQ(Ok("GetAckCount"), Json({{"Count", 1}, {"TerminalID", {{kTerminalID2, 1}}}}));

  second.Replug();
  ASSERT_TRUE(WaitCard(1, true));
  EXPECT_EQ(Ok("Ack")["SuccessCount"], 1);
  EXPECT_EQ(byTerminal(21), (std::map<std::string, std::string>{{kTerminalID, "ack"}, {kTerminalID2, "ack"}}));
  EXPECT_EQ(DriveReceiptCount(kFactoryID2), 0u);
  EXPECT_THAT(Answers(first, "1F"), ElementsAre("9000"));
  EXPECT_THAT(Answers(second, "1F"), ElementsAre("9000"));
}

TEST_F(AckPass, Repairs) {
  struct Case {
    const char* name;
    bool on;
    std::vector<std::string> emulator;
    bool rescan;       // the drive is told to rescan (1A)
    bool readsFirst;   // the drive is asked for receipt 1 (12)
  };
  const std::vector<Case> cases = {
      // The acknowledgement refused, so the receipt stays; its record cannot be read.
      {"receipt 1 unreadable", true, {"--sw", "1F:901D", "--sw", "12:6F00"}, true, true},
      {"count 0", true, {}, false, false},
      {"options off", false, {"--sw", "1F:901D", "--sw", "12:6F00"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& drive = Drive(0, c.emulator);
    StartService(Options(c.on, c.on));
    Sale();
    DeliverWithDriveAway(drive, 0);
    drive.ClearTrace();
    Ok("Ack");
    EXPECT_EQ(!Answers(drive, "1A").empty(), c.rescan);
    EXPECT_EQ(!Answers(drive, "12").empty(), c.readsFirst);
    if (!c.on) {
      EXPECT_THAT(Answers(drive, "10"), IsEmpty());
    }
    if (c.rescan) {
      EXPECT_THAT(Log(), HasSubstr("found unack receipts count 1, will rescan all receipts"));
    }
    EndCase(drive);
  }
}

// The service killed while the drive holds an acknowledgement: between two of them, and after
// the last one before the states are written. The drive keeps what it took; the next start's
// pass hands everything again and settles it.
TEST_F(AckPass, CrashAtTheDriveIsSettledByTheNextStart) {
  struct Case {
    const char* name;
    std::vector<std::string> hold;
    std::vector<std::string> answersAfter;  // the drive's answers to 1F over both runs
  };
  const std::vector<Case> cases = {
      // Second acknowledgement held: the first was taken.
      {"between two acknowledgements",
       {"--hold", "1F:2"},
       {"9000", "9000", "9008", "9008", "9008", "9008"}},
      // Receipt count (10) read by SendReceipt, then by the first repair after the last one.
      {"after the last acknowledgement",
       {"--hold", "10:2"},
       {"9000", "9000", "9008", "9008", "9008", "9008", "9008", "9008"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& drive = Drive(0, c.hold);
    StartService();
    Sale();
    Sale();
    EXPECT_EQ(Ok("SendReceipt")["QueuedToSendCount"], 2);
    Ok("ResendUnsent");
    ASSERT_TRUE(drive.WaitTrace("held"));
    KillService();
    // The store file as the killed service left it.
    EXPECT_THAT(States(storage::kFullReceiptAck), ElementsAre("new", "new"));
    EXPECT_THAT(States(storage::kReceiptAck), ElementsAre("new", "new"));
    EXPECT_THAT(States(storage::kFullReceipt), ElementsAre("sent", "sent"));
    EXPECT_THAT(States(storage::kReceipt), ElementsAre("sent", "sent"));
    drive.Release();
    ASSERT_TRUE(drive.WaitTrace("released"));
    StartService();
    for (int type : {1, 3, 21, 23}) EXPECT_THAT(States(type), Each("ack")) << type;
    // The start's clean pass may run after its acknowledgement pass and delete the settled
    // records: the table's count of files ever stored tells whether a second copy was made.
    EXPECT_EQ(StoredCount(storage::kReceipt), 2u);  // no second copy
    EXPECT_EQ(Answers(drive, "1F"), c.answersAfter);
    EXPECT_EQ(DriveReceiptCount(), 0u);
    EndCase(drive);
  }
}

// Copies waiting unsent when the service dies: the cache is gone after the restart, so the
// queue stores second copies; all of them settle once the server is back.
TEST_F(AckPass, CopiesWaitingAtACrashAreStoredAgainAndAllSettle) {
  auto& drive = Drive(0);
  const std::string later = "127.0.0.1:" + std::to_string(FreePort());
  ServiceOptions away;
  away.server = later;
  StartService(away);
  Sale();
  Sale();
  EXPECT_EQ(Ok("SendReceipt")["QueuedToSendCount"], 2);
  KillService();
  StartService(away);
  EXPECT_EQ(Ok("SendReceipt")["QueuedToSendCount"], 2);
  EXPECT_THAT(States(storage::kReceipt), ElementsAre("new", "new", "new", "new"));
  auto up = fiscalserver::FiscalServer::Start(later);
  ASSERT_NE(up, nullptr);
  up->SetDefault(fiscalserver::WithAcks(fiscalserver::DriveAcks()));
  Pass();
  for (int type : {1, 3, 21, 23}) EXPECT_THAT(States(type), Each("ack")) << type;
  EXPECT_EQ(CountOf(Answers(drive, "1F"), "9000"), 2u);
  EXPECT_EQ(CountOf(Answers(drive, "1F"), "9008"), 4u);
  EXPECT_EQ(DriveReceiptCount(), 0u);
  up->Stop();
}


// Five closes, each storing the last three unacknowledged Z-reports: every Z-report is handed
// over once (9000) and its repeats find it taken (9008); with the limit 0 a pass still takes
// one full-receipt and one Z-report acknowledgement.
TEST_F(AckPass, ZReportAcknowledgements) {
  auto& drive = Drive(0);
  StartService();
  for (int day = 1; day <= 5; ++day) {
    const std::string date = "2024-03-0" + std::to_string(day);
    Ok("OpenZReport", {{"Time", date + " 08:00:00"}});
    Ok("CloseZReport", {{"Time", date + " 20:00:00"}});
  }
  ASSERT_EQ(Rows(storage::kZReport).size(), 12u);
  EXPECT_EQ(Ok("GetZReportsStats")["TotalClosedUnAckZReportsCount"], 5);
  Pass();
  EXPECT_THAT(States(storage::kZReport), Each("ack"));
  EXPECT_THAT(States(storage::kZReportAck), Each("ack"));
  const auto answers = Answers(drive, "0A");
  EXPECT_EQ(answers.size(), 12u);
  EXPECT_EQ(CountOf(answers, "9000"), 5u);
  EXPECT_EQ(CountOf(answers, "9008"), 7u);
  EXPECT_EQ(Ok("GetZReportsStats")["TotalClosedUnAckZReportsCount"], 0);
  EXPECT_THAT(Log(), HasSubstr("ack zreport close time 1 for UZ000000001234 successful"));
  EndCase(drive);

  auto& again = Drive(0);
  StartService(Options(true, false, 0));
  Sale();
  Sale();
  Ok("OpenZReport", {{"Time", "2024-03-06 08:00:00"}});
  Ok("CloseZReport", {{"Time", "2024-03-06 20:00:00"}});
  Ok("OpenZReport", {{"Time", "2024-03-07 08:00:00"}});
  Ok("CloseZReport", {{"Time", "2024-03-07 20:00:00"}});
  DeliverWithDriveAway(again, 0);
  EXPECT_EQ(Ok("Ack")["SuccessCount"], 2);
  EXPECT_EQ(CountOf(States(storage::kFullReceiptAck), "ack"), 1u);
  EXPECT_EQ(CountOf(States(storage::kZReportAck), "ack"), 1u);
}

}  // namespace
}  // namespace varkoll::apitest
