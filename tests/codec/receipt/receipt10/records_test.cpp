/*
 * Tests how receipt records turn into tag-length-value bytes and back. Each record (receipt, item,
 * refund info, location, extra info, commission info) has its own Encode and Decode, and a receipt
 * nests the others as child elements. Golden hex strings pin the exact bytes and the order of
 * elements. Decode is fed child lists built from hex, to check how values are read, which tags are
 * skipped and how each failure is reported. Everything runs under the UTC fixture, so the packed
 * times in the goldens stay fixed.
 */
#include <gtest/gtest.h>

#include "codec/bcd/bcd.h"
#include "codec/codec.h"
#include "codec/receipt/receipt.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "fixture.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

using testing::Hex;
using testing::kPackedTime;
using testing::kTime;
using Records = testing::ReceiptTest;

// Records a failed encode and returns an empty string, so a golden comparison still runs and fails
// instead of dereferencing an error.
template <class R>
std::string EncodedHex(const R& r) {
  auto b = r.Encode();
  EXPECT_TRUE(b) << b.error().Text();
  return b ? hex::Encode(*b) : "";
}

// Parses a hex string into the child list a record's Decode takes. A parse error is reported but
// the partial list is still returned.
tlv::TVS Children(const std::string& hexValue) {
  tlv::Decoded d = tlv::Decode(Hex(hexValue));
  EXPECT_FALSE(d.err) << d.err.Text();
  return d.tvs;
}

std::vector<uint8_t> Tags(const tlv::TVS& tvs) {
  std::vector<uint8_t> t;
  for (const auto& tv : tvs) t.push_back(tv->Tag);
  return t;
}

// A default receipt still writes received cash, received card, time and type, even when they are
// zero.
TEST_F(Records, MinimalReceiptGolden) {
  Receipt r;
  r.Time = kTime();
  EXPECT_EQ(EncodedHex(r),
            "010100020100"
            "0308" +
                std::string(kPackedTime) + "040100");
  // Offset 32 skips the first three elements (6 + 6 + 20 hex characters), leaving only the type
  // element to compare.
  r.Type = kCredit;
  EXPECT_EQ(EncodedHex(r).substr(32), "040120");
  r.Type = kAdvance;
  EXPECT_EQ(EncodedHex(r).substr(32), "040110");
  r.ReceivedCash = 12;
  r.ReceivedCard = 12345;
  // After the change the cash element takes 6 hex characters and the two-byte card element takes
  // 10, so 16 characters cover exactly those two elements.
  EXPECT_EQ(EncodedHex(r).substr(0, 16), "0101210203543210");
}

// Tags 11 and 12 come between 05 and 06 on the wire, and the nested commission record 81 comes
// last. The encoder's order is not numeric.
TEST_F(Records, ItemGoldenInWireOrder) {
  ReceiptItem i = NewReceiptItem("A", "B", "L", "S", 3, "P", uint8_t{0}, 12345, 12, 100, 1000, 5, 7,
                                 CommissionInfo{"1", "2"});
  EXPECT_EQ(EncodedHex(i),
            "010180"
            "020142"
            "03014c"
            "040153"
            "050130"
            "110150"
            "120100"
            "0603543210"
            "070121"
            "08020010"
            "09020001"
            "0a0150"
            "0b0170"
            "8106010131020132");
  // Zero units, discount and other are left out; a name without code-page characters is
  // still written, with no bytes; an absent owner type writes nothing.
  ReceiptItem bare = NewReceiptItem("..", "", "", "", 0, "", std::nullopt, 0, 12, 0, 0, 0, 0, std::nullopt);
  EXPECT_EQ(EncodedHex(bare),
            "0100"
            "060100"
            "070121"
            "080100"
            "090100");
  // An empty name drops tag 01 altogether, unlike the zero-byte name written above.
  bare.Name.clear();
  EXPECT_EQ(EncodedHex(bare),
            "060100"
            "070121"
            "080100"
            "090100");
}

