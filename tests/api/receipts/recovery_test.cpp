// Registrations whose drive answer is lost: the read-back and the three-step recovery, the
// receipt before this one read back by mistake, the register-error simulation, a store that
// refuses the full receipt, and parallel sales on one drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <thread>

#include "api/encode.h"
#include "api/receipts/fixture.h"
#include "dto/json.h"
#include "applet/applet0300/applet_v0300.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "hex/hex.h"
#include "terminal/terminal.h"

namespace varkoll::api {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace receipttest;

class Recovery : public ReceiptRig {
 protected:
  // The drive's own count of registered receipts.
  std::string DriveSeq() {
    // A link the emulator dropped comes back after a moment: wait for the card's answer.
    Json r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      r = Call("GetInfo", Json::object());
      if (!r.contains("error") || r["error"]["code"] != 65534) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"].value("CurrentReceiptSeq", std::string("0"));
  }
  // The receipt digest of the first register command the drive saw (data before the total
  // block), in lower-case hexadecimal.
  static std::string RegisteredDigest(const rig::Emulator& drive) {
    for (const std::string& c : drive.Commands()) {
      std::string ins = c.substr(2, 2);
      if ((ins == "13" || ins == "23") && c.size() >= 10 + 64) {
        std::string digest = c.substr(10, 64);
        for (char& ch : digest) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return digest;
      }
    }
    return "";
  }
  // The instructions from the first register command on, without the selections.
  static std::vector<std::string> RegisterInses(const rig::Emulator& drive) {
    std::vector<std::string> out;
    for (const std::string& ins : Inses(drive)) {
      if (ins == "A4" || ins == "00" || ins == "CA") continue;
      out.push_back(ins);
    }
    return out;
  }
};

// The lost answer at each step of the one- and three-step registration.
TEST_F(Recovery, LostLinkAtEachStep) {
  struct Row {
    const char* what;
    const char* version;
    std::vector<std::string> options;
    std::vector<std::string> commands;  // from GetInfo on, without selections
    int64_t code;                       // 0: success
    size_t fullReceipts, encodedBodies;
    const char* driveSeq;
  } rows[] = {
      {"read-back after a lost one-step answer", "0321", {"--drop-after", "13"},
       {"82", "13", "15"}, 0, 1, 0, "1"},
      {"no read-back below 0301 keeps the encoded receipt", "0300", {"--drop-after", "13"}, {"82", "13", "82"},
       65278, 0, 1, "1"},
      {"recover after a lost commit", "0323", {"--drop-after", "25"},
       {"82", "23", "25", "25", "15", "15"}, 0, 1, 0, "1"},
      {"read-back after a lost read", "0323", {"--drop-after", "15"},
       {"82", "23", "25", "15", "15"}, 0, 1, 0, "1"},
      {"empty drive after a lost step 1", "0323", {"--drop-after", "23"}, {"82", "23", "15"}, 65535, 0, 0, "0"},
      {"failed read-back keeps the encoded receipt", "0321", {"--drop-after", "13", "--sw", "15:6F00"},
       {"82", "13", "15", "82"}, 28416, 0, 1, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto& drive = Drive(row.version, row.options);
    MakeApi();
    rig::LogCapture log;
    Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
    EXPECT_EQ(RegisterInses(drive), row.commands);
    if (row.code == 0) {
      ASSERT_TRUE(r.contains("result")) << r.dump();
      EXPECT_EQ(r["result"]["ReceiptSeq"], "1");
      EXPECT_EQ(r["result"]["FiscalSign"], "102030400001");
    } else {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["code"], row.code) << r.dump();
      if (row.code != 28416) {
        EXPECT_TRUE(r["error"]["data"].is_null()) << r.dump();
      }
    }
    EXPECT_THAT(log.Messages("error"), Contains(HasSubstr("failed to register receipt: ")));
    auto full = Files(storage::kFullReceipt);
    EXPECT_EQ(full.size(), row.fullReceipts);
    auto bodies = Files(storage::kEncodedFullReceiptBody);
    ASSERT_EQ(bodies.size(), row.encodedBodies);
    if (!bodies.empty()) {
      EXPECT_EQ(bodies[0].Header, bytes::Bytes{0x10});  // sequence 1 as BCD8, trailing zeros left out
      EXPECT_EQ(bodies[0].AppletVersion, row.version);
      EXPECT_EQ(bodies[0].ReceiptSeq, "1");
      auto back = codec::receipt::receipt10::DecodeReceipt(bodies[0].Body);
      ASSERT_FALSE(back.err) << back.err.Text();
      EXPECT_EQ(back.receipt.Items.at(0).Name, "bread");
      // The padded body itself: the digest the drive was given is its digest.
      EXPECT_EQ(bodies[0].Body.size() % 8, 0u);
      EXPECT_EQ(hex::Encode(codec::receipt::receipt10::CalcHash(bodies[0].Body)), RegisteredDigest(drive));
    }
    EXPECT_EQ(DriveSeq(), row.driveSeq);

    if (row.driveSeq == std::string("0")) {
      // The same call again registers the receipt, once.
      drive.ClearTrace();
      Json again = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
      ASSERT_TRUE(again.contains("result")) << again.dump();
      EXPECT_EQ(again["result"]["ReceiptSeq"], "1");
      EXPECT_EQ(Files(storage::kFullReceipt).size(), 1u);
      EXPECT_EQ(DriveSeq(), "1");
    }
    TearDown();
    SetUp();
  }
}

// The encoded receipt of a "dump of encoded receipt: %x" line, and whether exactly one such
// line was logged.
static std::optional<bytes::Bytes> DumpedReceipt(const rig::LogCapture& log) {
  const std::string prefix = "dump of encoded receipt: ";
  std::optional<bytes::Bytes> found;
  for (const std::string& m : log.Messages("error")) {
    if (m.rfind(prefix, 0) != 0) continue;
    if (found) return std::nullopt;
    auto body = hex::Decode(m.substr(prefix.size()));
    if (!body) return std::nullopt;
    found = *body;
  }
  return found;
}

// A card that vanishes with the answer: the recovery is repeated while the reader is empty,
// then the call answers 65534 and the log keeps the padded body, since the drive counted the
// receipt; the cash register asks for the last registration once the card is back, and learns
// the sign the drive gave.
TEST_F(Recovery, CardGoneWithTheAnswer) {
  auto& drive = Drive("0321", {"--unplug-after", "13"});
  MakeApi({.recoveryRetryWindow = std::chrono::seconds(2)});
  rig::LogCapture log;
  auto started = std::chrono::steady_clock::now();
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 65534);
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_THAT(log.Messages("info"), Contains("trying to get last receipt register response"));
  EXPECT_THAT(log.Messages("error"), Contains(HasSubstr("failed to get info: ")));
  auto dumped = DumpedReceipt(log);
  ASSERT_TRUE(dumped.has_value()) << "one dump line with the encoded receipt";
  EXPECT_EQ(dumped->size() % 8, 0u);
  EXPECT_EQ(hex::Encode(codec::receipt::receipt10::CalcHash(*dumped)), RegisteredDigest(drive));
  EXPECT_EQ(codec::receipt::receipt10::DecodeReceipt(*dumped).receipt.Items.at(0).Name, "bread");
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
  EXPECT_TRUE(Files(storage::kEncodedFullReceiptBody).empty());

