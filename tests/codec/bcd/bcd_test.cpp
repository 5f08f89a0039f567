/*
 * Checks the BCD number and packed time codecs. BCD8 holds up to 16 digits in 8 bytes, lowest
 * digit pair first, and converts to and from integers, a trimmed short form and text. Its
 * arithmetic goes through Array16, one digit per byte, whose raw carry and borrow BCD8 turns into
 * overflow errors. PackTime and UnpackTime map local clock fields to an 8-byte BCD layout,
 * carrying calendar overflow forward and naming out-of-range fields.
 */
#include "codec/bcd/bcd.h"

#include <gtest/gtest.h>
#include "support/local_time.h"

#include <cstdlib>

#include "hex/hex.h"

namespace varkoll::codec::bcd {
namespace {

bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }
std::string Full(const errors::Error& e) { return fmt::Sprintf("%+v", e); }

BCD8 FromLong(uint64_t v) { return NewBCD8fromLong(v).value(); }

TEST(BCD8, GoldenLayout) {
  struct Case {
    uint64_t value;
    std::string raw, short_form, text;
  };
  // Each byte keeps two digits with the lower-order one in the high nibble, so 1234 becomes 43 21;
  // the short form drops trailing zero bytes but keeps one, so zero is 00.
  const Case cases[] = {
      {0, "0000000000000000", "00", "0"},
      {1234, "4321000000000000", "4321", "1234"},
      {100, "0010000000000000", "0010", "100"},
      {1000000, "0000001000000000", "00000010", "1000000"},
      {100000000000000ULL, "0000000000000010", "0000000000000010", "100000000000000"},
      {9999999999999999ULL, "9999999999999999", "9999999999999999", "9999999999999999"},
  };
  for (const auto& c : cases) {
    BCD8 n = FromLong(c.value);
    EXPECT_EQ(hex::Encode(n.Raw()), c.raw) << c.value;
    EXPECT_EQ(hex::Encode(n.Bytes()), c.short_form) << c.value;
    EXPECT_EQ(n.String(), c.text);
    EXPECT_EQ(n.ToLong(), c.value);
    EXPECT_EQ(NewBCD8(n.Bytes()).value(), n) << "short form reads back";
    EXPECT_EQ(BuftoBCD8toLong(n.Bytes()), c.value);
    EXPECT_EQ(n.IsZero(), c.value == 0);
  }
}

TEST(BCD8, TextFormsUnderVerbs) {
  BCD8 n = FromLong(1234);
  // %x and %X hex-encode the decimal text, while %d prints the raw bytes in decimal: 0x43 = 67,
  // 0x21 = 33.
  EXPECT_EQ(fmt::Sprintf("%v|%s|%q|%x|%X|%6v|%-6v|", n, n, n, n, n, n, n),
            "1234|1234|\"1234\"|31323334|31323334|  1234|1234  |");
  EXPECT_EQ(fmt::Sprintf("%d", n), "[67 33 0 0 0 0 0 0]");
  // Array16 stores one digit per byte, units first.
  Array16 a = n.ToArray16().value();
  EXPECT_EQ(fmt::Sprintf("%x", a), "04030201000000000000000000000000");
}

TEST(BCD8, ConstructorErrors) {
  struct Case {
    std::string input;
    std::string full;
  };
  // The digit index names the offending byte: 43a1 fails at 1 because the A nibble of a1 is not
  // decimal.
  const Case cases[] = {
      {"000000000000000000", "bad bcd number len 9, should be 8 or less\n  bad bcd length\n"},
      {"0a", "not a bcd number 0a\n  not a bcd digit at 0: 0a\n    bad bcd digit\n"},
      {"43a1", "not a bcd number 43a1\n  not a bcd digit at 1: a1\n    bad bcd digit\n"},
  };
  for (const auto& c : cases) {
    auto r = NewBCD8(H(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(Full(r.error()), c.full);
  }
  // An empty input reads as zero, yet CheckBCD refuses an empty buffer.
  EXPECT_TRUE(NewBCD8({}).value().IsZero());
  EXPECT_EQ(NewBCD8(H("4321")).value().ToLong(), 1234u);
  auto big = NewBCD8fromLong(10000000000000000ULL);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), ErrNumberOverflow) << "the base error itself, unwrapped";
  EXPECT_FALSE(CheckBCD({}));
}

TEST(BCD8, Arithmetic) {
  EXPECT_EQ(FromLong(1234).Add(FromLong(8766)).value().ToLong(), 10000u);
  EXPECT_EQ(FromLong(10000).Sub(FromLong(1)).value().ToLong(), 9999u);
  EXPECT_EQ(FromLong(5).Sub(FromLong(5)).value().ToLong(), 0u);

  // Sixteen nines plus one passes the 16-digit limit, and going below zero is an underflow; both
  // carry the same base error.
  auto over = FromLong(9999999999999999ULL).Add(FromLong(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(Full(over.error()), "overflow after 9999999999999999 + 1\n  number overflow error\n");
  auto under = FromLong(1).Sub(FromLong(2));
  ASSERT_FALSE(under);
  EXPECT_EQ(Full(under.error()), "underflow after 1 - 2\n  number overflow error\n");

  // The truncated sum and the ten's complement are what the digit arithmetic leaves.
  auto a = FromLong(9999999999999999ULL).ToArray16().value();
  auto [sum, carry] = a.Add(FromLong(1).ToArray16().value());
  EXPECT_TRUE(carry);
  EXPECT_TRUE(sum.ToBCD8().value().IsZero());
  // 1 - 2 sets the borrow and leaves 10^16 - 1, the ten's complement of one.
  auto [diff, borrow] = FromLong(1).ToArray16().value().Sub(FromLong(2).ToArray16().value());
  EXPECT_TRUE(borrow);
  EXPECT_EQ(diff.ToBCD8().value().ToLong(), 9999999999999999ULL);

  // A BCD8 built straight from an array is not checked, so the bad nibble only fails when Add
  // converts it to Array16.
  BCD8 bad(std::array<uint8_t, 8>{0x0A});
  auto r = FromLong(1).Add(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrBadBCDDigit));
  EXPECT_EQ(Full(r.error()), "failed to convert bcd number 313030 to array\n  bad bcd digit\n")
      << "an unchecked nibble prints as 10";
  // A digit byte of 10 in an Array16 is refused by ToBCD8.
  Array16 wrong(std::array<uint8_t, 16>{10});
  auto w = wrong.ToBCD8();
  ASSERT_FALSE(w);
  EXPECT_EQ(Full(w.error()), "not a bcd array 0a000000000000000000000000000000\n  bad bcd array\n");
}

TEST(BCD8, CompareByValue) {
  EXPECT_EQ(FromLong(10).Compare(FromLong(9)), 1);
  EXPECT_EQ(FromLong(9).Compare(FromLong(10)), -1);
  EXPECT_EQ(FromLong(77).Compare(FromLong(77)), 0);
  // Comparison is by value, so 1000000 beats 999999 although it has more digits.
  EXPECT_EQ(FromLong(1000000).Compare(FromLong(999999)), 1);
  EXPECT_EQ(FromLong(10).ToArray16()->Compare(FromLong(9).ToArray16().value()), 1);
  BCD8 copy;
  FromLong(42).CopyTo(copy);
  EXPECT_EQ(copy.ToLong(), 42u);
}

class PackedTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone other than UTC shows that packing and unpacking use local clock fields.
    setenv("TZ", "UZT-5", 1);
    tzset();
  }
  static Time Local(int y, int mo, int d, int h, int mi, int s) { return testsupport::LocalTime(y, mo, d, h, mi, s); }
};

