// The receipt and Z-report query methods over JSON-RPC against the emulated drive behind the
// rig's pcscd: each reply against the records the drive holds, status words as code and
// name, the version refusal that sends no record command, and the argument checks that
// never reach the card.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/drive_fixture.h"
#include "applet/applet0300/applet_v0300.h"
#include "applet/applet0300/decrypter.h"
#include "codec/bcd/bcd.h"
#include "codec/terminal_id.h"
#include "codec/util/util.h"
#include "hex/hex.h"
#include "support/local_time.h"

namespace varkoll::apitest {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// What the emulated drive shares with the fiscal server when it has no card key.
const bytes::Bytes kSharedKey(16, 0x5A);

// Takes the value directly, so it suits only well-formed literals like those in this file.
bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }

// Drive and Call come from DriveMethodsRig. The helpers here put records on the drive directly,
// outside the methods under test.
class QueryMethods : public DriveMethodsRig {
 protected:
  // Drive commands sent by the test itself, through the command set.
  void OnCard(const std::function<errors::Error(applet::applet0300::Applet&)>& op) {
    // Each call opens a fresh Applet on the card of the rig's factory id; the uint16_t passed with
    // the card is not used.
    errors::Error err = terminal::Execute(*codec::NewFactoryID2(kRigFactoryID), [&](smartcard::Card& card, uint16_t) {
      auto applet = applet::applet0300::NewApplet(card);
      return op(*applet);
    });
    // %+v prints the error with its details, so a failed setup step shows why.
    ASSERT_FALSE(err) << fmt::Sprintf("%+v", err);
  }
  // A registration with the given amounts and the packed time as the total block carries it.
  void Register(bool sale, uint64_t cash, uint64_t card, uint64_t vat, std::string_view packedTime) {
    // The block is cash, card and VAT, each as the first 6 bytes of an 8-byte BCD value, followed
    // by the packed time, so a 16-digit time gives 18 + 8 = 26 bytes.
    bytes::Bytes block;
    for (uint64_t v : {cash, card, vat}) {
      auto raw = codec::bcd::NewBCD8fromLong(v)->Raw();
      block.insert(block.end(), raw.begin(), raw.begin() + 6);
    }
    auto t = H(packedTime);
    block.insert(block.end(), t.begin(), t.end());
    // A fixed 32-byte digest; no query below depends on its content.
    const bytes::Bytes digest(32, 0xD1);
    OnCard([&](applet::applet0300::Applet& a) -> errors::Error {
      // sale chooses the sale or refund command, and either result's error is passed back.
      auto r = sale ? a.RegisterSaleReceipt(digest, block) : a.RegisterRefundReceipt(digest, block);
      return r ? errors::Error() : r.error();
    });
  }
  // Builds an acknowledgement for the given number under kSharedKey and the fixed terminal id that
  // the replies below also carry.
  static bytes::Bytes Ack(uint64_t number, bool zreport) {
    auto tid = *codec::NewTerminalIDFromString("UZ000000001234");
    auto n = *codec::bcd::NewBCD8fromLong(number);
    return zreport ? *codec::util::MakeServerAckMessageForZReport(kSharedKey, tid, n)
                   : *codec::util::MakeServerAckMessage(kSharedKey, tid, n);
  }

};

