/*
 * Checks TextCodecV2, which maps each byte to one code point of a 256-entry table. Encode turns
 * UTF-8 text into those bytes and drops whatever it cannot map, and Decode turns bytes back into
 * UTF-8.
 */
#include "codec/text/text2/text2.h"

#include <gtest/gtest.h>

#include <set>

#include "hex/hex.h"

namespace varkoll::codec::text::text2 {
namespace {

std::string X(bytes::View v) { return hex::Encode(v); }
bytes::Bytes H(std::string_view s) { return hex::Decode(s).value(); }

TEST(TextCodecV2, TableIsOneToOne) {
  // 256 distinct entries mean no two bytes decode to the same code point, so Encode can invert
  // Decode for every byte. '.', '`' and newline must be absent because the cases below expect them
  // to encode to nothing.
  std::set<char32_t> seen(kCodePage.begin(), kCodePage.end());
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(seen.count(U'.'), 0u);
  EXPECT_EQ(seen.count(U'`'), 0u);
  EXPECT_EQ(seen.count(U'\n'), 0u);
}

TEST(TextCodecV2, GoldenBytes) {
  auto codec = NewTextCodec();
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" ", "e6"},
      {"0123456789", "b6b7b8b9babbbcbdbebf"},
      {"A.B", "8081"},
      {"...``\t\n", ""},
      {"ЕЁЖ еёж Я", "050607e6454647e620"},
      {"Ўўҳ ŊŋÖç", "216164e69fdf9adb"},
      {"№ € ½ ≈ Ⅻ", "78e6eee6b0e6e9e635"},
      {"a\xff"
       "b\xc0\xaf"
       "c\xed\xa0\x80"
       "d\xe2\x82",
       "c0c1c2c3"},  // invalid, overlong, surrogate, cut
  };
  // Characters outside the table and malformed UTF-8 sequences yield no bytes and no error. In the
  // last case only the four letters around them survive.
  for (const auto& [text, want] : cases) EXPECT_EQ(X(codec->Encode(text)), want) << text;
  EXPECT_EQ(codec->Decode(H("20")), "Я");
  EXPECT_EQ(codec->Decode(H("80e6c0b6")), "A a0");
  EXPECT_EQ(codec->Decode({}), "");
}

TEST(TextCodecV2, RoundTrips) {
  TextCodecV2 codec;
  bytes::Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // Decoding all 256 byte values yields each table entry once, so one round trip covers the whole
  // table.
  const std::string text = codec.Decode(all);
  EXPECT_EQ(codec.Encode(text), all) << "every byte string comes back";
  const std::string name = "Қовун 2 кг, «Тошкент» (½ × ≤3) $5 & ş ğ ü";
  EXPECT_EQ(codec.Decode(codec.Encode(name)), name);
}

}  // namespace
}  // namespace varkoll::codec::text::text2
