#include "timetext/timetext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace varkoll::timetext {
namespace {

using std::chrono::seconds;

// 2024-03-01 00:00:00 UTC, and the point before it across the leap day.
const Time kMarch = Time(seconds(1709251200));

class TimeTextTest : public ::testing::Test {
 protected:
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override { Zone("UTC"); }
};

TEST_F(TimeTextTest, TextsInTheLocalZone) {
  struct Case {
    const char* tz;
    Time t;
    const char* wantShort;
    const char* wantLong;
    const char* wantRFC3339;
  };
  const Case cases[] = {
      {"UTC", kMarch, "2024-03-01 00:00:00", "2024-03-01 00:00:00 +0000 UTC", "2024-03-01T00:00:00Z"},
      {"UTC", kMarch - seconds(1), "2024-02-29 23:59:59", "2024-02-29 23:59:59 +0000 UTC",
       "2024-02-29T23:59:59Z"},
      {"UZT-5", kMarch, "2024-03-01 05:00:00", "2024-03-01 05:00:00 +0500 UZT", "2024-03-01T05:00:00+05:00"},
      {"NST+3:30", kMarch, "2024-02-29 20:30:00", "2024-02-29 20:30:00 -0330 NST", "2024-02-29T20:30:00-03:30"},
      // A fraction of a second never rounds up, before the epoch too.
      {"UTC", Time(std::chrono::milliseconds(-500)), "1969-12-31 23:59:59", "1969-12-31 23:59:59 +0000 UTC",
       "1969-12-31T23:59:59Z"},
      {"UTC", kMarch + std::chrono::milliseconds(999), "2024-03-01 00:00:00", "2024-03-01 00:00:00 +0000 UTC",
       "2024-03-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(Short(c.t), c.wantShort) << c.tz;
    EXPECT_EQ(Long(c.t), c.wantLong) << c.tz;
    EXPECT_EQ(RFC3339(c.t), c.wantRFC3339) << c.tz;
  }
}

TEST_F(TimeTextTest, ParseShortKeepsTheFieldsAsWritten) {
  struct Case {
    const char* text;
    int year, month, day, hour, minute, second, wday, yday;
  };
  const Case cases[] = {
      {"2024-02-29 23:59:59", 2024, 2, 29, 23, 59, 59, 4, 59},
      {"2000-02-29 00:00:00", 2000, 2, 29, 0, 0, 0, 2, 59},
      {"1970-01-01 00:00:00", 1970, 1, 1, 0, 0, 0, 4, 0},
      {"1969-12-31 12:30:45", 1969, 12, 31, 12, 30, 45, 3, 364},
      {"0000-01-01 00:00:00", 0, 1, 1, 0, 0, 0, 6, 0},
      {"9999-12-31 23:59:59", 9999, 12, 31, 23, 59, 59, 5, 364},
  };
  Zone("UZT-5");  // the zone plays no part
  for (const Case& c : cases) {
    auto tm = ParseShort(c.text);
    ASSERT_TRUE(tm.has_value()) << c.text << ": " << tm.error().Text();
    EXPECT_EQ(tm->tm_year + 1900, c.year) << c.text;
    EXPECT_EQ(tm->tm_mon + 1, c.month) << c.text;
    EXPECT_EQ(tm->tm_mday, c.day) << c.text;
    EXPECT_EQ(tm->tm_hour, c.hour) << c.text;
    EXPECT_EQ(tm->tm_min, c.minute) << c.text;
    EXPECT_EQ(tm->tm_sec, c.second) << c.text;
    EXPECT_EQ(tm->tm_wday, c.wday) << c.text;
    EXPECT_EQ(tm->tm_yday, c.yday) << c.text;
    EXPECT_EQ(tm->tm_isdst, -1) << c.text;
  }
}

TEST_F(TimeTextTest, ParseShortRefusesWithTheReason) {
  struct Case {
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"2024-02-30 00:00:00", "day out of range"},
      {"2023-02-29 00:00:00", "day out of range"},
      {"1900-02-29 00:00:00", "day out of range"},
      {"2024-04-31 00:00:00", "day out of range"},
      {"2024-01-00 00:00:00", "day out of range"},
      {"2024-01-32 00:00:00", "day out of range"},
      {"2024-00-10 00:00:00", "month out of range"},
      {"2024-13-01 00:00:00", "month out of range"},
      {"2024-01-05 24:00:00", "hour out of range"},
      {"2024-01-05 10:60:00", "minute out of range"},
      {"2024-01-05 10:00:60", "second out of range"},
      {"2024-1-05 10:00:00", "cannot parse \"1-05 10:00:00\" as \"MM\""},
      {"2024-01-5 10:00:00", "cannot parse \"5 10:00:00\" as \"DD\""},
      {"2024-01-05 1:00:00", "cannot parse \"1:00:00\" as \"hh\""},
      {"2024-01-05T10:00:00", "cannot parse \"T10:00:00\" as \" \""},
      {"2024/01/05 10:00:00", "cannot parse \"/01/05 10:00:00\" as \"-\""},
      {"2024-01-05 10:00:00Z", "extra text: \"Z\""},
      {"2024-01-05 10:00:00.5", "extra text: \".5\""},
      {"2024-01-05 10:00", "cannot parse \"\" as \":\""},
      {"", "cannot parse \"\" as \"YYYY\""},
      {"+024-01-05 10:00:00", "cannot parse \"+024-01-05 10:00:00\" as \"YYYY\""},
      {"2024-01-05 1a:00:00", "cannot parse \"1a:00:00\" as \"hh\""},
      {"2024-01-05 10:00:0\xff", "cannot parse \"0\\xff\" as \"ss\""},
      {std::string("2024-01-05 10:00:00\0", 20), "extra text: \"\\x00\""},
  };
  for (const Case& c : cases) {
    auto tm = ParseShort(c.text);
    ASSERT_FALSE(tm.has_value()) << c.text;
    EXPECT_EQ(tm.error().Text(),
              "parsing time " + fmt::Quote(c.text) + " as \"YYYY-MM-DD hh:mm:ss\": " + c.reason);
  }
}

TEST_F(TimeTextTest, ShortTextReadsBack) {
  Zone("UZT-5");
  auto tm = ParseShort(Short(kMarch));
  ASSERT_TRUE(tm.has_value());
  EXPECT_EQ(std::chrono::system_clock::from_time_t(std::mktime(&*tm)), kMarch);
}

}  // namespace
}  // namespace varkoll::timetext