// A shift on the drive: opened, a sale and a refund, closed; the next one opened and empty.
TEST_F(QueryMethods, RepliesCarryTheDriveRecords) {
  auto& drive = Drive();
  // The open shift here becomes Z-report 1, holding the sale and refund registered next.
  OnCard([&](applet::applet0300::Applet& a) { return a.OpenZReport(testsupport::LocalFields(2024, 3, 1, 8, 0, 0)); });
  Register(true, 10000, 2500, 1339, "2024030154101112");
  Register(false, 500, 0, 54, "2024030154102000");
  // Closing Z-report 1 and opening Z-report 2 gives the second shift no receipts.
  OnCard([&](applet::applet0300::Applet& a) -> errors::Error {
    if (auto err = a.CloseZReport(testsupport::LocalFields(2024, 3, 1, 20, 0, 0))) return err;
    return a.OpenZReport(testsupport::LocalFields(2024, 3, 2, 8, 0, 0));
  });
  // The totals come from the two registrations: the sale of 10000, 2500 and 1339, and the refund
  // of 500, 0 and 54.
  const char* closedZ = R"({"TerminalID":"UZ000000001234","Number":1,"Count":1,
      "CloseTime":"2024-03-01 20:00:00","LastReceiptSeq":"2","FirstReceiptSeq":"1",
      "OpenTime":"2024-03-01 08:00:00","TotalRefundVAT":54,"TotalRefundCard":0,"TotalRefundCash":500,
      "TotalRefundCount":1,"TotalSaleVAT":1339,"TotalSaleCard":2500,"TotalSaleCash":10000,
      "TotalSaleCount":1,"AppletVersion":"0321"})";
  struct Case {
    std::string method;
    Json params;
    std::string want;  // the whole result
    std::string sent;  // the record command the card got
  } cases[] = {
      {"GetReceiptCount", Json::object(), R"({"Count":2,"AppletVersion":"0321"})", "00100000"},
      {"GetReceiptInfo", {{"Number", 1}},
       R"({"TerminalID":"UZ000000001234","Number":1,"Count":1,"ReceiptSeq":"1",
           "TransactionTime":"2024-03-01 10:11:12","TotalVAT":1339,"TotalCard":2500,"TotalCash":10000,
           "Sale":true,"AppletVersion":"0321"})",
       "00110001"},
      {"GetReceiptInfo", {{"number", 2}},
       R"({"TerminalID":"UZ000000001234","Number":2,"Count":2,"ReceiptSeq":"2",
           "TransactionTime":"2024-03-01 10:20:00","TotalVAT":54,"TotalCard":0,"TotalCash":500,
           "Sale":false,"AppletVersion":"0321"})",
       "00110002"},
      {"RescanReceipts", Json::object(), R"({"FirstReceiptTime":"2024-03-01 10:11:12","AppletVersion":"0321"})",
       "001A0000"},
      {"DumpUnAckIndex", {{"Offset", 258}}, R"({"Dump":"1c01021c0102","AppletVersion":"0321"})", "001C0102"},
      {"DumpReceipt", {{"Index", 7}}, R"({"Dump":"1d00071d0007","AppletVersion":"0321"})", "001D0007"},
      {"GetZReportCount", Json::object(), R"({"Count":1,"AppletVersion":"0321"})", "00010000"},
      {"GetZReportInfo", {{"Number", 1}}, closedZ, "00020001"},
      {"GetZReportInfoByNumber", {{"Number", 1}}, closedZ, "00050001"},
      // The open one: no close time, every other field filled.
      {"GetZReportInfo", {{"Number", 2}},
       R"({"TerminalID":"UZ000000001234","Number":2,"Count":2,"CloseTime":"","LastReceiptSeq":"2",
           "FirstReceiptSeq":"3","OpenTime":"2024-03-02 08:00:00","TotalRefundVAT":0,"TotalRefundCard":0,
           "TotalRefundCash":0,"TotalRefundCount":0,"TotalSaleVAT":0,"TotalSaleCard":0,"TotalSaleCash":0,
           "TotalSaleCount":0,"AppletVersion":"0321"})",
       "00020002"},
      {"GetZReportsStats", Json::object(),
       R"({"AppletVersion":"0321","TotalClosedZReportsCount":1,"TotalClosedUnAckZReportsCount":1,
           "LastUnAckZReportsNumbers":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
       "00040000"},
      {"DumpZReportIndex", {{"Offset", 3}}, R"({"Dump":"0c00030c0003","AppletVersion":"0321"})", "000C0003"},
      {"DumpZReport", {{"Index", 65535}}, R"({"Dump":"0dffff0dffff","AppletVersion":"0321"})", "000DFFFF"},
  };
  // Each case clears the trace, compares the whole result, and then requires some command the card
  // got to start with the expected hex.
  for (const auto& c : cases) {
    drive.ClearTrace();
    Json r = Call(c.method, c.params);
    ASSERT_TRUE(r.contains("result")) << c.method << r.dump();
    EXPECT_EQ(r["result"], Json::parse(c.want)) << c.method << " " << c.params.dump();
    auto sent = drive.Commands();
    // rfind at position 0 is a prefix test, so bytes after the expected start are allowed.
    EXPECT_NE(std::find_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(c.sent, 0) == 0; }),
              sent.end())
        << c.method << " " << ::testing::PrintToString(sent);
  }

  // The signed records, whose plain headers name what they are.
  struct Record {
    std::string method;
    int number;
    bool zreport;
  } records[] = {{"GetReceipt", 2, false}, {"GetZReport", 1, true}, {"GetZReportByNumber", 1, true}};
  // The first Z-report text is kept, so GetZReport and GetZReportByNumber for number 1 must return
  // the same bytes.
  std::string zreportByIndex;
  for (const auto& rec : records) {
    Json r = Call(rec.method, {{"Number", rec.number}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const std::string text = r["result"]["Reply"];
    // 318 hex characters are 159 bytes.
    ASSERT_EQ(text.size(), 318u) << rec.method;
    EXPECT_EQ(r["result"]["AppletVersion"], "0321");
    if (rec.zreport) {
      auto z = applet::applet0300::NewZReportInfoDecrypter(H(text));
      ASSERT_TRUE(z) << rec.method;
      EXPECT_EQ((*z)->ZReportInfoHeader()->Number().ToLong(), 1u);
      EXPECT_EQ(applet::applet0300::ShortTimeOrNil((*z)->ZReportInfoHeader()->CloseTime()), "2024-03-01 20:00:00");
      if (zreportByIndex.empty()) zreportByIndex = text;
      EXPECT_EQ(text, zreportByIndex);
    } else {
      auto d = applet::applet0300::NewReceiptInfoDecrypter(H(text));
      ASSERT_TRUE(d) << rec.method;
      EXPECT_EQ((*d)->ReceiptInfoHeader()->ReceiptSeq().String(), "2");
    }
  }
}

// The acknowledgements a fiscal server would send, handed over by the methods: taken once,
// refused the second time with the drive's status word.
TEST_F(QueryMethods, AcknowledgementsReachTheDrive) {
  // Two sales are registered before the shift is opened and closed, so Z-report 1 has no receipts
  // of its own.
  Drive();
  Register(true, 100, 0, 0, "2024030154101112");
  Register(true, 200, 0, 0, "2024030154101113");
  OnCard([&](applet::applet0300::Applet& a) -> errors::Error {
    if (auto err = a.OpenZReport(testsupport::LocalFields(2024, 3, 1, 8, 0, 0))) return err;
    return a.CloseZReport(testsupport::LocalFields(2024, 3, 1, 9, 0, 0));
  });
  // The receipt acknowledgement goes in upper-case hex and the Z-report one in lower case, so both
  // letter cases must be accepted.
  const Json receiptAck = {{"ServerMessage", hex::EncodeUpper(Ack(2, false))}};
  const Json zreportAck = {{"ServerMessage", hex::Encode(Ack(1, true))}};
  struct Step {
    std::string method;
    Json params;
    int64_t code;  // 0: success
    std::string result;
  } steps[] = {
      {"AckReceipt", receiptAck, 0, R"({"AppletVersion":"0321"})"},
      {"GetReceiptCount", Json::object(), 0, R"({"Count":1,"AppletVersion":"0321"})"},
      {"AckReceipt", receiptAck, 36872, "ERROR_RECEIPT_NOT_FOUND"},
      // A Z-report acknowledgement is not one for a receipt: its block is turned around.
      {"AckReceipt", zreportAck, 36894, "ERROR_ACKNOWLEGE_TERMINAL_ID_MISMATCH"},
      {"AckZReport", zreportAck, 0, R"({"AppletVersion":"0321"})"},
      {"GetZReportsStats", Json::object(), 0,
       R"({"AppletVersion":"0321","TotalClosedZReportsCount":1,"TotalClosedUnAckZReportsCount":0,
           "LastUnAckZReportsNumbers":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})"},
      {"AckZReport", zreportAck, 36872, "ERROR_RECEIPT_NOT_FOUND"},
      {"AckZReport", {{"ServerMessage", "00"}}, 36892, "ERROR_ACKNOWLEGE_WRONG_LENGTH"},
  };
  // The steps share one drive in order: an acknowledgement drops the receipt count from 2 to 1,
  // and repeating it is refused as not found. On error, the code, the status name as message, and
  // data containing that name are all checked.
  for (const auto& s : steps) {
    Json r = Call(s.method, s.params);
    if (s.code == 0) {
      ASSERT_TRUE(r.contains("result")) << s.method << r.dump();
      EXPECT_EQ(r["result"], Json::parse(s.result)) << s.method;
    } else {
      ASSERT_TRUE(r.contains("error")) << s.method << r.dump();
      EXPECT_EQ(r["error"]["code"], s.code) << s.method;
      EXPECT_EQ(r["error"]["message"], s.result) << s.method;
      EXPECT_THAT(r["error"]["data"].get<std::string>(), ::testing::HasSubstr(s.result));
    }
  }
}

