/*
 * Tests the parsers for four fixed-size applet records (info, fiscal memory, receipt and z-report)
 * against hand-built fixture bytes. Each group checks a good record field by field, then its
 * String text and Dump order, then runs a table of spoiled copies through ExpectRefused. Erase
 * turns each parser's typed result into one shared type, so a single Refusal table and checker
 * serve every parser. The header-only parsers are checked separately, to show they accept records
 * whose body bytes would not parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "applet/applet.h"
#include "applet/applet0300/fixture.h"
#include "applet/applet0300/info.h"
#include "applet/applet0300/receipt_info.h"
#include "codec/bcd/bcd.h"
#include "codec/codec.h"
#include "errors/result.h"
#include "hex/hex.h"
#include "rig/rig.h"

namespace varkoll::applet::applet0300 {
namespace {

using namespace testing;

TEST(Info, ParsesEveryFieldAndPrintsItself) {
  Record r = GoodInfo();
  auto info = NewInfo(r.b);
  ASSERT_TRUE(info) << info.error().Text();
  const Info& i = **info;
  EXPECT_EQ(i.TerminalID().String(), "UZ000000001234");
  EXPECT_EQ(i.Version(), 0x0325);
  EXPECT_EQ(i.Type(), 4);
  EXPECT_EQ(i.CurrentReceiptSeq().ToLong(), 1234567890123ULL);
  EXPECT_EQ(i.ReceiptCount().ToLong(), 12u);
  EXPECT_EQ(i.ReceiptMaxCount().ToLong(), 9999u);
  EXPECT_EQ(i.ZReportCount().ToLong(), 3u);
  EXPECT_EQ(i.ZReportMaxCount().ToLong(), 500u);
  EXPECT_EQ(i.AvailablePersistentMemory().ToLong(), 123456u);
  EXPECT_EQ(i.AvailableResetMemory().ToLong(), 2048u);
  EXPECT_EQ(i.AvailableDeselectMemory().ToLong(), 512u);
  ASSERT_TRUE(i.FirstReceiptTime());
  EXPECT_EQ(ShortTime(i.CurrentTime()), "2024-12-31 23:59:58");

  // Names are padded to 30 columns here, and the fields are not printed in their byte order.
  EXPECT_EQ(i.String(),
            "TerminalID                    :UZ000000001234\n"
            "Version                       :0325\n"
            "Type                          :4\n"
            "CurrentReceiptSeq             :1234567890123\n"
            "CurrentTime                   :2024-12-31 23:59:58\n"
            "FirstReceiptTime              :2023-07-05 09:08:07\n"
            "ReceiptMaxCount               :9999\n"
            "ReceiptCount                  :12\n"
            "ZReportMaxCount               :500\n"
            "ZReportCount                  :3\n"
            "AvailableDeselectMemory       :512\n"
            "AvailableResetMemory          :2048\n"
            "AvailablePersistentMemory     :123456\n");
  // Printing through the formatter indents every line by the width.
  EXPECT_EQ(fmt::Sprintf("%2v", i).substr(0, 34), "  TerminalID                    :U");
  EXPECT_EQ(fmt::Sprintf("%d", i), "");

  // Dump differs from String: times carry the zone, and Type prints as two hex digits.
  const std::string dump = i.Dump("");
  // Blocks in reading order: the identifier first, the persistent memory last.
  const auto tidAt = dump.find("TerminalID: UZ000000001234");
  const auto persistAt = dump.find("AvailablePersistantMemorysion: 123456");
  ASSERT_NE(tidAt, std::string::npos) << dump;
  ASSERT_NE(persistAt, std::string::npos) << dump;
  EXPECT_LT(tidAt, persistAt);
  EXPECT_NE(dump.find("Version: 0325"), std::string::npos);
  EXPECT_NE(dump.find("Type: 04"), std::string::npos);
  EXPECT_NE(dump.find("CurrentTime: 2024-12-31 23:59:58 +0000 UTC"), std::string::npos) << dump;
}

TEST(Info, AbsentFirstReceiptTime) {
  Record r = GoodInfo();
  // An all-zero first receipt time is read as absent rather than refused, and prints as nil in
  // String and <nil> in Dump.
  r.Put(17, kNoTime);
  auto info = NewInfo(r.b);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_FALSE((*info)->FirstReceiptTime());
  EXPECT_NE((*info)->String().find("FirstReceiptTime              :nil\n"), std::string::npos);
  EXPECT_NE((*info)->Dump("").find("FirstReceiptTime: <nil>"), std::string::npos);
}

TEST(Info, VersionLowByteIsFree) {
  // Only the version's high byte is checked: 03 is accepted with any low byte.
  for (auto v : {"0300", "03ff"}) {
    Record r = GoodInfo();
    r.Put(42, v);
    EXPECT_TRUE(NewInfo(r.b)) << v;
  }
}

// How a refused record is reported: the cause, and the context message when the cause is
// the applet layer's own.
struct Refusal {
  const char* name;
  std::function<void(Record&)> spoil;
  errors::Error cause;
  std::string message;  // checked when the cause is ErrBadAppletData
};

// Checks the error chain for the expected cause, and checks the context message only for
// ErrBadAppletData, since codec errors are matched by cause alone.
void ExpectRefused(const std::string& what,
                   const tl::expected<std::shared_ptr<const void>, errors::Error>& got, const Refusal& c) {
  ASSERT_FALSE(got) << what << ": " << c.name;
  EXPECT_TRUE(errors::Is(got.error(), c.cause))
      << what << ": " << c.name << ": " << fmt::Sprintf("%+v", got.error());
  if (c.cause == ErrBadAppletData) {
    EXPECT_EQ(Message(got.error()), c.message) << what << ": " << c.name;
  }
}

// VK_TRY returns the error unchanged; on success the record is rewrapped as a type-erased pointer
// that shares ownership with the parsed record.
template <class T>
tl::expected<std::shared_ptr<const void>, errors::Error> Erase(
    const tl::expected<std::shared_ptr<const T>, errors::Error>& e) {
  VK_TRY(e);
  return std::shared_ptr<const void>(*e);
}

TEST(Info, Refusals) {
  // Sizes are reported in decimal, and versions in hex without leading zeros, so 0x0400 prints as
  // 400; versions above and below 03 are both refused, and an all-zero current time is refused
  // although an all-zero first receipt time is not.
  const Refusal cases[] = {
      {"empty", [](Record& r) { r.b.clear(); }, ErrBadAppletData, "bad info size 0, it should be 52"},
      {"short", [](Record& r) { r.b.pop_back(); }, ErrBadAppletData, "bad info size 51, it should be 52"},
      {"long", [](Record& r) { r.b.push_back(0); }, ErrBadAppletData, "bad info size 53, it should be 52"},
      {"version 0400", [](Record& r) { r.Put(42, "0400"); }, ErrBadAppletData,
       "unsupported info version 400"},
      {"version 02ff", [](Record& r) { r.Put(42, "02ff"); }, ErrBadAppletData,
       "unsupported info version 2ff"},
      {"type 5", [](Record& r) { r.Put(41, "05"); }, ErrBadAppletData, "bad info type 5, expected 4"},
      {"count 0A00", [](Record& r) { r.Put(9, "0a00"); }, codec::bcd::ErrBadBCDDigit, ""},
      {"memory digit", [](Record& r) { r.Put(0, "00f000"); }, codec::bcd::ErrBadBCDDigit, ""},
      {"seq digit", [](Record& r) { r.Put(33, "0b"); }, codec::bcd::ErrBadBCDDigit, ""},
      {"current time zero", [](Record& r) { r.Put(25, kNoTime); }, codec::bcd::ErrBadBCDTime, ""},
      // Fields are read from the end, so the identifier's error wins over the version's.
      {"identifier and version", [](Record& r) { r.Put(44, kNoTime).Put(42, "0400"); },
       codec::ErrBadTerminalID, ""},
  };
  // Each case starts from a fresh good record, so only one spoil applies at a time.
  for (const auto& c : cases) {
    Record r = GoodInfo();
    c.spoil(r);
    ExpectRefused("info", Erase(NewInfo(r.b)), c);
  }
}

TEST(Info, CountsHoldFourDigits) {
  Record r = GoodInfo();
  // A 2-byte BCD count holds four decimal digits, so 9999 is its largest value.
  r.Put(9, "9999");
  EXPECT_EQ(NewInfo(r.b).value()->ReceiptCount().ToLong(), 9999u);
}

TEST(FiscalMemoryInfo, ParsesEveryFieldAndPrintsItself) {
  Record r = GoodFiscalMemory();
  auto info = NewFiscalMemoryInfo(r.b);
  ASSERT_TRUE(info) << info.error().Text();
  const FiscalMemoryInfo& m = **info;
  EXPECT_EQ(m.TerminalID().String(), "UZ000000001234");
  EXPECT_EQ(m.CurrentReceiptSeq().ToLong(), 77u);
  // The accumulators hold 1000 + i at 32 + 8i, so their byte order is sale cash, refund cash, sale
  // card, refund card, sale VAT, refund VAT.
  EXPECT_EQ(m.AccumulatedSaleCash().ToLong(), 1000u);
  EXPECT_EQ(m.AccumulatedRefundCash().ToLong(), 1001u);
  EXPECT_EQ(m.AccumulatedSaleCard().ToLong(), 1002u);
  EXPECT_EQ(m.AccumulatedRefundCard().ToLong(), 1003u);
  EXPECT_EQ(m.AccumulatedSaleVAT().ToLong(), 1004u);
  EXPECT_EQ(m.AccumulatedRefundVAT().ToLong(), 1005u);
  // Unlike the other records, fiscal memory prints its fields in the same order as its bytes.
  EXPECT_EQ(m.String(),
            "TerminalID                    :UZ000000001234\n"
            "CurrentReceiptSeq             :77\n"
            "CurrentTime                   :2024-12-31 23:59:58\n"
            "FirstReceiptTime              :2023-07-05 09:08:07\n"
            "AccumulatedSaleCash           :1000\n"
            "AccumulatedRefundCash         :1001\n"
            "AccumulatedSaleCard           :1002\n"
            "AccumulatedRefundCard         :1003\n"
            "AccumulatedSaleVAT            :1004\n"
            "AccumulatedRefundVAT          :1005\n");
  const std::string dump = m.Dump("");
  EXPECT_LT(dump.find("TerminalID: UZ000000001234"), dump.find("AccumulatedRefundVAT: 1005")) << dump;

  // The same rule as Info: a zero first receipt time is absent, not an error.
  r.Put(24, kNoTime);
  auto noFirst = NewFiscalMemoryInfo(r.b);
  ASSERT_TRUE(noFirst);
  EXPECT_FALSE((*noFirst)->FirstReceiptTime());
  EXPECT_NE((*noFirst)->String().find("FirstReceiptTime              :nil\n"), std::string::npos);
}

TEST(FiscalMemoryInfo, Refusals) {
  // Offset 79 is the last byte of the refund VAT field, and a 0c there holds a nibble that is not
  // a decimal digit.
  const Refusal cases[] = {
      {"short", [](Record& r) { r.b.pop_back(); }, ErrBadAppletData,
       "bad fiscal memory info size 79, it should be 80"},
      {"empty", [](Record& r) { r.b.clear(); }, ErrBadAppletData,
       "bad fiscal memory info size 0, it should be 80"},
      {"identifier", [](Record& r) { r.Put(0, kNoTime); }, codec::ErrBadTerminalID, ""},
      {"current time", [](Record& r) { r.Put(16, kNoTime); }, codec::bcd::ErrBadBCDTime, ""},
      {"refund VAT digit", [](Record& r) { r.Put(79, "0c"); }, codec::bcd::ErrBadBCDDigit, ""},
  };
  for (const auto& c : cases) {
    Record r = GoodFiscalMemory();
    c.spoil(r);
    ExpectRefused("fiscal memory", Erase(NewFiscalMemoryInfo(r.b)), c);
  }
}

TEST(ReceiptInfo, ParsesEveryFieldAndPrintsItself) {
  Record r = GoodReceipt();
  auto info = NewReceiptInfo(r.b);
  ASSERT_TRUE(info) << info.error().Text();
  const ReceiptInfo& ri = **info;
  EXPECT_TRUE(ri.Sale());
  EXPECT_EQ(ri.TotalCash().ToLong(), 150000u);
  EXPECT_EQ(ri.TotalCard().ToLong(), 25000u);
  EXPECT_EQ(ri.TotalVAT().ToLong(), 18750u);
  EXPECT_EQ(ri.ReceiptSeq().ToLong(), 4242u);
  EXPECT_EQ(ri.Count().ToLong(), 17u);
  EXPECT_EQ(ri.Number().ToLong(), 9u);
  EXPECT_EQ(ri.Type(), 1);
  EXPECT_EQ(ri.Version(), 0x0321);
  EXPECT_EQ(ri.TerminalID().String(), "UZ000000001234");
  // Names are padded to 20 columns, and fields print in exactly the reverse of their byte order,
  // from the terminal ID at 42 back to the sale byte at 0.
  EXPECT_EQ(ri.String(),
            "TerminalID          :UZ000000001234\n"
            "Version             :0321\n"
            "Type                :1\n"
            "Number              :9\n"
            "Count               :17\n"
            "ReceiptSeq          :4242\n"
            "TransactionTime     :2023-07-05 09:08:07\n"
            "TotalVAT            :18750\n"
            "TotalCard           :25000\n"
            "TotalCash           :150000\n"
            "Sale                :true\n");
  const std::string dump = ri.Dump("");
  // The header's dump, then the body's.
  const auto header = dump.find("RECEIPT_INFO_HEADER");
  const auto body = dump.find("RECEIPT_INFO_BODY");
  ASSERT_NE(header, std::string::npos);
  EXPECT_LT(header, body);
  EXPECT_NE(dump.find("TransactionTime: 2023-07-05 09:08:07\n"), std::string::npos) << dump;
  // Dump spells out the sale byte: 00 is a sale, 7f a refund.
  EXPECT_NE(dump.find("Sale(00) / Refund(7f): SALE"), std::string::npos) << dump;

  // With byte 0 set to 7f the record is a refund, and type 2 is the other accepted receipt type.
  r.Put(0, "7f").Put(39, "02");
  auto refund = NewReceiptInfo(r.b);
  ASSERT_TRUE(refund);
  EXPECT_FALSE((*refund)->Sale());
  EXPECT_EQ((*refund)->Type(), 2);
  EXPECT_NE((*refund)->Dump("").find("Sale(00) / Refund(7f): REFUND"), std::string::npos);
}

TEST(ReceiptInfo, HeaderReadsOnlyTheHeader) {
  Record r = GoodReceipt();
  // 0xEE is not a BCD digit, so the full parser must fail while the header parser, which starts at
  // 19, still succeeds.
  for (size_t i = 0; i < 19; ++i) r.b[i] = 0xEE;  // an enciphered body
  auto header = NewReceiptInfoHeader(r.b);
  ASSERT_TRUE(header) << header.error().Text();
  EXPECT_EQ((*header)->ReceiptSeq().ToLong(), 4242u);
  EXPECT_EQ((*header)->String().substr(0, 36), "TerminalID          :UZ000000001234\n");
  EXPECT_FALSE(NewReceiptInfo(r.b));
}

TEST(ReceiptInfo, Refusals) {
  // A sale byte other than 00 or 7f is refused with its value, type 3 is refused because only 1
  // and 2 are allowed, and a zeroed transaction time is refused, unlike the optional times of
  // Info.
  const Refusal cases[] = {
      {"short", [](Record& r) { r.b.pop_back(); }, ErrBadAppletData, "bad receipt size 49, it should be 50"},
      {"long", [](Record& r) { r.b.push_back(0); }, ErrBadAppletData, "bad receipt size 51, it should be 50"},
      {"sale byte", [](Record& r) { r.Put(0, "01"); }, ErrBadAppletData, "unsupported receipt type 1"},
      {"type 3", [](Record& r) { r.Put(39, "03"); }, ErrBadAppletData,
       "bad receipt info type 3, expected 2 or 1"},
      {"version 0200", [](Record& r) { r.Put(40, "0200"); }, ErrBadAppletData,
       "unsupported receip version 200"},
      {"time", [](Record& r) { r.Put(19, kNoTime); }, codec::bcd::ErrBadBCDTime, ""},
      {"total digit", [](Record& r) { r.Put(1, "0d"); }, codec::bcd::ErrBadBCDDigit, ""},
      {"identifier and version", [](Record& r) { r.Put(42, kNoTime).Put(40, "0200"); },
       codec::ErrBadTerminalID, ""},
  };
  for (const auto& c : cases) {
    Record r = GoodReceipt();
    c.spoil(r);
    ExpectRefused("receipt", Erase(NewReceiptInfo(r.b)), c);
  }
  // As with Info, version 03 with any low byte passes the header parser.
  for (auto v : {"0300", "03ff"}) {
    Record r = GoodReceipt();
    r.Put(40, v);
    EXPECT_TRUE(NewReceiptInfoHeader(r.b)) << v;
  }
}

TEST(ZReportInfo, ParsesEveryFieldAndPrintsItself) {
  Record r = GoodZReport();
  rig::LogCapture log(4);
  auto info = NewZReportInfo(r.b);
  ASSERT_TRUE(info) << info.error().Text();
  const ZReportInfo& z = **info;
  EXPECT_EQ(z.TotalSaleCount().ToLong(), 10u);
  EXPECT_EQ(z.TotalSaleCash().ToLong(), 100u);
  EXPECT_EQ(z.TotalSaleCard().ToLong(), 200u);
  EXPECT_EQ(z.TotalSaleVAT().ToLong(), 30u);
  EXPECT_EQ(z.TotalRefundCount().ToLong(), 2u);
  EXPECT_EQ(z.TotalRefundCash().ToLong(), 40u);
  EXPECT_EQ(z.TotalRefundCard().ToLong(), 50u);
  EXPECT_EQ(z.TotalRefundVAT().ToLong(), 6u);
  EXPECT_EQ(z.FirstReceiptSeq().ToLong(), 1001u);
  EXPECT_EQ(z.LastReceiptSeq().ToLong(), 1012u);
  EXPECT_EQ(z.Count().ToLong(), 12u);
  EXPECT_EQ(z.Number().ToLong(), 7u);
  EXPECT_EQ(z.Type(), 3);
  // Both times are present when their bytes parse.
  ASSERT_TRUE(z.OpenTime() && z.CloseTime());
  // Fields print in exactly the reverse of their byte order, from the terminal ID at 79 back to
  // TotalSaleCount at 0.
  EXPECT_EQ(z.String(),
            "TerminalID          :UZ000000001234\n"
            "Version             :0321\n"
            "Type                :3\n"
            "Number              :7\n"
            "Count               :12\n"
            "CloseTime           :2024-12-31 23:59:58\n"
            "LastReceiptSeq      :1012\n"
            "FirstReceiptSeq     :1001\n"
            "OpenTime            :2023-07-05 09:08:07\n"
            "TotalRefundVAT      :6\n"
            "TotalRefundCard     :50\n"
            "TotalRefundCash     :40\n"
            "TotalRefundCount    :2\n"
            "TotalSaleVAT        :30\n"
            "TotalSaleCard       :200\n"
            "TotalSaleCash       :100\n"
            "TotalSaleCount      :10\n");
  const std::string dump = z.Dump("");
  EXPECT_LT(dump.find("ZREPORT_INFO_HEADER"), dump.find("ZREPORT_INFO_BODY"));
  EXPECT_NE(dump.find("CloseTime: 2024-12-31 23:59:58 +0000 UTC"), std::string::npos) << dump;
  // A fully readable record logs no warnings.
  EXPECT_TRUE(log.Messages("warning").empty());
}

TEST(ZReportInfo, UnreadableTimesAreAbsent) {
  Record r = GoodZReport();
  // Both times are zeroed: both become absent, but only the close time logs a warning.
  r.Put(64, kNoTime).Put(40, kNoTime);
  rig::LogCapture log(4);
  auto header = NewZReportInfoHeader(r.b);
  ASSERT_TRUE(header) << header.error().Text();
  EXPECT_FALSE((*header)->CloseTime());
  EXPECT_FALSE((*header)->OpenTime());
  EXPECT_EQ((*header)->CloseTimeRaw(), "0000000000000000");
  EXPECT_NE((*header)->String().find("CloseTime           :nil\n"), std::string::npos);
  EXPECT_NE((*header)->Dump("").find("CloseTime: <nil>"), std::string::npos);
  EXPECT_NE((*header)->Dump("").find("OpenTime: <nil>"), std::string::npos);
  // One warning per parse, for the close time only.
  EXPECT_EQ(log.Messages("warning"), std::vector<std::string>{"ZREPORT_CLOSE_TIME is nil"});

  r.Put(64, "2024133154000000");  // month 13
  auto raw = NewZReportInfoHeader(r.b);
  ASSERT_TRUE(raw);
  // The header still parses with month 13 in the close time, and CloseTimeRaw echoes the bytes as
  // written.
  EXPECT_EQ((*raw)->CloseTimeRaw(), "2024133154000000");
}

TEST(ZReportInfo, Refusals) {
  // Any type other than 3 is refused, the version error reuses the info wording, and bad digits in
  // the sequence or body fields fail the full parser.
  const Refusal cases[] = {
      {"86", [](Record& r) { r.b.pop_back(); }, ErrBadAppletData,
       "bad z-report info size 86, it should be 87"},
      {"88", [](Record& r) { r.b.push_back(0); }, ErrBadAppletData,
       "bad z-report info size 88, it should be 87"},
      {"type 2", [](Record& r) { r.Put(76, "02"); }, ErrBadAppletData,
       "unsupported z-report type 2, expected 3"},
      {"version 0200", [](Record& r) { r.Put(77, "0200"); }, ErrBadAppletData,
       "unsupported info version 200"},
      {"seq digit", [](Record& r) { r.Put(56, "0e"); }, codec::bcd::ErrBadBCDDigit, ""},
      {"sale count digit", [](Record& r) { r.Put(0, "a0"); }, codec::bcd::ErrBadBCDDigit, ""},
      {"identifier and version", [](Record& r) { r.Put(79, kNoTime).Put(77, "0200"); },
       codec::ErrBadTerminalID, ""},
  };
  for (const auto& c : cases) {
    Record r = GoodZReport();
    c.spoil(r);
    ExpectRefused("z-report", Erase(NewZReportInfo(r.b)), c);
  }
  Record body = GoodZReport();
  body.Put(0, "a0");
  // The same bad byte at offset 0 that the table refuses is accepted here, because the header
  // starts at offset 40.
  EXPECT_TRUE(NewZReportInfoHeader(body.b)) << "the header parser never reads the body";
}

}  // namespace
}  // namespace varkoll::applet::applet0300
