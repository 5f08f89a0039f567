// Receipt methods end to end through JSON-RPC over loopback HTTP, against the emulated drive
// behind the rig's pcscd and a real store on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "api/receipts/fixture.h"
#include "codec/crypter/crypter0300/aes.h"
#include "codec/crypter/crypter0300/crypter.h"
#include "codec/decoder/decoder0300/decoder.h"
#include "codec/receipt/receipt10/receipt10.h"

namespace varkoll::api {
namespace {

using ::testing::ElementsAre;
using namespace receipttest;

class ReceiptMethods : public ReceiptRig {};

// Each row pairs an applet version and the threeStep setting with the register instruction
// expected in the trace and the one that must be absent. For example, 0322 with threeStep still
// sends 13, while 0323 sends 23 only when threeStep is set.
TEST_F(ReceiptMethods, SaleRegistersStoresAndReadsBack) {
  struct Row {
    const char* version;
    bool threeStep;
    const char* ins;  // the register command used
    const char* other;
  } rows[] = {{"0322", true, "13", "23"}, {"0323", false, "13", "23"}, {"0323", true, "23", "13"}};
  for (const Row& row : rows) {
    // The trace names both the version and the step mode, since the two 0323 rows differ only in
    // the mode.
    SCOPED_TRACE(std::string(row.version) + (row.threeStep ? " three-step" : " one-step"));
    auto& drive = Drive(row.version);
    MakeApi({.threeStep = row.threeStep});
    Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    auto inses = Inses(drive);
    // The expected instruction must be in the trace and the other must not be, so a pass that
    // sends both registers fails.
    EXPECT_NE(std::find(inses.begin(), inses.end(), row.ins), inses.end()) << ::testing::PrintToString(inses);
    EXPECT_EQ(std::find(inses.begin(), inses.end(), row.other), inses.end()) << ::testing::PrintToString(inses);
    const Json& res = r["result"];
    EXPECT_EQ(res["TerminalID"], "UZ000000001234");
    EXPECT_EQ(res["AppletVersion"], row.version);
    EXPECT_EQ(res["DateTime"], "20261215102030");
    EXPECT_EQ(res["FiscalSign"].get<std::string>().size(), 12u);
    // MakeApi was given no qrFormat here, so the reply has only the URL; the png case below shows
    // the image field.
    EXPECT_FALSE(res.contains("QRCodeImage64"));
    EXPECT_TRUE(res.contains("QRCodeURL"));

    auto files = Files(storage::kFullReceipt);
    ASSERT_EQ(files.size(), 1u);
    // The full-receipt header is stored at a fixed 191 bytes, and the body length must be a
    // multiple of 8.
    EXPECT_EQ(files[0].Header.size(), 191u);
    EXPECT_EQ(files[0].ReceiptSeq, res["ReceiptSeq"]);
    EXPECT_EQ(files[0].AppletVersion, row.version);
    EXPECT_EQ(files[0].Body.size() % 8, 0u);
    EXPECT_EQ(db_->GetArchivedFilesCount().size(), 1u);

    // Reading the last receipt back from the drive must give the same sign, sequence and time that
    // registration answered.
    Json last = Call("GetLastRegisteredReceipt", Json::object());
    ASSERT_TRUE(last.contains("result")) << last.dump();
    EXPECT_EQ(last["result"]["FiscalSign"], res["FiscalSign"]);
    EXPECT_EQ(last["result"]["ReceiptSeq"], res["ReceiptSeq"]);
    EXPECT_EQ(last["result"]["DateTime"], "20261215102030");

    // Resetting the rig between rows gives each row a fresh drive and store; otherwise the second
    // row would find two stored files and the size check would fail.
    TearDown();
    SetUp();
  }
}

// What the fiscal server will open: the header's enciphered part under the key it shares
// with the drive (16 x 5A on the emulator), the body under the key that the header carries.
TEST_F(ReceiptMethods, StoredFullReceiptOpensToTheRequest) {
  namespace crypter = codec::crypter::crypter0300;
  namespace dec = codec::decoder::decoder0300;
  auto& drive = Drive("0322");
  MakeApi({.qrFormat = "png"});
  Json receipt = SaleReceipt();
  // A 70-character name is sent so that the decoded body shows it cut to its first 63 characters.
  const std::string longName(70, 'n');
  receipt["Items"][0]["Name"] = longName;
  drive.ClearTrace();
  Json r = Call("SendSaleReceipt", {{"Receipt", receipt}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // GET DATA, SELECT and the version, then the drive's sequence and the one-step command;
  // the pass ends by leaving the applet.
  EXPECT_THAT(Inses(drive), ElementsAre("CA", "A4", "00", "82", "13", "A4"));

  auto files = Files(storage::kFullReceipt);
  ASSERT_EQ(files.size(), 1u);
  const storage::File& f = files[0];
  ASSERT_EQ(f.Header.size(), 191u);
  auto header = dec::DecodeFullReceiptHeaderOnly(f.Header);
  ASSERT_TRUE(header.has_value()) << header.error().Text();
  const bytes::Bytes shared(16, 0x5A);
  auto key = crypter::DecryptKey(shared, *header->answer);
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  auto padded = crypter::Decrypt(*key, f.Body);
  ASSERT_TRUE(padded.has_value()) << padded.error().Text();
  // The deciphered body is still padded, and DecodeReceipt reads it in that form.
  auto back = codec::receipt::receipt10::DecodeReceipt(*padded);
  ASSERT_FALSE(back.err) << back.err.Text();
  ASSERT_EQ(back.receipt.Items.size(), 1u);
  EXPECT_EQ(back.receipt.Items[0].Name, longName.substr(0, 63));
  EXPECT_EQ(back.receipt.ReceivedCash, 150000u);

  // The info part is opened directly with the shared key, not with the body key.
  auto plain = crypter::AESDecryptBlocks(shared, header->info->EncryptedInfo);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  auto opened = dec::NewDecryptedReceiptInfo(*plain, *header->info);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // The hash inside the header info must equal the hash of the padded body, which ties the header
  // to this exact body.
  EXPECT_EQ((*opened)->ReceiptHash, codec::receipt::receipt10::CalcHash(*padded));
  EXPECT_EQ((*opened)->ReceivedCash.ToLong(), 150000u);
  EXPECT_EQ((*opened)->ReceivedCard.ToLong(), 0u);
  EXPECT_EQ((*opened)->TotalVAT.ToLong(), 16071u);
  EXPECT_EQ(f.TerminalID, kTerminalID);
  EXPECT_EQ(f.FactoryID, kFactoryID);
  // The archive name is the terminal, the applet version and the sequence padded to 16 digits:
  // sequence 1 becomes 0000000000000001.
  EXPECT_EQ(FullReceiptArchiveName(f), "UZ000000001234-0322-0000000000000001");

  // The image carries the URL of the reply.
  const std::string image = r["result"]["QRCodeImage64"];
  // The buffer is sized to the base64 text, which is never shorter than the decoded bytes. It is
  // then cut to the count EVP_DecodeBlock returns.
  bytes::Bytes png(image.size());
  int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(image.data()), int(image.size()));
  ASSERT_GT(n, 0);
  png.resize(size_t(n));
  const std::string path = dir_ + "/qr.png";
  apitest::WriteFile(path, std::string(png.begin(), png.end()));
  apitest::ProgramResult scan = apitest::RunProgram({"zbarimg", "--raw", "-q", path});
  ASSERT_EQ(scan.exit, 0) << scan.output;
  // zbarimg may print notices of its own before the code's text: the last line is the code.
  std::string url = scan.output;
  while (!url.empty() && (url.back() == '\n' || url.back() == '\0')) url.pop_back();
  // Only the text after the last newline is kept, or the whole string if there is no newline.
  url = url.substr(url.find_last_of('\n') == std::string::npos ? 0 : url.find_last_of('\n') + 1);
  EXPECT_EQ(url, r["result"]["QRCodeURL"]);
  // The URL holds the terminal (t), the sequence (r), the compact time (c) and the fiscal sign (s)
  // of this sale.
  EXPECT_EQ(url, "https://ofd.soliq.uz/check?t=UZ000000001234&r=1&c=20261215102030&s=102030400001");
}

// Each malformed call must fail with its own code before any command reaches the drive.
TEST_F(ReceiptMethods, BadReceiptsNeverReachTheDrive) {
  auto& drive = Drive("0323");
  MakeApi();
  Json bigPrice = SaleReceipt();
  // A price of 10^12 gets a separate code, 65531, from the 65532 used for malformed fields.
  bigPrice["Items"][0]["Price"] = 1000000000000LL;
  bigPrice["ReceivedCash"] = 1000000000000LL;
  Json badMonth = SaleReceipt("2026-1-15 10:20:30");
  Json noItems = SaleReceipt();
  noItems["Items"] = Json::array();
  Json refundBad = SaleReceipt();
  // A RefundInfo with sequence 0 is refused with 65276 by both the refund and the advance method.
  refundBad["RefundInfo"] = {{"TerminalID", "UZ000000001234"}, {"ReceiptSeq", "0"},
                             {"DateTime", "20261215102030"}, {"FiscalSign", "123456789012"}};
  Json nullItem = SaleReceipt();
  // The null is added after the one existing item, so the error counts from one and names item 2.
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
    // Clearing the trace before each row means the empty-commands check sees only that row's
    // traffic.
    drive.ClearTrace();
    Json r = Call(row.method, row.params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], row.code) << r.dump();
    if (row.data != nullptr) {
      EXPECT_EQ(r["error"]["data"], row.data);
    }
    EXPECT_TRUE(drive.Commands().empty()) << ::testing::PrintToString(drive.Commands());
  }
  // Once the terminal is locked, a valid sale is refused with 65279 and the lock's own text.
  // Nothing of any type may have been stored.
  api().ApplyLock("terminal locked by the server");
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  EXPECT_EQ(r["error"]["code"], 65279);
  EXPECT_EQ(r["error"]["data"], "terminal locked by the server");
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
  EXPECT_TRUE(Files(storage::kAdvanceReceipt).empty());
}

// The emulator is told to answer instruction 13 with status word 900F. The API returns it as the
// code 36879 (0x900F) with its named message, and stores no file.
TEST_F(ReceiptMethods, StatusWordOfTheRegisterCommandAnswersAsItIs) {
  Drive("0321", {"--sw", "13:900F"});
  MakeApi();
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 36879);
  EXPECT_EQ(r["error"]["message"], "ERROR_RECEIPT_TOTAL_PRICE_MISMATCH");
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
}

