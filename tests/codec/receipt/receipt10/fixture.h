// Helpers of the receipt tests: local times under a pinned zone, hex bytes, a full receipt.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "codec/receipt/receipt10/receipt10.h"
#include "hex/hex.h"
#include "support/local_time.h"

namespace varkoll::codec::receipt::receipt10::testing {

// Pins TZ to UTC and calls tzset before each test, so the times LocalTime builds, and the packed
// and printed forms of them, do not depend on the host's zone.
class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

using testsupport::LocalTime;

// 2023-07-05 09:08:07, packed 20 23 07 05 54 09 08 07.
inline Time kTime() { return LocalTime(2023, 7, 5, 9, 8, 7); }
constexpr std::string_view kPackedTime = "2023070554090807";

// A bad hex string fails the current test and yields empty bytes, so the caller can go on.
inline bytes::Bytes Hex(std::string_view s) {
  auto b = hex::Decode(s);
  EXPECT_TRUE(b) << s;
  return b ? *b : bytes::Bytes{};
}

// An amount of 1000 is one unit, as the text test prints 1500 as 1.500. The VAT percent is fixed
// at 12, whatever VAT sum is passed.
inline ReceiptItem Item(uint64_t price, uint64_t vat = 0) {
  ReceiptItem i;
  i.Name = "Non";
  i.Price = price;
  i.VATPercent = 12;
  i.VAT = vat;
  i.Amount = 1000;
  return i;
}

// A receipt with every optional part present; the money received matches the final price.
inline Receipt FullReceipt() {
  // Cash 10000 + card 2345 = 12345. This equals the item finals (10000 − 100 − 55) + 2500 = 9845 +
  // 2500, so the total block's difference check passes.
  Receipt r;
  r.Time = kTime();
  r.ReceivedCash = 10000;
  r.ReceivedCard = 2345;
  r.OverwriteTotalVAT = 1300;
  RefundInfo ri;
  ri.TerminalID = *NewTerminalID(Hex("4142012345678901"));
  ri.ReceiptSeq = 77;
  ri.DateTime = LocalTime(2023, 7, 1, 10, 0, 0);
  ri.FiscalSign = Hex("0a0b0c0d0e0f");
  r.RefundInfo = ri;
  r.Location = Location{69.24, 41.3};
  r.Items.push_back(NewReceiptItem("Нон 1", "4780000000007", "L1", "SPIC1", 2, "PC1", uint8_t{0}, 10000, 12,
                                   1071, 2500, 100, 55, CommissionInfo{"123456789", "12345678901234"}));
  r.Items.push_back(
      NewReceiptItem("Choy", "", "", "", 0, "", std::nullopt, 2500, 0, 0, 1000, 0, 0, std::nullopt));
  ExtraInfo e;
  e.TIN = "302000000";
  e.PhoneNumber = "998901234567";
  e.QRPaymentProvider = 3;
  e.CashedOutFromCard = 5000;
  e.CardType = 2;
  r.ExtraInfo = e;
  return r;
}

}  // namespace varkoll::codec::receipt::receipt10::testing