TEST_F(QueryMethods, StatusWordsReachTheCallerAsCodeAndName) {
  // Each override makes the drive answer with a fixed status word. The error code is that word
  // read as a number: 0x9007 is 36871 and 0x6A82 is 27266.
  Drive({"--sw", "11:9007", "--sw", "12:9008", "--sw", "10:6A82", "--sw", "02:9026", "--sw", "05:9026", "--sw",
         "09:9034", "--sw", "1A:9025", "--sw", "04:9001"});
  struct Case {
    std::string method;
    Json params;
    int64_t code;
    std::string message;
  } cases[] = {
      {"GetReceiptInfo", {{"Number", 9}}, 36871, "ERROR_RECEIPT_INDEX_OUT_OF_BOUNDS"},
      {"GetReceipt", {{"Number", 1}}, 36872, "ERROR_RECEIPT_NOT_FOUND"},
      {"GetReceiptCount", Json::object(), 0x6A82, "ERROR_ISO7816_6A82"},
      {"GetZReportInfo", {{"Number", 3}}, 36902, "ERROR_ZREPORT_INDEX_OUT_OF_BOUNDS"},
      {"GetZReportInfoByNumber", {{"Number", 3}}, 36902, "ERROR_ZREPORT_INDEX_OUT_OF_BOUNDS"},
      {"OpenZReport", {{"Time", "2024-03-01 08:00:00"}}, 36916, "ERROR_OPEN_ZREPORT_TIME_PAST"},
      {"RescanReceipts", Json::object(), 36901, "ERROR_FIRST_UNACK_TRANSACTION_TIME_NOT_FOUND"},
      {"GetZReportsStats", Json::object(), 36865, "ERROR_ALREADY_INITIALIZED"},
      // Without the override: the emulator's own refusals.
      {"GetZReport", {{"Number", 1}}, 36902, "ERROR_ZREPORT_INDEX_OUT_OF_BOUNDS"},
      {"AckZReport", {{"ServerMessage", "0102"}}, 36892, "ERROR_ACKNOWLEGE_WRONG_LENGTH"},
  };
  // Message and data must both carry the status name.
  for (const auto& c : cases) {
    Json r = Call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << c.method << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << c.method;
    EXPECT_EQ(r["error"]["message"], c.message) << c.method;
    EXPECT_THAT(r["error"]["data"].get<std::string>(), ::testing::HasSubstr(c.message)) << c.method;
  }
}

