/*
 * Tests Receipt and ReceiptItem validation and the totals they compute. Validate returns a list of
 * problems in a fixed order: each item's problems, then received cash, received card and the total
 * VAT override. Each problem wraps a base error or is a plain error. Validate also changes the
 * record, cutting text fields to their byte or character limits. The totals turn unsigned sums
 * into signed final price, received and change values, and huge inputs end at the int64 limits
 * instead of wrapping.
 */
#include <gtest/gtest.h>

#include <functional>

#include "codec/receipt/receipt.h"
#include "codec/receipt/receipt10/receipt10.h"
#include "fixture.h"

namespace varkoll::codec::receipt::receipt10 {
namespace {

using testing::Item;
using Validation = testing::ReceiptTest;

// kAmountLimit is 999999999999, twelve digits, as the messages in ProblemsInOrder show.
constexpr uint64_t L = kAmountLimit;

// Reduces each problem to its last chain message, or to its text when it is a plain error.
std::vector<std::string> Texts(const std::vector<errors::Error>& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) {
    const auto* c = p.AsChain();
    out.push_back(c != nullptr ? c->Messages().back() : p.Text());
  }
  return out;
}

TEST_F(Validation, ItemLimits) {
  struct {
    const char* field;
    std::function<void(ReceiptItem&, uint64_t)> set;
    uint64_t limit;
    const errors::Error* base;  // null: a plain error
    const char* format;
  } cases[] = {
      {"price", [](ReceiptItem& i, uint64_t v) { i.Price = v; }, L, &ErrItemPriceTooBig,
       "item price value %v shouldn't exceed %v"},
      {"vat percent", [](ReceiptItem& i, uint64_t v) { i.VATPercent = static_cast<uint8_t>(v); }, 99,
       &ErrItemVATTooBig, "item vat percent value %v shouldn't exceed %v"},
      {"units", [](ReceiptItem& i, uint64_t v) { i.Units = v; }, L, nullptr,
       "item units value %v shouldn't exceed %v"},
      {"vat", [](ReceiptItem& i, uint64_t v) { i.VAT = v; }, L, &ErrItemVATTooBig,
       "item vat value %v shouldn't exceed %v"},
      {"amount", [](ReceiptItem& i, uint64_t v) { i.Amount = v; }, L, &ErrItemAmountTooBig,
       "item amount value %v shouldn't exceed %v"},
      {"discount", [](ReceiptItem& i, uint64_t v) { i.Discount = v; }, L, &ErrItemDiscountTooBig,
       "item discount value %v shouldn't exceed %v"},
      {"other", [](ReceiptItem& i, uint64_t v) { i.Other = v; }, L, &ErrItemOtherTooBig,
       "item other value %v shouldn't exceed %v"},
  };
  for (const auto& c : cases) {
    // A price at the limit keeps a discount or other at the limit from also going past the price.
    ReceiptItem at = Item(L);  // a price at the limit leaves room for the reductions
    c.set(at, c.limit);
    EXPECT_TRUE(at.Validate().empty()) << c.field;

    ReceiptItem over = Item(L);
    c.set(over, c.limit + 1);
    if (std::string(c.field) == "price") over.Price = L + 1;
    auto p = over.Validate();
    // A reduction above the limit is also above the price.
    const bool reduction = std::string(c.field) == "discount" || std::string(c.field) == "other";
    // Discount or other at L + 1 also breaks discount plus other ≤ price, so a second problem
    // follows the limit problem.
    ASSERT_EQ(p.size(), reduction ? 2u : 1u) << c.field;
    EXPECT_EQ(Texts(p)[0], fmt::Sprintf(c.format, c.limit + 1, c.limit)) << c.field;
    if (c.base != nullptr) {
      EXPECT_TRUE(errors::Is(p[0], *c.base)) << c.field;
    } else {
      // Units has no base error; its problem is a plain error with the same text.
      EXPECT_EQ(p[0].AsChain(), nullptr) << c.field;
      EXPECT_EQ(p[0].Text(), fmt::Sprintf(c.format, c.limit + 1, c.limit));
    }
  }
}

TEST_F(Validation, ReductionsUpToThePrice) {
  ReceiptItem i = Item(1000);
  i.Discount = 600;
  i.Other = 400;
  EXPECT_TRUE(i.Validate().empty());
  i.Other = 401;
  auto p = i.Validate();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(errors::Is(p[0], ErrMath));
  // 600 + 401 = 1001 > 1000. The limit is discount plus other ≤ price.
  EXPECT_EQ(Texts(p)[0], "item total discount 1001 shouldn't exceed item price 1000");
  // Two reductions that would wrap around still fail.
  i.Discount = ~uint64_t{0};
  i.Other = 2;
  // ~0 + 2 would wrap to 1 in 64 bits, yet validation still reports the math error.
  EXPECT_TRUE(errors::Is(i.Validate().back(), ErrMath));
}

TEST_F(Validation, ProblemsInOrder) {
  Receipt r;
  ReceiptItem first = Item(100);
  first.Name.clear();
  first.VATPercent = 100;
  ReceiptItem second = Item(L + 1);
  r.Items = {first, second};
  r.ReceivedCash = L + 1;
  r.ReceivedCard = L + 1;
  r.OverwriteTotalVAT = L + 1;
  const auto p = r.Validate();
  // The order is: the first item's empty name, then its VAT percent, the second item's price, then
  // cash, card and override. The override problem reuses the item VAT base error.
  EXPECT_EQ(Texts(p), (std::vector<std::string>{
                          "field name is not found or empty",
                          "item vat percent value 100 shouldn't exceed 99",
                          "item price value 1000000000000 shouldn't exceed 999999999999",
                          "receipt received cash value size 1000000000000 shouldn't exceed 999999999999",
                          "receipt received card value size 1000000000000 shouldn't exceed 999999999999",
                          "receipt overwrite total vat value 1000000000000 shouldn't exceed 999999999999",
                      }));
  EXPECT_TRUE(errors::Is(p[0], ErrBadReceiptItemTLVSyntax));
  EXPECT_TRUE(errors::Is(p[3], ErrReceivedCashTooBig));
  EXPECT_TRUE(errors::Is(p[4], ErrReceivedCardTooBig));
  EXPECT_TRUE(errors::Is(p[5], ErrItemVATTooBig));

  r = Receipt{};
  r.ReceivedCash = r.ReceivedCard = L;
  r.OverwriteTotalVAT = L;
  EXPECT_TRUE(r.Validate().empty());
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Name and CommissionInfo are cut to a character count; the other fields are cut to a byte count.
// Each Ж is two bytes, so 63 of them make 126 bytes.
TEST_F(Validation, ItemTextCuts) {
  ReceiptItem i = Item(1);
  i.Name = Repeat("Ж", 64);
  i.Barcode = std::string(64, '1');
  i.Label = std::string(64, 'l');
  i.SPIC = std::string(19, 's');
  i.PackageCode = std::string(21, 'p');
  i.CommissionInfo = CommissionInfo{std::string(10, 't'), std::string(15, 'p')};
  EXPECT_TRUE(i.Validate().empty());
  EXPECT_EQ(i.Name, Repeat("Ж", 63));
  EXPECT_EQ(i.Name.size(), 126u);
  EXPECT_EQ(i.Barcode.size(), 63u);
  EXPECT_EQ(i.Label.size(), 63u);
  EXPECT_EQ(i.SPIC.size(), 18u);
  EXPECT_EQ(i.PackageCode.size(), 20u);
  EXPECT_EQ(i.CommissionInfo->TIN.size(), 9u);
  EXPECT_EQ(i.CommissionInfo->PINFL.size(), 14u);
  // Byte cuts go through characters.
  i.SPIC = Repeat("Ж", 10);
  // 10 Ж are 20 bytes. Cutting SPIC to 18 bytes lands on a character boundary and leaves 9.
  i.Validate();
  EXPECT_EQ(i.SPIC, Repeat("Ж", 9));
  i.PackageCode = "a" + Repeat("Ж", 10);
  i.Validate();
  // "a" plus 10 Ж is 21 bytes. Cutting to 20 splits the last Ж and leaves its lead byte 0xd0.
  EXPECT_EQ(i.PackageCode, "a" + Repeat("Ж", 9) + "\xd0");
}

TEST_F(Validation, NameCutCountsInvalidBytesAsCharacters) {
  struct {
    std::string in, want;
  } cases[] = {
      // Short names stay byte for byte, invalid bytes included.
      {"\xe2\x96\x41", "\xe2\x96\x41"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + "\xff", std::string(62, 'a') + "\xff"},
      // Long names: each invalid byte is one character and becomes U+FFFD.
      {std::string(61, 'a') + "\xe2\x96\x41", std::string(61, 'a') + "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string(62, 'a') + "\xe2\x96\x41", std::string(62, 'a') + "\xef\xbf\xbd"},
      {std::string(60, 'a') + "\xed\xa0\x80" + "b", std::string(60, 'a') + Repeat("\xef\xbf\xbd", 3)},
      {std::string(62, 'a') + "\xf0\x9f\x98\x80" + "b", std::string(62, 'a') + "\xf0\x9f\x98\x80"},
      {std::string(62, 'a') + "\xc0\x80", std::string(62, 'a') + "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    ReceiptItem i = Item(1);
    i.Name = c.in;
    i.Validate();
    EXPECT_EQ(i.Name, c.want) << hex::Encode(bytes::FromString(c.in));
  }
}

TEST_F(Validation, ExtraInfoCuts) {
  Receipt r;
  ExtraInfo e;
  e.TIN = std::string(10, '1');
  e.PINFL = std::string(15, '1');
  e.CarNumber = std::string(9, '1');
  e.PhoneNumber = std::string(13, '1');
  e.QRPaymentID = std::string(37, '1');
  e.PPTID = std::string(17, '1');
  e.Other = std::string(33, '1');
  // Each text limit is one below the length set above. FiscalSign keeps all 100 bytes, as
  // validation does not cut it.
  r.ExtraInfo = e;
  r.RefundInfo = RefundInfo{};
  r.RefundInfo->FiscalSign = bytes::Bytes(100, 1);
  EXPECT_TRUE(r.Validate().empty());
  EXPECT_EQ(r.ExtraInfo->TIN.size(), 9u);
  EXPECT_EQ(r.ExtraInfo->PINFL.size(), 14u);
  EXPECT_EQ(r.ExtraInfo->CarNumber.size(), 8u);
  EXPECT_EQ(r.ExtraInfo->PhoneNumber.size(), 12u);
  EXPECT_EQ(r.ExtraInfo->QRPaymentID.size(), 36u);
  EXPECT_EQ(r.ExtraInfo->PPTID.size(), 16u);
  EXPECT_EQ(r.ExtraInfo->Other.size(), 32u);
  EXPECT_EQ(r.RefundInfo->FiscalSign.size(), 100u);
}

TEST_F(Validation, Totals) {
  Receipt r;
  ReceiptItem a = Item(1000, 107);
  a.Discount = 100;
  a.Other = 50;
  ReceiptItem b = Item(500, 53);
  b.Discount = 600;  // reductions above the price make the line negative
  r.Items = {a, b};
  r.ReceivedCash = 100;
  r.ReceivedCard = 200;
  r.OverwriteTotalVAT = 0;
  // TotalPrice adds the prices before any reduction: 1000 + 500.
  EXPECT_EQ(r.TotalPrice(), 1500u);
  // TotalVAT sums the item VATs, 107 + 53, and ignores the override of 0.
  EXPECT_EQ(r.TotalVAT(), 160u);
  EXPECT_EQ(r.TotalDiscount(), 700u);
  EXPECT_EQ(r.TotalOther(), 50u);
  // Lines are (1000 − 100 − 50) + (500 − 600) = 850 − 100 = 750.
  EXPECT_EQ(r.FinalPrice(), 750);
  EXPECT_EQ(r.TotalReceived(), 300);
  // Change is received minus final: 300 − 750 = −450.
  EXPECT_EQ(r.Change(), -450);
  EXPECT_EQ(b.FinalPrice(), -100);
}

// Sums near the 64-bit limits end at the int64 limits; validation names the broken limits.
TEST_F(Validation, TotalsOfHugeValuesStayInRange) {
  constexpr uint64_t kBig = 4619999999999999538;  // a decoded item once overflowed with this
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* name;
    std::vector<ReceiptItem> items;
    uint64_t cash, card;
    int64_t wantFinal, wantReceived, wantChange;
  };
  auto item = [](uint64_t price, uint64_t discount, uint64_t other) {
    ReceiptItem i = Item(price, 0);
    i.Discount = discount;
    i.Other = other;
    return i;
  };
  const Case cases[] = {
      {"reductions far above a zero price", {item(0, kBig, kBig)}, 0, 0, INT64_MIN, 0, INT64_MAX},
      {"largest price and payments", {item(kMax, 0, 0)}, kMax, kMax, INT64_MAX, INT64_MAX, INT64_MAX},
      {"prices whose sum passes 64 bits", {item(uint64_t{1} << 63, 0, 0), item(uint64_t{1} << 63, 0, 0)}, 0, 0,
       INT64_MAX, 0, INT64_MIN},
      {"lines that cancel out", {item(kMax, 0, 0), item(0, kMax, 0)}, 5, 0, 0, 5, 5},
      {"payment just past int64", {item(1, 0, 0)}, uint64_t{INT64_MAX}, 1, 1, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    Receipt r;
    r.Items = c.items;
    r.ReceivedCash = c.cash;
    r.ReceivedCard = c.card;
    EXPECT_EQ(r.FinalPrice(), c.wantFinal) << c.name;
    EXPECT_EQ(r.TotalReceived(), c.wantReceived) << c.name;
    EXPECT_EQ(r.Change(), c.wantChange) << c.name;
    // Each case breaks some amount limit, so validation always has problems to report.
    EXPECT_FALSE(r.Validate().empty()) << c.name;
  }
  // A single line clamps too: 0 − 2·kBig ends at INT64_MIN.
  EXPECT_EQ(item(0, kBig, kBig).FinalPrice(), INT64_MIN);
  EXPECT_EQ(item(kMax, 0, 0).FinalPrice(), INT64_MAX);
}

}  // namespace
}  // namespace varkoll::codec::receipt::receipt10
