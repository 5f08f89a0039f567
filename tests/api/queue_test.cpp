// The receipt queue and the whole loop through the service: sales on the drive, their records
// queued as receipt files, delivered with their record ids as tags, acknowledged by the server
// and handed to the drive while the store methods keep answering, then cleaned away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/ack_service.h"
#include "storage/storage.h"

namespace varkoll::apitest {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ReceiptQueue : public AckService {};

std::vector<std::string> Tags(const fiscalserver::FiscalServer& srv, int type) {
  std::vector<std::string> out;
  for (const auto& c : srv.Connections()) {
    if (!c.Request) continue;
    for (const auto& f : c.Request->Files)
      if (f.Type == type) out.emplace_back(f.Tag.begin(), f.Tag.end());
  }
  return out;
}

std::vector<std::string> Ids(const std::vector<StoreRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST_F(ReceiptQueue, SalesQueuedDeliveredAcknowledgedAndCleaned) {
  auto& drive = Drive(0, {"--hold", "1F"});
  StartService();
  // An empty store: no terminal in the counts.
  EXPECT_EQ(Ok("GetUnsentCount"), Json({{"Count", 0}, {"TerminalID", Json::object()}}));
  EXPECT_EQ(Ok("GetAckCount"), Json({{"Count", 0}, {"TerminalID", Json::object()}}));
  // The first pass found no acknowledgement: the drive was not touched by it.
  EXPECT_THAT(Answers(drive, "10"), ElementsAre());

  for (int i = 0; i < 3; ++i) Sale();
  EXPECT_EQ(Ok("GetUnsentCount"), Json({{"Count", 3}, {"TerminalID", {{kTerminalID, 3}}}}));

  Json q = Ok("SendReceipt");
  EXPECT_EQ(q, Json({{"AppletVersion", "0321"}, {"QueuedToSendCount", 3}}));
  auto receipts = Rows(storage::kReceipt);
  ASSERT_EQ(receipts.size(), 3u);
  for (size_t i = 0; i < receipts.size(); ++i) {
    EXPECT_EQ(receipts[i].state, "new");
    EXPECT_EQ(receipts[i].seq, std::to_string(i + 1));
  }
  Json listed = Ok("ListFiles", {{"TableName", "ReceiptFiles"}});
  ASSERT_EQ(listed["Files"].size(), 3u);
  EXPECT_EQ(listed["Files"][0]["FactoryID"], kFactoryID);
  EXPECT_EQ(listed["Files"][0]["TerminalID"], kTerminalID);
  EXPECT_EQ(listed["Files"][0]["ReceiptSeq"], "1");
  // Queued already: examined again, stored no more.
  EXPECT_EQ(Ok("SendReceipt")["QueuedToSendCount"], 3);
  EXPECT_EQ(Rows(storage::kReceipt).size(), 3u);
  EXPECT_EQ(Ok("GetUnsentCount")["Count"], 6);

  // The delivery and the pass; the drive holds the first acknowledgement.
  Ok("ResendUnsent");
  ASSERT_TRUE(drive.WaitTrace("held"));
  EXPECT_EQ(Tags(*server_, storage::kReceipt), Ids(Rows(storage::kReceipt)));
  EXPECT_EQ(Tags(*server_, storage::kFullReceipt), Ids(Rows(storage::kFullReceipt)));
  // Methods without the drive lock answer while the pass waits at the drive.
  EXPECT_EQ(Ok("GetAckCount"), Json({{"Count", 6}, {"TerminalID", {{kTerminalID, 6}}}}));
  EXPECT_EQ(Ok("GetUnsentCount"), Json({{"Count", 0}, {"TerminalID", Json::object()}}));
  for (const char* table : {"ReceiptAckFiles", "FullReceiptAckFiles"}) {
    Json acks = Ok("ListFiles", {{"TableName", table}});
    ASSERT_EQ(acks["Files"].size(), 3u) << table;
    for (const auto& f : acks["Files"]) EXPECT_EQ(f["State"], "new") << table;
  }
  Json sent = Ok("ListFiles", {{"TableName", "ReceiptFiles"}});
  for (const auto& f : sent["Files"]) EXPECT_EQ(f["State"], "sent");

  drive.Release();
  ASSERT_TRUE(WaitLog("sync files with server ended", 2));
  EXPECT_EQ(DriveReceiptCount(), 0u);
  for (int type : {1, 3, 21, 23}) EXPECT_THAT(States(type), Each("ack")) << type;
  // Each receipt taken once; the second copy's acknowledgement found it taken.
  EXPECT_THAT(Answers(drive, "1F"), ElementsAre("9000", "9000", "9000", "9008", "9008", "9008"));
  EXPECT_THAT(Log(), Not(HasSubstr("failed to ack")));
  EXPECT_THAT(Log(), HasSubstr("ack success 3, errors 0"));
  EXPECT_EQ(Ok("GetAckCount")["Count"], 0);

  const size_t cleaned = LogCount("clean db ended");
  Ok("CleanDB");
  ASSERT_TRUE(WaitLog("clean db ended", cleaned + 1));
  EXPECT_TRUE(Rows().empty());
  for (const char* table : {"ReceiptFiles", "FullReceiptFiles", "ReceiptAckFiles", "FullReceiptAckFiles"})
    EXPECT_EQ(Ok("ListFiles", {{"TableName", table}})["Files"], Json::array()) << table;
}

TEST_F(ReceiptQueue, SendReceiptCases) {
  struct Case {
    const char* name;
    std::vector<std::string> emulator;
    int sales;
    Json want;           // result, or error code and message
    size_t stored;       // receipt files afterwards
    const char* ins;     // an instruction that must not reach the drive, or none
  };
  const std::vector<Case> cases = {
      {"no unacknowledged receipts", {}, 0, {{"AppletVersion", "0321"}, {"QueuedToSendCount", 0}}, 0, "12"},
      {"twenty on the drive: sixteen read", {}, 20, {{"AppletVersion", "0321"}, {"QueuedToSendCount", 16}}, 16, ""},
      {"count refused", {"--sw", "10:6A80"}, 1, {{"code", 0x6A80}}, 0, "12"},
      {"version 0400", {"--version", "0400"}, 0, {{"code", 65525}, {"message", "unsupported applet version"}}, 0,
       "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& drive = Drive(0, c.emulator);
    StartService();
    for (int i = 0; i < c.sales; ++i) Sale();
    Json r = Call("SendReceipt");
    if (c.want.contains("code")) {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["code"], c.want["code"]);
      if (c.want.contains("message")) {
        EXPECT_EQ(r["error"]["message"], c.want["message"]);
      }
    } else {
      EXPECT_EQ(r["result"], c.want) << r.dump();
    }
    EXPECT_EQ(Rows(storage::kReceipt).size(), c.stored);
    if (*c.ins) {
      EXPECT_THAT(Answers(drive, c.ins), ElementsAre());
    }
    service_.Stop();
    drive.Stop();
    ASSERT_TRUE(WaitCard(0, false));
    std::filesystem::remove(db_);
  }
}

TEST_F(ReceiptQueue, LockedTerminalRefusedBeforeTheDrive) {
  auto& drive = Drive(0);
  // The server reports the terminal as not active: the loop sets the lock message.
  server_->SetDefault(fiscalserver::Reply(fiscalserver::m5::kReplyNotActive, "terminal blocked"));
  StartService();
  Sale();
  Pass();
  drive.ClearTrace();
  Json r = Call("SendReceipt");
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"], Json({{"code", 65279}, {"message", "fiscal drive locked"}, {"data", "terminal blocked"}}));
  EXPECT_TRUE(drive.Commands().empty());
}

}  // namespace
}  // namespace varkoll::apitest
