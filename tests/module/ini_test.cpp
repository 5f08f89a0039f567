/*
 * Checks the INI parser: keys before any header land in the empty section, names and values are
 * trimmed, only the first '=' splits a line, and lines starting with ';' or '#' are skipped.
 */
#include "module/ini.h"

#include <gtest/gtest.h>

namespace varkoll::module {
namespace {

TEST(Ini, SectionsKeysAndComments) {
  auto ini = IniFile::ParseText(
      "top = 1\n"
      "[a]\n"
      "  key.with.dots  =  v = w  \n"
      ";x = 2\n"
      "#y = 3\n"
      "[ b ]\n"
      "Key = upper\n");
  ASSERT_TRUE(ini) << ini.error().Text();
  EXPECT_EQ(ini->Get("", "top"), "1");
  EXPECT_EQ(ini->Get("a", "key.with.dots"), "v = w");
  EXPECT_EQ(ini->Get("a", ";x"), std::nullopt);
  EXPECT_EQ(ini->Get("b", "Key"), "upper");
  EXPECT_EQ(ini->Get("b", "key"), std::nullopt) << "names are case-sensitive";
  EXPECT_EQ(ini->Get("c", "Key"), std::nullopt);
}

TEST(Ini, MalformedLinesFail) {
  // An unclosed header, a line without '=' and an empty key each fail the whole parse.
  for (const char* text : {"[open\n", "no delimiter\n", "= value\n"}) {
    EXPECT_FALSE(IniFile::ParseText(text)) << text;
  }
}

}  // namespace
}  // namespace varkoll::module
