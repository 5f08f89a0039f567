/*
 * Tests the JSON copies of receipts and drive records. A sample two-item receipt is run through
 * convertJsonReceipt and Marshal, then compared either whole or by substrings after one field at a
 * time is changed. Separate encoder tests cover number formatting, string escaping (including
 * replacement of bad UTF-8) and the indentation of empty and nested containers. The last two tests
 * build raw drive records byte by byte at fixed offsets, parse them with the applet parsers, and
 * check the JSON summaries made from the parsed records. The fixture sets TZ to UTC, so printed
 * times do not depend on the host zone.
 */
#include "test_receipt_server/json_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "codec/bcd/bcd.h"
#include "support/local_time.h"

namespace varkoll::test_receipt_server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets TZ to UTC and calls tzset before each test, so LocalTime values and the printed "Time"
// strings agree on any host. The old TZ is not restored.
struct JsonCopies : ::testing::Test {
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Parses a terminal ID and throws through value() if it is rejected. The default is the ID that
// appears in the expected JSON.
codec::TerminalID TID(const char* s = "AB012345678901") { return codec::NewTerminalIDFromString(s).value(); }
// Packs n into BCD8. value() throws if n does not fit.
codec::bcd::BCD8 N(uint64_t n) { return codec::bcd::NewBCD8fromLong(n).value(); }

// The shared base receipt: its VATs of 536 and 750 give the TotalVAT of 1286 in kTwoItems. The
// first item fills every optional field, and the second leaves them empty, so both shapes of an
// item are covered.
receipt10::Receipt TwoItems() {
  receipt10::Receipt r;
  r.ReceivedCash = 10000;
  r.ReceivedCard = 2000;
  r.Time = testsupport::LocalTime(2026, 3, 4, 9, 5, 7);
  // The commission TIN given here has 12 digits, but the expected JSON holds only its first 9, so
  // the conversion cuts the field.
  r.Items.push_back(receipt10::NewReceiptItem("Bread", "4780000000001", "", "06101001001000000", 1, "1234567",
                                              uint8_t{1}, 5000, 12, 536, 1000, 0, 0,
                                              receipt10::CommissionInfo{"123456789012", "12345678901234"}));
  // In the expected text, a nullopt owner type prints as "OwnerType": 99, and empty Barcode, SPIC
  // and PackageCode strings leave their keys out.
  r.Items.push_back(receipt10::NewReceiptItem("Milk", "", "", "", 2, "", std::nullopt, 7000, 12, 750, 2000, 0, 0,
                                              std::nullopt));
  return r;
}

// The exact output: four-space indentation, keys in a fixed order, no trailing newline, and Time
// printed in the fixture's UTC zone.
constexpr std::string_view kTwoItems = R"({
    "DataSource": 1,
    "Version": "0321",
    "TerminalID": "AB012345678901",
    "ReceiptSeq": 42,
    "FiscalSign": "123456789012",
    "SenderInfo": {
        "Name": "kassa",
        "SN": "SN1",
        "Version": "1.0"
    },
    "Number": 0,
    "Count": 0,
    "Receipt": {
        "Items": [
            {
                "Name": "Bread",
                "Barcode": "4780000000001",
                "SPIC": "06101001001000000",
                "Units": 1,
                "PackageCode": "1234567",
                "OwnerType": 1,
                "Price": 5000,
                "VATPercent": 12,
                "VAT": 536,
                "Amount": 1000,
                "Discount": 0,
                "Other": 0,
                "CommissionInfo": {
                    "TIN": "123456789",
                    "PINFL": "12345678901234"
                }
            },
            {
                "Name": "Milk",
                "Units": 2,
                "OwnerType": 99,
                "Price": 7000,
                "VATPercent": 12,
                "VAT": 750,
                "Amount": 2000,
                "Discount": 0,
                "Other": 0
            }
        ],
        "ReceivedCash": 10000,
        "ReceivedCard": 2000,
        "TotalVAT": 1286,
        "IsRefund": 0,
        "Time": "2026-03-04 09:05:07",
        "ReceiptType": 0
    }
})";

// Fixes the version, terminal ID, sequence 42 and fiscal sign, so cases vary only the receipt, the
// sale flag and the sender. The refund cases pass sale as false and expect "IsRefund": 1.
tl::expected<std::string, errors::Error> Convert(receipt10::Receipt r, bool sale = true,
                                                 std::optional<message5::SenderInfo> sender = std::nullopt,
                                                 uint8_t type = kJsonReceiptTypeFull) {
  return Marshal(convertJsonReceipt(r, type, 0x0321, TID(), N(42), "123456789012", sale, sender));
}