TEST_F(PackedTime, GoldenAndRoundTrip) {
  Time t = Local(2023, 7, 5, 9, 8, 7);
  // The packed form holds the year as four digits in two bytes, then month, day, a fifth byte of
  // 54, hour, minute and second.
  EXPECT_EQ(hex::Encode(PackTime(t)), "2023070554090807");
  EXPECT_EQ(UnpackTime(H("2023070554090807")).value(), t);
  EXPECT_EQ(t, std::chrono::system_clock::from_time_t(1688530087)) << "04:08:07 UTC";
  std::tm fields{};
  fields.tm_year = 12345 - 1900;
  fields.tm_mon = 11;
  fields.tm_mday = 31;
  fields.tm_hour = 23;
  fields.tm_min = 59;
  fields.tm_sec = 58;
  EXPECT_EQ(hex::Encode(PackTime(fields)), "2345123154235958") << "last four digits of the year";
}

TEST_F(PackedTime, CalendarCarryAndShortInput) {
  // Days past the month end roll over: 2023 has a 28-day February, so 31 February is 3 March, and
  // second 60 on 30 April 23:59 carries into 1 May.
  EXPECT_EQ(UnpackTime(H("2023023154000000")).value(), Local(2023, 3, 3, 0, 0, 0));
  EXPECT_EQ(UnpackTime(H("2023043054235960")).value(), Local(2023, 5, 1, 0, 0, 0)) << "second 60 carries";
  // A six-byte input leaves minute and second at zero.
  EXPECT_EQ(UnpackTime(H("202307055409")).value(), Local(2023, 7, 5, 9, 0, 0));
  // 2262 is accepted and packs back unchanged.
  auto late = UnpackTime(H("2262010154235959"));
  ASSERT_TRUE(late);
  EXPECT_EQ(hex::Encode(PackTime(*late)), "2262010154235959");
  EXPECT_EQ(hex::Encode(PackTime(Time(std::chrono::milliseconds(1688530087999)))), "2023070554090807")
      << "the fraction of a second is dropped";
  EXPECT_EQ(UnpackTime(H("20230705540908070102")).value(), Local(2023, 7, 5, 9, 8, 7)) << "read up to byte 8";
}