// These goldens show the fields each nested record writes even when unset. Location always writes
// both coordinates as text with six decimal places.
TEST_F(Records, NestedRecordsAlwaysWrittenFields) {
  EXPECT_EQ(EncodedHex(ExtraInfo{}), "090100");
  EXPECT_EQ(EncodedHex(CommissionInfo{}), "01000200");
  EXPECT_EQ(EncodedHex(RefundInfo{}), "0201000400");
  EXPECT_EQ(EncodedHex(Location{69.24, -0.5}), "0109" + hex::Encode(bytes::FromString("69.240000")) + "0209" +
                                                   hex::Encode(bytes::FromString("-0.500000")));
  ExtraInfo e;
  e.TIN = "t";
  e.PINFL = "p";
  e.CarNumber = "c";
  e.PhoneNumber = "n";
  e.QRPaymentID = "q";
  e.QRPaymentProvider = 300;
  e.CashedOutFromCard = 1;
  e.PPTID = "x";
  e.CardType = 12;
  e.Other = "o";
  EXPECT_EQ(EncodedHex(e),
            "010174"
            "020170"
            "030163"
            "04016e"
            "050171"
            "06020030"
            "070110"
            "080178"
            "09010c"
            "0a016f");
}

TEST_F(Records, ReceiptElementOrder) {
  // The fixture holds every optional part, so all top-level tags appear. Index 5 is the refund
  // record (8d inside a receipt), and index 7 is the first of the two items.
  auto body = testing::FullReceipt().Encode();
  ASSERT_TRUE(body);
  tlv::Decoded d = tlv::Decode(*body);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(Tags(d.tvs), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x0a, 0x8d, 0x8e, 0x8c, 0x8c, 0x8f}));
  EXPECT_EQ(Tags(d.tvs[7]->TVs), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x12, 0x06, 0x07,
                                                       0x08, 0x09, 0x0a, 0x0b, 0x81}));
  EXPECT_EQ(Tags(d.tvs[5]->TVs), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
}

TEST_F(Records, DecodeGivesBackWhatWasEncoded) {
  const Receipt r = testing::FullReceipt();
  auto body = r.Encode();
  ASSERT_TRUE(body);
  Receipt back;
  ASSERT_FALSE(back.Decode(tlv::Decode(*body).tvs));
  // Re-encoding the decoded receipt must give the same bytes, which covers every field at once.
  // The checks below single out fields that are easy to lose, such as an owner type of 0 versus an
  // absent one.
  EXPECT_EQ(back.Encode().value(), *body);
  ASSERT_EQ(back.Items.size(), 2u);
  EXPECT_EQ(back.Items[0].Name, "Нон 1");
  EXPECT_EQ(back.Items[0].OwnerType, std::optional<uint8_t>(0));
  EXPECT_FALSE(back.Items[1].OwnerType);
  EXPECT_EQ(back.Items[1].Name, "Choy");
  EXPECT_EQ(back.Items[0].CommissionInfo->PINFL, "12345678901234");
  EXPECT_EQ(back.RefundInfo->TerminalID->String(), "AB012345678901");
  EXPECT_EQ(back.RefundInfo->DateTime, r.RefundInfo->DateTime);
  EXPECT_EQ(back.Location->Longitude, 69.24);
  EXPECT_EQ(back.ExtraInfo->CashedOutFromCard, 5000u);
  EXPECT_EQ(back.Time, r.Time);
  EXPECT_EQ(back.OverwriteTotalVAT, std::optional<uint64_t>(1300));
}

TEST_F(Records, EmptyListGivesAnEmptyRecord) {
  Receipt r;
  // An empty child list is not an error and leaves every field at its default.
  ASSERT_FALSE(r.Decode({}));
  EXPECT_EQ(r.ReceivedCash, 0u);
  EXPECT_FALSE(r.OverwriteTotalVAT || r.RefundInfo || r.Location || r.ExtraInfo);
  EXPECT_TRUE(r.Items.empty());
}

