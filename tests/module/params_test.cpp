/*
 * Tests MixedSourceParams, a registry of named parameters read from the command line, an INI file,
 * or both. A test builds a registry, then calls ParseCommandLine for flags only, or Parse with the
 * name of the config-path parameter to also load that file, and reads typed values back through
 * the Get calls. An INI value beats the default and a flag beats the INI value. Errors and help
 * return status 2 with the message and usage in the error string; an empty status means the
 * program may go on.
 */
#include "module/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace varkoll::module {
namespace {

// A small registry with one parameter of each kind and source.
MixedSourceParams Registry(std::vector<std::string> args) {
  // Add*Arg calls register command-line-only flags, Add*Ini calls INI-only keys that are not flags
  // at all, and plain Add* calls register both; each takes a name, default and usage text, and the
  // INI ones add a section and key.
  MixedSourceParams p("prog", std::move(args));
  p.AddBoolArg("no-tls", false, "Disable TLS api");
  p.AddStringArg("log", "varkoll.log", "Write log");
  p.AddUIntArg("log-level", 6, "Log level");
  p.AddIntArg("tls-years", 0, "Years");
  p.AddStringArg("mode", "util", "Mode");
  p.AddStringArg("config", "config.ini", "Configuration file path");
  p.AddString("db", "storage.db", "DB storage file path", "storage", "db");
  p.AddUIntIni("clean-interval", 4, "Clean", "storage", "clean_interval");
  p.AddIntIni("signed-ini", -3, "Signed", "storage", "signed");
  p.AddBool("disable-deselect-applet", false, "Disable", "smartcard", "disable_deselect_applet");
  p.AddBoolIni("enable-3step", true, "3 steps", "feature", "enable_register_receipt_3step");
  p.AddStringIni("server-address", "", "Server addresses", "server", "address");
  p.AddString("tls-san-domain", "", "SAN", "tls", "san.domain");
  return p;
}

// An empty status lets the program go on and 2 means stop; err collects the message and usage
// text.
struct Outcome {
  std::optional<int> status;
  std::string err;
};

Outcome ReadArgs(MixedSourceParams& p) {
  Outcome o;
  o.status = p.ParseCommandLine(o.err);
  return o;
}

TEST(CommandLine, ValuesAndStopRules) {
  // Each case gives the arguments and the values expected afterwards. Parsing stops at the first
  // non-flag argument, so after -no-tls the word false and everything after it stay unread; a lone
  // '-' stops too, and '--' is taken as the end of flags. Integers take C-style prefixes: 0x10 is
  // 16, and 010 or -010 is octal, giving 8 and -8. A later repeat overrides an earlier one, and a
  // string flag takes the next argument verbatim even when it is '-'.
  struct Case {
    std::vector<std::string> args;
    std::string mode, log;
    uint32_t level;
    bool noTLS;
    int32_t years;
  } cases[] = {
      {{}, "util", "varkoll.log", 6, false, 0},
      {{"-mode=api", "--log", "x.log"}, "api", "x.log", 6, false, 0},
      {{"-log", "-"}, "util", "-", 6, false, 0},
      {{"-no-tls", "false", "-mode=api"}, "util", "varkoll.log", 6, true, 0},
      {{"-no-tls=false"}, "util", "varkoll.log", 6, false, 0},
      {{"-log-level", "0x10", "-tls-years=-010"}, "util", "varkoll.log", 16, false, -8},
      {{"-log-level=010"}, "util", "varkoll.log", 8, false, 0},
      {{"-mode", "a", "-mode", "b"}, "b", "varkoll.log", 6, false, 0},
      {{"-", "-mode=api"}, "util", "varkoll.log", 6, false, 0},
      {{"--", "-mode=api"}, "util", "varkoll.log", 6, false, 0},
      {{"-mode="}, "", "varkoll.log", 6, false, 0},
      {{"-tls-years", "+2147483647"}, "util", "varkoll.log", 6, false, 2147483647},
      {{"-tls-years", "-2147483648"}, "util", "varkoll.log", 6, false, INT32_MIN},
      {{"-log-level", "4294967295"}, "util", "varkoll.log", 4294967295u, false, 0},
  };
  for (const auto& c : cases) {
    MixedSourceParams p = Registry(c.args);
    Outcome o = ReadArgs(p);
    ASSERT_FALSE(o.status) << testing::PrintToString(c.args) << o.err;
    EXPECT_EQ(p.GetString("mode"), c.mode) << testing::PrintToString(c.args);
    EXPECT_EQ(p.GetString("log"), c.log) << testing::PrintToString(c.args);
    EXPECT_EQ(p.GetUInt("log-level"), c.level) << testing::PrintToString(c.args);
    EXPECT_EQ(p.GetBool("no-tls"), c.noTLS) << testing::PrintToString(c.args);
    EXPECT_EQ(p.GetInt("tls-years"), c.years) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, ErrorsEndWithStatusTwoAndUsage) {
  // Each case gives the first error line, which the usage text must follow. Unsigned flags refuse
  // both signs, 08 is a bad octal number, a bare 0x has no digits, a sign may only lead a value,
  // booleans accept only their own words, three dashes or an empty name are bad syntax, and an
  // INI-only name is not a flag.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-log-level", "x"}, "invalid value \"x\" for flag -log-level: parse error\n"},
      {{"-log-level", "-1"}, "invalid value \"-1\" for flag -log-level: parse error\n"},
      {{"-log-level", "+1"}, "invalid value \"+1\" for flag -log-level: parse error\n"},
      {{"-log-level", "99999999999"}, "invalid value \"99999999999\" for flag -log-level: value out of range\n"},
      {{"-log-level", "4294967296"}, "invalid value \"4294967296\" for flag -log-level: value out of range\n"},
      {{"-tls-years", "2147483648"}, "invalid value \"2147483648\" for flag -tls-years: value out of range\n"},
      {{"-log-level", "08"}, "invalid value \"08\" for flag -log-level: parse error\n"},
      {{"-log-level", "0x"}, "invalid value \"0x\" for flag -log-level: parse error\n"},
      // Out of range as soon as the digits overflow, whatever follows them.
      {{"-log-level", "0x100000000000000000g"},
       "invalid value \"0x100000000000000000g\" for flag -log-level: value out of range\n"},
      {{"-tls-years", "0x100000000000000000g"},
       "invalid value \"0x100000000000000000g\" for flag -tls-years: value out of range\n"},
      {{"-log-level", "99999999999_"}, "invalid value \"99999999999_\" for flag -log-level: value out of range\n"},
      {{"-tls-years", "-2147483649"}, "invalid value \"-2147483649\" for flag -tls-years: value out of range\n"},
      // A bad character before any overflow stays a parse error.
      {{"-tls-years", "3000000000x"}, "invalid value \"3000000000x\" for flag -tls-years: parse error\n"},
      {{"-log-level", "1_000"}, "invalid value \"1_000\" for flag -log-level: parse error\n"},
      {{"-tls-years", "1+2"}, "invalid value \"1+2\" for flag -tls-years: parse error\n"},
      {{"-tls-years", "1-2"}, "invalid value \"1-2\" for flag -tls-years: parse error\n"},
      {{"-tls-years", "+-5"}, "invalid value \"+-5\" for flag -tls-years: parse error\n"},
      {{"-no-tls=yes"}, "invalid boolean value \"yes\" for -no-tls: parse error\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-unknown"}, "flag provided but not defined: -unknown\n"},
      {{"-clean-interval=5"}, "flag provided but not defined: -clean-interval\n"},
      {{"-mode"}, "flag needs an argument: -mode\n"},
  };
  for (const auto& c : cases) {
    MixedSourceParams p = Registry(c.args);
    Outcome o = ReadArgs(p);
    ASSERT_EQ(o.status, 2) << testing::PrintToString(c.args);
    EXPECT_THAT(o.err, testing::StartsWith(c.line + "Usage of prog:\n")) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, HelpPrintsSortedUsageAlone) {
  // All three help spellings stop with status 2 and print only the usage: sorted by name, INI-only
  // parameters left out, and ' value' shown after every non-boolean flag.
  for (std::string h : {"-h", "-help", "--help"}) {
    MixedSourceParams p = Registry({h});
    Outcome o = ReadArgs(p);
    ASSERT_EQ(o.status, 2);
    EXPECT_EQ(o.err,
              "Usage of prog:\n"
              "  -config value\n    \tConfiguration file path\n"
              "  -db value\n    \tDB storage file path\n"
              "  -disable-deselect-applet\n    \tDisable\n"
              "  -log value\n    \tWrite log\n"
              "  -log-level value\n    \tLog level\n"
              "  -mode value\n    \tMode\n"
              "  -no-tls\n    \tDisable TLS api\n"
              "  -tls-san-domain value\n    \tSAN\n"
              "  -tls-years value\n    \tYears\n");
  }
}

// Gives each test a fresh temporary directory; Write replaces the same config.ini in it on every
// call and returns its path.
class IniParams : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varkoll-ini-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/config.ini";
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(IniParams, PrecedenceAndReadableValues) {
  // A UTF-8 byte-order mark and CRLF endings are accepted, '#' inside a value is kept, an empty or
  // unreadable value leaves the default, a repeated key keeps its last value, and hex works as on
  // the command line.
  std::string path = Write(
      "\xEF\xBB\xBF; comment\r\n"
      "# another\n"
      "[storage]\r\n"
      "db = \r\n"
      "clean_interval = 0x10\n"
      "signed = notanumber\n"
      "[smartcard]\n"
      "disable_deselect_applet = yes\n"
      "[feature]\n"
      "enable_register_receipt_3step = Off\n"
      "[tls]\n"
      "san.domain = example.org # not a comment\n"
      "[server]\n"
      "address.0 = a:1\n"
      "address.1 =\n"
      "address.2 = c:3\n"
      "address.2 = c:4\n"
      "address.8 = never\n");
  // The flag sets the smartcard option false while the file says yes, to show which source wins.
  MixedSourceParams p = Registry({"-config=" + path, "-disable-deselect-applet=false"});
  ASSERT_FALSE(p.Parse("config"));
  EXPECT_EQ(p.GetString("db"), "storage.db") << "empty value counts as absent";
  EXPECT_EQ(p.GetUInt("clean-interval"), 16u);
  EXPECT_EQ(p.GetInt("signed-ini"), -3) << "unreadable value counts as absent";
  EXPECT_FALSE(p.GetBool("disable-deselect-applet")) << "command line wins";
  EXPECT_FALSE(p.GetBool("enable-3step"));
  EXPECT_EQ(p.GetString("tls-san-domain"), "example.org # not a comment");
  // List values come from the indexed keys address.N: the empty address.1 is skipped, address.2
  // keeps its later value, and address.8 is not returned with the bounds 0 and 8.
  EXPECT_EQ(p.GetStrings("server-address", 0, 8), (std::vector<std::string>{"a:1", "c:4"}));
}

TEST_F(IniParams, IniWinsOverDefaultAndYesWords) {
  // Each word, including the mixed and upper case forms, reads as true from the file.
  for (std::string word : {"yes", "y", "On", "1", "TRUE"}) {
    MixedSourceParams p = Registry({"-config=" + Write("[smartcard]\ndisable_deselect_applet=" + word + "\n")});
    ASSERT_FALSE(p.Parse("config"));
    EXPECT_TRUE(p.GetBool("disable-deselect-applet")) << word;
  }
  MixedSourceParams p = Registry({"-config=" + Write("[storage]\ndb = other.db\n")});
  ASSERT_FALSE(p.Parse("config"));
  EXPECT_EQ(p.GetString("db"), "other.db");
  EXPECT_EQ(p.GetUInt("clean-interval"), 4u) << "missing key: default";
  EXPECT_TRUE(p.GetBool("enable-3step")) << "missing section: default";
}

TEST_F(IniParams, MissingFileFailsAndEmptyPathReadsNothing) {
  // A config path that cannot be opened fails Parse; %+v shows the wrapping message and then the
  // open error indented on its own line.
  MixedSourceParams missing = Registry({"-config=" + dir_ + "/nope.ini"});
  errors::Error err = missing.Parse("config");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + dir_ + "/nope.ini: no such file or directory");
  EXPECT_EQ(fmt::Sprintf("%+v", err), "failed to load config file " + dir_ + "/nope.ini\n  " + err.Text() + "\n");