TEST_F(PackedTime, Errors) {
  struct Case {
    std::string input;
    std::string full;
  };
  // 1998 and 2263 are refused while 2262 passes, and second 60 passes while 61 does not. With
  // several bad fields the month is named first, as 2023131354250000 also has hour 25. A fifth
  // byte other than 54, or input shorter than eight bytes, zero-padded in the message, is reported
  // as not a bcd time. Digit indexes count from the start of the group being read: the year bytes,
  // or the bytes after the fifth.
  const Case cases[] = {
      {"1998010154000000", "illegal year 1998\n  bad bcd time\n"},
      // Beyond what a clock point holds: refused, not overflowed.
      {"9999123154235959", "illegal year 9999\n  bad bcd time\n"},
      {"2263010154000000", "illegal year 2263\n  bad bcd time\n"},
      {"2023130154000000", "illegal month 13\n  bad bcd time\n"},
      {"2023000154000000", "illegal month 0\n  bad bcd time\n"},
      {"2023010054000000", "illegal day 0\n  bad bcd time\n"},
      {"2023013254000000", "illegal day 32\n  bad bcd time\n"},
      {"2023010154240000", "illegal hour 24\n  bad bcd time\n"},
      {"2023010154006000", "illegal minute 60\n  bad bcd time\n"},
      {"2023010154000061", "illegal second 61\n  bad bcd time\n"},
      {"2023131354250000", "illegal month 13\n  bad bcd time\n"},
      {"2023070555090807", "not a bcd time 2023070555090807\n  bad bcd time\n"},
      {"20230705", "not a bcd time 2023070500000000\n  bad bcd time\n"},
      {"", "not a bcd time 0000000000000000\n  bad bcd time\n"},
      {"202307055409080a",
       "not a bcd time 202307055409080a\n  not a bcd digit at 2: 0a\n    bad bcd digit\n"},
      {"20230705540A0807",
       "not a bcd time 20230705540a0807\n  not a bcd digit at 0: 0a\n    bad bcd digit\n"},
      {"2b23070554", "not a bcd time 2b23070554\n  not a bcd digit at 0: 2b\n    bad bcd digit\n"},
  };
  for (const auto& c : cases) {
    auto r = UnpackTime(H(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(Full(r.error()), c.full) << c.input;
  }
}

}  // namespace
}  // namespace varkoll::codec::bcd