TEST_F(Records, DecodeValueRules) {
  ReceiptItem i;
  // 300 keeps its low 8 bits; unknown tags are skipped.
  ASSERT_FALSE(
      i.Decode(Children("07020030"
                        "7f0101"
                        "060110")));
  // 300 takes two BCD bytes, and only its low 8 bits fit the field: 300 mod 256 = 44.
  EXPECT_EQ(i.VATPercent, 44);
  EXPECT_EQ(i.Price, 1u);

  ExtraInfo e;
  // Invalid BCD in tags 06 and 07 gives no error here and leaves those fields at zero. The
  // three-byte card type yields 7, the value of its first byte.
  ASSERT_FALSE(
      e.Decode(Children("0601ff"
                        "0701aa"
                        "0903070809")));
  EXPECT_EQ(e.QRPaymentProvider, 0);
  EXPECT_EQ(e.CashedOutFromCard, 0u);
  EXPECT_EQ(e.CardType, 7);
  ExtraInfo noCard;
  // A card-type element with no bytes decodes to 0.
  ASSERT_FALSE(noCard.Decode(Children("0900")));
  EXPECT_EQ(noCard.CardType, 0);

  Location l;
  ASSERT_FALSE(
      l.Decode(Children("01052b312e3530"
                        "0202" +
                        hex::Encode(bytes::FromString("-2")))));
  EXPECT_EQ(l.Longitude, 1.5);
  EXPECT_EQ(l.Latitude, -2);

  // Repeated item tags 8c are appended in order. Other repeated tags fail, as the DecodeFailures
  // cases show.
  Receipt two;
  ASSERT_FALSE(
      two.Decode(Children("8c03060110"
                          "8c03060120")));
  ASSERT_EQ(two.Items.size(), 2u);
  EXPECT_EQ(two.Items[0].Price, 1u);
  EXPECT_EQ(two.Items[1].Price, 2u);
}

// Each case names the record to decode, the hex children, the first line of the verbose error
// text, and, when there is one, the base error that errors::Is must find in the chain.
TEST_F(Records, DecodeFailures) {
  struct {
    std::string name, elements, message;
    const errors::Error* cause;  // null: a plain error
  } cases[] = {
      {"item",
       "010141"
       "010142",
       "tag 01 found more than 1 time", &ErrBadReceiptTLVSyntax},
      {"item", "0609" + std::string(18, '1'), "bad price value 1111111111111111", &bcd::ErrBadBCDLength},
      {"item", "06020a00", "bad price value 0a00", &bcd::ErrBadBCDDigit},
      {"item", "0501a0", "bad units value a0", &bcd::ErrBadBCDDigit},
      {"item", "1201a0", "bad owner type value a0", &bcd::ErrBadBCDDigit},
      {"item", "07010a", "bad vat percent value 0a", &bcd::ErrBadBCDDigit},
      {"item", "08010a", "bad vat value 0a", &bcd::ErrBadBCDDigit},
      {"item", "09010a", "bad amount value 0a", &bcd::ErrBadBCDDigit},
      {"item", "0a010a", "bad discount value 0a", &bcd::ErrBadBCDDigit},
      {"item", "0b010a", "bad other value 0a", &bcd::ErrBadBCDDigit},
      {"item",
       "8106"
       "010131"
       "010132",
       "failed to decode commission into struct", &ErrBadReceiptTLVSyntax},
      {"receipt", "01010a", "bad received cash value 0a", &bcd::ErrBadBCDDigit},
      {"receipt", "02010a", "bad received card value 0a", &bcd::ErrBadBCDDigit},
      {"receipt",
       "0308"
       "2023070555090807",
       "bad time value 2023070555090807", &bcd::ErrBadBCDTime},
      {"receipt", "04010a", "bad type value 0a", &bcd::ErrBadBCDDigit},
      {"receipt", "0a010a", "bad overwrite total vat value 0a", &bcd::ErrBadBCDDigit},
      {"receipt",
       "8d03"
       "01010a",
       "failed to decode refund info struct", &ErrBadTerminalID},
      {"receipt",
       "8d03"
       "02010a",
       "failed to decode refund info struct", &bcd::ErrBadBCDDigit},
      {"receipt",
       "8d03"
       "030100",
       "failed to decode refund info struct", &bcd::ErrBadBCDTime},
      {"receipt",
       "8e03"
       "010178",
       "failed to decode location struct", nullptr},
      {"receipt",
       "8c03"
       "06010a",
       "failed to decode receipt item struct", &bcd::ErrBadBCDDigit},
      {"receipt",
       "8f06"
       "010141"
       "010141",
       "failed to decode extra info struct", &ErrBadReceiptTLVSyntax},
      {"receipt", "010110010120", "tag 01 found more than 1 time", &ErrBadReceiptTLVSyntax},
      {"location", "01022b2d", "bad longitude value", nullptr},
      {"location", "0200", "bad latitude value", nullptr},
      {"location",
       "0103312e35"
       "020178",
       "bad latitude value", nullptr},
      {"refund", "010741420123456789", "bad terminal id value 41420123456789", &ErrBadTerminalID},
  };
  // The "location" cases and one receipt case expect no wrapped cause. For them only the message
  // is checked.
  for (const auto& c : cases) {
    const tlv::TVS tvs = Children(c.elements);
    errors::Error err;
    if (c.name == "item") err = ReceiptItem{}.Decode(tvs);
    if (c.name == "receipt") err = Receipt{}.Decode(tvs);
    if (c.name == "location") err = Location{}.Decode(tvs);
    if (c.name == "refund") err = RefundInfo{}.Decode(tvs);
    ASSERT_TRUE(err) << c.elements;
    const std::string full = fmt::Sprintf("%+v", err);
    // rfind with position 0 tests whether the verbose text starts with the message and a newline.
    EXPECT_EQ(full.rfind(c.message + "\n", 0), 0u) << full;
    if (c.cause != nullptr) {
      EXPECT_TRUE(errors::Is(err, *c.cause)) << full;
    }
  }
}

