/*
 * Tests the 26-byte total block built from a receipt, together with the byte-level encode, pad,
 * decode and hash steps. MakeTotalBlock sums the items, checks that no line's reductions pass its
 * price, and checks that the final price and the money received differ by at most 10000. It writes
 * cash, card and VAT as 6-byte BCD fields, then the packed time. EncodeReceipt wraps the receipt
 * element under tag 8d and builds the block. DecodeReceipt takes padded bytes, expects exactly one
 * element, and rebuilds both the receipt and its block. Failures are checked through their error
 * chains and base errors.
 */
#include <gtest/gtest.h>

#include "codec/bcd/bcd.h"
#include "codec/receipt/receipt.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "fixture.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

using testing::Hex;
using testing::Item;
using testing::kPackedTime;
using testing::kTime;
using TotalBlock = testing::ReceiptTest;

// One item carrying VAT 1071, paid with the given cash and card.
Receipt Paid(uint64_t price, uint64_t cash, uint64_t card = 0) {
  Receipt r;
  r.Time = kTime();
  r.Items = {Item(price, 1071)};
  r.ReceivedCash = cash;
  r.ReceivedCard = card;
  return r;
}

TEST_F(TotalBlock, Layout) {
  // Cash plus card equals the price (150000 + 12), so the difference is 0. The block is three
  // 6-byte fields and the 8-byte time.
  Receipt r = Paid(150000 + 12, 150000, 12);
  auto b = MakeTotalBlock(r);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(hex::Encode(*b),
            "000051000000"
            "210000000000"
            "170100000000" +
                std::string(kPackedTime));
  EXPECT_EQ(b->size(), kTotalBlockSize);
}

TEST_F(TotalBlock, OverrideReplacesTheVATEvenWhenZero) {
  Receipt r = Paid(1000, 1000);
  r.OverwriteTotalVAT = 0;
  auto b = MakeTotalBlock(r);
  ASSERT_TRUE(b);
  // Bytes 12 to 17 hold the VAT. An override of 0 still replaces the items' 1071 there, while
  // TotalVAT keeps summing the items.
  EXPECT_EQ(hex::Encode(bytes::View(*b).subspan(12, 6)), "000000000000");
  EXPECT_EQ(r.TotalVAT(), 1071u);
  auto enc = EncodeReceipt(r);
  ASSERT_TRUE(enc);
  const tlv::TVS top = tlv::Decode(enc->tlv).tvs;
  ASSERT_EQ(top.size(), 1u);
  // Both the override (tag 0a) and the item's own VAT (tag 08) stay in the encoded element.
  EXPECT_TRUE(top.FindByOID({0x8d, 0x0a}));
  EXPECT_TRUE(top.FindByOID({0x8d, 0x8c, 0x08}));
  EXPECT_EQ(enc->totalBlock, *b);
}

TEST_F(TotalBlock, DifferenceLimit) {
  struct {
    uint64_t price, cash;
    bool ok;
  } cases[] = {
      {20000, 10000, true}, {20001, 10000, false}, {0, 10000, true}, {0, 10001, false}, {5, 5, true}};
  for (const auto& c : cases) {
    auto b = MakeTotalBlock(Paid(c.price, c.cash));
    EXPECT_EQ(bool(b), c.ok) << c.price << " " << c.cash;
    if (b) continue;
    EXPECT_TRUE(errors::Is(b.error(), ErrMath));
    const uint64_t diff = c.price > c.cash ? c.price - c.cash : c.cash - c.price;
    EXPECT_EQ(b.error().AsChain()->Messages().back(),
              fmt::Sprintf("difference %v between %v and %v is larger than 10000", diff, c.price, c.cash));
  }
}

TEST_F(TotalBlock, LineReductionAbovePrice) {
  Receipt r = Paid(1000, 0);
  r.Items[0].Discount = 500;
  r.Items[0].Other = 500;
  // Discount plus other may reach the price exactly: 500 + 500 = 1000.
  EXPECT_TRUE(MakeTotalBlock(r));
  r.Items[0].Other = 501;
  auto b = MakeTotalBlock(r);
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), ErrMath));
  EXPECT_EQ(b.error().AsChain()->Messages().back(),
            "item total discount 1001 shouldn't exceed item price 1000");
  auto enc = EncodeReceipt(r);
  ASSERT_FALSE(enc);
  // EncodeReceipt adds "failed to make total block" over the block's own chain, which ends in the
  // math base error.
  EXPECT_EQ(fmt::Sprintf("%+v", enc.error()),
            "failed to make total block\n  item total discount 1001 shouldn't exceed item price 1000\n    "
            "math error\n");
}