  // An empty config path loads no file, so every value keeps its default.
  MixedSourceParams none = Registry({"-config="});
  ASSERT_FALSE(none.Parse("config"));
  EXPECT_EQ(none.GetString("db"), "storage.db");
  EXPECT_TRUE(none.GetStrings("server-address", 0, 8).empty());

  // Malformed file content, an unclosed header or a line without '=', also fails Parse.
  MixedSourceParams bad = Registry({"-config=" + Write("[storage\n")});
  EXPECT_TRUE(bad.Parse("config"));
  MixedSourceParams noEq = Registry({"-config=" + Write("[storage]\njust text\n")});
  EXPECT_TRUE(noEq.Parse("config"));
}

TEST(CommandLineList, SplitsAtCommas) {
  // On the command line a list parameter is split at each comma, and the empty item between two
  // commas is kept.
  MixedSourceParams p("prog", {"-addrs=a,,b"});
  p.AddString("addrs", "", "Addresses", "server", "address");
  std::string err;
  ASSERT_FALSE(p.ParseCommandLine(err));
  EXPECT_EQ(p.GetStrings("addrs", 0, 8), (std::vector<std::string>{"a", "", "b"}));
}

TEST(ParamsDeath, UnknownNameIsAProgrammingError) {
  // Asking for an unregistered name, or a registered name of another type, aborts; the message
  // names the typed table that lacked it.
  MixedSourceParams p = Registry({});
  EXPECT_DEATH(p.GetString("nope"), "strings\\[nope\\] is nil");
  EXPECT_DEATH(p.GetUInt("mode"), "uints\\[mode\\] is nil");
}

}  // namespace
}  // namespace varkoll::module
