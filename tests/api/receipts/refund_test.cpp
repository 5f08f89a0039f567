// Refunds: the refunded receipt's fiscal sign is asked of a fiscal server through the real
// sender (an in-test server on loopback) before the drive is touched, then the refund is
// registered like a sale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/receipts/fixture.h"
#include "codec/bcd/bcd.h"
#include "fiscal_server/fiscal_server.h"
#include "sender/sender.h"

namespace varkoll::api {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace receipttest;
namespace fs = fiscalserver;
namespace m5 = codec::message::message5;

class Refunds : public ReceiptRig {
 protected:
  // The Api with the real sender to address.
  void MakeRefundApi(const std::string& address, bool threeStep = true,
                     std::chrono::milliseconds exchange = std::chrono::seconds(5)) {
    auto s = sender::NewTCPSender({address}, std::chrono::seconds(2), db_, 1, 1, 1, "machine", std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    (*s)->SetExchangeTimeout(exchange);
    sender_ = *s;
    MakeApi({.threeStep = threeStep, .verifier = sender_});
  }
  // Registers the sale that the refunds take back: sequence 1, sign 102030400001.
  void Sale() {
    Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    ASSERT_EQ(r["result"]["FiscalSign"], "102030400001");
  }
  static Json Refund() {
    Json r = SaleReceipt("2026-12-15 11:00:00");
    r["RefundInfo"] = RefundInfoOf("1");
    return r;
  }
  std::shared_ptr<sender::tcpSender> sender_;
};

TEST_F(Refunds, ValidSignRegistersTheRefund) {
  struct Row {
    const char* version;
    const char* registerIns;
  } rows[] = {{"0322", "14"}, {"0323", "24"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    auto srv = fs::FiscalServer::Start();
    auto& drive = Drive(row.version);
    MakeRefundApi(srv->Address());
    Sale();
    drive.ClearTrace();
    Json r = Call("SendRefundReceipt", {{"Receipt", Refund()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["ReceiptSeq"], "2");
    EXPECT_EQ(r["result"]["DateTime"], "20261215110000");
    EXPECT_EQ(r["result"]["FiscalSign"], "102030400002");
    auto inses = Inses(drive);
    EXPECT_THAT(inses, Contains(row.registerIns));

    // The query: one file of type C8 whose header is the sequence, the packed time and the sign.
    auto conns = srv->Connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_TRUE(conns[0].Request.has_value());
    const m5::Request& q = *conns[0].Request;
    ASSERT_TRUE(q.TerminalID.has_value());
    EXPECT_EQ(q.TerminalID->String(), kTerminalID);
    ASSERT_EQ(q.Files.size(), 1u);
    EXPECT_EQ(q.Files[0].Type, 0xC8);
    bytes::Bytes want = {0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x26, 0x12, 0x15, 0x54, 0x10, 0x20, 0x30,
                         0x10, 0x20, 0x30, 0x40, 0x00, 0x01};
    EXPECT_EQ(q.Files[0].Header, want);

    // The refund's file: the drive marked it as a refund.
    auto files = Files(storage::kFullReceipt);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].ReceiptSeq, "2");
    EXPECT_EQ(files[1].Header.at(84), 2) << "the receipt type in the open header";
    TearDown();
    SetUp();
  }
}

// Every way the check can fail leaves the drive untouched.
TEST_F(Refunds, CheckFailuresNeverReachTheDrive) {
  struct Row {
    const char* what;
    std::function<void(fs::FiscalServer&)> script;
    bool noServer;
    int64_t code;
    const char* data;  // a part of it
  } rows[] = {
      {"not valid",
       [](fs::FiscalServer& s) {
         s.Push(fs::WithAcks([](const m5::Request&, std::vector<m5::AckFile>& acks) {
           for (auto& a : acks) a.Status = m5::kAckRejected;
         }));
       },
       false, 65275, "refund info is not valid"},
      {"code 104", [](fs::FiscalServer& s) { s.Push(fs::Reply(m5::kReplyTooManyFiles, "too many")); }, false, 65274,
       "try later"},
      {"silence", [](fs::FiscalServer& s) { s.Push(fs::Faulty(fs::Misbehaviour::kNeverAnswer)); }, false, 65274,
       "try later"},
      {"no server", nullptr, true, 65274, "try later"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto srv = fs::FiscalServer::Start();
    auto& drive = Drive("0323");
    MakeRefundApi(row.noServer ? fs::RefusedAddress() : srv->Address(), true, std::chrono::seconds(1));
    Sale();
    if (row.script) row.script(*srv);
    drive.ClearTrace();
    Json r = Call("SendRefundReceipt", {{"Receipt", Refund()}});
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], row.code);
    EXPECT_THAT(r["error"]["data"].get<std::string>(), HasSubstr(row.data));
    EXPECT_TRUE(drive.Commands().empty()) << ::testing::PrintToString(drive.Commands());
    EXPECT_EQ(Files(storage::kFullReceipt).size(), 1u);
    TearDown();
    SetUp();
  }
}

TEST_F(Refunds, WithoutRefundInformationNoServerIsAsked) {
  auto srv = fs::FiscalServer::Start();
  auto& drive = Drive("0323");
  MakeRefundApi(srv->Address());
  drive.ClearTrace();
  Json r = Call("SendRefundReceipt", {{"Receipt", SaleReceipt()}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 65277);
  EXPECT_EQ(r["error"]["data"], "no refund info passed");
  EXPECT_TRUE(srv->Connections().empty());
  EXPECT_TRUE(drive.Commands().empty());
}

// The check holds no drive lock: a sale completes while the server keeps the refund waiting.
TEST_F(Refunds, CheckRunsOutsideTheDriveLock) {
  auto srv = fs::FiscalServer::Start();
  Drive("0323");
  MakeRefundApi(srv->Address(), true, std::chrono::seconds(3));
  srv->Push(fs::Faulty(fs::Misbehaviour::kNeverAnswer));
  auto refund = std::async(std::launch::async, [&] { return Call("SendRefundReceipt", {{"Receipt", Refund()}}); });
  ASSERT_TRUE(srv->WaitRequests(1));
  Json sale = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  ASSERT_TRUE(sale.contains("result")) << sale.dump();
  EXPECT_EQ(refund.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the sale waited for the refund's check";
  Json r = refund.get();
  EXPECT_EQ(r["error"]["code"], 65274) << r.dump();
}

}  // namespace
}  // namespace varkoll::api
