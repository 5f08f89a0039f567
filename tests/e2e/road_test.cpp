// The road of a sale through the executables: sale and refund on one-step and three-step
// drives, SendReceipt, delivery to the test server, its acknowledgements, and the
// acknowledgement pass that hands them to the drive; the same for a Z-report. At the end the
// drive holds no unacknowledged receipt, every file is "ack", and the server holds one
// accepted copy per receipt whose fields are those of the request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "e2e/service_rig.h"

namespace varkoll::e2e {
namespace {

struct Road {
  const char* version;
  bool threeStep;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.version << (r.threeStep ? " three-step" : " one-step"); }

class SaleRoad : public ServiceRig, public ::testing::WithParamInterface<Road> {
 protected:
  void StartFor(const Road& r) {
    Drive(0, r.version);
    ApiConfig c;
    c.ini = std::string("[feature]\nenable_register_receipt_3step = ") + (r.threeStep ? "yes" : "no") + "\n";
    ASSERT_NO_FATAL_FAILURE(StartAll(c));
  }
  // The server's copies of one kind by receipt key; each key once.
  std::map<std::string, Json> CopiesByKey(const std::string& suffix) {
    std::map<std::string, Json> out;
    for (const auto& c : server_->Copies(suffix)) {
      EXPECT_TRUE(out.emplace(CopyKey(c), c).second) << CopyKey(c) << " twice";
    }
    return out;
  }
};

void ExpectSameReceipt(const Json& sent, const Json& got, const std::string& what) {
  ASSERT_EQ(got["Items"].size(), sent["Items"].size()) << what;
  for (size_t i = 0; i < sent["Items"].size(); ++i)
    for (const auto& [k, v] : sent["Items"][i].items()) {
      if (v == "") continue;  // empty texts are left out of the copy
      EXPECT_EQ(got["Items"][i][k], v) << what << " item " << i << " " << k;
    }
  for (const char* k : {"ReceivedCash", "ReceivedCard", "Time"})
    EXPECT_EQ(got[k], sent[k]) << what << " " << k;
}

TEST_P(SaleRoad, SaleAndRefundEndAcknowledgedWithOneCopyEach) {
  ASSERT_NO_FATAL_FAILURE(StartFor(GetParam()));
  auto reg = Client();
  Json sale = Sale(3, 1, Now());
  Json sold = reg->Call("SendSaleReceipt", {{"Receipt", sale}});
  ASSERT_TRUE(sold.contains("result")) << sold.dump();
  const Json& s = sold["result"];
  Json refund = Sale(1, 1, Now());
  refund["RefundInfo"] = {{"TerminalID", s["TerminalID"]},
                          {"ReceiptSeq", s["ReceiptSeq"]},
                          {"DateTime", s["DateTime"]},
                          {"FiscalSign", s["FiscalSign"]}};
  Json refunded = reg->Call("SendRefundReceipt", {{"Receipt", refund}});
  ASSERT_TRUE(refunded.contains("result")) << refunded.dump();

  Json queued = reg->Call("SendReceipt");
  ASSERT_TRUE(queued.contains("result")) << queued.dump();
  Sync();
  ExpectDriveAcknowledged();
  auto files = WaitFiles("ack");
  std::map<int, int> perTable;
  for (const auto& f : files) perTable[f.table]++;
  EXPECT_EQ(perTable[1], 2) << "full receipts";
  for (const auto& r : StoreRows(api_->db()))
    if (r.table > 20 && r.table < 30) {
      EXPECT_EQ(r.state, "ack") << "acknowledgement " << r.table << "/" << r.id;
    }

  auto full = CopiesByKey("ef4");
  ASSERT_EQ(full.size(), 2u);
  const Json& saleCopy = full[ReceiptKey(s)];
  const Json& refundCopy = full[ReceiptKey(refunded["result"])];
  EXPECT_EQ(saleCopy["FiscalSign"], s["FiscalSign"]);
  EXPECT_EQ(refundCopy["FiscalSign"], refunded["result"]["FiscalSign"]);
  ExpectSameReceipt(sale, saleCopy["Receipt"], "sale");
  ExpectSameReceipt(refund, refundCopy["Receipt"], "refund");
  EXPECT_EQ(saleCopy["Receipt"]["IsRefund"], 0);
  EXPECT_EQ(refundCopy["Receipt"]["IsRefund"], 1);
  for (const char* k : {"TerminalID", "ReceiptSeq", "DateTime", "FiscalSign"})
    EXPECT_EQ(Text(refundCopy["Receipt"]["RefundInfo"][k]), Text(refund["RefundInfo"][k])) << k;
  // SendReceipt queues the records the drive still holds unacknowledged: those whose full
  // receipt the loop had not yet acknowledged. Each one arrives once.
  auto records = CopiesByKey("etr");
  EXPECT_EQ(size_t(perTable[3]), records.size());
  for (const auto& [key, copy] : records)
    EXPECT_TRUE(key == ReceiptKey(s) || key == ReceiptKey(refunded["result"])) << key;
  EXPECT_THAT(server_->ErrorReports(), ::testing::IsEmpty());
}

TEST_P(SaleRoad, ZReportClosedDeliveredAndAcknowledged) {
  ASSERT_NO_FATAL_FAILURE(StartFor(GetParam()));
  auto reg = Client();
  Json opened = reg->Call("OpenZReport", {{"Time", Now()}});
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  for (int i = 0; i < 2; ++i) {
    Json r = reg->Call("SendSaleReceipt", {{"Receipt", Sale(2, 10 + i, Now())}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
  }
  Json closed = reg->Call("CloseZReport", {{"Time", Now()}});
  ASSERT_TRUE(closed.contains("result")) << closed.dump();
  Sync();
  ExpectDriveAcknowledged();
  auto files = WaitFiles("ack");
  int zreports = 0;
  for (const auto& f : files) zreports += f.table == 2;
  EXPECT_EQ(zreports, 1);
  EXPECT_EQ(server_->Copies("etz").size(), 1u);
  EXPECT_EQ(CopiesByKey("ef4").size(), 2u);
  EXPECT_THAT(server_->ErrorReports(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Drives, SaleRoad, ::testing::Values(Road{"0321", false}, Road{"0323", true}),
                         [](const auto& info) {
                           return std::string("v") + info.param.version +
                                  (info.param.threeStep ? "ThreeStep" : "OneStep");
                         });

}  // namespace
}  // namespace varkoll::e2e