// A whole-text comparison, so any change of key order, spacing or number format fails here.
TEST_F(JsonCopies, FullReceiptWithTwoItems) {
  message5::SenderInfo sender;
  sender.Name = "kassa";
  sender.SN = "SN1";
  sender.Version = "1.0";
  auto text = Convert(TwoItems(), true, sender);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kTwoItems);
}

// Each case changes one thing on a fresh TwoItems receipt. Every present substring must then
// appear, and every absent one must not. The case name is streamed with each failure.
TEST_F(JsonCopies, EdgeCases) {
  using Change = std::function<void(receipt10::Receipt&)>;
  struct Case {
    std::string name;
    Change change;
    bool sale;
    std::optional<message5::SenderInfo> sender;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"owner type 0", [](auto& r) { r.Items[1].OwnerType = uint8_t{0}; }, true, std::nullopt,
       {"\"OwnerType\": 0,"}, {"\"OwnerType\": 99", "\"SenderInfo\""}},
      {"extra info with only PPTID and card type",
       [](auto& r) {
         // Only PPTID and CardType are set, and the expected output is an empty ExtraInfo object,
         // so neither field is written.
         receipt10::ExtraInfo e;
         e.PPTID = "PPT";
         e.CardType = 2;
         r.ExtraInfo = e;
       },
       true, std::nullopt, {"\"ExtraInfo\": {}\n"}, {"PPT", "CardType"}},
      {"extra info cut to its limits",
       [](auto& r) {
         receipt10::ExtraInfo e;
         // A 13-digit TIN and a 15-digit phone number are expected back as 9 and 12 characters.
         e.TIN = "1234567890123";
         e.PhoneNumber = "998901234567890";
         e.QRPaymentProvider = 7;
         r.ExtraInfo = e;
       },
       true, std::nullopt,
       {"\"TIN\": \"123456789\",", "\"PhoneNumber\": \"998901234567\",", "\"QRPaymentProvider\": 7\n"}, {}},
      {"refund",
       [](auto& r) {
         receipt10::RefundInfo ri;
         // In the expected output, the refund's ReceiptSeq is a quoted string, DateTime is compact
         // digits, and FiscalSign is the bytes in hex. The receipt's own ReceiptSeq stays 42.
         ri.TerminalID = TID("ZZ000000000001");
         ri.ReceiptSeq = 17;
         ri.DateTime = testsupport::LocalTime(2026, 2, 1, 23, 59, 58);
         ri.FiscalSign = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
         r.RefundInfo = ri;
       },
       false, std::nullopt,
       {"\"IsRefund\": 1,", "\"ReceiptSeq\": 42,",
        "\"RefundInfo\": {\n            \"TerminalID\": \"ZZ000000000001\",\n            \"ReceiptSeq\": \"17\",\n"
        "            \"DateTime\": \"20260201235958\",\n            \"FiscalSign\": \"123456789012\"\n        }"},
       {}},
      {"refund without terminal and time",
       [](auto& r) { r.RefundInfo = receipt10::RefundInfo{}; }, false, std::nullopt,
       {"\"TerminalID\": \"\",", "\"ReceiptSeq\": \"0\",", "\"DateTime\": \"\",", "\"FiscalSign\": \"\"\n"}, {}},
      {"VAT override",
       [](auto& r) {
         // TotalVAT is still summed from the items (300 + 200 = 500), while the override is
         // written under its own key with 450.
         r.Items[0].VAT = 300;
         r.Items[1].VAT = 200;
         r.OverwriteTotalVAT = 450;
       },
       true, std::nullopt, {"\"TotalVAT\": 500,", "\"OverwriteTotalVAT\": 450,"}, {}},
      {"ampersand and angle brackets", [](auto& r) { r.Items[0].Barcode = "a&b<c>"; }, true, std::nullopt,
       {"\"Barcode\": \"a\\u0026b\\u003cc\\u003e\","}, {"&"}},
      {"TIN cut inside a two-byte character",
       [](auto& r) { r.Items[0].CommissionInfo->TIN = "12345678\xC3\xA9"; }, true, std::nullopt,
       {"\"TIN\": \"12345678\\ufffd\","}, {}},
      {"empty sender info", [](auto&) {}, true, message5::SenderInfo{}, {"\"SenderInfo\": {},"}, {}},
      {"location",
       [](auto& r) {
         // Latitude 5.0 prints as 5. Latitude comes out first even though Longitude is set first.
         receipt10::Location l;
         l.Longitude = 69.2401;
         l.Latitude = 5.0;
         r.Location = l;
       },
       true, std::nullopt, {"\"Location\": {\n            \"Latitude\": 5,\n            \"Longitude\": 69.2401\n"}, {}},
      {"tiny and huge coordinates",
       [](auto& r) {
         // 1e21 and 1e-7 fall outside the plain-decimal range, so both print in exponent form, as
         // in the Doubles test.
         receipt10::Location l;
         l.Longitude = 1e21;
         l.Latitude = 1e-7;
         r.Location = l;
       },
       true, std::nullopt, {"\"Latitude\": 1e-7,", "\"Longitude\": 1e+21\n"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh receipt on each pass keeps one case's change from leaking into the next.
    receipt10::Receipt r = TwoItems();
    c.change(r);
    auto text = Convert(r, c.sale, c.sender);
    // ASSERT ends the whole test at the first conversion that fails, so later cases are not run.
    ASSERT_TRUE(text.has_value()) << c.name;
    for (const auto& p : c.present) EXPECT_THAT(*text, HasSubstr(p)) << c.name;
    for (const auto& a : c.absent) EXPECT_THAT(*text, Not(HasSubstr(a))) << c.name;
  }
}

// A NaN or infinite coordinate makes Marshal fail instead of writing invalid JSON, and the error
// text is checked word for word.
TEST_F(JsonCopies, NotFiniteCoordinatesFail) {
  struct Case {
    double v;
    std::string text;
  };
  for (const Case& c : {Case{std::nan(""), "json: unsupported value: NaN"},
                        Case{std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                        Case{-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}}) {
    receipt10::Receipt r = TwoItems();
    // Sets an empty Location first, so the -> on the next line has a value to reach.
    r.Location = receipt10::Location{};
    r.Location->Latitude = c.v;
    auto text = Convert(r);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Text(), c.text);
  }
}

// Whole values print without a fraction. Values from 1e-6 up to below 1e21 print as plain
// decimals, and others get an exponent with no padding and an explicit + when large. Digits are
// the shortest that round-trip, e.g. 0.1 and 41.29950000000001. value_or turns a failed format
// into the word error.
TEST(JsonEncoder, Doubles) {
  struct Case {
    double v;
    const char* text;
  };
  for (const Case& c : {Case{5.0, "5"}, Case{0.0, "0"}, Case{-0.5, "-0.5"}, Case{1e-7, "1e-7"},
                        Case{1e-6, "0.000001"}, Case{1e20, "100000000000000000000"}, Case{1e21, "1e+21"},
                        Case{1.5e21, "1.5e+21"}, Case{123456.789, "123456.789"}, Case{0.1, "0.1"},
                        Case{-2.5e-10, "-2.5e-10"}, Case{41.29950000000001, "41.29950000000001"}}) {
    EXPECT_EQ(json::FormatDouble(c.v).value_or("error"), c.text) << c.text;
  }
}

TEST(JsonEncoder, Strings) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {"q\"b\\", "\"q\\\"b\\\\\""},
           {"\n\r\t", "\"\\n\\r\\t\""},
           {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
           {"<>&", "\"\\u003c\\u003e\\u0026\""},
           {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
           {"\xC3\xA9 \xD0\x96 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xD0\x96 \xF0\x9F\x98\x80\""},
           {"\xFF", "\"\\ufffd\""},
           {"\xC3", "\"\\ufffd\""},
           {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
           {"\xC0\xAF", "\"\\ufffd\\ufffd\""},    // overlong
           {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
           {"\x7f", "\"\x7f\""},
       }) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// Empty objects and arrays stay on one line as {} and [], and each level of nesting adds four
// spaces.
TEST(JsonEncoder, EmptyContainersAndNesting) {
  json::Value v = json::Members{{"a", json::Members{}}, {"b", json::Elements{}}, {"c", json::Elements{1, "x"}}};
  EXPECT_EQ(json::MarshalIndent(v).value(),
            "{\n    \"a\": {},\n    \"b\": [],\n    \"c\": [\n        1,\n        \"x\"\n    ]\n}");
}

// The drive's records, built from their layouts.
void Put(bytes::Bytes& b, size_t at, bytes::View v) { std::copy(v.begin(), v.end(), b.begin() + at); }
// Keeps the first len bytes of the BCD8 raw form of n. len must not exceed that raw size.
bytes::Bytes Low(uint64_t n, size_t len) {
  auto raw = N(n).Raw();
  return bytes::Bytes(raw.begin(), raw.begin() + len);
}

// Field offsets in the 50-byte record: cash at 1, card at 7, VAT at 13, time at 19, sequence at 27
// (8 bytes), Count from 35, Number from 37, version at 40-41, terminal ID at 42. The expected
// output has no Items, FiscalSign or SenderInfo.
TEST_F(JsonCopies, ReceiptSummary) {
  bytes::Bytes r(50, 0);
  r[0] = 0x7F;  // refund
  Put(r, 1, Low(12345, 6));
  Put(r, 7, Low(678, 6));
  Put(r, 13, Low(90, 6));
  Put(r, 19, codec::bcd::PackTime(testsupport::LocalTime(2026, 3, 4, 9, 5, 7)));
  Put(r, 27, Low(7, 8));
  Put(r, 35, Low(3, 2));
  Put(r, 37, Low(4, 2));
  r[39] = 2;
  r[40] = 0x03;
  r[41] = 0x21;
  Put(r, 42, TID().Bytes());
  // The parser returns an expected holding a pointer, hence the double dereference below.
  auto info = applet::applet0300::NewReceiptInfo(r);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // With no sender, no SenderInfo key is written.
  auto text = Marshal(ReceiptSummary(**info, std::nullopt));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
    "DataSource": 1,
    "Version": "0321",
    "TerminalID": "AB012345678901",
    "ReceiptSeq": 7,
    "Number": 4,
    "Count": 3,
    "Receipt": {
        "ReceivedCash": 12345,
        "ReceivedCard": 678,
        "TotalVAT": 90,
        "IsRefund": 1,
        "Time": "2026-03-04 09:05:07",
        "ReceiptType": 0
    }
})");
}

// Field offsets in the 87-byte record: sale count, cash, card and VAT at 0, 2, 8 and 14; the
// refund fields at 20, 22, 28 and 34; first and last sequence at 48 and 56; close time at 64;
// Count at 72; Number at 74; version at 77; terminal ID at 79. The header and the info are both
// parsed from the same bytes.
TEST_F(JsonCopies, ZReportRecord) {
  bytes::Bytes z(87, 0);
  Put(z, 0, Low(5, 2));
  Put(z, 2, Low(1000, 6));
  Put(z, 8, Low(2000, 6));
  Put(z, 14, Low(300, 6));
  Put(z, 20, Low(1, 2));
  Put(z, 22, Low(40, 6));
  Put(z, 28, Low(50, 6));
  Put(z, 34, Low(6, 6));
  // open time left zero: absent
  Put(z, 48, Low(11, 8));
  Put(z, 56, Low(16, 8));
  Put(z, 64, codec::bcd::PackTime(testsupport::LocalTime(2026, 3, 4, 23, 0, 1)));
  Put(z, 72, Low(6, 2));
  Put(z, 74, Low(9, 2));
  z[76] = 3;
  z[77] = 0x03;
  z[78] = 0x21;
  Put(z, 79, TID().Bytes());
  auto header = applet::applet0300::NewZReportInfoHeader(z);
  auto info = applet::applet0300::NewZReportInfo(z);
  ASSERT_TRUE(header.has_value() && info.has_value());
  message5::SenderInfo sender;
  sender.SN = "S";
  // A sender with only SN set gives a SenderInfo with only that key. The zero open time prints as
  // an empty string.
  auto text = Marshal(ZReportRecord(**header, **info, sender));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
    "DataSource": 1,
    "TerminalID": "AB012345678901",
    "Version": "0321",
    "SenderInfo": {
        "SN": "S"
    },
    "Number": 9,
    "Count": 6,
    "CloseTime": "2026-03-04 23:00:01",
    "LastReceiptSeq": 16,
    "FirstReceiptSeq": 11,
    "OpenTime": "",
    "TotalRefundVAT": 6,
    "TotalRefundCard": 50,
    "TotalRefundCash": 40,
    "TotalRefundCount": 1,
    "TotalSaleVAT": 300,
    "TotalSaleCard": 2000,
    "TotalSaleCash": 1000,
    "TotalSaleCount": 5
})");
}

}  // namespace
}  // namespace varkoll::test_receipt_server