  drive.Replug();
  ASSERT_TRUE(WaitCard(0, true));
  Json last = Call("GetLastRegisteredReceipt", Json::object());
  ASSERT_TRUE(last.contains("result")) << last.dump();
  EXPECT_EQ(last["result"]["FiscalSign"], "102030400001");
  EXPECT_EQ(last["result"]["ReceiptSeq"], "1");
  EXPECT_EQ(last["result"]["DateTime"], "20261215102030");
  EXPECT_EQ(DriveSeq(), "1");
}

// Below 0301 a card that stays away after the lost answer leaves the encoded receipt in the
// log alone.
TEST_F(Recovery, CardGoneBelowReadBackLeavesTheDump) {
  Drive("0300", {"--unplug-after", "13"});
  MakeApi({.recoveryRetryWindow = std::chrono::milliseconds(600)});
  rig::LogCapture log;
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["code"], 65278);
  EXPECT_TRUE(r["error"]["data"].is_null()) << r.dump();
  EXPECT_THAT(log.Messages("error"), Contains(HasSubstr("failed to get info: ")));
  EXPECT_THAT(log.Messages("error"), Contains(HasSubstr("dump of encoded receipt: 8d")));
  EXPECT_TRUE(Files(storage::kEncodedFullReceiptBody).empty());
}

