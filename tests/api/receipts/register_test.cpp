// Receipt methods end to end through JSON-RPC over loopback HTTP, against the emulated drive
// behind the rig's pcscd and a real store on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/receipts/fixture.h"
#include "codec/receipt/receipt10/receipt10.h"

namespace varkoll::api {
namespace {

using ::testing::ElementsAre;
using namespace receipttest;

class ReceiptMethods : public ReceiptRig {};

TEST_F(ReceiptMethods, SaleRegistersStoresAndReadsBack) {
  struct Row {
    const char* version;
    bool threeStep;
    const char* ins;  // the register command used
    const char* other;
  } rows[] = {{"0322", true, "13", "23"}, {"0323", false, "13", "23"}, {"0323", true, "23", "13"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.version) + (row.threeStep ? " three-step" : " one-step"));
    auto& drive = Drive(row.version);
    MakeApi({.threeStep = row.threeStep});
    Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    auto inses = Inses(drive);
    EXPECT_NE(std::find(inses.begin(), inses.end(), row.ins), inses.end()) << ::testing::PrintToString(inses);
    EXPECT_EQ(std::find(inses.begin(), inses.end(), row.other), inses.end()) << ::testing::PrintToString(inses);
    const Json& res = r["result"];
    EXPECT_EQ(res["TerminalID"], "UZ000000001234");
    EXPECT_EQ(res["AppletVersion"], row.version);
    EXPECT_EQ(res["DateTime"], "20261215102030");
    EXPECT_EQ(res["FiscalSign"].get<std::string>().size(), 12u);
    EXPECT_FALSE(res.contains("QRCodeImage64"));
    EXPECT_TRUE(res.contains("QRCodeURL"));

    auto files = Files(storage::kFullReceipt);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Header.size(), 191u);
    EXPECT_EQ(files[0].ReceiptSeq, res["ReceiptSeq"]);
    EXPECT_EQ(files[0].AppletVersion, row.version);
    EXPECT_EQ(files[0].Body.size() % 8, 0u);
    EXPECT_EQ(db_->GetArchivedFilesCount().size(), 1u);

    Json last = Call("GetLastRegisteredReceipt", Json::object());
    ASSERT_TRUE(last.contains("result")) << last.dump();
    EXPECT_EQ(last["result"]["FiscalSign"], res["FiscalSign"]);
    EXPECT_EQ(last["result"]["ReceiptSeq"], res["ReceiptSeq"]);
    EXPECT_EQ(last["result"]["DateTime"], "20261215102030");

    TearDown();
    SetUp();
  }
}

TEST_F(ReceiptMethods, BadReceiptsNeverReachTheDrive) {
  auto& drive = Drive("0323");
  MakeApi();
  Json bigPrice = SaleReceipt();
  bigPrice["Items"][0]["Price"] = 1000000000000LL;
  bigPrice["ReceivedCash"] = 1000000000000LL;
  Json badMonth = SaleReceipt("2026-1-15 10:20:30");
  Json noItems = SaleReceipt();
  noItems["Items"] = Json::array();
  Json refundBad = SaleReceipt();
  refundBad["RefundInfo"] = {{"TerminalID", "UZ000000001234"}, {"ReceiptSeq", "0"},
                             {"DateTime", "20261215102030"}, {"FiscalSign", "123456789012"}};
  Json nullItem = SaleReceipt();
  nullItem["Items"].push_back(nullptr);
  struct Row {
    const char* what;
    const char* method;
    Json params;
    int64_t code;
    const char* data = nullptr;
  } rows[] = {
      {"null item", "SendSaleReceipt", {{"Receipt", nullItem}}, 65532, "receipt item 2 is null"},
      {"null item of a credit receipt", "SendCreditReceipt", {{"receipt", {{"items", {nullptr}}}}}, 65532,
       "receipt item 1 is null"},
      {"price too big", "SendSaleReceipt", {{"Receipt", bigPrice}}, 65531},
      {"one-digit month", "SendSaleReceipt", {{"Receipt", badMonth}}, 65532},
      {"no items", "SendSaleReceipt", {{"Receipt", noItems}}, 65532},
      {"no receipt", "SendSaleReceipt", Json::object(), 65532},
      {"bad factory id", "SendSaleReceipt", {{"Receipt", SaleReceipt()}, {"FactoryID", "4790"}}, 65532},
      {"refund without refund info", "SendRefundReceipt", {{"Receipt", SaleReceipt()}}, 65277},
      {"refund with seq zero", "SendRefundReceipt", {{"Receipt", refundBad}}, 65276},
      {"advance with seq zero", "SendAdvanceReceipt", {{"Receipt", refundBad}}, 65276},
      {"credit without items", "SendCreditReceipt", {{"Receipt", noItems}}, 65532},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    drive.ClearTrace();
    Json r = Call(row.method, row.params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], row.code) << r.dump();
    if (row.data != nullptr) {
      EXPECT_EQ(r["error"]["data"], row.data);
    }
    EXPECT_TRUE(drive.Commands().empty()) << ::testing::PrintToString(drive.Commands());
  }
  api().ApplyLock("terminal locked by the server");
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  EXPECT_EQ(r["error"]["code"], 65279);
  EXPECT_EQ(r["error"]["data"], "terminal locked by the server");
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
  EXPECT_TRUE(Files(storage::kAdvanceReceipt).empty());
}

