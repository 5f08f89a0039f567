/*
 * Builds the receipt fixtures and the JSON that tests post. Each test gets its own store folder
 * and a real Api served over HTTP; calls go through an HTTP client. SetUp must run before MakeApi,
 * and MakeApi before Call, because Call reads the service's port. TearDown releases the service
 * before the store and then clears the folder.
 */
#include "api/receipts/fixture.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <httplib.h>

#include "codec/qrcode/qrcode.h"
#include "terminal/terminal.h"

namespace varkoll::api::receipttest {

Json Item(uint64_t price, const std::string& name) {
  // The VAT is the share already inside a price that includes 12%. For the 150000 used by SaleOf,
  // 150000*12/112 is 16071 after integer division.
  return {{"Name", name},          {"Barcode", "4780000000007"}, {"Label", ""},         {"SPIC", "10999001001000000"},
          {"Units", 1},            {"PackageCode", "1234567"},   {"Price", price},      {"VATPercent", 12},
          {"VAT", price * 12 / 112}, {"Amount", 1000},           {"Discount", 0},       {"Other", 0}};
}

Json SaleReceipt(const std::string& time) { return SaleOf(1, time); }

Json SaleOf(size_t n, const std::string& time) {
  Json items = Json::array();
  for (size_t i = 0; i < n; ++i) items.push_back(Item(150000, "item " + std::to_string(i + 1)));
  // A single-item sale is named "bread", which the recovery tests check when they decode a stored
  // body. Several items keep their numbered names.
  if (n == 1) items[0]["Name"] = "bread";
  // The cash equals the sum of the prices, so the sale is paid exactly. With n = 0 the item list
  // is empty and the cash is 0.
  return {{"Items", items}, {"ReceivedCash", 150000 * n}, {"ReceivedCard", 0}, {"Time", time}};
}

Json RefundInfoOf(const std::string& seq, const std::string& dateTime, const std::string& sign) {
  return {{"TerminalID", kTerminalID}, {"ReceiptSeq", seq}, {"DateTime", dateTime}, {"FiscalSign", sign}};
}

void ReceiptRig::SetUp() {
  rig::DriveRig::SetUp();
  if (IsSkipped()) return;
  terminal::ForgetAppletIDs();
  // The process id and the test name keep parallel test processes and separate tests out of each
  // other's folders. The remove_all that follows clears anything an earlier run left behind.
  dir_ = ::testing::TempDir() + "/receipts-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  auto db = storage::NewKeyValueStorage(dir_ + "/store.db");
  ASSERT_TRUE(db) << db.error().Text();
  db_ = *db;
}

void ReceiptRig::TearDown() {
  // The service holds the store, so it is dropped before db_. This way the store is no longer in
  // use when the folder is removed.
  service_.reset();
  db_.reset();
  std::error_code ec;
  // The folder of a failed test is kept for inspection. The error_code overload reports failures
  // instead of throwing in teardown.
  if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_, ec);
  rig::DriveRig::TearDown();
}

void ReceiptRig::MakeApi(ApiOptions setup) {
  ApiSettings s;
  s.appVersion = "t";
  s.factoryID = *codec::NewFactoryID2(kFactoryID);
  // A store given in the options, such as a refusing wrapper, replaces the fixture's own store.
  s.db = setup.db ? setup.db : db_;
  auto qr = codec::qrcode::NewGenerator(!setup.qrFormat.empty(),
                                        "https://ofd.soliq.uz/check?t={terminalID}&r={receiptSeq}&c={code}&s={sign}",
                                        setup.qrFormat.empty() ? "png" : setup.qrFormat, 300, "");
  ASSERT_TRUE(qr) << qr.error().Text();
  s.qrcodeGenerator = std::shared_ptr<const codec::qrcode::Generator>(std::move(*qr));
  s.enableRegisterReceipt3Step = setup.threeStep;
  s.simulateRegisterError = setup.simulateRegisterError;
  s.fiscalSignVerifier = setup.verifier;
  s.receiptSpool = setup.spool;
  s.recoveryRetryWindow = setup.recoveryRetryWindow;
  service_ = std::make_unique<apitest::Service>();
  service_->Start(std::move(s), apitest::HTTP(false));
}

Json ReceiptRig::Call(const std::string& method, const Json& params) const {
  httplib::Client cli("127.0.0.1", service_->port());
  // The read timeout is long enough to cover the recovery retry window, which defaults to 10 s in
  // ApiOptions.
  cli.set_read_timeout(60, 0);
  Json req = {{"jsonrpc", "2.0"}, {"method", "Api." + method}, {"params", params}, {"id", 1}};
  auto res = cli.Post("/rpc/api", req.dump(), "application/json");
  if (!res) {
    ADD_FAILURE() << "no answer to " << method;
    // An empty object makes the caller's contains("result") checks fail instead of crashing the
    // test.
    return Json::object();
  }
  EXPECT_EQ(res->status, 200);
  return Json::parse(res->body);
}

rig::Emulator& ReceiptRig::Drive(const std::string& version, std::vector<std::string> extra) {
  // The fiscal applet flag goes first and is always present. The test's own options follow it.
  extra.insert(extra.begin(), "--fiscal-applet");
  return Insert(0, {.version = version, .extra_args = extra});
}

std::vector<std::string> ReceiptRig::Inses(const rig::Emulator& drive) {
  std::vector<std::string> out;
  // Characters 2 and 3 of a command's hex text are its second byte, the instruction.
  for (const auto& c : drive.Commands()) out.push_back(c.substr(2, 2));
  return out;
}

std::vector<storage::File> ReceiptRig::Files(storage::FileType t) {
  auto f = db_->FetchFiles(t, 100);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? *f : std::vector<storage::File>{};
}

size_t ReceiptRig::StoredFiles() {
  // Counts stored files across the full, advance, credit and encoded-body tables, so any stray
  // write shows up.
  auto l = db_->ListFiles({storage::kFullReceipt, storage::kAdvanceReceipt, storage::kCreditReceipt,
                           storage::kEncodedFullReceiptBody});
  EXPECT_TRUE(l) << l.error().Text();
  return l ? l->size() : 0;
}

}  // namespace varkoll::api::receipttest
