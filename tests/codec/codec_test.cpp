/*
 * Checks the factory and terminal identifier codecs: each is built from bytes or text, validated,
 * and printed under the formatting verbs. FactoryID keeps the first 18 bytes of its input, split
 * into batch number, wafer ID, XY and generated time. TerminalID is 8 bytes, two uppercase ASCII
 * letters followed by 12 BCD digits, shown as 14 characters.
 */
#include <gtest/gtest.h>

#include "codec/factory_id.h"
#include "codec/terminal_id.h"
#include "hex/hex.h"

namespace varkoll::codec {
namespace {

bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }
std::string Full(const errors::Error& e) { return fmt::Sprintf("%+v", e); }

bytes::Bytes Counting(size_t n) {
  bytes::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(FactoryID, KeepsFirst18BytesAndPrints) {
  auto cplc = Counting(42);
  auto id = NewFactoryID(cplc).value();
  cplc[0] = 0xFF;  // the identifier holds its own copy
  EXPECT_EQ(id.String(), "000102030405060708090a0b0c0d0e0f1011");
  // The fields take 4, 4, 4 and 6 bytes in that order.
  EXPECT_EQ(hex::Encode(id.GetBatchNumber()), "00010203");
  EXPECT_EQ(hex::Encode(id.GetWaferID()), "04050607");
  EXPECT_EQ(hex::Encode(id.GetXY()), "08090a0b");
  EXPECT_EQ(hex::Encode(id.GetGeneratedTime()), "0c0d0e0f1011");
  const std::string desc =
      "BatchNumber   :00010203\nWaferID       :04050607\nXY            :08090a0b\nGeneratedTime "
      ":0c0d0e0f1011\n";
  EXPECT_EQ(id.Description(), desc);
  // %x and %d print nothing for a FactoryID, and %+v appends the description to the hex text.
  EXPECT_EQ(fmt::Sprintf("%v|%s|%q|%x|%d", id, id, id, id, id),
            "000102030405060708090a0b0c0d0e0f1011|000102030405060708090a0b0c0d0e0f1011|"
            "\"000102030405060708090a0b0c0d0e0f1011\"||");
  EXPECT_EQ(fmt::Sprintf("%+v", id), "000102030405060708090a0b0c0d0e0f1011" + desc);
}

TEST(FactoryID, FromText) {
  const std::string upper = "000102030405060708090A0B0C0D0E0F1011";
  // Hex text is accepted in either case and printed in lowercase; longer text keeps the first 18
  // bytes.
  auto a = NewFactoryID2(upper).value();
  EXPECT_EQ(a.String(), "000102030405060708090a0b0c0d0e0f1011");
  EXPECT_TRUE(a.Equals(NewFactoryID2("000102030405060708090a0b0c0d0e0f1011").value()));
  EXPECT_FALSE(a.Equals(NewFactoryID(bytes::Bytes(18, 0xFF)).value()));
  EXPECT_EQ(NewFactoryID2(upper + "ABCD").value(), a) << "40 digits: the first 18 bytes";

  // 35 digits, an odd count, and non-hex characters fail while decoding; 34 digits decode to 17
  // bytes and fail on size instead.
  auto odd = NewFactoryID2(upper.substr(0, 35));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().AsChain()->Messages().back(), "bad factory id hex string");
  auto bad_digit = NewFactoryID2(upper + "zz");
  ASSERT_FALSE(bad_digit);
  EXPECT_EQ(bad_digit.error().AsChain()->Messages().back(), "bad factory id hex string");
  auto short_text = NewFactoryID2(upper.substr(0, 34));
  ASSERT_FALSE(short_text);
  EXPECT_EQ(Full(short_text.error()), "bad factory id value size 17, it should be 18\n  bad factory id\n");
  auto short_bytes = NewFactoryID(Counting(17));
  ASSERT_FALSE(short_bytes);
  EXPECT_TRUE(errors::Is(short_bytes.error(), ErrBadFactoryID));
}

TEST(TerminalID, GoldenAndTextForms) {
  // 4142 is the ASCII for "AB", and the remaining six bytes print as 12 decimal digits.
  auto raw = H("4142012345678901");
  auto id = NewTerminalID(raw).value();
  EXPECT_EQ(id.String(), "AB012345678901");
  EXPECT_EQ(hex::Encode(id.Bytes()), "4142012345678901");
  // %x encodes the 14-character text, not the 8 raw bytes.
  EXPECT_EQ(fmt::Sprintf("%v|%s|%q|%x|%16v", id, id, id, id, id),
            "AB012345678901|AB012345678901|\"AB012345678901\"|4142303132333435363738393031|  AB012345678901");
  auto back = NewTerminalIDFromString("AB012345678901").value();
  EXPECT_TRUE(back.Equals(id));
  EXPECT_FALSE(id.Equals(std::optional<TerminalID>{}));
  EXPECT_TRUE(id.Equals(std::optional<TerminalID>{back}));
}

TEST(TerminalID, Errors) {
  struct Case {
    std::string name;
    tl::expected<TerminalID, errors::Error> got;
    std::string full;
  };
  // Letters must be uppercase, and a digit error indexes the six BCD bytes: 0a at byte 2 is index
  // 0, at byte 7 index 5. Text input is turned into bytes first, so its errors show the byte
  // value.
  const Case cases[] = {
      {"lower letter", NewTerminalID(H("6142012345678901")),
       "bad terminal id value 6142012345678901\n  bad terminal id\n"},
      {"digit", NewTerminalID(H("41420a2345678901")),
       "bad terminal id value 41420a2345678901\n  not a bcd digit at 0: 0a\n    bad bcd digit\n"},
      {"7 bytes", NewTerminalID(H("41420123456789")),
       "bad terminal id value size 7, it should be 8\n  bad terminal id\n"},
      {"9 bytes", NewTerminalID(H("414201234567890101")),
       "bad terminal id value size 9, it should be 8\n  bad terminal id\n"},
      {"lower text", NewTerminalIDFromString("ab012345678901"),
       "bad terminal id value 6162012345678901\n  bad terminal id\n"},
      {"hex digit", NewTerminalIDFromString("AB01234567890A"),
       "bad terminal id value 414201234567890a\n  not a bcd digit at 5: 0a\n    bad bcd digit\n"},
      {"13 chars", NewTerminalIDFromString("AB01234567890"),
       "bad terminal id string value 13, it should be 14\n  bad terminal id\n"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(Full(c.got.error()), c.full) << c.name;
  }
  // A non-hex character in the digit part fails before any byte value exists, so the message names
  // the string.
  auto not_hex = NewTerminalIDFromString("AB01234567890G");
  ASSERT_FALSE(not_hex);
  EXPECT_EQ(not_hex.error().AsChain()->Messages().back(), "bad terminal id string value AB01234567890G");
}

}  // namespace
}  // namespace varkoll::codec