// Decoding stops at the first failing element. Cash and the first item decoded before it are kept,
// but the failing item is not appended.
TEST_F(Records, FailedItemIsNotAppendedAndEarlierFieldsStay) {
  Receipt r;
  auto err =
      r.Decode(Children("010121"
                        "8c03060110"
                        "8c0306010a"));
  ASSERT_TRUE(err);
  EXPECT_EQ(r.ReceivedCash, 12u);
  EXPECT_EQ(r.Items.size(), 1u);
}

// Keys are dotted hex tag paths that start from the outer receipt tag 8d. The loop checks that
// every tag path in an encoded full receipt has a name.
TEST_F(Records, TagNames) {
  const auto& names = ReceiptTagNames();
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(names.at("8d.8c.81.02"), "Receipt.Item.CommissionInfo.PINFL");
  EXPECT_EQ(names.at("8d.8f.0a"), "Receipt.ExtraInfo.Other");
  // Every leaf of a full receipt is known.
  auto enc = EncodeReceipt(testing::FullReceipt());
  ASSERT_TRUE(enc);
  for (const auto& oid : tlv::Decode(enc->tlv).tvs.TagList())
    EXPECT_TRUE(names.count(oid.String())) << oid.String();
}

TEST_F(Records, WriteStopsAtTheSinkFailure) {
  // Accepts up to n bytes in total. A write that would go past that reports the bytes still left,
  // not the bytes written, together with an error.
  struct Failing : codec::Writer {
    size_t left;
    explicit Failing(size_t n) : left(n) {}
    codec::IOResult Write(bytes::View p) override {
      if (p.size() > left) return {left, errors::Errorf("disk full")};
      left -= p.size();
      return {p.size(), nullptr};
    }
  } sink(7);
  Receipt r;
  r.Time = kTime();
  const codec::IOResult res = r.Write(sink);
  // Write returns the sink's count and the sink's error unchanged, without wrapping it.
  EXPECT_EQ(res.n, 7u);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Text(), "disk full");

  RefundInfo big;
  // 10^16 has 17 digits, one more than the BCD number can hold, so Encode fails with an overflow.
  big.ReceiptSeq = 10000000000000000ull;
  auto enc = big.Encode();
  ASSERT_FALSE(enc);
  EXPECT_TRUE(errors::Is(enc.error(), bcd::ErrNumberOverflow));
}

}  // namespace
}  // namespace varkoll::codec::receipt::receipt10