// The card is back within the repeats: the read-back finds the receipt.
TEST_F(Recovery, CardBackDuringTheRepeats) {
  auto& drive = Drive("0321", {"--unplug-after", "13"});
  MakeApi();
  rig::LogCapture log;
  std::thread replug([&] {
    // Once the first recovery pass found the reader empty.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto gone = [&] {
      auto t = drive.Trace();
      return std::find(t.begin(), t.end(), "unplugged") != t.end();
    };
    while (std::chrono::steady_clock::now() < deadline && !gone())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drive.Replug();
  });
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  replug.join();
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["FiscalSign"], "102030400001");
  EXPECT_EQ(Files(storage::kFullReceipt).size(), 1u);
}

// Receipt A is registered outside the service; receipt B loses its first step and the
// read-back shows A, which must not be taken for B. With A's time it is A's number that
// refuses it, and the log says which check did.
TEST_F(Recovery, ReceiptBeforeReadBackIsRefused) {
  struct Row {
    const char* what;
    const char* timeB;
    const char* logged;
  } rows[] = {
      {"same second, old number", "2026-12-15 10:20:30",
       "receipt number 1 is not newer than the last registered 1, probably no receipt was registered"},
      {"another time", "2026-12-15 10:21:00",
       "receipt time [2026-12-15 10:21:00] != last register receipt time [2026-12-15 10:20:30],probably no "
       "receipt was registered"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto& drive = Drive("0323", {"--drop-after", "23"});
    // A: one step, straight through the command set.
    MakeApi();
    auto args = dto::Decode<dto::SendFullReceiptArgs>(Json{{"Receipt", SaleReceipt()}});
    ASSERT_TRUE(args.has_value());
    auto a = encodeReceipt(dto::RegisterReceiptArgs{args->Receipt, ""}, 0);
    ASSERT_TRUE(a.has_value());
    errors::Error err = terminal::Execute(*codec::NewFactoryID2(kFactoryID), [&](smartcard::Card& card, uint16_t) {
      auto got = applet::applet0300::NewApplet(card)->RegisterSaleReceipt(a->digest, a->totalBlock);
      return got ? errors::Error() : got.error();
    });
    ASSERT_FALSE(err) << err.Text();

    rig::LogCapture log;
    drive.ClearTrace();
    Json b = Call("SendSaleReceipt", {{"Receipt", SaleOf(2, row.timeB)}});
    ASSERT_TRUE(b.contains("error")) << b.dump();
    EXPECT_EQ(b["error"]["code"], 65535);
    EXPECT_TRUE(b["error"]["data"].is_null());
    auto infos = log.Messages("info");
    EXPECT_THAT(infos, Contains(row.logged));
    size_t refusals = 0;
    for (const std::string& m : infos) refusals += m.find("probably no receipt was registered") != std::string::npos;
    EXPECT_EQ(refusals, 1u) << "one check names itself";
    EXPECT_EQ(StoredFiles(), 0u);
    EXPECT_THAT(RegisterInses(drive), ElementsAre("82", "23", "15"));
    TearDown();
    SetUp();
  }
}

TEST_F(Recovery, SimulatedRegisterError) {
  {
    SCOPED_TRACE("a sale is answered from the recovery sequence");
    auto& drive = Drive("0323");
    MakeApi({.simulateRegisterError = true});
    Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["FiscalSign"], "102030400001");
    EXPECT_THAT(RegisterInses(drive), ElementsAre("82", "23", "25", "15", "15", "25", "15", "15"));
    EXPECT_EQ(Files(storage::kFullReceipt).size(), 1u);
    EXPECT_EQ(DriveSeq(), "1");
  }
  TearDown();
  SetUp();
  {
    SCOPED_TRACE("a lost answer: the read-back is replaced by the simulated failure");
    Drive("0321", {"--drop-after", "13"});
    MakeApi({.simulateRegisterError = true});
    rig::LogCapture log;
    Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], 65535);
    EXPECT_THAT(r["error"]["data"].get<std::string>(), HasSubstr("REGISTER ERROR SIMULATION"));
    EXPECT_THAT(log.Messages("error"), Contains("failed to get last receipt reponse: REGISTER ERROR SIMULATION"));
    EXPECT_EQ(Files(storage::kEncodedFullReceiptBody).size(), 1u);
    EXPECT_TRUE(Files(storage::kFullReceipt).empty());
  }
}