TEST_F(ReceiptMethods, StatusWordOfTheRegisterCommandAnswersAsItIs) {
  Drive("0321", {"--sw", "13:900F"});
  MakeApi();
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 36879);
  EXPECT_EQ(r["error"]["message"], "ERROR_RECEIPT_TOTAL_PRICE_MISMATCH");
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
}

TEST_F(ReceiptMethods, VersionsOutsideTheCommandSetAreRefused) {
  Drive("0400");
  MakeApi();
  for (const char* m : {"SendSaleReceipt", "SendAdvanceReceipt"}) {
    Json r = Call(m, {{"Receipt", SaleReceipt()}});
    EXPECT_EQ(r["error"]["code"], 65525) << m << r.dump();
  }
  EXPECT_TRUE(Files(storage::kAdvanceReceipt).empty());
}

TEST_F(ReceiptMethods, GetLastRegisteredReceiptNeedsAReadBackDrive) {
  Drive("0300");
  MakeApi();
  Json r = Call("GetLastRegisteredReceipt", Json::object());
  EXPECT_EQ(r["error"]["code"], 65525) << r.dump();
}

TEST_F(ReceiptMethods, GetLastRegisteredReceiptOfAnEmptyDrive) {
  Drive("0400");
  MakeApi();
  Json r = Call("GetLastRegisteredReceipt", Json::object());
  EXPECT_EQ(r["error"]["code"], 36872) << r.dump();
}

TEST_F(ReceiptMethods, AdvanceAndCreditAreStoredInTheClear) {
  auto& drive = Drive("0322");
  MakeApi();
  struct Row {
    const char* method;
    storage::FileType type;
  } rows[] = {{"SendAdvanceReceipt", storage::kAdvanceReceipt}, {"SendCreditReceipt", storage::kCreditReceipt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    drive.ClearTrace();
    Json r = Call(row.method, {{"Receipt", SaleReceipt()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : r["result"].items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("TerminalID", "DateTime", "AppletVersion"));
    EXPECT_EQ(r["result"]["DateTime"], "2026-12-15 10:20:30");
    EXPECT_EQ(r["result"]["TerminalID"], "UZ000000001234");
    auto files = Files(row.type);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].CreateTime, "2026-12-15 10:20:30");
    EXPECT_TRUE(files[0].Header.empty());
    EXPECT_EQ(files[0].ReceiptSeq, "");
    auto back = codec::receipt::receipt10::DecodeReceipt(files[0].Body);
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.receipt.Items.at(0).Name, "bread");
    for (const std::string& ins : Inses(drive)) EXPECT_NE(ins, "13") << ins;
  }
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
}

}  // namespace
}  // namespace varkoll::api