// Records the drive answers that cannot be read: the rescan gives an empty time, the summary
// fails as "try later" with the reader's error.
TEST_F(QueryMethods, UnreadableRecordTimes) {
  // A time block of all FF bytes cannot be read as a time.
  Drive();
  Register(true, 100, 0, 0, "FFFFFFFFFFFFFFFF");
  // Null params are accepted, and the rescan reports an empty time rather than an error.
  Json rescan = Call("RescanReceipts", nullptr);
  ASSERT_TRUE(rescan.contains("result")) << rescan.dump();
  EXPECT_EQ(rescan["result"], Json::parse(R"({"FirstReceiptTime":"","AppletVersion":"0321"})"));
  Json info = Call("GetReceiptInfo", {{"Number", 1}});
  ASSERT_TRUE(info.contains("error")) << info.dump();
  // The same record read as receipt info fails with code 65535, "try later", and a non-empty
  // reason in data.
  EXPECT_EQ(info["error"]["code"], 65535);
  EXPECT_EQ(info["error"]["message"], "try later");
  EXPECT_FALSE(info["error"]["data"].get<std::string>().empty());
}

// Every record method on an applet outside 0300-03FF: refused before any record command.
TEST_F(QueryMethods, UnsupportedVersionSendsNoRecordCommand) {
  // The drive reports applet version 0400, outside the supported range.
  auto& drive = Drive({}, "0400");
  const char* methods[] = {"GetReceiptCount",  "GetReceiptInfo",   "GetReceipt",       "AckReceipt",
                           "RescanReceipts",   "DumpUnAckIndex",   "DumpReceipt",      "GetZReportCount",
                           "GetZReportInfo",   "GetZReportInfoByNumber", "GetZReport", "GetZReportByNumber",
                           "GetZReportsStats", "OpenZReport",      "AckZReport",       "DumpZReportIndex",
                           "DumpZReport",      "CloseZReport",     "SendZReport",      "SendZReportByNumber"};
  // One object holds every argument any listed method takes, so a refusal cannot come from a
  // missing or wrong argument.
  const Json params = {{"Number", 1},
                       {"Index", 1},
                       {"Offset", 1},
                       {"ServerMessage", hex::Encode(Ack(1, false))},
                       {"Time", "2024-03-01 08:00:00"}};
  // Each method is copied into a std::string, which Call takes.
  for (const std::string method : methods) {
    drive.ClearTrace();
    Json r = Call(method, params);
    ASSERT_TRUE(r.contains("error")) << method << r.dump();
    EXPECT_EQ(r["error"]["code"], 65525) << method;
    EXPECT_EQ(r["error"]["message"], "unsupported applet version");
    EXPECT_TRUE(r["error"]["data"].is_null());
    // Only the terminal's own commands: select, the CPLC and the version.
    for (const auto& cmd : drive.Commands()) {
      // Characters 2-3 of the hex command are its second byte: "00A40400..." gives "A4".
      const std::string ins = cmd.substr(2, 2);
      EXPECT_TRUE(ins == "A4" || ins == "CA" || cmd.rfind("00000000", 0) == 0) << method << " sent " << cmd;
    }
  }
}