TEST_F(TotalBlock, OverflowOfAnUnboundedOverride) {
  Receipt r = Paid(1000, 1000);
  // The override has no bound here. 10^16 needs 17 BCD digits and overflows inside the block.
  r.OverwriteTotalVAT = 10000000000000000ull;
  auto enc = EncodeReceipt(r);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(errors::Is(enc.error(), bcd::ErrNumberOverflow));
  EXPECT_EQ(enc.error().AsChain()->Messages().back(), "failed to make total block");
  // Below 16 digits only the low 12 reach the block.
  r.OverwriteTotalVAT = 1234567890123456ull;
  auto b = MakeTotalBlock(r);
  ASSERT_TRUE(b);
  // 1234567890123456 keeps its low 12 digits, 567890123456, which appear as 654321098765 in the
  // written byte order.
  EXPECT_EQ(hex::Encode(bytes::View(*b).subspan(12, 6)), "654321098765");
}

TEST_F(TotalBlock, Padding) {
  // Pads to the next multiple of 8 strictly above the length. Even 8 and 16 gain a full 8 zero
  // bytes, and 23 gains 1.
  for (auto [in, out] : {std::pair<size_t, size_t>{0, 8}, {1, 8}, {8, 16}, {16, 24}, {17, 24}, {23, 24}}) {
    const bytes::Bytes data(in, 0xAB);
    const bytes::Bytes p = PaddEncodedReceipt(data);
    ASSERT_EQ(p.size(), out) << in;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p.begin()));
    EXPECT_TRUE(std::all_of(p.begin() + in, p.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(TotalBlock, EncodePadDecodeRoundTrip) {
  const Receipt r = testing::FullReceipt();
  auto enc = EncodeReceipt(r);
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_EQ(enc->tlv[0], 0x8d);
  // DecodeReceipt is given the padded bytes, so the trailing zeros must not count as a second
  // element.
  const DecodedReceipt d = DecodeReceipt(PaddEncodedReceipt(enc->tlv));
  ASSERT_FALSE(d.err) << fmt::Sprintf("%+v", d.err);
  EXPECT_EQ(d.totalBlock, enc->totalBlock);
  EXPECT_EQ(d.elements.size(), 1u);
  EXPECT_EQ(EncodeReceipt(d.receipt)->tlv, enc->tlv);
}

// A time is written only when its packed form reads back (years 1999 to 9999): the encoder
// refuses the rest, so that no stored receipt fails to decode later.
TEST_F(TotalBlock, TimesThatDoNotReadBackAreRefused) {
  // A receipt element without a time: decoding leaves the time at the epoch.
  const DecodedReceipt noTime = DecodeReceipt(Hex("8d13010100020103" "0008e0dcf8faabf6f7f8" "040100"));
  ASSERT_FALSE(noTime.err) << fmt::Sprintf("%+v", noTime.err);
  struct {
    std::string name;
    Receipt r;
    std::string refused;  // the time refused; empty: encodes and reads back
    int year;
  } cases[] = {
      {"decoded without a time", noTime.receipt, "receipt time", 1970},
      {"last second of 1998", Paid(1000, 1000), "receipt time", 1998},
      {"first second of 1999", Paid(1000, 1000), "", 0},
      {"before the epoch", Paid(1000, 1000), "receipt time", 1900},
      {"refund dated 1990", testing::FullReceipt(), "refund info date time", 1990},
      {"refund dated 1999", testing::FullReceipt(), "", 0},
  };
  // The times are set after building the array, because Paid and FullReceipt both start from the
  // fixture time.
  cases[1].r.Time = testing::LocalTime(1998, 12, 31, 23, 59, 59);
  cases[2].r.Time = testing::LocalTime(1999, 1, 1, 0, 0, 0);
  cases[3].r.Time = testing::LocalTime(1900, 6, 1, 12, 0, 0);
  cases[4].r.RefundInfo->DateTime = testing::LocalTime(1990, 1, 2, 3, 4, 5);
  cases[5].r.RefundInfo->DateTime = testing::LocalTime(1999, 1, 2, 3, 4, 5);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case validates, so a refusal can only come from the encoder's time check.
    ASSERT_TRUE(c.r.Validate().empty());
    auto enc = EncodeReceipt(c.r);
    if (!c.refused.empty()) {
      ASSERT_FALSE(enc);
      EXPECT_TRUE(errors::Is(enc.error(), bcd::ErrBadBCDTime));
      ASSERT_TRUE(enc.error().AsChain());
      // The chain is exactly two messages: the bad year, then which time was being written.
      EXPECT_EQ(enc.error().AsChain()->Messages(),
                (std::vector<std::string>{fmt::Sprintf("illegal year %v", c.year), "cannot write " + c.refused}));
      continue;
    }
    ASSERT_TRUE(enc) << enc.error().Text();
    const DecodedReceipt back = DecodeReceipt(PaddEncodedReceipt(enc->tlv));
    ASSERT_FALSE(back.err) << fmt::Sprintf("%+v", back.err);
    EXPECT_EQ(back.receipt.Time, c.r.Time);
    EXPECT_EQ(back.totalBlock, enc->totalBlock);
    EXPECT_EQ(EncodeReceipt(back.receipt)->tlv, enc->tlv);
  }
}

TEST_F(TotalBlock, DecodeReceiptFailures) {
  Receipt r = Paid(1000, 1000);
  const bytes::Bytes one = EncodeReceipt(r)->tlv;

  // Two elements are an error, but both are still returned in elements.
  const DecodedReceipt two = DecodeReceipt(bytes::Concat(one, one));
  ASSERT_TRUE(two.err);
  EXPECT_TRUE(errors::Is(two.err, ErrBadReceiptBlockData));
  EXPECT_EQ(two.err.AsChain()->Messages().back(), "found 2 tlv structs, 1 struct expected");
  EXPECT_EQ(two.elements.size(), 2u);

  // Eight zero bytes hold no element and fail with the same base error.
  const DecodedReceipt none = DecodeReceipt(bytes::Bytes(8, 0));
  EXPECT_TRUE(errors::Is(none.err, ErrBadReceiptBlockData));

  bytes::Bytes truncated = one;
  truncated.pop_back();
  const DecodedReceipt bad = DecodeReceipt(truncated);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.AsChain()->Messages().back(), "failed to decode receipt tlv struct");

  const DecodedReceipt badField =
      DecodeReceipt(Hex("8d03"
                        "01010a"));
  ASSERT_TRUE(badField.err);
  EXPECT_TRUE(errors::Is(badField.err, bcd::ErrBadBCDDigit));
  EXPECT_EQ(badField.err.AsChain()->Messages().back(), "failed to decode receipt struct");
  EXPECT_EQ(badField.elements.size(), 1u);

  Receipt off = Paid(1000, 1000);
  off.ReceivedCash = 50000;  // decodes, but the totals do not match
  // The element decodes, but cash 50000 against a price of 1000 differs by 49000, so rebuilding
  // the block fails with the math error.
  const DecodedReceipt badTotals = DecodeReceipt(*tlv::Encode(0x8d, *off.Encode()));
  ASSERT_TRUE(badTotals.err);
  EXPECT_TRUE(errors::Is(badTotals.err, ErrMath));
  EXPECT_EQ(badTotals.err.AsChain()->Messages().back(), "failed to make total block");

  // The outer tag is not checked.
  bytes::Bytes other = one;
  // Any outer tag is accepted. The receipt still decodes from the renamed element.
  other[0] = 0x8a;
  const DecodedReceipt renamed = DecodeReceipt(other);
  EXPECT_FALSE(renamed.err);
  EXPECT_EQ(renamed.receipt.ReceivedCash, 1000u);
}

TEST_F(TotalBlock, CalcHashMatchesTheGostEngine) {
  // References computed once with: openssl dgst -engine gost -md_gost94
  Receipt r;
  r.Time = kTime();
  const bytes::Bytes padded = PaddEncodedReceipt(EncodeReceipt(r)->tlv);
  // The 21-byte element (a 2-byte header plus 0x13 = 19 bytes) is padded with three zeros to 24.
  EXPECT_EQ(hex::Encode(padded), "8d1301010002010003082023070554090807040100000000");
  EXPECT_EQ(hex::Encode(CalcHash(padded)),
            "8de3b1f620622eb10f57b41d39928d5791d9a0f4a1088aaa7e13e7fa6ef8332a");
  EXPECT_EQ(hex::Encode(CalcHash(bytes::FromString("abc"))),
            "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
  EXPECT_EQ(hex::Encode(CalcHash(bytes::Bytes(1000, 'a'))),
            "cfd707497028e7afefdf80f823a0e0171bcdf5ee402be94e448acb8fb4ae58f3");
  EXPECT_EQ(CalcHash(padded).size(), kHashSize);
}

}  // namespace
}  // namespace varkoll::codec::receipt::receipt10
