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

TEST(UTF8, TrimSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  pw \n", "pw"},
      {"pw\r\n", "pw"},
      {"a b", "a b"},
      {"\xc2\x85\xc2\xa0x\xe1\x9a\x80", "x"},                  // U+0085, U+00A0, U+1680
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+2000, U+200A, U+2028, U+2029
      {"\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},           // U+202F, U+205F, U+3000
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                      // U+200B is no white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                      // nor is the byte-order mark
      {" \xff ", "\xff"},                                      // an invalid byte is kept
      {"\xc2 x", "\xc2 x"},                                    // a cut sequence too
      {"\x1c\x1dx", "\x1c\x1dx"},                              // separators outside the set
  };
  for (auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace varkoll::utf8
