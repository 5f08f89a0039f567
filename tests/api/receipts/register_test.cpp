// Receipt methods end to end through the JSON-RPC dispatcher, against the emulated drive
// behind the rig's pcscd and a real store on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/methods.h"
#include "codec/qrcode/qrcode.h"
#include "codec/receipt/receipt10/receipt10.h"
#include <filesystem>
#include <unistd.h>
#include "rig/rig.h"
#include "storage/storage.h"
#include "terminal/terminal.h"

namespace varkoll::api {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

const char kFactoryID[] = "479050324790503200001122334455667788";

Json SaleReceipt(const std::string& time = "2026-12-15 10:20:30") {
  Json item = {{"Name", "bread"},   {"Barcode", "4780000000007"}, {"Label", ""},   {"SPIC", "10999001001000000"},
               {"Units", 1},        {"PackageCode", "1234567"},   {"Price", 150000}, {"VATPercent", 12},
               {"VAT", 16071},      {"Amount", 1000},             {"Discount", 0}, {"Other", 0}};
  return {{"Items", Json::array({item})}, {"ReceivedCash", 150000}, {"ReceivedCard", 0}, {"Time", time}};
}

class ReceiptMethods : public rig::DriveRig {
 protected:
  void SetUp() override {
    rig::DriveRig::SetUp();
    if (IsSkipped()) return;
    terminal::ForgetAppletIDs();
    dir_ = ::testing::TempDir() + "/receipts-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = storage::NewKeyValueStorage(dir_ + "/store.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  void TearDown() override {
    d_ = Dispatcher();
    api_.reset();
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    rig::DriveRig::TearDown();
  }
  void MakeApi(bool threeStep) {
    ApiSettings s;
    s.appVersion = "t";
    s.factoryID = *codec::NewFactoryID2(kFactoryID);
    s.db = db_;
    auto qr = codec::qrcode::NewGenerator(false, "https://ofd.soliq.uz/check?t={terminalID}&r={receiptSeq}&c={code}&s={sign}", "png", 100, "");
    ASSERT_TRUE(qr) << qr.error().Text();
    s.qrcodeGenerator = std::shared_ptr<const codec::qrcode::Generator>(std::move(*qr));
    s.enableRegisterReceipt3Step = threeStep;
    api_ = std::move(*NewApi(std::move(s)));
    RegisterMethods(d_, *api_);
  }
  Json Call(const std::string& method, const Json& params) {
    Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}};
    auto r = d_.Handle({"127.0.0.1:1"}, req.dump());
    return Json::parse(r.body);
  }
  rig::Emulator& Drive(std::string version, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--fiscal-applet");
    return Insert(0, {.version = version, .extra_args = extra});
  }
  static std::vector<std::string> Inses(const rig::Emulator& drive) {
    std::vector<std::string> out;
    for (const auto& c : drive.Commands()) out.push_back(c.substr(2, 2));
    return out;
  }
  std::vector<storage::File> Files(storage::FileType t) {
    auto f = db_->FetchFiles(t, 100);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : std::vector<storage::File>{};
  }

  std::string dir_;
  std::shared_ptr<storage::DB> db_;
  std::unique_ptr<Api> api_;
  Dispatcher d_;
};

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
    MakeApi(row.threeStep);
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
  MakeApi(true);
  Json bigPrice = SaleReceipt();
  bigPrice["Items"][0]["Price"] = 1000000000000LL;
  bigPrice["ReceivedCash"] = 1000000000000LL;
  Json badMonth = SaleReceipt("2026-1-15 10:20:30");
  Json noItems = SaleReceipt();
  noItems["Items"] = Json::array();
  Json refundBad = SaleReceipt();
  refundBad["RefundInfo"] = {{"TerminalID", "UZ000000001234"}, {"ReceiptSeq", "0"},
                             {"DateTime", "20261215102030"}, {"FiscalSign", "123456789012"}};
  struct Row {
    const char* what;
    const char* method;
    Json params;
    int64_t code;
  } rows[] = {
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
    EXPECT_TRUE(drive.Commands().empty()) << ::testing::PrintToString(drive.Commands());
  }
  api_->ApplyLock("terminal locked by the server");
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  EXPECT_EQ(r["error"]["code"], 65279);
  EXPECT_EQ(r["error"]["data"], "terminal locked by the server");
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
  EXPECT_TRUE(Files(storage::kAdvanceReceipt).empty());
}

TEST_F(ReceiptMethods, StatusWordOfTheRegisterCommandAnswersAsItIs) {
  Drive("0321", {"--sw", "13:900F"});
  MakeApi(true);
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 36879);
  EXPECT_EQ(r["error"]["message"], "ERROR_RECEIPT_TOTAL_PRICE_MISMATCH");
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
}

TEST_F(ReceiptMethods, VersionsOutsideTheCommandSetAreRefused) {
  Drive("0400");
  MakeApi(true);
  for (const char* m : {"SendSaleReceipt", "SendAdvanceReceipt"}) {
    Json r = Call(m, {{"Receipt", SaleReceipt()}});
    EXPECT_EQ(r["error"]["code"], 65525) << m << r.dump();
  }
  EXPECT_TRUE(Files(storage::kAdvanceReceipt).empty());
}

TEST_F(ReceiptMethods, GetLastRegisteredReceiptNeedsAReadBackDrive) {
  Drive("0300");
  MakeApi(true);
  Json r = Call("GetLastRegisteredReceipt", Json::object());
  EXPECT_EQ(r["error"]["code"], 65525) << r.dump();
}

TEST_F(ReceiptMethods, GetLastRegisteredReceiptOfAnEmptyDrive) {
  Drive("0400");
  MakeApi(true);
  Json r = Call("GetLastRegisteredReceipt", Json::object());
  EXPECT_EQ(r["error"]["code"], 36872) << r.dump();
}

TEST_F(ReceiptMethods, AdvanceAndCreditAreStoredInTheClear) {
  auto& drive = Drive("0322");
  MakeApi(true);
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
