/*
 * Checks fmt's Go-style formatting: Sprintf's verbs, flags, width and precision on integers,
 * floats, byte vectors, strings and types with String() or Format(), plus the error texts for
 * missing, extra and unknown verbs, Sprint's spacing rule, and DurationText's forms.
 */
#include "fmt/fmt.h"

#include <gtest/gtest.h>

namespace varkoll::fmt {
namespace {

// A type with String(): %s and %v print its text, and %x hex-encodes it, so "AB" gives 4142.
struct Named {
  std::string String() const { return "AB"; }
};

// A type with its own Format: for v it writes width spaces and then plus or plain according to the
// + flag, and for other verbs it writes nothing. So %+2v gives two spaces and then "plus".
struct Indented {
  void Format(State& st, char verb) const {
    if (verb != 'v') return;
    st.Write(std::string(st.Width().value_or(0), ' ') + (st.Flag('+') ? "plus" : "plain"));
  }
};

TEST(Sprintf, GoVerbs) {
  const std::vector<uint8_t> bytes{0x00, 0xab, 0x10};
  // Each row pairs a formatted result with the expected text. Note that %v of 1e6 gives 1e+06
  // while 100000.0 stays plain, %.1f of 2.25 gives 2.2, and %+v of an int adds no sign while %+d
  // does.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v|%d|%s", 42, -7, "txt"), "42|-7|txt"},
      {Sprintf("%3v|%-3v|%03d", 5, 5, -5), "  5|5  |-05"},
      {Sprintf("%x|%X|%04x|%#x", 255, 255, 10, 255), "ff|FF|000a|0xff"},
      {Sprintf("%x|%X|% x", bytes, bytes, bytes), "00ab10|00AB10|00 ab 10"},
      {Sprintf("%v", bytes), "[0 171 16]"},
      {Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\""},
      {Sprintf("%q", "\xff ok \xd0\x9f"), "\"\\xff ok \xd0\x9f\""},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%f|%0.2f|%0.3f|%.1f", 1.5, 2.0, 0.1234, 2.25), "1.500000|2.00|0.123|2.2"},
      {Sprintf("%v|%v|%v", 0.5, 1e6, 100000.0), "0.5|1e+06|100000"},
      {Sprintf("%v|%v|%v|%v|%v", 0.0001234, 123.456, 1.5e7, -2.5e-05, 1e21),
       "0.0001234|123.456|1.5e+07|-2.5e-05|1e+21"},
      {Sprintf("%+g|% g|%G|%+.2f|%+v", 1.5, 1.5, 1e-7, 2.0, -0.5), "+1.5| 1.5|1E-07|+2.00|-0.5"},
      {Sprintf("%s|%x|%5v", Named{}, Named{}, Named{}), "AB|4142|   AB"},
      {Sprintf("%v|%+2v", Indented{}, Indented{}), "plain|  plus"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {Sprintf("%v", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%016v|%-4s|", 123u, "ab"), "0000000000000123|ab  |"},
      {Sprintf("%c", 0x41), "A"},
      {Sprintf("%+d|%+v", 3, 3), "+3|3"},
      {Sprintf("%.2s|%5.1s|", "abc", "xyz"), "ab|    x|"},
      {Sprintf("%08x", uint32_t{0}), "00000000"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%02x", uint8_t{7}), "07"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Sprint puts a blank only between two neighbouring arguments that are both not strings. So 1 and
// 2 get one, but 2,"a" and "a",3 get none. Sprintln puts a blank between all arguments and ends
// with a newline.
TEST(Sprint, BlankOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("failed to load config file: ", std::string("x")), "failed to load config file: x");
  EXPECT_EQ(Sprint(1, 2, "a", 3, true), "1 2a3 true");
  EXPECT_EQ(Sprint("client: mutual: ", true), "client: mutual: true");
  EXPECT_EQ(Sprint(Named{}, Named{}), "AB AB");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
}

// Below one second the output uses a single unit (ns, µs or ms) with trailing zeros of the
// fraction dropped; from one minute on it adds h and m parts. INT64_MIN must print a magnitude one
// larger than INT64_MAX's.
TEST(DurationText, GoForms) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {1'250'000, "1.25ms"},
      {999'000'000, "999ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {2'500'000'000, "2.5s"},
      {59'999'999'999, "59.999999999s"},
      {61'000'000'000, "1m1s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'456'000'000, "1h2m3.456s"},
      {360'000'000'000'000, "100h0m0s"},
      {-1500, "-1.5µs"},
      {-61'000'000'000, "-1m1s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace varkoll::fmt