// The store refuses the full receipt: the call still answers the sign, the receipt waits in
// the spool and the next registration stores it first.
TEST_F(Recovery, StoreRefusesTheFullReceipt) {
  Drive("0322");
  auto failing = std::make_shared<apitest::RefusingDB>(db_);
  failing->refuseTypes = {storage::kFullReceipt, storage::kAdvanceReceipt};
  auto spool = std::make_shared<ReceiptSpool>(ReceiptSpool::FolderOf(dir_ + "/store.db"));
  MakeApi({.db = failing, .spool = spool});
  rig::LogCapture log;
  Json r = Call("SendSaleReceipt", {{"Receipt", SaleReceipt()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["FiscalSign"], "102030400001");
  auto errorsLogged = log.Messages("error");
  EXPECT_THAT(errorsLogged, Contains("failed to save receipt UZ000000001234-1 file with: disk full"));
  EXPECT_THAT(errorsLogged, Contains(testing::StartsWith("receipt header dump: ")));
  EXPECT_THAT(errorsLogged, Contains(testing::StartsWith("receipt body dump: ")));
  EXPECT_TRUE(Files(storage::kFullReceipt).empty());
  EXPECT_EQ(db_->GetArchivedFilesCount().size(), 1u);
  EXPECT_EQ(spool->Count(), 1u);

  Json advance = Call("SendAdvanceReceipt", {{"Receipt", SaleReceipt()}});
  ASSERT_TRUE(advance.contains("error")) << advance.dump();
  EXPECT_EQ(advance["error"]["code"], 65528);
  EXPECT_EQ(advance["error"]["data"], "disk full");

  failing->refuse = false;
  Json next = Call("SendSaleReceipt", {{"Receipt", SaleReceipt("2026-12-15 10:21:00")}});
  ASSERT_TRUE(next.contains("result")) << next.dump();
  auto files = Files(storage::kFullReceipt);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].ReceiptSeq, "1");
  EXPECT_EQ(files[1].ReceiptSeq, "2");
  EXPECT_EQ(spool->Count(), 0u);
}

TEST_F(Recovery, ParallelSalesOnOneDrive) {
  Drive("0323");
  MakeApi();
  constexpr int kSales = 8;
  std::vector<Json> answers(kSales);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSales; ++i) {
    threads.emplace_back([&, i] { answers[i] = Call("SendSaleReceipt", {{"Receipt", SaleOf(size_t(i + 1))}}); });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> seqs;
  for (const Json& a : answers) {
    ASSERT_TRUE(a.contains("result")) << a.dump();
    seqs.push_back(a["result"]["ReceiptSeq"]);
  }
  std::sort(seqs.begin(), seqs.end());
  EXPECT_THAT(seqs, ElementsAre("1", "2", "3", "4", "5", "6", "7", "8"));
  auto files = Files(storage::kFullReceipt);
  ASSERT_EQ(files.size(), size_t(kSales));
  std::set<std::string> stored;
  for (const auto& f : files) stored.insert(f.ReceiptSeq);
  EXPECT_EQ(stored.size(), size_t(kSales));
  EXPECT_EQ(DriveSeq(), "8");
}

}  // namespace
}  // namespace varkoll::api
