/*
 * Tests how encodeReceipt turns a receipt request into the drive's encoded receipt: either an RPC
 * error with a code and a data text, or the converted receipt with its body, total block and
 * digest. A fixed valid sale from Sale and Item is altered one field at a time, and each failure
 * is reduced by Of to a code and text for comparison. Successful results are re-encoded and
 * decoded with the receipt10 codec, so every field is checked after a full round trip. The refund
 * info checks, the item list check and the fourteen-digit time text are tested on their own. The
 * zone is pinned to UTC before any test runs, so local-time values are fixed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/encode.h"
#include "api/rpc_error.h"
#include "hex/hex.h"
#include "support/local_time.h"
#include "support/log_capture.h"

namespace varkoll::api {
namespace {

namespace r10 = codec::receipt::receipt10;

// The lambda runs once during static initialization, before any test, so every time read as local
// time in this file is read in UTC unless a test changes TZ itself.
const bool kZonePinned = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// VAT is the 12 percent share already inside the price, with integer division: for 150000, 150000
// * 12 / 112 = 16071.
dto::ReceiptItem Item(std::string name, uint64_t price) {
  dto::ReceiptItem it;
  it.Name = std::move(name);
  it.Barcode = "4780000000007";
  it.Label = "L1";
  it.SPIC = "10999001001000000";
  it.Units = 1;
  it.PackageCode = "1234567";
  it.Price = price;
  it.VATPercent = 12;
  it.VAT = price * 12 / 112;
  it.Amount = 1000;
  return it;
}

// Received money equals the price exactly (100000 cash plus 50000 card = 150000), so each row
// below moves one field away from a fully valid baseline.
dto::RegisterReceiptArgs Sale() {
  dto::Receipt r;
  r.Items = std::vector<dto::ReceiptItem>{Item("bread", 150000)};
  r.ReceivedCash = 100000;
  r.ReceivedCard = 50000;
  r.Time = "2026-12-15 10:20:30";
  return dto::RegisterReceiptArgs{r, ""};
}

// Every field here passes validateRefundInfo: a terminal id of two capitals and twelve digits, seq
// 7, a fourteen-digit local time and a twelve-digit sign.
dto::RefundInfo GoodRefund() { return dto::RefundInfo{"UZ000000001234", "7", "20261215102030", "123456789012"}; }

struct Answer {
  int64_t code;
  std::string data;
};

// An error with no RPC record still yields a result, with code -1 and its text, so a code
// comparison fails instead of dereferencing null; string data is taken as-is and other JSON is
// dumped.
Answer Of(const errors::Error& err) {
  const RpcErrorRecord* rec = AsRpcError(err);
  if (rec == nullptr) return {-1, err.Text()};
  return {rec->Code, rec->Data.is_string() ? rec->Data.get<std::string>() : rec->Data.dump()};
}

// type is passed as the second argument of encodeReceipt; the rows with 1 and 2 show that the
// refund check also runs for those types.
struct BadRow {
  const char* what;
  uint8_t type;
  std::function<void(dto::Receipt&)> change;
  int64_t code;
  std::string data;  // exact
};

// Codes separate the layers: 65532 for unreadable input, 65531 for values the encoder refuses,
// 65276 for bad refund fields. The 10001 row puts received at 160001 against a total of 150000,
// one past the 10000 tolerance.
TEST(EncodeReceipt, RefusesBadReceiptsWithTheirCodeAndData) {
  const BadRow rows[] = {
      {"price above the limit", 0,
       [](dto::Receipt& r) {
         (*r.Items)[0].Price = 1000000000000;
         // Cash is raised with the price and card zeroed, so the totals still agree and only the
         // price limit fails.
         r.ReceivedCash = 1000000000000;
         r.ReceivedCard = 0;
       },
       65531, "item price value 1000000000000 shouldn't exceed 999999999999\n  item price is too big\n"},
      {"vat percent of 100", 0, [](dto::Receipt& r) { (*r.Items)[0].VATPercent = 100; }, 65531,
       "item vat percent value 100 shouldn't exceed 99\n  item vat is too big\n"},
      {"received differs by 10001", 0, [](dto::Receipt& r) { r.ReceivedCard = 60001; }, 65531,
       "failed to make total block\n  difference 10001 between 150000 and 160001 is larger than 10000\n    math "
       "error\n"},
      {"one-digit month", 0, [](dto::Receipt& r) { r.Time = "2026-1-15 10:20:30"; }, 65532,
       "parsing time \"2026-1-15 10:20:30\" as \"YYYY-MM-DD hh:mm:ss\": "},
      {"no time", 0, [](dto::Receipt& r) { r.Time = ""; }, 65532,
       "parsing time \"\" as \"YYYY-MM-DD hh:mm:ss\": "},
      // Beyond the years a point in time holds: the nanosecond count would overflow.
      {"time in the year 1013", 0, [](dto::Receipt& r) { r.Time = "1013-12-15 10:20:30"; }, 65532,
       "time 1013-12-15 10:20:30 is out of range"},
      {"time in the year 2262", 0, [](dto::Receipt& r) { r.Time = "2262-04-12 00:00:00"; }, 65532,
       "time 2262-04-12 00:00:00 is out of range"},
      // The packed time of the drive reads back from 1999 on only.
      {"time in the year 1998", 0, [](dto::Receipt& r) { r.Time = "1998-12-31 23:59:59"; }, 65531,
       "cannot write receipt time\n  illegal year 1998\n    bad bcd time\n"},
      {"refund dated 1990", 0,
       [](dto::Receipt& r) {
         // 1990 is a well-formed fourteen-digit time, so it passes the refund text check and is
         // refused only when packed to BCD, which starts at 1999; hence code 65531, not 65276.
         r.RefundInfo = GoodRefund();
         r.RefundInfo->DateTime = "19900102030405";
       },
       65531, "cannot write refund info date time\n  illegal year 1990\n    bad bcd time\n"},
      {"refund terminal id in lower case", 0,
       [](dto::Receipt& r) {
         r.RefundInfo = GoodRefund();
         r.RefundInfo->TerminalID = "uz000000001234";
       },
       65276, "bad refund info terminal id value"},
      {"advance with a refund terminal id of hexadecimal letters", 1,
       [](dto::Receipt& r) {
         r.RefundInfo = GoodRefund();
         r.RefundInfo->TerminalID = "UZ00000000123A";
       },
       65276, "bad refund info terminal id value"},
      {"credit with a refund sign of 11 digits", 2,
       [](dto::Receipt& r) {
         r.RefundInfo = GoodRefund();
         r.RefundInfo->FiscalSign = "12345678901";
       },
       65276, "bad refund info fiscal sign value"},
  };
  for (const BadRow& row : rows) {
    SCOPED_TRACE(row.what);
    dto::RegisterReceiptArgs args = Sale();
    row.change(*args.Receipt);
    auto got = encodeReceipt(args, row.type);
    ASSERT_FALSE(got);
    Answer a = Of(got.error());
    EXPECT_EQ(a.code, row.code);
    // Time parse errors append the parser's own reason, so only the prefix is compared; rfind with
    // position 0 returning 0 means the data starts with the expected text.
    if (row.code == 65532) {
      EXPECT_EQ(a.data.rfind(row.data, 0), 0u) << a.data;  // the parser's reason follows
    } else {
      EXPECT_EQ(a.data, row.data);
    }
  }
}

// Each row sits exactly on a limit that the previous test crosses by one, so together the two
// tests pin every boundary: price 999999999999, VAT percent 99, and a difference of 10000 in
// either direction.
TEST(EncodeReceipt, LimitsPass) {
  const std::pair<const char*, std::function<void(dto::Receipt&)>> rows[] = {
      {"price at the limit",
       [](dto::Receipt& r) {
         (*r.Items)[0].Price = 999999999999;
         r.ReceivedCash = 999999999999;
         r.ReceivedCard = 0;
       }},
      {"vat percent of 99", [](dto::Receipt& r) { (*r.Items)[0].VATPercent = 99; }},
      {"received more by 10000", [](dto::Receipt& r) { r.ReceivedCard = 60000; }},
      {"received less by 10000", [](dto::Receipt& r) { r.ReceivedCard = 40000; }},
  };
  for (const auto& [what, change] : rows) {
    SCOPED_TRACE(what);
    dto::RegisterReceiptArgs args = Sale();
    change(*args.Receipt);
    auto got = encodeReceipt(args, 0);
    // gtest evaluates the streamed message only when the check fails, so error() is never called
    // on a successful result.
    EXPECT_TRUE(got) << Of(got.error()).data;
  }
}

// The price and the VAT percent are both broken: validation logs one error line for each problem,
// but the returned error is the price one.
TEST(EncodeReceipt, EveryProblemIsLoggedAndTheFirstAnswers) {
  testsupport::LogCapture log(2);
  dto::RegisterReceiptArgs args = Sale();
  (*args.Receipt->Items)[0].VATPercent = 100;
  (*args.Receipt->Items)[0].Price = 1000000000000;
  auto got = encodeReceipt(args, 0);
  ASSERT_FALSE(got);
  std::vector<std::string> errs = log.Messages("error");
  ASSERT_EQ(errs.size(), 2u) << log.Text();
  for (const std::string& e : errs) EXPECT_EQ(e.rfind("failed to validate receipt: ", 0), 0u) << e;
  EXPECT_EQ(Of(got.error()).code, 65531);
  EXPECT_EQ(Of(got.error()).data.rfind("item price value 1000000000000", 0), 0u) << Of(got.error()).data;
}

TEST(EncodeReceipt, ConvertsEveryFieldAndTheBodyDecodesBack) {
  dto::RegisterReceiptArgs args = Sale();
  dto::Receipt& in = *args.Receipt;
  in.OverwriteTotalVAT = 777;
  in.Location = dto::Location{41.311081, 69.240562};
  in.ExtraInfo = dto::ExtraInfo{"123456789", "12345678901234", "01A123BC", "998901234567", "QR-1", 2, 5000,
                                "PPT", 1, "note"};
  // A 70-character name comes back cut to 63 characters, both in the converted receipt and after
  // decoding.
  dto::ReceiptItem second = Item(std::string(70, 'n'), 20000);
  second.OwnerType = 2;
  second.Discount = 1000;
  second.Other = 500;
  second.CommissionInfo = dto::CommissionInfo{"987654321", "43210987654321"};
  in.Items->push_back(second);
  // Received is set to 168500 (cash 100000 plus card 68500), the two prices less the second item's
  // 1000 discount and 500 other.
  in.ReceivedCard = 50000 + 20000 - 1500;

  auto got = encodeReceipt(args, 0);
  ASSERT_TRUE(got) << Of(got.error()).data;
  EXPECT_EQ(got->receipt.Items[1].Name, std::string(63, 'n'));

  // Encoding the converted receipt again must give the same total block, and the digest must be
  // CalcHash over the padded body, not over the plain TLV.
  auto encoded = r10::EncodeReceipt(got->receipt);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(got->totalBlock, encoded->totalBlock);
  EXPECT_EQ(got->digest, r10::CalcHash(got->body));

  // The padded body must still decode, so the zero bytes after the TLV are accepted by
  // DecodeReceipt.
  r10::DecodedReceipt back = r10::DecodeReceipt(got->body);
  ASSERT_FALSE(back.err) << back.err.Text();
  const r10::Receipt& r = back.receipt;
  EXPECT_EQ(r.Time, testsupport::LocalTime(2026, 12, 15, 10, 20, 30));
  EXPECT_EQ(r.ReceivedCash, 100000u);
  EXPECT_EQ(r.ReceivedCard, 68500u);
  EXPECT_EQ(r.OverwriteTotalVAT, std::optional<uint64_t>(777));
  ASSERT_TRUE(r.Location);
  EXPECT_DOUBLE_EQ(r.Location->Latitude, 41.311081);
  EXPECT_DOUBLE_EQ(r.Location->Longitude, 69.240562);
  ASSERT_TRUE(r.ExtraInfo);
  EXPECT_EQ(r.ExtraInfo->TIN, "123456789");
  EXPECT_EQ(r.ExtraInfo->PINFL, "12345678901234");
  EXPECT_EQ(r.ExtraInfo->CarNumber, "01A123BC");
  EXPECT_EQ(r.ExtraInfo->PhoneNumber, "998901234567");
  EXPECT_EQ(r.ExtraInfo->QRPaymentID, "QR-1");
  EXPECT_EQ(r.ExtraInfo->QRPaymentProvider, 2);
  EXPECT_EQ(r.ExtraInfo->CashedOutFromCard, 5000u);
  EXPECT_EQ(r.ExtraInfo->PPTID, "PPT");
  EXPECT_EQ(r.ExtraInfo->CardType, 1);
  EXPECT_EQ(r.ExtraInfo->Other, "note");
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Name, "bread");
  EXPECT_FALSE(r.Items[0].OwnerType);
  EXPECT_FALSE(r.Items[0].CommissionInfo);
  EXPECT_EQ(r.Items[1].Name, std::string(63, 'n'));
  EXPECT_EQ(r.Items[1].OwnerType, std::optional<uint8_t>(2));
  EXPECT_EQ(r.Items[1].Discount, 1000u);
  EXPECT_EQ(r.Items[1].Other, 500u);
  ASSERT_TRUE(r.Items[1].CommissionInfo);
  EXPECT_EQ(r.Items[1].CommissionInfo->TIN, "987654321");
  EXPECT_EQ(r.Items[1].CommissionInfo->PINFL, "43210987654321");
  EXPECT_FALSE(r.RefundInfo);
}

// Names of 1 to 8 bytes move the plain TLV length through all eight remainders mod 8. Padding is 8
// minus the remainder, so a 40-byte TLV gets a full 8 bytes (body 48) and a 47-byte TLV gets 1;
// padding is never zero.
TEST(EncodeReceipt, PadsWithOneToEightZeroBytes) {
  bool sawEight = false, sawOne = false;
  for (size_t n = 1; n <= 8; ++n) {
    dto::RegisterReceiptArgs args = Sale();
    (*args.Receipt->Items)[0].Name = std::string(n, 'b');
    auto got = encodeReceipt(args, 0);
    ASSERT_TRUE(got);
    auto plain = r10::EncodeReceipt(got->receipt).value().tlv;
    size_t pad = got->body.size() - plain.size();
    EXPECT_EQ(pad, 8 - plain.size() % 8) << n;
    EXPECT_EQ(got->body.size() % 8, 0u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), got->body.begin()));
    for (size_t k = plain.size(); k < got->body.size(); ++k) EXPECT_EQ(got->body[k], 0) << n;
    sawEight |= pad == 8;
    sawOne |= pad == 1;
  }
  EXPECT_TRUE(sawEight);
  EXPECT_TRUE(sawOne);
}

TEST(EncodeReceipt, RefundInformationIsEncoded) {
  dto::RegisterReceiptArgs args = Sale();
  args.Receipt->RefundInfo = GoodRefund();
  auto got = encodeReceipt(args, 0);
  ASSERT_TRUE(got) << Of(got.error()).data;
  r10::DecodedReceipt back = r10::DecodeReceipt(got->body);
  ASSERT_FALSE(back.err) << back.err.Text();
  ASSERT_TRUE(back.receipt.RefundInfo);
  const r10::RefundInfo& ri = *back.receipt.RefundInfo;
  EXPECT_EQ(ri.TerminalID->String(), "UZ000000001234");
  EXPECT_EQ(ri.ReceiptSeq, 7u);
  EXPECT_EQ(ri.DateTime, testsupport::LocalTime(2026, 12, 15, 10, 20, 30));
  EXPECT_EQ(hex::Encode(ri.FiscalSign), "123456789012");
}

// Under this rule clocks jump from 02:00 to 03:00 on the last Sunday of March, which is
// 2026-03-29, so 02:30 does not exist locally and gives 65532, while 03:30 encodes.
TEST(EncodeReceipt, ATimeTheLocalClockSkipsIsIllegal) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  dto::RegisterReceiptArgs args = Sale();
  args.Receipt->Time = "2026-03-29 02:30:00";
  auto gap = encodeReceipt(args, 0);
  args.Receipt->Time = "2026-03-29 03:30:00";
  auto after = encodeReceipt(args, 0);
  // TZ is restored before the assertions, so a failing ASSERT cannot leave this zone in place for
  // later tests.
  setenv("TZ", saved.c_str(), 1);
  tzset();
  ASSERT_FALSE(gap);
  EXPECT_EQ(Of(gap.error()).code, 65532);
  EXPECT_TRUE(after);
}

// A default RegisterReceiptArgs holds no receipt. A missing receipt, an empty list and a null list
// all give the same answer, and encodeReceipt refuses the missing receipt with that code too.
TEST(CheckReceiptItems, NoReceiptOrNoItemsIsIllegal) {
  dto::RegisterReceiptArgs none;
  dto::RegisterReceiptArgs empty = Sale();
  empty.Receipt->Items->clear();
  dto::RegisterReceiptArgs nullList = Sale();
  nullList.Receipt->Items.reset();
  for (const auto* args : {&none, &empty, &nullList}) {
    Answer a = Of(CheckReceiptItems(*args));
    EXPECT_EQ(a.code, 65532);
    EXPECT_EQ(a.data, "receipt items count: []");
  }
  EXPECT_FALSE(CheckReceiptItems(Sale()));
  auto encoded = encodeReceipt(none, 0);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(Of(encoded.error()).code, 65532);
}

struct RefundRow {
  const char* what;
  std::function<void(dto::RefundInfo&)> change;
  std::string data;
};

// Every field failure shares code 65276 and message "bad refund info passed"; only the data names
// the field. The all-bad row shows that the terminal id is checked first.
TEST(ValidateRefundInfo, RefusesEachUnreadableField) {
  const RefundRow rows[] = {
      {"terminal id of 13", [](dto::RefundInfo& r) { r.TerminalID = "UZ00000000123"; },
       "bad refund info terminal id value"},
      {"terminal id of 15", [](dto::RefundInfo& r) { r.TerminalID = "UZ0000000012345"; },
       "bad refund info terminal id value"},
      {"terminal id lower case", [](dto::RefundInfo& r) { r.TerminalID = "uz000000001234"; },
       "bad refund info terminal id value"},
      {"terminal id digit letters", [](dto::RefundInfo& r) { r.TerminalID = "1Z000000001234"; },
       "bad refund info terminal id value"},
      {"terminal id hexadecimal", [](dto::RefundInfo& r) { r.TerminalID = "UZ0000000012ab"; },
       "bad refund info terminal id value"},
      {"seq zero", [](dto::RefundInfo& r) { r.ReceiptSeq = std::string("0"); }, "bad refund info receipt seq value"},
      {"seq empty", [](dto::RefundInfo& r) { r.ReceiptSeq = ""; }, "bad refund info receipt seq value"},
      {"seq of 17 digits", [](dto::RefundInfo& r) { r.ReceiptSeq = "12345678901234567"; },
       "bad refund info receipt seq value"},
      {"seq beyond 64 bits", [](dto::RefundInfo& r) { r.ReceiptSeq = "99999999999999999999999"; },
       "bad refund info receipt seq value"},
      {"seq with sign", [](dto::RefundInfo& r) { r.ReceiptSeq = "+7"; }, "bad refund info receipt seq value"},
      {"seq with blank", [](dto::RefundInfo& r) { r.ReceiptSeq = " 7"; }, "bad refund info receipt seq value"},
      {"time of 13 digits", [](dto::RefundInfo& r) { r.DateTime = "2026121510203"; },
       "bad refund info date time value"},
      {"time with separators", [](dto::RefundInfo& r) { r.DateTime = "2026-12-15 10:20:30"; },
       "bad refund info date time value"},
      {"month 13", [](dto::RefundInfo& r) { r.DateTime = "20261315102030"; }, "bad refund info date time value"},
      {"30 February", [](dto::RefundInfo& r) { r.DateTime = "20260230102030"; },
       "bad refund info date time value"},
      {"hour 24", [](dto::RefundInfo& r) { r.DateTime = "20261215242030"; }, "bad refund info date time value"},
      {"year 1013", [](dto::RefundInfo& r) { r.DateTime = "10131215102030"; }, "bad refund info date time value"},
      {"sign of 11", [](dto::RefundInfo& r) { r.FiscalSign = "12345678901"; }, "bad refund info fiscal sign value"},
      {"sign of 13", [](dto::RefundInfo& r) { r.FiscalSign = "1234567890123"; },
       "bad refund info fiscal sign value"},
      {"sign with a letter", [](dto::RefundInfo& r) { r.FiscalSign = "12345678901a"; },
       "bad refund info fiscal sign value"},
      {"sign with a sign", [](dto::RefundInfo& r) { r.FiscalSign = "+12345678901"; },
       "bad refund info fiscal sign value"},
      // The first failure wins.
      {"everything bad", [](dto::RefundInfo& r) { r = dto::RefundInfo{"x", "y", "z", "w"}; },
       "bad refund info terminal id value"},
  };
  for (const RefundRow& row : rows) {
    SCOPED_TRACE(row.what);
    dto::RefundInfo info = GoodRefund();
    row.change(info);
    auto got = validateRefundInfo(info);
    ASSERT_FALSE(got);
    Answer a = Of(got.error());
    EXPECT_EQ(a.code, 65276);
    EXPECT_EQ(a.data, row.data);
    EXPECT_EQ(AsRpcError(got.error())->Message, "bad refund info passed");
  }
  // A missing refund info gets its own code, 65277, apart from the field errors.
  auto absent = validateRefundInfo(std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(Of(absent.error()).code, 65277);
  EXPECT_EQ(Of(absent.error()).data, "no refund info passed");
}

// Leading zeros are accepted: a 32-character seq with sixteen significant digits reads as
// 9999999999999999, although a 17-digit value is refused above. 29 February 2024 is valid because
// 2024 is a leap year.
TEST(ValidateRefundInfo, ReadsTheValuesAsWritten) {
  dto::RefundInfo info{"UZ000000001234", "0000000000000042", "20240229235959", "000000000001"};
  auto got = validateRefundInfo(info);
  ASSERT_TRUE(got) << Of(got.error()).data;
  EXPECT_EQ(got->terminalID.String(), "UZ000000001234");
  EXPECT_EQ(got->receiptSeq.ToLong(), 42u);
  EXPECT_EQ(got->time, testsupport::LocalTime(2024, 2, 29, 23, 59, 59));
  // The twelve-digit sign is read as six bytes, two digits per byte, so "000000000001" becomes
  // five zero bytes and then 1.
  EXPECT_EQ(got->fiscalSign, (bytes::Bytes{0, 0, 0, 0, 0, 1}));

  info.ReceiptSeq = "00000000000000009999999999999999";
  got = validateRefundInfo(info);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->receiptSeq.ToLong(), 9999999999999999u);
}

// Digits14 writes the local fields as YYYYMMDDhhmmss, and ParseDigits14 reads them back to the
// same point in time. It refuses wrong lengths, a non-digit, day 00, 29 February in the non-leap
// 2025, minute 60, second 60 and a leading minus.
TEST(Digits14, WritesAndReadsLocalFields) {
  auto t = testsupport::LocalTime(2026, 1, 2, 3, 4, 5);
  EXPECT_EQ(Digits14(t), "20260102030405");
  auto back = ParseDigits14("20260102030405");
  ASSERT_TRUE(back);
  EXPECT_EQ(LocalTimeOf(*back).value(), t);
  for (const char* bad : {"2026010203040", "202601020304055", "2026010203046x", "20260100030405",
                          "20250229000000", "20260102036005", "20260102030460", "-0260102030405"}) {
    EXPECT_FALSE(ParseDigits14(bad)) << bad;
  }
}

}  // namespace
}  // namespace varkoll::api