// Version 0400 is refused with 65525 for both sale and advance, and no advance file is written.
TEST_F(ReceiptMethods, VersionsOutsideTheCommandSetAreRefused) {
  Drive("0400");
  MakeApi();
  for (const char* m : {"SendSaleReceipt", "SendAdvanceReceipt"}) {
    Json r = Call(m, {{"Receipt", SaleReceipt()}});
    EXPECT_EQ(r["error"]["code"], 65525) << m << r.dump();
  }
  EXPECT_TRUE(Files(storage::kAdvanceReceipt).empty());
}

// A 0300 drive cannot give back its last receipt, so the method is refused with the same 65525.
TEST_F(ReceiptMethods, GetLastRegisteredReceiptNeedsAReadBackDrive) {
  Drive("0300");
  MakeApi();
  Json r = Call("GetLastRegisteredReceipt", Json::object());
  EXPECT_EQ(r["error"]["code"], 65525) << r.dump();
}

// On 0400 the call is not refused with 65525 as above; it fails with 36872 (0x9008) instead.
TEST_F(ReceiptMethods, GetLastRegisteredReceiptOfAnEmptyDrive) {
  Drive("0400");
  MakeApi();
  Json r = Call("GetLastRegisteredReceipt", Json::object());
  EXPECT_EQ(r["error"]["code"], 36872) << r.dump();
}

// Advance and credit receipts are not registered through instruction 13. The result has only three
// keys and the time is in its dashed form. The stored file has no header and no sequence, and its
// body decodes as a plain receipt without deciphering.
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
    // The key order is checked too, not just which keys are present.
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
  // Neither method may leave a full-receipt file behind.
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
}

}  // namespace
}  // namespace varkoll::api