// Each case must fail before any command reaches the drive. Code 65532 carries "illegal argument"
// and a reason prefix in data. The -32600 cases are refused while decoding parameters: 65535 is
// accepted elsewhere as an Index, but 70000 and 65536 are refused, and so are -1 and a number sent
// as a string.
TEST_F(QueryMethods, BadArgumentsNeverReachTheCard) {
  auto& drive = Drive();
  struct Case {
    std::string method;
    Json params;
    int64_t code;
    std::string data;  // start of the data
  } cases[] = {
      {"AckReceipt", {{"ServerMessage", "abc"}}, 65532, "odd length hex string"},
      {"AckReceipt", {{"ServerMessage", "0g"}}, 65532, "invalid byte"},
      {"AckZReport", {{"ServerMessage", "a b "}}, 65532, "invalid byte"},
      {"AckZReport", {{"ServerMessage", std::string(512, 'a')}}, 65532, "data of 256 bytes is longer than 255 bytes"},
      {"AckReceipt", {{"ServerMessage", std::string(1000, 'F')}}, 65532, "data of 500 bytes is longer than 255 bytes"},
      {"OpenZReport", {{"Time", "2024-03-01T08:00:00"}}, 65532, "parsing time \"2024-03-01T08:00:00\""},
      {"OpenZReport", {{"Time", "2024-03-01 08:00"}}, 65532, "parsing time"},
      {"OpenZReport", {{"Time", "2024-02-30 08:00:00"}}, 65532, "parsing time"},
      {"OpenZReport", {{"Time", "2024-3-1 08:00:00  "}}, 65532, "parsing time"},
      {"OpenZReport", {{"Time", "2024-03-01 24:00:00"}}, 65532, "parsing time"},
      {"CloseZReport", {{"Time", "01.03.2024 08:00:00"}}, 65532, "parsing time"},
      {"CloseZReport", Json::object(), 65532, "parsing time \"\""},
      {"CloseZReport", {{"Time", "2024-03-01 08:00:00+05:00"}}, 65532, "parsing time"},
      {"GetZReport", {{"FactoryID", "xyz"}}, 65532, "illegal factory id value: "},
      {"DumpReceipt", {{"FactoryID", std::string(kRigFactoryID).substr(0, 34)}}, 65532, "illegal factory id value: "},
      {"GetReceiptInfo", {{"Number", 70000}}, -32600, ""},
      {"DumpReceipt", {{"Index", -1}}, -32600, ""},
      {"DumpZReportIndex", {{"Offset", 65536}}, -32600, ""},
      {"SendZReportByNumber", {{"Number", "1"}}, -32600, ""},
  };
  for (const auto& c : cases) {
    drive.ClearTrace();
    Json r = Call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << c.method << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << c.method << " " << c.params.dump();
    if (c.code == 65532) {
      EXPECT_EQ(r["error"]["message"], "illegal argument");
      EXPECT_THAT(r["error"]["data"].get<std::string>(), StartsWith(c.data)) << c.method;
    }
    // Not even a select command: the trace must stay empty.
    EXPECT_THAT(drive.Commands(), IsEmpty()) << c.method << " " << c.params.dump();
  }
}

}  // namespace
}  // namespace varkoll::apitest
