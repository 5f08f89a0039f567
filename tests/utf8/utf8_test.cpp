#include "utf8/utf8.h"

#include <gtest/gtest.h>

namespace varkoll::utf8 {
namespace {

TEST(UTF8, DecodesValidAndRefusesMalformedSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t len;
  } cases[] = {
      {"A", U'A', 1},
      {"\xd0\x9f", U'\u041f', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001f600', 4},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xd0", kRuneError, 1},              // cut short
      {"\x80", kRuneError, 1},              // stray continuation
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, r), c.len) << c.in;
    EXPECT_EQ(r, c.rune) << c.in;
    if (c.rune != kRuneError) {
      std::string out;
      AppendRune(out, r);
      EXPECT_EQ(out, c.in);
    }
  }
  EXPECT_EQ(RuneCount("a\xd0\x9f\xff\xd0"), 4u);
}

}  // namespace
}  // namespace varkoll::utf8
